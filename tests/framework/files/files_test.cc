/*
 * Checks local file storage and the HTTP routes that hand out the stored files. The first tests
 * call the storage functions directly in a temporary directory. The route tests use a fixture that
 * creates two users and one record, owned by the first, with a protected and an unprotected file.
 * The store and the routes work on the same LocalFilesystem, so a file the store saves can be
 * downloaded, and one removed from the disk is gone for both.
 */
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "framework/auth/fixture.h"
#include "framework/files/filesystem.h"
#include "framework/files/routes.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::files {
namespace {

const base::Context ctx_ = base::Context::Background();

using auth::testing::AuthFixture;
using auth::testing::Reply;
using auth::testing::TempDir;
using nlohmann::json;

// The signature and an IHDR chunk of a 1x1 image (the CRC left zero), then filler.
const std::string kPng = std::string(
                             "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0"
                             "\0\0\0\0",
                             33) +
                         std::string(64, 'x');

// Looks in the target's own folder, which has to exist: the directory iterator throws otherwise.
int TemporariesOf(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    n += e.path().filename().string().starts_with(TemporaryPrefixOf(path)) ? 1 : 0;
  }
  return n;
}

// A missing file gives an empty string, just like an empty one.
std::string Contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file is replaced whole or not at all, and no temporary is left either way.
TEST(FilesystemTest, AnAtomicWriteReplacesTheFileWholeOrLeavesIt) {
  TempDir dir;
  // The folder "a" does not exist yet, so the first write has to create it.
  const std::filesystem::path path = dir.path() / "a" / "file.bin";
  ASSERT_TRUE(WriteFileAtomically(path, [](int fd) { return WriteAll(fd, "first"); }));
  EXPECT_EQ(Contents(path), "first");
  // Fails after some bytes have been written, the case in which writing straight to the target
  // would have damaged it. The writer's own error must reach the caller.
  auto failed = WriteFileAtomically(path, [](int fd) -> base::Status {
    if (auto st = WriteAll(fd, "second, cut short"); !st) return st;
    return base::Fail("stopped");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "stopped");
  EXPECT_EQ(Contents(path), "first");
  EXPECT_EQ(TemporariesOf(path), 0);
  // A failed attempt does not stand in the way of the next write.
  ASSERT_TRUE(WriteFileAtomically(path, [](int fd) { return WriteAll(fd, "third"); }));
  EXPECT_EQ(Contents(path), "third");
  EXPECT_EQ(TemporariesOf(path), 0);
}

TEST(FilesystemTest, KeysThatCouldLeaveTheStorageAreRefused) {
  TempDir dir;
  LocalFilesystem fs(dir.path() / "storage");
  // The key with the NUL needs its explicit length of 5; built from the bare literal it would end
  // at the NUL and be the valid key "a/b".
  const std::string bad[] = {"",          "/etc/passwd", "../outside",
                             "a/../../b", "a/..",        "a/./b",
                             "a//b",      "a\\..\\b",    std::string("a/b\0c", 5),
                             "a/b/",      ".",           "c/r/..hidden"};
  for (const auto& key : bad) {
    SCOPED_TRACE(key);
    auto st = ValidateKey(key);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidKey()));
    // Each operation has to refuse the key itself, as callers may not have called ValidateKey
    // first.
    auto up = fs.Upload(ctx_, key, "x");
    ASSERT_FALSE(up);
    EXPECT_TRUE(base::Is(up.error(), ErrInvalidKey()));
    EXPECT_FALSE(fs.Get(ctx_, key));
    EXPECT_FALSE(fs.Delete(ctx_, key));
    // Tests for an error, not for the answer "no", which would be a result holding false.
    EXPECT_FALSE(fs.Exists(ctx_, key));
  }
  // An empty prefix would stand for the whole storage, so it is refused and does not mean
  // "everything".
  EXPECT_FALSE(fs.DeleteAll(ctx_, ""));
  EXPECT_FALSE(fs.DeleteAll(ctx_, "../"));
  EXPECT_TRUE(ValidateKey("tfc_docs/abc123/report_x1y2z3a4b5.pdf"));
  // A trailing slash passes only with the flag; "a/b/" is refused above without it.
  EXPECT_TRUE(ValidateKey("tfc_docs/abc123/", /*allow_trailing_slash=*/true));
  // Nothing was written anywhere.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "outside"));
  // From the storage folder "a/../../b" would lead to this path, and "../outside" to the one
  // before.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b"));
}

