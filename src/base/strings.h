// Text helpers: quoting, trimming, splitting, case mapping and UTF-8.
//
// Lengths and offsets are bytes. Functions that walk code points treat every byte that does not
// start a valid UTF-8 sequence as one unit of its own (decoded as U+FFFD), so they never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tallowfen::base {

// ---- Quoting --------------------------------------------------------------------------------

// The text in double quotes with special characters escaped, as the "%q" verb prints it:
// \a \b \f \n \r \t \v \\ \" for those characters, \xNN for other ASCII controls and for every
// byte that is not part of valid UTF-8, \uNNNN or \UNNNNNNNN for code points that are not
// printable (see IsPrint); printable code points are kept as they are.
std::string Quote(std::string_view text);

// ---- Trimming, splitting, joining ------------------------------------------------------------

// True for the white-space code points: \t \n \v \f \r, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t rune);

// The text without leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view text);

// The pieces of `text` between the occurrences of `sep`. An empty text gives one empty piece;
// an empty separator splits into code points.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);

// The parts joined with `sep` between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

// Every non-overlapping occurrence of `from` replaced by `to`, left to right. An empty `from`
// leaves the text unchanged.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// ---- Case -------------------------------------------------------------------------------------

// ASCII letters lower-cased; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// The simple (one-to-one) Unicode lower-case mapping of a code point; the code point itself
// when it has none.
char32_t ToLower(char32_t rune);

// Every code point lower-cased with ToLower. Bytes that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view text);

// True for printable code points: the Unicode general categories L (letters), M (marks),
// N (numbers), P (punctuation) and S (symbols), plus the ASCII space. Other white space,
// controls, format characters, surrogates, private-use and unassigned code points are not
// printable. The table is generated from the Unicode data of python3's unicodedata (see
// tests/tools/gen_unicode_tables.py), so code points assigned in later Unicode versions count as
// unassigned.
bool IsPrint(char32_t rune);

// ---- UTF-8 ------------------------------------------------------------------------------------

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// One decoded unit of a UTF-8 text.
struct DecodedRune {
  char32_t rune = kReplacementChar;  // U+FFFD for an invalid byte
  size_t size = 0;                   // bytes consumed: 1-4, 0 only for an empty text
  bool valid = false;                // false for an invalid byte (and for an empty text)
};

// Decodes the first code point of `text`. Overlong forms, surrogates and values above U+10FFFF
// are invalid; an invalid or truncated sequence consumes one byte.
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of `rune`; a surrogate or a value above U+10FFFF is written as U+FFFD.
void AppendRune(std::string& out, char32_t rune);

// True when the whole text is valid UTF-8.
bool ValidUtf8(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside a valid multi-byte
// sequence.
std::string_view ValidPrefix(std::string_view text, size_t max_bytes);

// The number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

// Walks the code points of a text:
//   for (const RuneAt& r : Runes(text)) { ... r.offset, r.rune, r.size, r.valid ... }
struct RuneAt {
  size_t offset = 0;
  char32_t rune = kReplacementChar;
  size_t size = 0;
  bool valid = false;
};

class Runes {
 public:
  explicit Runes(std::string_view text) : text_(text) {}

  class Iterator {
   public:
    using value_type = RuneAt;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(std::string_view text, size_t offset) : text_(text) { Load(offset); }

    const RuneAt& operator*() const { return current_; }
    const RuneAt* operator->() const { return &current_; }
    Iterator& operator++() {
      Load(current_.offset + current_.size);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return current_.offset == other.current_.offset;
    }

   private:
    void Load(size_t offset) {
      DecodedRune d = DecodeRune(text_.substr(offset < text_.size() ? offset : text_.size()));
      current_ = RuneAt{offset < text_.size() ? offset : text_.size(), d.rune, d.size, d.valid};
    }

    std::string_view text_;
    RuneAt current_;
  };

  Iterator begin() const { return Iterator(text_, 0); }
  Iterator end() const { return Iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

}  // namespace tallowfen::base
