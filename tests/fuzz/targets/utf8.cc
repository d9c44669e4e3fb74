// The UTF-8 helpers and the cuts built on them, over any bytes. A cut is at most its length,
// a prefix of the text and lands on a code point (it never ends inside a valid sequence, so a
// valid text stays valid); decoding walks the whole text and re-encoding the valid code points
// with U+FFFD for each invalid byte is the sanitised text, which is valid UTF-8, as are lower-
// casing and quoting; trimming leaves no white space at either end.
#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "ids/ids.h"
#include "tools/common/common.h"
#include "workflow/step_kinds.h"

namespace tallowfen::fuzz::utf8_target {
namespace {

// True when `cut` is a prefix of `text` that ends where a code point of `text` begins.
bool OnBoundary(std::string_view text, std::string_view cut) {
  if (text.substr(0, cut.size()) != cut) return false;
  if (cut.size() == text.size()) return true;
  for (const base::RuneAt& r : base::Runes(text)) {
    if (r.offset == cut.size()) return true;
    if (r.offset > cut.size()) return false;
  }
  return false;
}

}  // namespace
}  // namespace tallowfen::fuzz::utf8_target

TALLOWFEN_FUZZ_TARGET(utf8) {
  using namespace tallowfen;
  using tallowfen::fuzz::utf8_target::OnBoundary;
  fuzz::Input in(data);
  size_t max = in.Byte();
  std::string_view text = in.Rest();

  std::string rebuilt;
  size_t count = 0;
  size_t offset = 0;
  for (const base::RuneAt& r : base::Runes(text)) {
    FUZZ_CHECK(r.offset == offset && r.size >= 1 && r.size <= 4, "rune walk breaks at {}", offset);
    base::AppendRune(rebuilt, r.valid ? r.rune : base::kReplacementChar);
    offset += r.size;
    ++count;
  }
  FUZZ_CHECK(offset == text.size(), "rune walk stops at {} of {}", offset, text.size());
  FUZZ_CHECK(count == base::RuneCount(text), "rune count {} for {} runes", base::RuneCount(text),
             count);
  std::string sanitized = base::SanitizeUtf8(text);
  FUZZ_CHECK(sanitized == rebuilt, "sanitised text differs from the decoded runes");
  FUZZ_CHECK(base::ValidUtf8(sanitized), "sanitised text is not UTF-8");
  FUZZ_CHECK(base::ValidUtf8(text) == (sanitized == text), "validity and sanitising disagree");

  std::string_view prefix = base::ValidPrefix(text, max);
  FUZZ_CHECK(prefix.size() <= max && OnBoundary(text, prefix), "ValidPrefix({}) cuts badly", max);
  FUZZ_CHECK(!base::ValidUtf8(text) || base::ValidUtf8(prefix), "a cut of valid text is invalid");
  std::string cut = workflow::internal::CutText(text, max);
  FUZZ_CHECK(cut.size() <= max && OnBoundary(text, cut), "CutText({}) cuts badly", max);
  std::string shortened = tools::common::Shorten(text, max);
  if (text.size() <= max) {
    FUZZ_CHECK(shortened == text, "Shorten changes a text that fits");
  } else {
    FUZZ_CHECK(shortened.size() <= std::max<size_t>(max, 3) && shortened.ends_with("...") &&
                   OnBoundary(text, std::string_view(shortened).substr(0, shortened.size() - 3)),
               "Shorten({}) cuts badly", max);
  }
  ids::RequestIDCheck request_id = ids::CheckRequestID(text);
  FUZZ_CHECK(request_id.id.size() <= ids::kMaxRequestIDLength, "request id of {} bytes taken",
             request_id.id.size());
  if (request_id.rejection) {
    const std::string& logged = request_id.rejection->request_id;
    FUZZ_CHECK(
        logged.size() <= ids::kMaxRequestIDLength && OnBoundary(base::TrimSpace(text), logged),
        "refused request id logged as {} bytes, not cut on a code point", logged.size());
  }

  FUZZ_CHECK(base::ValidUtf8(base::ToLower(text)), "lower-cased text is not UTF-8");
  FUZZ_CHECK(base::ValidUtf8(base::Quote(text)), "quoted text is not UTF-8");
  std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.empty()) {
    FUZZ_CHECK(!base::IsSpace(base::DecodeRune(trimmed).rune), "trimmed text starts with a space");
    size_t last = 0;
    for (const base::RuneAt& r : base::Runes(trimmed)) last = r.offset;
    base::DecodedRune end = base::DecodeRune(trimmed.substr(last));
    FUZZ_CHECK(!(end.valid && base::IsSpace(end.rune)), "trimmed text ends with a space");
  }
  size_t pieces = 0;
  for (std::string_view piece : base::Split(text, ",")) pieces += piece.size() + 1;
  FUZZ_CHECK(pieces == text.size() + 1, "split pieces do not cover the text");
}
