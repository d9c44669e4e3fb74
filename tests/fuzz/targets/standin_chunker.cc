// The stand-in's chunker: Markdown split at headings, page markers and blank lines into chunks
// of at most the asked number of tokens, each counted right, none empty, with positive page
// numbers in order and heading titles of one line. The first byte picks the token limit, the
// second whether peers are merged.
#include <string>
#include <string_view>

#include "convert-standin/convert.h"
#include "fuzz/fuzz.h"

TALLOWFEN_FUZZ_TARGET(standin_chunker) {
  using namespace tallowfen;
  namespace cs = convert_standin;
  fuzz::Input in(data);
  uint8_t limit = in.Byte();
  cs::ChunkOptions options;
  // 0 stands for the default; small limits make long blocks split.
  options.max_tokens = limit == 0 ? 0 : limit % 32 + 1;
  options.merge_peers = in.Bool();
  std::string_view markdown = in.Rest();
  const int max_tokens = options.max_tokens > 0 ? options.max_tokens : 512;

  int total = 0;
  for (const cs::TextChunk& chunk : cs::ChunkMarkdown(markdown, options)) {
    FUZZ_CHECK(!chunk.text.empty() && chunk.num_tokens > 0, "an empty chunk of {}",
               fuzz::Printable(markdown));
    FUZZ_CHECK(chunk.num_tokens == cs::CountTokens(chunk.text),
               "chunk {} is told as {} tokens but has {}", fuzz::Printable(chunk.text),
               chunk.num_tokens, cs::CountTokens(chunk.text));
    FUZZ_CHECK(chunk.num_tokens <= max_tokens, "chunk {} has {} tokens, more than {}",
               fuzz::Printable(chunk.text), chunk.num_tokens, max_tokens);
    for (size_t i = 0; i < chunk.page_numbers.size(); ++i) {
      FUZZ_CHECK(chunk.page_numbers[i] > 0 &&
                     (i == 0 || chunk.page_numbers[i] != chunk.page_numbers[i - 1]),
                 "page numbers of {}", fuzz::Printable(chunk.text));
    }
    for (const std::string& heading : chunk.headings) {
      FUZZ_CHECK(heading.find('\n') == std::string::npos, "heading {} breaks a line",
                 fuzz::Printable(heading));
    }
    total += chunk.num_tokens;
  }
  FUZZ_CHECK(total <= cs::CountTokens(markdown), "the chunks of {} have more tokens than it",
             fuzz::Printable(markdown));
}
