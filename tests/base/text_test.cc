// Strings, UTF-8, JSON helpers and the text-template engine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/template.h"

namespace tallowfen::base {
namespace {

using nlohmann::json;

// ---- Quote ------------------------------------------------------------------------------------

TEST(QuoteTest, EscapesLikePercentQ) {
  // Both fields are UTF-8 byte strings, and the expected text includes the surrounding quotes that
  // Quote adds.
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo 日本 😀", "\"héllo 日本 😀\""},     // printable Unicode kept
      {"\xff", R"("\xff")"},                    // invalid byte
      {"a\xe2\x82z", R"("a\xe2\x82z")"},        // truncated sequence: byte by byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // encoded surrogate is invalid
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space (format)
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format), above BMP
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // unassigned
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // a real U+FFFD is printable
  };
  // The expected text serves as the failure message because control and invalid bytes are already
  // escaped in it.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// ---- Case mapping -----------------------------------------------------------------------------

TEST(CaseTest, ToLowerUsesSimpleUnicodeMapping) {
  // Inputs may be invalid UTF-8; the expected output is valid in each row.
  struct Case {
    std::string in;
    std::string want;
  };
  // Each code point is mapped by itself, without looking at its neighbours, so the last sigma of a
  // word becomes the same letter as the first. The Deseret row goes from U+10400 to U+10428, which
  // changes just the last of four bytes. The literal with the invalid byte is split before B
  // because a hex escape takes in all hex digits that follow, and B is one.
  const Case cases[] = {
      {"HeLLo World 42", "hello world 42"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ĀăĄ", "āăą"},                            // alternating upper/lower block
      {"İ", "i"},                                // simple mapping, not the two-code-point full one
      {"ΣΑΣ", "σασ"},                            // no final-sigma context rule
      {"ǅ", "ǆ"},                                // title case
      {"Ꭰ", "ꭰ"},                              // Cherokee maps far away
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // Deseret, above the BMP
      {"ÿ", "ÿ"},                                // already lower
      {"A\xff"
       "B",
       "a\xef\xbf\xbd"
       "b"},  // invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  // In this block capitals and small letters take turns: U+0100 is the capital and U+0101 its
  // small form. A range lookup that ignored the stride would shift U+0101 as well.
  EXPECT_EQ(ToLower(char32_t{0x0101}), char32_t{0x0101});  // odd member of a stride-2 range
  // The Kelvin sign takes three bytes in UTF-8 and k takes one, so lowering can change the length
  // of a string. Offsets into the input must not be reused on the output.
  EXPECT_EQ(ToLower(char32_t{0x212A}), U'k');              // Kelvin sign
  // AsciiLower works on bytes: the capital Ä stays as it is and the invalid byte passes through
  // raw, where ToLower would put U+FFFD in its place.
  EXPECT_EQ(AsciiLower("ÄBc\xff"), "Äbc\xff");
}

TEST(CaseTest, IsPrint) {
  // Space and tilde are the two ends of printable ASCII. The plain space counts as printable
  // although other spaces, such as U+00A0 in the Quote table, do not.
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_TRUE(IsPrint(U'~'));
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_TRUE(IsPrint(0x1F600));  // emoji
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(0x2028));  // line separator
  EXPECT_FALSE(IsPrint(0x00AD));  // soft hyphen
  // A surrogate and a value one past U+10FFFF are not characters at all, yet the parameter type
  // can hold them, so IsPrint has to answer false for them.
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0x110000));
}

// ---- UTF-8 ------------------------------------------------------------------------------------

