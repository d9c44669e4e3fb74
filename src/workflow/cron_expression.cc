/*
 * Rewrites a user's five-field cron expression into the numeric form the cron parser is given, and
 * checks expressions by parsing that form. The text is trimmed and split at blanks, its month and
 * weekday fields are rewritten, and the fields are joined again with single spaces. The rewriting
 * judges no validity; that is left to the parser. No state is kept between calls.
 */
#include "workflow/cron_expression.h"

#include <vector>

#include "base/strings.h"
#include "framework/cron/schedule.h"

namespace tallowfen::workflow {
namespace {

// A run of blanks counts as one separator, so leading, trailing and doubled blanks give no empty
// fields.
std::vector<std::string> SplitBlanks(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Replaces a name wherever it occurs, so ranges work too: with first 1, JAN-MAR becomes 1-3. The
// names are upper case, so the text must be as well.
std::string ReplaceNames(std::string text, const char* const* names, int first, int count) {
  for (int i = 0; i < count; ++i) {
    text = base::ReplaceAll(text, names[i], std::to_string(first + i));
  }
  return text;
}

std::string ReplaceMonthNames(std::string_view field) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  return ReplaceNames(Upper(field), kMonths, 1, 12);
}

std::string ReplaceWeekdayNamesAndSunday7(std::string_view field) {
  static const char* const kDays[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
  std::vector<std::string> parts;
  for (std::string_view raw : base::Split(field, ",")) {
    std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    std::vector<std::string_view> pieces = base::Split(part, "/");
    if (pieces.size() >= 3) {
      parts.emplace_back(part);
      continue;
    }
    std::string head = ReplaceNames(Upper(pieces[0]), kDays, 0, 7);
    // Only a head that is exactly 7 changes: 7/2 becomes 0/2, while 5-7 keeps its 7.
    if (head == "7") head = "0";
    if (pieces.size() == 2) head += "/" + std::string(pieces[1]);
    parts.push_back(std::move(head));
  }
  if (parts.empty()) return Upper(field);
  return base::Join(parts, ",");
}

}  // namespace

std::string NormalizeWorkflowCronExpression(std::string_view expression) {
  std::string_view trimmed = base::TrimSpace(expression);
  if (trimmed.empty() || trimmed.front() == '@') return std::string(trimmed);
  std::vector<std::string> fields = SplitBlanks(trimmed);
  // With another number of fields the positions of month and weekday are unknown, so nothing is
  // rewritten.
  if (fields.size() != 5) return std::string(trimmed);
  fields[3] = ReplaceMonthNames(fields[3]);
  fields[4] = ReplaceWeekdayNamesAndSunday7(fields[4]);
  return base::Join(fields, " ");
}

base::Status CheckWorkflowCronExpression(std::string_view expression) {
  auto schedule = framework::cron::Schedule::Parse(NormalizeWorkflowCronExpression(expression));
  if (schedule) return base::Ok();
  std::string text = schedule.error().Text();
  constexpr std::string_view kPrefix = "invalid cron expression: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return base::Fail(std::move(text));
}

}  // namespace tallowfen::workflow
