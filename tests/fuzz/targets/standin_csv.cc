// The stand-in's CSV reader: a CSV file turned into a Markdown table. Whatever the file, the
// table is refused with a message or well formed: a header line, the "---" line and one line per
// row, every one with the same number of cells (cell text never breaks a line or adds a cell).
#include <string>
#include <string_view>

#include "base/strings.h"
#include "convert-standin/convert.h"
#include "fuzz/fuzz.h"

TALLOWFEN_FUZZ_TARGET(standin_csv) {
  using namespace tallowfen;
  using convert_standin::Format;
  auto table = convert_standin::ToMarkdown(Format::kCsv, data);
  if (!table) {
    FUZZ_CHECK(table.error().Text().find("the CSV table is too large") != std::string::npos,
               "unexpected refusal of {}: {}", fuzz::Printable(data), table.error().Text());
    return;
  }
  if (table->empty()) return;
  auto lines = base::Split(*table, "\n");
  FUZZ_CHECK(lines.size() >= 2, "a table without its header rule: {}", fuzz::Printable(*table));
  // A cell ends in " |"; a "|" of the cell's text is escaped as "\|".
  auto cells = [](std::string_view line) {
    size_t n = 0;
    for (size_t at = line.find(" |"); at != std::string_view::npos; at = line.find(" |", at + 2))
      ++n;
    return n;
  };
  const size_t width = cells(lines[1]);
  std::string rule = "|";
  for (size_t i = 0; i < width; ++i) rule += " --- |";
  FUZZ_CHECK(width > 0 && lines[1] == rule, "the header rule is {}", fuzz::Printable(lines[1]));
  for (std::string_view line : lines) {
    FUZZ_CHECK(line.starts_with("|") && line.ends_with(" |") && cells(line) == width,
               "the line {} of the table of {} has no {} cells", fuzz::Printable(line),
               fuzz::Printable(data), width);
  }
}