TEST(FilesystemTest, StoresReadsAndRemovesFiles) {
  TempDir dir;
  auto made = NewFilesystem({.data_dir = dir.path()});
  ASSERT_TRUE(made) << made.error().Text();
  // Refers to the object owned by `made`, which therefore has to live until the end of the test.
  Filesystem& fs = **made;
  ASSERT_TRUE(fs.Upload(ctx_, "c/r1/a.txt", "hello"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "storage/c/r1/a.txt"));
  EXPECT_EQ(*fs.Get(ctx_, "c/r1/a.txt"), "hello");
  EXPECT_EQ(*fs.Size(ctx_, "c/r1/a.txt"), 5);
  EXPECT_TRUE(*fs.Exists(ctx_, "c/r1/a.txt"));
  ASSERT_TRUE(fs.Upload(ctx_, "c/r1/a.txt", "replaced"));
  auto reader = fs.Open(ctx_, "c/r1/a.txt");
  ASSERT_TRUE(reader);
  // The buffer is smaller than the eight bytes of "replaced", so the loop needs at least two reads
  // before the one that returns 0 for the end.
  char buf[4];
  std::string read;
  for (;;) {
    auto n = (*reader)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    read.append(buf, *n);
  }
  EXPECT_EQ(read, "replaced");
  EXPECT_EQ((*reader)->Attributes().size, 8);
  ASSERT_TRUE((*reader)->Close());

  ASSERT_TRUE(fs.Delete(ctx_, "c/r1/a.txt"));
  EXPECT_FALSE(*fs.Exists(ctx_, "c/r1/a.txt"));
  // Removing the last file of a record also removes its folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "storage/c/r1")) << "empty record folder left";
  for (auto missing :
       {fs.Get(ctx_, "c/r1/a.txt").error(), fs.Delete(ctx_, "c/r1/a.txt").error(),
        fs.Attributes(ctx_, "c/r1/a.txt").error(), fs.Open(ctx_, "c/r1/a.txt").error()}) {
    EXPECT_EQ(missing.Text(), "file does not exist");
    EXPECT_TRUE(base::Is(missing, base::ErrNotFound()));
  }
  // A folder is not a file.
  ASSERT_TRUE(fs.Upload(ctx_, "c/r2/b.txt", "b"));
  // The folder is there on the disk, but the answer is a plain "no" and not an error.
  EXPECT_FALSE(*fs.Exists(ctx_, "c/r2"));

  // DeleteAll takes whole segments only.
  ASSERT_TRUE(fs.Upload(ctx_, "c/r1/x.txt", "1"));
  // "c/r10" begins with the same characters as "c/r1", so deletion by bare text prefix would take
  // it along.
  ASSERT_TRUE(fs.Upload(ctx_, "c/r10/y.txt", "2"));
  ASSERT_TRUE(fs.DeleteAll(ctx_, "c/r1"));
  EXPECT_FALSE(*fs.Exists(ctx_, "c/r1/x.txt"));
  EXPECT_TRUE(*fs.Exists(ctx_, "c/r10/y.txt"));
  ASSERT_TRUE(fs.DeleteAll(ctx_, "c/"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "storage/c"));
  // Deleting what was never there succeeds, unlike Delete on a single missing file.
  EXPECT_TRUE(fs.DeleteAll(ctx_, "c/never"));

  ASSERT_TRUE(fs.Close());
  // After Close the storage takes no more files.
  EXPECT_FALSE(fs.Upload(ctx_, "c/r1/a.txt", "x"));
  settings::S3Settings no_bucket;
  no_bucket.enabled = true;
  // S3 switched on without a bucket fails when the storage is made, not at the first upload.
  EXPECT_FALSE(NewFilesystem({.data_dir = dir.path(), .s3 = &no_bucket}));
}

TEST(FilesystemTest, PutsStoreFilesFromMemoryAndFromDisk) {
  TempDir dir;
  LocalFilesystem fs(dir.path() / "storage");
  auto body = std::make_shared<const std::string>("--boundary--PAYLOAD--rest");
  // "--boundary--" is 12 bytes long, so offset 12 and length 7 select exactly "PAYLOAD".
  auto slice = NewFileFromSlice("p.bin", body, 12, 7);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->size, 7);
  ASSERT_TRUE(fs.Put(ctx_, "c/r/" + slice->name, *slice));
  EXPECT_EQ(*fs.Get(ctx_, "c/r/" + slice->name), "PAYLOAD");
  // The body has 25 bytes, so a slice from 20 to 30 would run past its end.
  EXPECT_FALSE(NewFileFromSlice("p.bin", body, 20, 10));

  std::filesystem::path src = dir.path() / "upload.png";
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before it is read below.
  std::ofstream(src, std::ios::binary) << kPng;
  auto from_disk = NewFileFromPath(src);
  ASSERT_TRUE(from_disk) << from_disk.error().Text();
  EXPECT_EQ(from_disk->original_name, "upload.png");
  EXPECT_EQ(from_disk->mime_type, "image/png");
  EXPECT_EQ(from_disk->size, static_cast<int64_t>(kPng.size()));
  ASSERT_TRUE(fs.Put(ctx_, "c/r/" + from_disk->name, *from_disk));
  EXPECT_EQ(*fs.Get(ctx_, "c/r/" + from_disk->name), kPng);
}

