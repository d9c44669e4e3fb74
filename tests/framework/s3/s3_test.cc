// The S3 client, the framework's record files on S3 (through the record and file routes of a
// served app), backups uploaded to a bucket, and the S3 settings taken from the configuration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/task.h"
#include "fakes/aws_fake.h"
#include "framework/app.h"
#include "framework/backup/backup.h"
#include "framework/backup/s3_backups.h"
#include "framework/files/s3_filesystem.h"
#include "framework/http/body.h"
#include "framework/httpclient/httpclient.h"
#include "framework/s3/s3.h"
#include "framework/settings/settings.h"
#include "testing/temp_dir.h"

namespace tallowfen::framework::s3 {
namespace {

namespace hc = framework::httpclient;
using nlohmann::json;

using tallowfen::testing::TempDir;

// Enabled settings with the key pair the fake accepts. Tests change their own copy to get a bucket
// without keys, with a wrong secret or switched off.
framework::settings::S3Settings BucketSettings(const fakes::S3Fake& fake, std::string bucket) {
  framework::settings::S3Settings s;
  s.enabled = true;
  s.endpoint = fake.url();
  s.bucket = std::move(bucket);
  s.region = "eu-west-1";
  s.access_key = fakes::kTestAccessKey;
  s.secret = fakes::kTestSecret;
  return s;
}

TEST(S3TimesTest, DatesOfRepliesParseAndThoseBeyondTheClockAreNone) {
  auto http = ParseHttpDate("Wed, 16 Dec 2026 21:41:27 GMT");
  ASSERT_TRUE(http);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*http), 1797457287);
  // The same moment as above plus a fraction, so the result in milliseconds is the earlier number
  // of seconds times 1000 plus 250.
  auto iso = ParseIsoTime("2026-12-16T21:41:27.250Z");
  ASSERT_TRUE(iso);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(iso->time_since_epoch()).count(),
            1797457287250);
  // A server's date outside what the clock holds is no date, not an overflow.
  for (const char* text : {"Mon, 01 Jan 0334 00:00:00 GMT", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    // A clock that counts nanoseconds in 64 bits reaches from about 1677 to 2262, so the years 334
    // and 9999 both lie outside it.
    EXPECT_FALSE(ParseHttpDate(text)) << text;
  }
  for (const char* text : {"0334-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z"}) {
    EXPECT_FALSE(ParseIsoTime(text)) << text;
  }
}

TEST(S3ClientTest, ObjectsThroughAllListPages) {
  fakes::S3Fake fake;
  fake.CreateBucket("b");
  // Four of the keys below start with "c/", so with two keys to a page the listing has to go on to
  // a second page to be complete.
  fake.SetPageSize(2);
  S3Client s3(framework::files::S3OptionsFrom(BucketSettings(fake, "b")));
  const base::Context ctx = base::Context::Background();
  // The keys cover a blank that needs escaping, "r1" as the beginning of "r10", and one key
  // outside the listed prefix.
  for (const char* key : {"c/r1/a.txt", "c/r1/b b.txt", "c/r10/c.txt", "c/r2/d.txt", "top.zip"})
    ASSERT_TRUE(s3.PutObject(ctx, key, std::string("body of ") + key, "text/plain"));

  auto got = s3.GetObject(ctx, "c/r1/b b.txt");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->second, "body of c/r1/b b.txt");
  auto head = s3.HeadObject(ctx, "c/r1/a.txt");
  ASSERT_TRUE(head) << head.error().Text();
  // "body of " has 8 characters and the key "c/r1/a.txt" has 10, which makes 18.
  EXPECT_EQ(head->size, 18);
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_GT(head->last_modified.time_since_epoch().count(), 0);

  auto listed = s3.ListObjects(ctx, "c/");
  ASSERT_TRUE(listed) << listed.error().Text();
  std::vector<std::string> keys;
  for (const auto& o : *listed) keys.push_back(o.key);
  // The order is by bytes: "c/r1/" comes before "c/r10" because "/" sorts below "0". "top.zip" is
  // left out by the prefix.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"c/r1/a.txt", "c/r1/b b.txt", "c/r10/c.txt", "c/r2/d.txt"}));

  ASSERT_TRUE(s3.DeleteObject(ctx, "c/r1/a.txt"));
  auto missing = s3.GetObject(ctx, "c/r1/a.txt");
  ASSERT_FALSE(missing);
  // The general not-found error matches, so callers can test for a missing object without knowing
  // about S3.
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
  // A reply to HEAD carries no body, so this error cannot come from an XML error document.
  EXPECT_TRUE(base::Is(s3.HeadObject(ctx, "nope").error(), ErrNoSuchKey()));
  // The fake checks the signature of each request, so an empty auth_error also covers the listing,
  // the deletion and the calls for missing keys.
  for (const auto& r : fake.Requests()) {
    EXPECT_EQ(r.auth_error, "") << r.method << " " << r.raw_path;
    EXPECT_EQ(r.service, "s3");
  }
  // Path style on an IP address; the blank of a key escaped once.
  EXPECT_EQ(fake.Requests()[1].raw_path, "/b/c/r1/b%20b.txt");

  // A wrong secret is refused by the service.
  auto wrong = BucketSettings(fake, "b");
  wrong.secret = "not-the-secret";
  auto refused = S3Client(framework::files::S3OptionsFrom(wrong)).GetObject(ctx, "top.zip");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("SignatureDoesNotMatch"), std::string::npos);
  // The error passes on the service's code but must not repeat the secret it was signed with.
  EXPECT_EQ(refused.error().Text().find("not-the-secret"), std::string::npos);
}

