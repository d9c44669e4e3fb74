/*
 * Compares the streaming multipart parser with the whole-body one and checks its limits, its
 * errors and the life of the files it spools. Most tests push a body through Feed in pieces, take
 * the form or the error from Finish, and inspect that; the last one sends forms to a running
 * server. Spooled files go to a temporary directory made for the test, and counting its entries
 * shows that they vanish with the form that owns them or when parsing fails. The boundary is "b"
 * throughout.
 */
#include "framework/http/multipart.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/wait.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::http {
namespace {

namespace fs = std::filesystem;
using TempDir = ::tallowfen::testing::TempDir;

// Counts the direct entries of the directory; a directory that does not exist makes the iterator
// throw.
size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// The form as text, for comparing forms parsed in different ways.
std::string Describe(const MultipartForm& form) {
  // Contents are printed with {:?}, which quotes and escapes them, so a CR, LF or control byte in
  // a value cannot pass for the layout of the text. Whether a file is spooled is not printed, so a
  // form on disk and one in memory can compare equal.
  std::string out;
  for (const auto& [name, values] : form.values)
    for (const auto& v : values) out += fmt::format("value {}={:?}\n", name, v);
  for (const auto& [name, files] : form.files)
    for (const auto& f : files)
      out += fmt::format("file {} {:?} {} {}={:?}\n", name, f.filename, f.content_type, f.size,
                         std::string(f.bytes()));
  // Grouping by name loses the order of parts with different names; this line brings it back into
  // the comparison.
  out += fmt::format("order {}\n", fmt::join(form.value_order, ","));
  return out;
}

// Cuts are end offsets in ascending order, and the end of the body is added as the last one. For a
// body of 300 bytes, {7, 50} feeds [0, 7), [7, 50) and [50, 300). A cut at 0 or at the body's size
// gives an empty piece, which the parser has to accept.
base::Result<MultipartForm> FeedSplit(std::string_view body, std::vector<size_t> cuts,
                                      MultipartStreamOptions options) {
  MultipartStreamParser parser("b", options);
  size_t from = 0;
  cuts.push_back(body.size());
  for (size_t cut : cuts) {
    (void)parser.Feed(body.substr(from, cut - from));
    from = cut;
  }
  return parser.Finish();
}

// Forms with delimiter-like content, LF-only lines, padding, preamble and epilogue, empty parts:
// split at every byte (and fed byte by byte) they parse as the whole-body parser reads them.
TEST(MultipartStreamTest, EverySplitParsesLikeTheWholeBody) {
  const std::vector<std::string> bodies = {
      // A value, a file whose content looks like delimiters, an empty file.
      "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nx\r\n--bx\r\n--b-\r\n-- b\r\n\r--b\n\r\n--\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"e.bin\"\r\n\r\n\r\n"
      "--b--\r\n",
      // Preamble, LF-only lines, transport padding, an unnamed part, a value ending in CR,
      // an epilogue.
      "preamble --b\n\n--b\nContent-Disposition: form-data; name=\"a\"\n\nline1\n--bx\n"
      "--b \t\r\nContent-Disposition: form-data\r\n\r\nskipped\r\n--b\r\n"
      "Content-Disposition: form-data; name=\"c\"\r\n\r\nends in cr\r\r\n--b--epilogue --b\r\n",
      // filename* wins over filename; the closing delimiter without a line break.
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"; "
      "filename*=UTF-8''%C3%A9.txt\r\n\r\n\x01\x02--b\r\n--b--",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    TempDir dir;
    MultipartStreamOptions options;
    options.temp_dir = dir.path();
    // The whole-body parser is the reference. The test asserts equality with it and spells out no
    // expected form.
    auto whole = ParseMultipart(std::make_shared<const std::string>(body), "b");
    ASSERT_TRUE(whole) << whole.error().Text();
    const std::string expected = Describe(*whole);
    // Both ends are included, so an empty first piece and an empty last piece are tried too.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      auto form = FeedSplit(body, {cut}, options);
      ASSERT_TRUE(form) << "cut at " << cut << ": " << form.error().Text();
      ASSERT_EQ(Describe(*form), expected) << "cut at " << cut;
    }
    std::vector<size_t> every_byte;
    // Cuts 1 to size - 1, with the end that FeedSplit adds, make pieces of one byte each.
    for (size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
    auto form = FeedSplit(body, every_byte, options);
    ASSERT_TRUE(form) << form.error().Text();
    EXPECT_EQ(Describe(*form), expected);
    // Assigning an error destroys the form held here. The forms of the loop above are already
    // gone, so a file still in the directory has outlived its owner.
    form = base::Fail("dropped");
    EXPECT_EQ(FilesIn(dir.path()), 0u) << "spooled files outlive their form";
  }
}

// Value parts keep the order they came in, repeated names included (a peer may care about it).
TEST(MultipartStreamTest, ValueOrderIsKept) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n3\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"z\"\r\n\r\n4\r\n--b--\r\n";
  // The file part "f" is left out, and "z" is listed twice, once on each side of "a".
  const std::vector<std::string> want = {"z", "a", "z"};
  auto whole = ParseMultipart(std::make_shared<const std::string>(body), "b");
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->value_order, want);
  TempDir dir;
  MultipartStreamOptions options;
  options.temp_dir = dir.path();
  auto streamed = FeedSplit(body, {7, 50}, options);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ(streamed->value_order, want);
}