TEST(FilesystemTest, StoredNamesAreSafeAndUnique) {
  // `stem` and `ext` are the parts expected around the random suffix. Only the last path segment
  // counts, with either kind of slash, and a stem with nothing usable left becomes "file". "My
  // Report (final).PDF" turns into "My_Report_final" and ".pdf"; a stem of 300 characters is cut
  // to 100.
  struct Case {
    std::string given, stem, ext;
  } cases[] = {
      {"report.pdf", "report", ".pdf"},
      {"../../etc/passwd", "passwd", ""},
      {"C:\\Users\\ann\\My Report (final).PDF", "My_Report_final", ".pdf"},
      {"日本語.txt", "file", ".txt"},
      {"a..b", "a", ".b"},
      {".bashrc", "file", ".bashrc"},
      {"weird.e$x%t", "weird", ".ext"},
      {"", "file", ""},
      {std::string(300, 'n') + ".md", std::string(100, 'n'), ".md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto name = StoredFileName(c.given);
    ASSERT_TRUE(name);
    std::string stem, suffix, ext;
    // The stem may itself contain underscores. The suffix is still found because it is exactly ten
    // characters long and stands right before the extension or the end.
    ASSERT_TRUE(RE2::FullMatch(*name, R"(([A-Za-z0-9_-]+)_([a-z0-9]{10})((?:\.[a-z0-9]+)?))", &stem,
                               &suffix, &ext))
        << *name;
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(ext, c.ext);
    EXPECT_TRUE(ValidateKey("c/r/" + *name));
  }
  // The same name given twice yields two stored names, so uploads do not overwrite each other.
  EXPECT_NE(*StoredFileName("a.txt"), *StoredFileName("a.txt"));
}

TEST(FilesystemTest, MimeTypesComeFromTheContentThenTheExtension) {
  // The content wins over a misleading extension.
  EXPECT_EQ(DetectMimeType(kPng, "claims-to-be.pdf"), "image/png");
  // Sixteen zero bytes match no known type, so the extension decides. With no extension either,
  // the last check falls back to the general binary type.
  EXPECT_EQ(DetectMimeType(std::string(16, '\0'), "x.pdf"), "application/pdf");
  EXPECT_EQ(DetectMimeType("", "empty.png"), "image/png");
  EXPECT_EQ(DetectMimeType(std::string(16, '\0'), "x"), "application/octet-stream");
}

// ---- Routes

class FileRoutesTest : public AuthFixture {
 protected:
  void SetUp() override {
    // Has to come first: the store, the tokens and the directory used below come from the base
    // fixture.
    AuthFixture::SetUp();
    fs_ = std::make_unique<LocalFilesystem>(dir_.path() / "storage");
    // Set before the record is saved, because saving is what writes its files.
    store_->SetFileStorage(fs_.get());
    ann_.emplace(CreateAuthRecord("users", "ann@example.com", "password-ann"));
    bob_.emplace(CreateAuthRecord("users", "bob@example.com", "password-bob"));
    auto users = store_->FindCollection("users");
    ASSERT_TRUE(users);
    // The relation needs the id of the users collection, hence the lookup above. The two file
    // fields differ in that only "doc" is protected, and the rules admit only the owner.
    json docs = {{"name", "docs"},
                 {"fields",
                  {{{"name", "owner"},
                    {"type", "relation"},
                    {"collectionId", (*users)->id},
                    {"maxSelect", 1}},
                   {{"name", "doc"}, {"type", "file"}, {"maxSelect", 1}, {"protected", true}},
                   {{"name", "pic"}, {"type", "file"}, {"maxSelect", 1}}}},
                 {"listRule", "owner = @request.auth.id"},
                 {"viewRule", "owner = @request.auth.id"}};
    ASSERT_TRUE(store_->SaveCollectionJson(docs.dump()));

    auto rec = store_->NewRecord("docs");
    ASSERT_TRUE(rec);
    rec->Set("owner", ann_->Id());
    // The name contains a path on purpose; only its last part may show up in the stored name.
    auto doc = NewFileFromBytes("../secret/Quarterly Report.txt", "0123456789 quarterly numbers");
    auto pic = NewFileFromBytes("face.png", kPng);
    ASSERT_TRUE(doc && pic);
    rec->SetFile("doc", *doc);
    rec->SetFile("pic", *pic);
    auto st = store_->Save(*rec);
    ASSERT_TRUE(st) << st.error().Text();
    doc_.emplace(std::move(*rec));
    // After the save the field holds the stored name with its random suffix, which the addresses
    // in the tests need.
    doc_name_ = doc_->GetString("doc");
    pic_name_ = doc_->GetString("pic");

    // Finds out who is calling from the request's token, so that the file routes can apply the
    // view rule to that user.
    router_.Use(auth::LoadAuth(*store_, tokens_));
    RegisterRoutes(router_, {store_.get(), &tokens_, fs_.get()});
    Serve(router_);
  }

  // The name goes into the address unchanged, so tests can pass percent-encoded text.
  std::string Url(const std::string& name, const std::string& query = "") {
    return "/api/files/docs/" + doc_->Id() + "/" + name + (query.empty() ? "" : "?" + query);
  }
  // Tokens are made directly from the record, without a sign-in request.
  std::string AuthOf(const store::Record& r) { return *tokens_.NewAuthToken(r); }
  std::string FileTokenOf(const store::Record& r) { return *tokens_.NewFileToken(r); }

  // Owned here; the store and the routes are given plain pointers to it.
  std::unique_ptr<LocalFilesystem> fs_;
  // Optional because the records can be made only once the base fixture has set up the store.
  std::optional<store::Record> ann_, bob_, doc_;
  std::string doc_name_, pic_name_;
  http::Router router_;
};

TEST_F(FileRoutesTest, UploadedFilesAreStoredUnderTheRecordFolder) {
  EXPECT_TRUE(RE2::FullMatch(doc_name_, R"(Quarterly_Report_[a-z0-9]{10}\.txt)")) << doc_name_;
  EXPECT_EQ(*fs_->Get(ctx_, doc_->BaseFilesPath() + "/" + doc_name_),
            "0123456789 quarterly numbers");
  EXPECT_EQ(*fs_->Get(ctx_, doc_->BaseFilesPath() + "/" + pic_name_), kPng);
}

TEST_F(FileRoutesTest, ViewRuleDecidesWhoDownloads) {
  // The picture is not protected, so the ordinary auth token is enough, but the view rule still
  // applies.
  Reply own = Call("GET", Url(pic_name_), "", AuthOf(*ann_));
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body, kPng);
  EXPECT_EQ(own.headers.Get("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(own.headers.Get("Content-Disposition").value_or("").rfind("inline", 0), 0u);
  // Tells browsers to keep to the declared type and not to guess another from the content.
  EXPECT_EQ(own.headers.Get("X-Content-Type-Options").value_or(""), "nosniff");

  Reply attachment = Call("GET", Url(pic_name_, "download=1"), "", AuthOf(*ann_));
  EXPECT_EQ(attachment.status, 200);
  std::string disposition = attachment.headers.Get("Content-Disposition").value_or("");
  EXPECT_EQ(disposition.rfind("attachment", 0), 0u) << disposition;
  EXPECT_NE(disposition.find(pic_name_), std::string::npos);
  // Of the two values tried only "1" asks for a download; "true" is shown inline.
  EXPECT_EQ(Call("GET", Url(pic_name_, "download=true"), "", AuthOf(*ann_))
                .headers.Get("Content-Disposition")
                .value_or("")
                .rfind("inline", 0),
            0u);

  // Hidden and missing look the same.
  EXPECT_EQ(Call("GET", Url(pic_name_), "", AuthOf(*bob_)).status, 404);
  EXPECT_EQ(Call("GET", Url(pic_name_)).status, 404);
  EXPECT_EQ(Call("GET", Url(pic_name_, "token=" + FileTokenOf(*bob_))).status, 404);
  // The name has the form of a stored name but does not belong to this record.
  EXPECT_EQ(Call("GET", Url("other_abcdefghij.png"), "", AuthOf(*ann_)).status, 404);
  EXPECT_EQ(Call("GET", "/api/files/docs/nosuchrecord123/" + pic_name_, "", AuthOf(*ann_)).status,
            404);
  EXPECT_EQ(
      Call("GET", "/api/files/nope/" + doc_->Id() + "/" + pic_name_, "", AuthOf(*ann_)).status,
      404);
}

TEST_F(FileRoutesTest, ProtectedFilesNeedAFileToken) {
  // The auth header alone is not enough for a protected file.
  EXPECT_EQ(Call("GET", Url(doc_name_), "", AuthOf(*ann_)).status, 403);
  // The token alone is: the link works without any header (a browser following a redirect).
  Reply ok = Call("GET", Url(doc_name_, "token=" + FileTokenOf(*ann_) + "&download=1"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "0123456789 quarterly numbers");
  EXPECT_EQ(ok.headers.Get("Content-Type").value_or("").rfind("text/plain", 0), 0u);
  EXPECT_EQ(ok.headers.Get("Content-Disposition").value_or("").rfind("attachment", 0), 0u);

  // An auth token is not accepted in place of a file token, even from the owner.
  EXPECT_EQ(Call("GET", Url(doc_name_, "token=" + AuthOf(*ann_))).status, 403);
  // The token is good but its user is not admitted by the view rule, hence 404 and not 403.
  EXPECT_EQ(Call("GET", Url(doc_name_, "token=" + FileTokenOf(*bob_))).status, 404);
  std::string token = FileTokenOf(*ann_);
  // Moves the test clock one second past the token's lifetime, so nothing has to wait.
  clock_.Advance(std::chrono::seconds(ann_->collection().auth.file_token_duration + 1));
  EXPECT_EQ(Call("GET", Url(doc_name_, "token=" + token)).status, 403);
}

TEST_F(FileRoutesTest, RangesAndConditionalRequests) {
  std::string token = "token=" + FileTokenOf(*ann_);
  // Both ends of a range are included, so 0-3 is four bytes.
  Reply part = Call("GET", Url(doc_name_, token), "", "", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  Reply full = Call("GET", Url(doc_name_, token));
  std::string etag = full.headers.Get("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  // The client already has this version, so the server answers 304 to the same ETag.
  EXPECT_EQ(Call("GET", Url(doc_name_, token), "", "", {{"If-None-Match", etag}}).status, 304);
}

TEST_F(FileRoutesTest, TraversalAndMissingFilesAreRefused) {
  std::string auth = AuthOf(*ann_);
  for (std::string_view name :
       {"..%2F..%2Fdata.db", "%2E%2E%2F%2E%2E%2Fdata.db", "a%00b", "..%5C..%5Cdata.db"}) {
    SCOPED_TRACE(name);
    Reply r = Call("GET", Url(std::string(name)), "", auth);
    EXPECT_GE(r.status, 400);
    EXPECT_LT(r.status, 500);
    // An SQLite database file starts with the text "SQLite format 3", so this would show up if the
    // file itself were sent.
    EXPECT_EQ(r.body.find("SQLite"), std::string::npos);
  }
  // The stored file vanished from the disk: 404, and the server keeps serving.
  ASSERT_TRUE(fs_->Delete(ctx_, doc_->BaseFilesPath() + "/" + pic_name_));
  // The record still names the picture, so only reading the storage shows that it is gone.
  EXPECT_EQ(Call("GET", Url(pic_name_), "", auth).status, 404);
  EXPECT_EQ(Call("GET", Url(doc_name_, "token=" + FileTokenOf(*ann_))).status, 200);
}

TEST_F(FileRoutesTest, FileTokensAreIssuedToSignedInCallers) {
  EXPECT_EQ(Call("POST", "/api/files/token").status, 401);
  Reply r = Call("POST", "/api/files/token", "", AuthOf(*ann_));
  ASSERT_EQ(r.status, 200) << r.body;
  // Looking the token up as a file token proves its kind as well as its user.
  auto who = tokens_.FindRecordByToken(*store_, r.Json()["token"].get<std::string>(),
                                       auth::TokenType::kFile);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->Id(), ann_->Id());
}

TEST_F(FileRoutesTest, DeletingTheRecordRemovesItsFiles) {
  // Only the record is deleted here; the store has to remove both files from the storage itself.
  ASSERT_TRUE(store_->Delete(*doc_));
  EXPECT_FALSE(*fs_->Exists(ctx_, doc_->BaseFilesPath() + "/" + doc_name_));
  EXPECT_FALSE(*fs_->Exists(ctx_, doc_->BaseFilesPath() + "/" + pic_name_));
}

}  // namespace
}  // namespace tallowfen::framework::files
