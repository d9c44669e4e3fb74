/*
 * Checks how a Message is turned into mail text and how placeholders in a mail template are
 * filled. The tests of BuildMime start from Simple(), usually change a part of it, and then look
 * at the exact bytes or at headers and bodies read back through decoding helpers. BuildMime yields
 * either the text or an error, so these tests assert which one they got before reading it. Date,
 * Message-ID and boundary can be passed in, which makes a byte-for-byte comparison possible.
 */
#include "framework/mail/mime.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/mail/mail.h"
#include "testing/mime_decode.h"

namespace tallowfen::framework::mail {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace testing;

const base::Time kDate = base::Time(std::chrono::seconds(1'700'000'000));  // 2023-11-14 22:13:20

// Has both a text and an HTML body, so it yields a multipart mail until a test clears one of them.
// The first recipient has no display name and the second has one, which covers both address forms
// in the To header.
Message Simple() {
  Message m;
  m.from = {"Tallowfen", "noreply@example.com"};
  m.to = {{"", "alice@example.org"}, {"Bob Smith", "bob@example.org"}};
  m.subject = "Verify your email";
  m.text = "Hello,\nclick: https://app/confirm-email?t=abc=def\n";
  m.html = "<p>Hello,</p>";
  return m;
}

TEST(MimeTest, MultipartAlternativeWithTextThenHtml) {
  auto mime = BuildMime(Simple(),
                        {.date = kDate, .message_id = "<id1@example.com>", .boundary = "BOUNDARY"});
  ASSERT_TRUE(mime.has_value()) << mime.error().Text();
  // The text body ends in a line break and gets no second one before the next boundary, while the
  // HTML body has none and gets a CRLF there. Each '=' of the link is written as =3D, because a
  // bare '=' starts an escape in quoted-printable.
  EXPECT_EQ(*mime,
            "From: Tallowfen <noreply@example.com>\r\n"
            "To: alice@example.org, Bob Smith <bob@example.org>\r\n"
            "Subject: Verify your email\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            "Message-ID: <id1@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: multipart/alternative;\r\n boundary=\"BOUNDARY\"\r\n"
            "\r\n"
            "--BOUNDARY\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Hello,\r\n"
            "click: https://app/confirm-email?t=3Dabc=3Ddef\r\n"
            "--BOUNDARY\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>Hello,</p>\r\n"
            "--BOUNDARY--\r\n");
}

TEST(MimeTest, SinglePartAndGeneratedIds) {
  Message m = Simple();
  // With the text gone only the HTML part is left, so its type moves up to the main header and no
  // multipart wrapper is written.
  m.text.clear();
  auto a = BuildMime(m, {.date = kDate});
  auto b = BuildMime(m, {.date = kDate});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(HeaderValue(*a, "Content-Type"), "text/html; charset=UTF-8");
  EXPECT_THAT(*a, Not(HasSubstr("multipart")));
  std::string id = HeaderValue(*a, "Message-ID");
  EXPECT_THAT(id, ::testing::MatchesRegex("<[0-9a-f]{32}@example\\.com>"));
  EXPECT_NE(id, HeaderValue(*b, "Message-ID"));

  // Date and Message-ID given as headers replace the generated ones; others are added.
  m.headers = {{"Message-ID", "<given@x>"}, {"Reply-To", "help@example.com"}};
  auto c = BuildMime(m, {.date = kDate});
  ASSERT_TRUE(c);
  EXPECT_EQ(HeaderValue(*c, "Message-ID"), "<given@x>");
  EXPECT_EQ(HeaderValue(*c, "Reply-To"), "help@example.com");
  // One '@' comes from From, two from To, one from the given Message-ID and one from Reply-To. A
  // generated ID next to the given one would make it six.
  EXPECT_EQ(std::count(c->begin(), c->end(), '@'), 5);  // no second Message-ID
}

TEST(MimeTest, NonAsciiHeadersBecomeEncodedWordsOnShortLines) {
  Message m = Simple();
  m.subject = "Bestätigen Sie Ihre E-Mail-Adresse für Tallowfen — 日本語のテキストも少し";
  m.from.name = "Équipe Tallowfen";
  auto mime = BuildMime(m, {.date = kDate});
  ASSERT_TRUE(mime);
  std::string subject = HeaderValue(*mime, "Subject");
  EXPECT_THAT(subject, ::testing::StartsWith("=?UTF-8?B?"));
  EXPECT_EQ(DecodeHeaderText(subject), m.subject);
  std::string from = HeaderValue(*mime, "From");
  // Only the display name is encoded, so the text is cut before " <" to keep the address out of
  // the decoder.
  EXPECT_EQ(DecodeHeaderText(from.substr(0, from.find(" <"))), "Équipe Tallowfen");
  std::string_view head = std::string_view(*mime).substr(0, mime->find("\r\n\r\n"));
  // Walks the physical lines of the header block, so each piece of a folded header is measured by
  // itself. The block was cut before the blank line, so its last line has no CRLF and ends the
  // loop through the npos branch.
  for (size_t pos = 0; pos < head.size();) {
    size_t nl = head.find("\r\n", pos);
    size_t len = (nl == std::string_view::npos ? head.size() : nl) - pos;
    EXPECT_LE(len, 78u) << head.substr(pos, len);
    if (nl == std::string_view::npos) break;
    pos = nl + 2;
  }
  // Text that only looks like an encoded word is encoded so that it reads back unchanged.
  EXPECT_EQ(DecodeHeaderText(EncodeHeaderText("=?UTF-8?B?QQ==?=", 9)), "=?UTF-8?B?QQ==?=");
  // Long ASCII folds at blanks.
  std::string long_subject;
  // Ten words of 6 characters and twenty of 7, blanks included, give 200 characters, far more than
  // one line may hold.
  for (int i = 0; i < 30; ++i) long_subject += "word" + std::to_string(i) + " ";
  std::string folded = EncodeHeaderText(long_subject, 9);
  EXPECT_THAT(folded, HasSubstr("\r\n "));
  std::string unfolded = folded;
  // Only CR and LF are removed. The result equals the input only if each fold puts its CRLF before
  // a blank that was already there, neither adding nor dropping one.
  std::erase(unfolded, '\r');
  std::erase(unfolded, '\n');
  EXPECT_EQ(unfolded, long_subject);
}

TEST(MimeTest, BodyEncodingsRoundTripWithShortLines) {
  // Each body strains another rule: '=' and blanks at line ends, lines too long to send whole, a
  // CRLF that must not be doubled, text that is almost wholly non-ASCII, and lines that start with
  // a dot.
  std::vector<std::string> bodies = {
      "plain ascii\nsecond line",
      "a=b, trailing blank \nand tab\t\nend",
      std::string(200, 'x').append("\n").append(150, '='),
      "Grüße aus München — «ça va?»\r\nZeile 2",
      "日本語のテキストはベース六十四で送られます。日本語のテキストはベース六十四で送られます。",
      ".leading dot\n.\n..two",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Message m = Simple();
    m.html.clear();
    m.text = body;
    auto mime = BuildMime(m, {.date = kDate});
    ASSERT_TRUE(mime);
    // BuildMime picks the encoding from the body, so the test reads the choice from the header and
    // decodes to match instead of fixing it per case.
    std::string encoding = HeaderValue(*mime, "Content-Transfer-Encoding");
    std::string encoded = mime->substr(mime->find("\r\n\r\n") + 4);
    std::string decoded =
        encoding == "base64" ? DecodeBase64(encoded) : DecodeQuotedPrintable(encoded);
    // Line ends are CRLF on the wire.
    std::string want;
    // Builds the expected text: a lone '\n' gains a '\r', and an existing "\r\n" stays as it is.
    // The test for i == 0 comes first so that body[i - 1] is never read before the start.
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) want += '\r';
      want += body[i];
    }
    // None of the bodies ends in a line break, so the closing CRLF that BuildMime writes after an
    // unencoded line end shows up in the decoded text. In base64 it is not part of the data.
    if (encoding != "base64") want += "\r\n";
    EXPECT_EQ(decoded, want);
    for (size_t pos = 0; pos < encoded.size();) {
      size_t nl = encoded.find("\r\n", pos);
      if (nl == std::string::npos) nl = encoded.size();
      EXPECT_LE(nl - pos, 76u);
      pos = nl + 2;
    }
  }
  // Only the last blank before a line end is escaped. The tab may stay, because =20 now follows it
  // on the line. The end of the input counts as a line end too, but no CRLF is added there.
  EXPECT_EQ(EncodeQuotedPrintable("tab\t \nx "), "tab\t=20\r\nx=20");
  EXPECT_EQ(EncodeQuotedPrintable("é"), "=C3=A9");
}

TEST(MimeTest, HeaderInjectionAndBadAddressesAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Message&)> change;
    std::string error;
  };
  // The error names the header but does not repeat the refused value. A NUL is reported like a
  // line break; its string is built with an explicit length of 3, since a plain literal would stop
  // at the NUL.
  std::vector<Case> cases = {
      {"subject CRLF", [](Message& m) { m.subject = "Hi\r\nBcc: evil@x.com"; },
       "mail: line break in the Subject header"},
      {"subject LF", [](Message& m) { m.subject = "Hi\nBcc: evil@x.com"; },
       "mail: line break in the Subject header"},
      {"from name", [](Message& m) { m.from.name = "A\r\nBcc: evil@x.com"; },
       "mail: line break in the From header"},
      {"to address", [](Message& m) { m.to[0].address = "a@b.c\r\nBcc: evil@x.com"; },
       "mail: line break in the To header"},
      {"to name", [](Message& m) { m.to[1].name = "B\nX: y"; },
       "mail: line break in the To header"},
      {"extra value",
       [](Message& m) {
         m.headers = {{"Reply-To", "a@b.c\r\nBcc: evil@x.com"}};
       },
       "mail: line break in the Reply-To header"},
      {"extra name",
       [](Message& m) {
         m.headers = {{"X-A\r\nBcc", "v"}};
       },
       "mail: invalid header name"},
      {"extra name with colon",
       [](Message& m) {
         m.headers = {{"Bcc: evil@x.com\r\nX", "v"}};
       },
       "mail: invalid header name"},
      {"reserved header",
       [](Message& m) {
         // The name is compared without regard to case: "bcc" is refused and reported as "Bcc".
         // Message-ID, by contrast, may be given by the caller.
         m.headers = {{"bcc", "evil@x.com"}};
       },
       "mail: the Bcc header is set by the mailer"},
      {"nul", [](Message& m) { m.subject = std::string("a\0b", 3); },
       "mail: line break in the Subject header"},
      {"no at", [](Message& m) { m.to[0].address = "alice"; }, "mail: invalid To address"},
      {"blank in address", [](Message& m) { m.to[0].address = "al ice@x.org"; },
       "mail: invalid To address"},
      {"brackets", [](Message& m) { m.from.address = "<a@b.c>"; }, "mail: invalid From address"},
      {"two addresses", [](Message& m) { m.to[0].address = "a@b.c,d@e.f"; },
       "mail: invalid To address"},
      {"no recipient", [](Message& m) { m.to.clear(); }, "mail: no recipient"},
  };
  for (const Case& c : cases) {
    Message m = Simple();
    c.change(m);
    auto mime = BuildMime(m);
    ASSERT_FALSE(mime.has_value()) << c.name;
    EXPECT_EQ(mime.error().Text(), c.error) << c.name;
  }
}