TEST(Utf8Test, DecodeRejectsMalformedSequences) {
  // For malformed input the decoder still reports a rune and a size, so both are checked beside
  // the flag.
  struct Case {
    std::string in;
    bool valid;
    char32_t rune;
    size_t size;
  };
  // A malformed start yields the replacement character with size 1, whatever length the lead byte
  // promised. A caller can then step one byte and try again: e2 82 counts as two invalid units,
  // not one. The flag is needed because a correctly encoded U+FFFD yields the same rune. The rows
  // f4 8f bf bf and f4 90 80 80 sit on either side of the upper limit U+10FFFF.
  const Case cases[] = {
      {"a", true, U'a', 1},
      {"é", true, 0xE9, 2},
      {"€", true, 0x20AC, 3},
      {"😀", true, 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", true, 0x10FFFF, 4},
      {"\xc0\x80", false, kReplacementChar, 1},          // overlong NUL
      {"\xe0\x80\x80", false, kReplacementChar, 1},      // overlong
      {"\xed\xa0\x80", false, kReplacementChar, 1},      // surrogate
      {"\xf4\x90\x80\x80", false, kReplacementChar, 1},  // above U+10FFFF
      {"\xe2\x82", false, kReplacementChar, 1},          // truncated
      {"\x80", false, kReplacementChar, 1},              // lone continuation
      {"\xff", false, kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.valid, c.valid) << Quote(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
    // This comparison works because each valid row holds exactly one encoded code point, so the
    // verdict on the first rune is the verdict on the whole string. A longer row would need its
    // own expectation.
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << Quote(c.in);
  }
  // Size 0 marks the end of input. A loop that advances by the size must test for the end first,
  // or it would stand still here.
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_TRUE(ValidUtf8(""));
}

TEST(Utf8Test, CountSanitizeAndWalk) {
  // The text is 1 + 2 + 1 + 4 = 8 bytes long but counts as four runes, the invalid byte being one
  // of them.
  const std::string text = "aé\xff😀";
  EXPECT_EQ(RuneCount(text), 4u);
  // Neighbouring invalid bytes are not merged: each becomes its own three-byte U+FFFD, so four
  // input bytes grow to eight.
  EXPECT_EQ(SanitizeUtf8("a\xff\xfe"
                         "b"),
            "a\xef\xbf\xbd\xef\xbf\xbd"
            "b");
  EXPECT_EQ(SanitizeUtf8("ok ü"), "ok ü");

  // Offsets count bytes, not runes. The two-byte é starts at 1, which puts the invalid byte at 3
  // and the emoji at 4.
  std::vector<std::tuple<size_t, char32_t, bool>> seen;
  for (const RuneAt& r : Runes(text)) seen.emplace_back(r.offset, r.rune, r.valid);
  const std::vector<std::tuple<size_t, char32_t, bool>> want{
      {0, U'a', true}, {1, 0xE9, true}, {3, kReplacementChar, false}, {4, 0x1F600, true}};
  EXPECT_EQ(seen, want);

  std::string encoded;
  // The first four values need one, two, three and four bytes. The last two cannot be encoded, and
  // AppendRune writes U+FFFD for them instead of failing or skipping them.
  for (char32_t r : {char32_t{0x24}, char32_t{0xA2}, char32_t{0x20AC}, char32_t{0x10348},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(encoded, r);
  }
  EXPECT_EQ(encoded, "$¢€𐍈\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8Test, ValidPrefixNeverSplitsACodePoint) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit is in bytes and the result may be shorter than it. In "héllo" the é fills bytes 1
  // and 2, so a limit of 2 backs up to "h" and a limit of 3 gives "hé". A limit beyond the end
  // returns the whole string.
  const Case cases[] = {
      {"héllo", 0, ""},
      {"héllo", 1, "h"},
      {"héllo", 2, "h"},
      {"héllo", 3, "hé"},
      {"日本", 4, "日"},
      {"日本", 5, "日"},
      {"日本", 6, "日本"},
      {"a😀", 4, "a"},
      {"a😀", 5, "a😀"},
      {"abc", 10, "abc"},
      {"a\xff"
       "b",
       2, "a\xff"},  // invalid bytes are units of their own
      {"a\xe2\x82"
       "b",
       2, "a\xe2"},  // a truncated sequence may be cut
  };
  for (const Case& c : cases) {
    // Quote keeps the message readable for the rows that hold invalid bytes.
    EXPECT_EQ(ValidPrefix(c.in, c.max), c.want) << Quote(c.in) << " " << c.max;
  }
}

TEST(StringsTest, TrimSplitJoinReplace) {
  // Trimming goes by code point at both ends and leaves the inner space alone.
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(TrimSpace("  \xff "), "\xff");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // Empty pieces are kept, so joining the pieces with the same separator gives the input back.
  // That is also why an empty input yields one empty piece and not an empty list. An empty
  // separator splits between code points, never inside the two bytes of é.
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("aé", ""), (std::vector<std::string_view>{"a", "é"}));
  EXPECT_EQ(Join(std::vector<std::string>{"768", "1024"}, ", "), "768, 1024");
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  // Matches are taken from the left and do not overlap: the first two letters become b and the
  // third is left over. With an empty pattern the text comes back unchanged, so there is no
  // endless match.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

// ---- JSON -------------------------------------------------------------------------------------

TEST(JsonTest, ParseNeverThrows) {
  auto ok = ParseJson(" {\"a\": [1, 2.5, \"x\"], \"b\": null} ");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)["a"][1], 2.5);

  // A second value after the first is an error, as is an empty input. The JSON library starts its
  // messages with a bracketed exception tag; ParseJson must drop that tag and keep the readable
  // part from "parse error" on.
  for (std::string_view bad : {"", "{", "{} {}", "[1,]", "nul", "{\"a\" 1}"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().Text().starts_with("[json.exception")) << r.error().Text();
    EXPECT_NE(r.error().Text().find("parse error"), std::string::npos) << r.error().Text();
  }

  const int deep = 10001;  // nesting limit + 1
  // The brackets are balanced, so depth is the sole reason to refuse this input. The next checks
  // show that 10000 levels still load and that the refusal has its own wording.
  auto too_deep = ParseJson(std::string(deep, '[') + std::string(deep, ']'));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().Text(), "exceeded max depth of 10000 nested values");
  EXPECT_TRUE(ParseJson(std::string(10000, '[') + std::string(10000, ']')).has_value());
  // Brackets inside strings (after an escaped quote, too) do not count.
  EXPECT_TRUE(ParseJson(R"(["\")" + std::string(20000, '[') + R"("])").has_value());

  // The bad byte costs one character, not the whole document.
  auto replaced = ParseJson("\"a\xff\"");  // invalid UTF-8 inside a string is read as U+FFFD
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->get<std::string>(), "a\xef\xbf\xbd");
}