TEST(MultipartStreamTest, FilesAreSpooledPrivatelyAndRemovedWithTheForm) {
  TempDir dir;
  MultipartStreamOptions options;
  options.temp_dir = dir.path();
  MultipartWriter w("b");
  // Delimiter-like lines across the 4 KiB pieces it arrives in.
  std::string content(300'000, 'z');
  // The six bytes replace six others, so the size stays 300,000. The step of 4093 moves each copy
  // 3 bytes back against the 4096-byte pieces, so the copies fall at different places in them.
  for (size_t i = 0; i + 6 < content.size(); i += 4093) content.replace(i, 6, "\r\n--bz");
  w.AddField("title", "t");
  w.AddFile("doc", "big.bin", "application/octet-stream", content);
  std::string body = w.Finish();
  MultipartStreamParser parser("b", options);
  // substr clamps the last piece to what is left of the body.
  for (size_t at = 0; at < body.size(); at += 4096)
    ASSERT_TRUE(parser.Feed(std::string_view(body).substr(at, 4096)));
  auto form = parser.Finish();
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_EQ(form->files["doc"].size(), 1u);
  const FormFile& f = form->files["doc"][0];
  ASSERT_TRUE(f.spool);
  EXPECT_EQ(f.size, 300'000u);
  // The size on disk is checked as well as the recorded one, as no byte may still sit in a buffer
  // once Finish has returned.
  EXPECT_EQ(fs::file_size(f.spool->path()), 300'000u);
  struct stat st {};
  ASSERT_EQ(::stat(f.spool->path().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.bytes(), content);
  EXPECT_EQ(form->values["title"], std::vector<std::string>{"t"});
  EXPECT_EQ(FilesIn(dir.path()), 1u);
  // This ends the form, so the reference f dangles from here on and must not be used below.
  form = base::Fail("dropped");
  EXPECT_EQ(FilesIn(dir.path()), 0u);
}

TEST(MultipartStreamTest, BrokenAndOversizedFormsFailAndLeaveNoFiles) {
  const std::string file_part =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n0123456789\r\n";
  const std::string value_part =
      "--b\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n0123456789\r\n";
  struct Case {
    std::string name;
    std::string body;
    MultipartStreamOptions options;
    std::string error;  // a part of the error text
  };
  // Each sample part holds 10 bytes of content. Two files make 20, one more than the 19 allowed;
  // two values make 20, which is within max_bytes = 1000 but over max_value_bytes = 15.
  std::vector<Case> cases = {
      {"no delimiter", "just text", {}, "no boundary found"},
      {"delimiter not at a line start", "x--b\r\n", {}, "no boundary found"},
      {"missing final boundary", file_part, {}, "missing closing boundary"},
      {"final boundary not on its own line", file_part + "x--b--", {}, "missing closing"},
      {"cut inside part headers",
       "--b\r\nContent-Disposition: form-data; na",
       {},
       "unexpected end of part"},
      {"malformed part header",
       "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--",
       {},
       "malformed part header"},
      {"part headers too large",
       "--b\r\nX-Pad: " + std::string(kMultipartPartHeaderBytes, 'p') + "\r\n\r\nx\r\n--b--",
       {},
       "part headers too large"},
      {"files over the limit",
       file_part + file_part + "--b--",
       {.max_bytes = 19},
       "multipart form too large"},
      {"values over their memory cap",
       value_part + value_part + "--b--",
       {.max_bytes = 1000, .max_value_bytes = 15},
       "multipart form too large"},
      {"too many files", file_part + file_part + "--b--", {.max_files = 1}, "too many files"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.options.temp_dir = dir.path();
    // The same error must come out wherever the pieces split. Feeding goes on after a failure, so
    // later input must not replace the first error or clear it.
    for (size_t step : {size_t(1), size_t(7), c.body.size()}) {
      MultipartStreamParser parser("b", c.options);
      for (size_t at = 0; at < c.body.size(); at += step)
        (void)parser.Feed(std::string_view(c.body).substr(at, step));
      auto form = parser.Finish();
      ASSERT_FALSE(form) << "fed in pieces of " << step;
      EXPECT_NE(form.error().Text().find(c.error), std::string::npos) << form.error().Text();
      // Size errors must be recognizable by identity too, not by their text alone.
      if (c.error == "multipart form too large") {
        EXPECT_TRUE(base::Is(form.error(), ErrMultipartTooLarge()));
      }
      // The parser and the failed result are still alive here, so the failure itself has to remove
      // the files; leaving that to a destructor would fail this check.
      EXPECT_EQ(FilesIn(dir.path()), 0u);
    }
  }
  // Within the limit exactly.
  TempDir dir;
  // Two contents of 10 bytes against a limit of 20: the limit is inclusive and does not count the
  // part headers, which are longer than that by themselves.
  auto ok =
      FeedSplit(file_part + file_part + "--b--", {}, {.max_bytes = 20, .temp_dir = dir.path()});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->files["f"].size(), 2u);
}

// Through the server: files reach the handler spooled (and are gone once it answered), a form
// over the limit is refused while it arrives, a broken one gets the handler's 400 as before.
TEST(MultipartStreamTest, TheServerSpoolsFormsWhileTheyArrive) {
  // Declared before the server, so the directory outlives the server and the handler that refers
  // to it.
  TempDir uploads;
  Router r;
  r.POST("/up", [&](Event& e) -> base::Status {
    auto form = e.Multipart();
    if (!form) return base::Fail(form.error());
    // Counted while the handler runs, when both uploads must still be on disk: 2, since the empty
    // file is spooled as well.
    nlohmann::json out = {{"title", (*form)->values.at("title")},
                          {"spooled", FilesIn(uploads.path())}};
    for (const auto& f : e.FormFiles("doc"))
      out["files"].push_back({{"name", f.filename}, {"size", f.size}, {"on_disk", bool(f.spool)}});
    return e.JSON(200, out);
  });
  ServerOptions opts;
  opts.upload_dir = uploads.path();
  // The first upload, about 50,000 bytes, fits under this; the second, with 150,000 bytes of
  // content, does not.
  opts.multipart_body_limit = 100'000;
  TestServer server(r, opts);
  ASSERT_TRUE(server.ok());
  MultipartWriter w("b");
  w.AddField("title", "t");
  w.AddFile("doc", "a.bin", "application/octet-stream", std::string(50'000, 'a'));
  w.AddFile("doc", "e.bin", "application/octet-stream", "");
  const std::string headers = "Content-Type: " + w.ContentType() + "\r\n";

  auto ok = testing::Fetch(server.port(), "POST", "/up", w.Finish(), headers);
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(nlohmann::json::parse(ok->body), nlohmann::json::parse(R"({"title":["t"],"spooled":2,
      "files":[{"name":"a.bin","size":50000,"on_disk":true},{"name":"e.bin","size":0,"on_disk":true}]})"));
  // The reply can reach the client before the server has dropped the request's form, so the
  // removal is waited for.
  EXPECT_TRUE(::tallowfen::testing::WaitFor([&] { return FilesIn(uploads.path()) == 0; }));

  // Chunked, so that only the parser sees it grow past the limit.
  MultipartWriter big("b");
  big.AddFile("doc", "big.bin", "application/octet-stream", std::string(150'000, 'a'));
  std::string body = big.Finish();
  testing::WireClient c(server.port());
  // The whole body goes as one chunk, whose size is written in hexadecimal as chunked coding
  // requires; 150,000 would be 249f0.
  ASSERT_TRUE(c.Send("POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n" + headers +
                     "\r\n" + fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n"));
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413) << refused->body;
  EXPECT_TRUE(::tallowfen::testing::WaitFor([&] { return FilesIn(uploads.path()) == 0; }));

  // The body stops inside the title's value with no closing delimiter. It is small, so the answer
  // is the handler's 400 and not the 413 for size.
  auto broken =
      testing::Fetch(server.port(), "POST", "/up",
                     "--b\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nt", headers);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(nlohmann::json::parse(broken->body)["message"], "Invalid multipart form.");
}

}  // namespace
}  // namespace tallowfen::framework::http