TEST(MimeTest, AddressesAndDates) {
  struct Case {
    Address in;
    std::string out;
  };
  // A plain name stays bare, a comma forces quotes, and quotes and backslashes inside them are
  // escaped. "Zoë" is the bytes 5A 6F C3 AB, which base64 turns into Wm/Dqw==.
  for (const Case& c : std::vector<Case>{
           {{"", "a@b.c"}, "a@b.c"},
           {{"Jane Doe", "a@b.c"}, "Jane Doe <a@b.c>"},
           {{"Doe, Jane", "a@b.c"}, "\"Doe, Jane\" <a@b.c>"},
           {{"Say \"hi\" \\o/", "a@b.c"}, "\"Say \\\"hi\\\" \\\\o/\" <a@b.c>"},
           {{"Zoë", "a@b.c"}, "=?UTF-8?B?Wm/Dqw==?= <a@b.c>"},
       }) {
    EXPECT_EQ(FormatAddress(c.in), c.out);
  }
  EXPECT_EQ(FormatDate(base::Time(std::chrono::seconds(0))), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(FormatDate(kDate), "Tue, 14 Nov 2023 22:13:20 +0000");
}

TEST(FillTemplateTest, ReplacesPlaceholdersInOnePass) {
  // The token itself contains a placeholder. It must come out unchanged, which shows that inserted
  // values are not scanned again.
  TemplateValues v{.app_url = "https://kb.example", .token = "tok{APP_NAME}", .app_name = "KB"};
  struct Case {
    std::string in, out;
  };
  // Unknown names and an unclosed brace are copied as they stand. In "{{TOKEN}}" the outer braces
  // stay and the inner placeholder is still found.
  for (const Case& c : std::vector<Case>{
           {"{APP_URL}/confirm-email?t={TOKEN}",
            "https://kb.example/confirm-email?t=tok{APP_NAME}"},
           {"Cheers,<br/>{APP_NAME} team {APP_NAME}", "Cheers,<br/>KB team KB"},
           {"{UNKNOWN} {APP_URL", "{UNKNOWN} {APP_URL"},
           {"{{TOKEN}}", "{tok{APP_NAME}}"},
           {"", ""},
       }) {
    EXPECT_EQ(FillTemplate(c.in, v), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tallowfen::framework::mail