TEST(S3ClientTest, BucketWithoutKeysUsesTheCredentialsGivenFromAbove) {
  fakes::S3Fake fake;
  fake.CreateBucket("b");
  auto keyless = BucketSettings(fake, "b");
  keyless.access_key.clear();
  keyless.secret.clear();
  const base::Context ctx = base::Context::Background();

  int made = 0;
  // Counts its calls, so the test can tell that the keys came from here; the settings themselves
  // have none.
  CredentialsFactory chain = [&made] {
    ++made;
    return StaticCredentials(fakes::kTestAccessKey, fakes::kTestSecret);
  };
  S3Client with_chain(framework::files::S3OptionsFrom(keyless, chain));
  ASSERT_TRUE(with_chain.PutObject(ctx, "k", "v"));
  // A single upload asks the factory for credentials once.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(fake.Requests().back().auth_error, "");

  // Nothing from above: every call fails before anything is sent.
  const size_t sent = fake.Requests().size();
  auto refused = S3Client(framework::files::S3OptionsFrom(keyless)).GetObject(ctx, "k");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("no credentials"), std::string::npos);
  // An unchanged count proves that the call failed locally and sent no unsigned request.
  EXPECT_EQ(fake.Requests().size(), sent);
}

TEST(S3StorageTest, CallsEndWithTheCallersContext) {
  fakes::S3Fake fake;
  fake.CreateBucket("b");
  framework::files::S3Filesystem storage(
      framework::files::S3OptionsFrom(BucketSettings(fake, "b")));
  // The object is stored while the context is still live, so the Get below would find it and can
  // fail only because of the cancelled context.
  ASSERT_TRUE(storage.Upload(base::Context::Background(), "c/r/a.txt", "kept"));
  const size_t sent = fake.Requests().size();

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = storage.Get(ctx, "c/r/a.txt");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled())) << got.error().Text();
  EXPECT_FALSE(storage.Upload(ctx, "c/r/b.txt", "never"));
  EXPECT_FALSE(storage.DeleteAll(ctx, "c"));
  // None of the three cancelled calls reached the service, so the count is what it was after the
  // first upload.
  EXPECT_EQ(fake.Requests().size(), sent);
  // The stored object lies under the "c" that DeleteAll was given, so its survival shows that
  // nothing was deleted, and "b.txt" was not added.
  EXPECT_EQ(fake.Objects("b").size(), 1u);
}