TEST(JsonTest, DumpIsCompactAndReplacesInvalidUtf8) {
  // The plain json type keeps object keys sorted, so "a" comes out first although "b" is listed
  // first. The library's own dump throws on invalid UTF-8 by default, which DumpJson has to avoid.
  json v = {{"b", json::array({1, "x"})}, {"a", std::string("bad\xff")}};
  EXPECT_EQ(DumpJson(v), "{\"a\":\"bad\xef\xbf\xbd\",\"b\":[1,\"x\"]}");
  // The ordered type keeps insertion order, so DumpJson must write it without going through the
  // sorted type.
  nlohmann::ordered_json ordered = {{"z", 1}, {"a", 2}};
  EXPECT_EQ(DumpJson(ordered), R"({"z":1,"a":2})");
  EXPECT_EQ(DumpJsonIndented(json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
}

TEST(JsonTest, FieldReadersCheckTypes) {
  // The value of "u" is 2^64 - 1, which the library holds as unsigned. "f" and "g" are both held
  // as floating point, although "f" has a whole value.
  json obj = {{"s", "text"}, {"i", 3},       {"f", 3.0}, {"g", 3.5}, {"u", 18446744073709551615ull},
              {"b", true},   {"n", nullptr}, {"is", "3"}};
  EXPECT_EQ(StringField(obj, "s"), "text");
  EXPECT_EQ(StringField(obj, "i"), std::nullopt);
  // The array contains the text "s" but has no fields, so a reader must check for an object before
  // it looks up a key.
  EXPECT_EQ(StringField(json::array({"s"}), "s"), std::nullopt);
  EXPECT_EQ(IntField(obj, "i"), 3);
  // A floating value is accepted when it is whole: 3.0 reads as 3, but 3.5 is refused and not cut
  // to 3.
  EXPECT_EQ(IntField(obj, "f"), 3);
  EXPECT_EQ(IntField(obj, "g"), std::nullopt);
  EXPECT_EQ(IntField(obj, "u"), std::nullopt);  // beyond int64
  EXPECT_EQ(IntField(obj, "is"), std::nullopt);
  EXPECT_EQ(NumberField(obj, "g"), 3.5);
  EXPECT_EQ(BoolField(obj, "b"), true);
  EXPECT_EQ(BoolField(obj, "n"), std::nullopt);
  // FindField tells a null field from an absent one: null gives a pointer, absence gives nullptr.
  // The typed readers fold both into nullopt.
  EXPECT_NE(FindField(obj, "n"), nullptr);
  EXPECT_EQ(FindField(obj, "missing"), nullptr);
  EXPECT_EQ(StringFieldOr(obj, "missing", "none"), "none");
  EXPECT_EQ(StringFieldOr(json(), "s", "none"), "none");
}

// ---- Templates --------------------------------------------------------------------------------

std::string Render(std::string_view text, const json& data) {
  // The name "t" shows up in the expected messages below. Parse and execution errors both come
  // back as text after "ERROR: ", so a table can list failures beside normal output.
  auto out = RenderTemplate("t", text, data);
  if (!out) return "ERROR: " + out.error().Text();
  return *out;
}

TEST(TemplateTest, PromptTemplates) {
  auto doc = Template::Parse(
      "prompt", "title: {{if .title}}{{.title}}{{else}}none{{end}} | text: {{.content}}");
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // An empty title and an absent one take the else branch alike, but an absent field that is
  // printed directly gives "<no value>".
  EXPECT_EQ(*doc->Execute(json{{"title", "Guide"}, {"content", "Body"}}),
            "title: Guide | text: Body");
  EXPECT_EQ(*doc->Execute(json{{"title", ""}, {"content", "Body"}}), "title: none | text: Body");
  EXPECT_EQ(*doc->Execute(json{{"content", "Body"}}), "title: none | text: Body");
  EXPECT_EQ(*doc->Execute(json::object()), "title: none | text: <no value>");

  auto query = Template::Parse("prompt", "task: question answering | query: {{.content}}");
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(*query->Execute(std::map<std::string, std::string>{{"content", "why {{x}}?"}}),
            "task: question answering | query: why {{x}}?");  // values are not re-parsed
}

TEST(TemplateTest, CollectionTemplatesWithStringMaps) {
  // The quotes in ViewQuery are escaped beforehand because the template inserts values as they
  // are. With bare quotes the rendered text would no longer be valid JSON.
  const std::map<std::string, std::string> names{{"Accounts", "accounts"},
                                                 {"ViewQuery", R"(SELECT id FROM \"accounts\")"}};
  auto out = RenderTemplate("collection",
                            R"({"name": "{{.Accounts}}", "viewQuery": "{{ .ViewQuery }}"})", names);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(*out, R"({"name": "accounts", "viewQuery": "SELECT id FROM \"accounts\""})");
}

TEST(TemplateTest, ConditionTruthiness) {
  struct Case {
    json value;
    bool want;
  };
  // Numbers are false at zero, text and containers are false when empty. The contents do not
  // matter: an array holding just 0 is true, as is an object whose one field is 0.
  const Case cases[] = {
      {"", false},
      {"x", true},
      {0, false},
      {-1, true},
      {0.0, false},
      {0.5, true},
      {false, false},
      {true, true},
      {nullptr, false},
      {json::array(), false},
      {json::array({0}), true},
      {json::object(), false},
      {json{{"a", 0}}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render("{{if .x}}T{{else}}F{{end}}", json{{"x", c.value}}), c.want ? "T" : "F")
        << c.value.dump();
  }
  EXPECT_EQ(Render("{{if .x}}T{{else}}F{{end}}", json::object()), "F");
  // A path through absent fields is false in a condition and does not raise an error.
  EXPECT_EQ(Render("{{if .a.b.c}}T{{else}}F{{end}}", json::object()), "F");
}

TEST(TemplateTest, PathsAndValuePrinting) {
  // The literals 1e6, 123456.0 and -2.0 are doubles, which is what puts them through the
  // floating-point printing; 42 is an integer.
  const json data = {{"a", {{"b", {{"c", "deep"}}}}},
                     {"s", "str"},
                     {"n", nullptr},
                     {"num",
                      {{"i", 42},
                       {"f", 1.5},
                       {"big", 1e6},
                       {"small", 0.00001},
                       {"mid", 123456.0},
                       {"odd", 1234567.5},
                       {"neg", -2.0}}},
                     {"list", json::array({1, "a", nullptr, true})},
                     {"map", {{"b", 2}, {"a", json::array({"x"})}}}};
  struct Case {
    std::string text;
    std::string want;
  };
  // Doubles switch to exponent form by size: 123456 prints plainly, 1e6 and 1234567.5 do not. Null
  // prints as "<no value>" by itself but as "<nil>" inside a list or map, and maps print in key
  // order. Going below an absent field is harmless, while going below null, text or a list is an
  // error. Its position is a line counted from 1 and a column counted from 0: in "{{.s.x}}" the
  // path starts at column 2.
  const Case cases[] = {
      {"{{.a.b.c}}", "deep"},
      {"{{.a.x.y}}", "<no value>"},  // below a missing field
      {"{{.missing}}", "<no value>"},
      {"{{.n}}", "<no value>"},
      {"{{.num.i}} {{.num.f}} {{.num.big}} {{.num.small}} {{.num.neg}}", "42 1.5 1e+06 1e-05 -2"},
      {"{{.num.mid}} {{.num.odd}}", "123456 1.2345675e+06"},
      {"{{.list}}", "[1 a <nil> true]"},
      {"{{.map}}", "map[a:[x] b:2]"},
      {"{{.}}",
       "map[a:map[b:map[c:deep]] list:[1 a <nil> true] map:map[a:[x] b:2] n:<nil> "
       "num:map[big:1e+06 f:1.5 i:42 mid:123456 neg:-2 odd:1.2345675e+06 small:1e-05] s:str]"},
      {"{{.s.x}}",
       "ERROR: template: t:1:2: executing \"t\" at <.s.x>: can't evaluate field x in "
       "type string"},
      {"x\n  {{.n.x}}",
       "ERROR: template: t:2:4: executing \"t\" at <.n.x>: nil pointer "
       "evaluating interface {}.x"},
      {"{{if .list.x}}{{end}}",
       "ERROR: template: t:1:5: executing \"t\" at <.list.x>: can't "
       "evaluate field x in type []interface {}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, data), c.want) << c.text;
  EXPECT_EQ(Render("{{.}}", json("just text")), "just text");
  // A null root behaves like an empty object here, unlike the null field .n above, where the same
  // step is an error.
  EXPECT_EQ(Render("{{.x}}", json()), "<no value>");
}

TEST(TemplateTest, NestingElseIfTrimAndComments) {
  // The inner if and the outer chain have one end each; "else if" opens no block that needs an end
  // of its own.
  const std::string text = "{{if .a}}A{{if .b}}B{{else}}b{{end}}{{else if .c}}C{{else}}none{{end}}";
  EXPECT_EQ(Render(text, json{{"a", 1}, {"b", 1}}), "AB");
  EXPECT_EQ(Render(text, json{{"a", 1}}), "Ab");
  EXPECT_EQ(Render(text, json{{"c", 1}}), "C");
  EXPECT_EQ(Render(text, json::object()), "none");

  // The trim markers remove newlines as well as spaces on their side.
  EXPECT_EQ(Render("a \n {{- .x -}} \n b", json{{"x", "X"}}), "aXb");
  EXPECT_EQ(Render("a {{-.x}}", json{{"x", "X"}}).starts_with("ERROR"), true);  // "-." is no marker
  EXPECT_EQ(Render("a {{/* note */}} b {{- /* trimmed */ -}} c", json::object()), "a  bc");
  // Closing braces outside an action are ordinary text.
  EXPECT_EQ(Render("no actions } { }}", json::object()), "no actions } { }}");
}

TEST(TemplateTest, ParseErrorsNameTheTemplateAndLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"{{.x", "template: p:1: unclosed action"},
      {"{{if .x}}a\nb", "template: p:2: unexpected EOF"},
      {"{{if .x}}a{{else}}b", "template: p:1: unexpected EOF"},
      {"a\n{{end}}", "template: p:2: unexpected {{end}}"},
      {"{{else}}", "template: p:1: unexpected {{else}}"},
      {"{{if .a}}{{else}}{{else}}{{end}}", "template: p:1: expected end; found {{else}}"},
      {"{{foo .x}}", "template: p:1: function \"foo\" not defined"},
      {"{{if}}x{{end}}", "template: p:1: missing value for if"},
      {"{{ }}", "template: p:1: missing value for command"},
      {"{{range .x}}{{end}}", "template: p:1: unsupported action \"range\""},
      {"{{$x}}", "template: p:1: undefined variable \"$x\""},
      {"{{.a-b}}", "template: p:1: bad field reference \".a-b\""},
      {"{{/* open", "template: p:1: unclosed comment"},
      {"{{.a .b}}", "template: p:1: unexpected \".b\" in command: only one operand is supported"},
  };
  for (const Case& c : cases) {
    auto t = Template::Parse("p", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Text(), c.want) << c.text;
  }
}

TEST(TemplateTest, CompiledOnceExecutedManyTimes) {
  auto t = Template::Parse("greeting", "Hello {{.name}}!");
  ASSERT_TRUE(t.has_value());
  // The copy runs with other data after the original has run, so nothing from one execution may
  // remain in the shared form.
  Template copy = *t;  // copies share the compiled form
  EXPECT_EQ(*t->Execute(json{{"name", "Ada"}}), "Hello Ada!");
  EXPECT_EQ(*copy.Execute(json{{"name", "Bob"}}), "Hello Bob!");
  EXPECT_EQ(copy.Name(), "greeting");
  EXPECT_EQ(copy.Text(), "Hello {{.name}}!");
}

}  // namespace
}  // namespace tallowfen::base