TEST(S3StorageTest, RecordFilesLiveInTheBucketWhileTheSettingsSaySo) {
  fakes::S3Fake fake;
  fake.CreateBucket("files");
  TempDir dir;
  framework::AppOptions options;
  options.data_dir = dir.path();
  framework::App app(options);
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(app.Store().SaveCollectionJson(R"({
    "name": "docs",
    "fields": [
      {"id": "docs_title", "name": "title", "type": "text"},
      {"id": "docs_file", "name": "doc", "type": "file", "maxSelect": 1, "maxSize": 100000}
    ],
    "listRule": "", "viewRule": "", "createRule": "", "updateRule": "", "deleteRule": ""
  })"));
  // The settings are changed in the running app after Bootstrap, so the file routes must follow
  // the stored settings and not a choice made at start.
  ASSERT_TRUE(app.Settings().Update([&](framework::settings::Settings& s) -> base::Status {
    s.s3 = BucketSettings(fake, "files");
    return base::Ok();
  }));

  base::TaskGroup tasks;
  // Serve blocks, so it runs as a task. Port 0 lets the system pick a free port, and WaitListening
  // then tells which one it was.
  tasks.Go("serve", [&](const base::Context&) { (void)app.Serve("127.0.0.1:0"); });
  auto address = app.WaitListening(std::chrono::seconds(10));
  ASSERT_TRUE(address);
  const std::string base_url = "http://" + *address;
  // A request that fails to complete is reported here and gives an empty response, so the caller's
  // own status check fails as well instead of reading a missing value.
  auto call = [&](std::string method, std::string path, std::string body = {},
                  std::string content_type = {}) {
    hc::Request r;
    r.method = std::move(method);
    r.url = base_url + path;
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.timeout = std::chrono::seconds(10);
    auto resp = hc::Do(base::Context::Background(), r);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().Text());
    return resp ? *resp : hc::Response{};
  };

  framework::http::MultipartWriter form;
  form.AddField("title", "report");
  form.AddFile("doc", "report.txt", "text/plain", "quarterly numbers");
  auto created = call("POST", "/api/collections/docs/records", form.Finish(), form.ContentType());
  ASSERT_EQ(created.status, 200) << created.body;
  json record = json::parse(created.body);
  // The stored file name is taken from the record, since it need not be the uploaded "report.txt".
  const std::string id = record["id"], stored = record["doc"];
  const std::string collection_id = record["collectionId"];

  auto objects = fake.Objects("files");
  ASSERT_EQ(objects.size(), 1u);
  // The object key is the collection id, the record id and the stored name, joined by slashes.
  EXPECT_EQ(objects.begin()->first, collection_id + "/" + id + "/" + stored);
  EXPECT_EQ(objects.begin()->second.body, "quarterly numbers");
  // The missing local directory shows that the file went to the bucket instead of being written to
  // both places.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "storage" / collection_id));

  auto served = call("GET", "/api/files/docs/" + id + "/" + stored);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "quarterly numbers");
  // The record exists but does not hold a file of this name, which must give 404 and not an error
  // of the storage.
  EXPECT_EQ(call("GET", "/api/files/docs/" + id + "/other.txt").status, 404);

  EXPECT_EQ(call("DELETE", "/api/collections/docs/records/" + id).status, 204);
  // Deleting the record has to remove its file from the bucket too; this object was the only one
  // there.
  EXPECT_TRUE(fake.Objects("files").empty());
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.auth_error, "") << r.method << r.raw_path;

  // Switched off: files go to the data directory again.
  ASSERT_TRUE(app.Settings().Update([&](framework::settings::Settings& s) -> base::Status {
    // The bucket settings stay in place and just the switch changes, so it alone must decide where
    // files go.
    s.s3.enabled = false;
    return base::Ok();
  }));
  framework::http::MultipartWriter local;
  local.AddFile("doc", "local.txt", "text/plain", "kept here");
  auto second = call("POST", "/api/collections/docs/records", local.Finish(), local.ContentType());
  ASSERT_EQ(second.status, 200) << second.body;
  // The bucket was emptied by the deletion above, so it must still be empty after this upload.
  EXPECT_TRUE(fake.Objects("files").empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "storage" / collection_id));

  // Stopping the server lets Serve return, which the task group waits for. The app is terminated
  // only after that, when no request can still be using it.
  app.StopServer();
  tasks.Wait();
  app.Terminate();
}

TEST(S3BackupTest, UploadedAndPrunedToTheKeptCount) {
  fakes::S3Fake fake;
  fake.CreateBucket("backups");
  // With one object to a page, pruning has to follow the pages to see all the archives; reading
  // just the first page would leave too many.
  fake.SetPageSize(1);
  TempDir dir;
  base::FakeClock clock;
  framework::backup::Options options;
  options.data_dir = dir.path();
  options.clock = &clock;
  std::filesystem::create_directories(dir.path() / "storage" / "c");
  std::ofstream(dir.path() / "storage" / "c" / "f.txt") << "file";

  framework::settings::BackupsSettings backups;
  backups.s3 = BucketSettings(fake, "backups");
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto name = framework::backup::RunBackup(base::Context::Background(), options, backups, 2);
    ASSERT_TRUE(name) << name.error().Text();
    names.push_back(*name);
    // An hour between runs gives each backup its own time, so it is clear which one is the oldest.
    clock.Advance(std::chrono::hours(1));
  }
  auto objects = fake.Objects("backups");
  ASSERT_EQ(objects.size(), 2u);
  // Three runs with two to keep: the third pushes out the first and leaves the second and third.
  EXPECT_EQ(objects.count(names[0]), 0u);
  EXPECT_EQ(objects.count(names[1]), 1u);
  EXPECT_EQ(objects.count(names[2]), 1u);
  // Zip archives begin with the letters "PK", so this shows that a real archive arrived under the
  // name.
  EXPECT_EQ(objects.at(names[2]).body.substr(0, 2), "PK");
  // Nothing is left behind locally once uploaded.
  auto local = framework::backup::ListBackups(dir.path());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->empty());

  // Without S3 the local archives are pruned as before.
  backups.s3.enabled = false;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(framework::backup::RunBackup(base::Context::Background(), options, backups, 1));
    clock.Advance(std::chrono::hours(1));
  }
  // Two local runs with one to keep leave a single archive.
  EXPECT_EQ(framework::backup::ListBackups(dir.path())->size(), 1u);
  // With S3 off the bucket is neither written nor pruned, although the kept count is now 1 and it
  // still holds two.
  EXPECT_EQ(fake.Objects("backups").size(), 2u);

  // A failed upload keeps the local archive and reports the failure.
  backups.s3 = BucketSettings(fake, "missing-bucket");
  auto failed = framework::backup::RunBackup(base::Context::Background(), options, backups, 1);
  ASSERT_FALSE(failed);
  // The one archive kept above and the one that failed to upload make two, although just one is to
  // be kept: a failed upload does not go on to prune.
  EXPECT_EQ(framework::backup::ListBackups(dir.path())->size(), 2u);
}

}  // namespace
}  // namespace tallowfen::framework::s3
