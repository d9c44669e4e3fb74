// The console's routes on a served framework application: who may call them, the settings with
// their secrets and messages, the test mail, backups, logs and the pages.
#include "framework/admin/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "fakes/smtp_sink.h"
#include "framework/app.h"
#include "framework/auth/token.h"
#include "framework/cron/cron.h"
#include "framework/settings/settings.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

namespace tallowfen::framework {
namespace {

using nlohmann::json;

// A reply with status 0 means the request itself failed: Call returns a default Reply when the
// wire client gives nothing back.
struct Reply {
  int status = 0;
  std::string body;
  http::Headers headers;
  // The last argument turns off exceptions, so a body that is not JSON gives a discarded value and
  // the expectation on it fails instead of the test throwing.
  json Json() const { return json::parse(body, nullptr, false); }
};

// A bootstrapped application served on a loopback port, with one superuser and one user.
class ConsoleTest : public ::testing::Test {
 protected:
  // The order matters. The clock is set before the application reads it, the records and tokens
  // are made while this thread alone uses the application, and the server starts last. Each test
  // then begins with a listening port and two ready tokens.
  void SetUp() override {
    // 2024-01-31 10:15:00 UTC.
    clock_.Set(base::Time(std::chrono::seconds(1706696100)));
    AppOptions o;
    o.data_dir = dir_.path() / "data";
    // Port 0 lets the system choose a free port, so a taken port can't fail the test. The real
    // number is read back once the server listens.
    o.default_http = "127.0.0.1:0";
    o.out = &out_;
    o.clock = &clock_;
    app_ = std::make_unique<App>(o);
    ASSERT_TRUE(app_->Bootstrap());
    admin_ = MakeAuthRecord("_superusers", "root@example.com");
    user_ = MakeAuthRecord("users", "ann@example.com");
    admin_token_ =
        app_->Tokens().NewAuthToken(*app_->Store().FindRecordById("_superusers", admin_)).value();
    user_token_ =
        app_->Tokens().NewAuthToken(*app_->Store().FindRecordById("users", user_)).value();
    // Serving needs a thread of its own, because the test body sends its requests while the server
    // runs. TearDown stops the server and joins this thread.
    thread_ = std::thread([this] { (void)app_->Execute({"serve"}); });
    auto addr = app_->WaitListening(std::chrono::seconds(10));
    ASSERT_TRUE(addr);
    port_ = static_cast<uint16_t>(std::stoi(addr->substr(addr->rfind(':') + 1)));
  }
  // The test framework calls this even when SetUp stopped at a failed assertion, so the
  // application may be null and the thread may never have started. The server is stopped first,
  // then the thread joined, and only then is the application destroyed, since the thread still
  // runs inside it. A std::thread destroyed while joinable would end the whole process.
  void TearDown() override {
    if (app_) app_->StopServer();
    if (thread_.joinable()) thread_.join();
    app_.reset();
  }

  std::string MakeAuthRecord(const std::string& collection, const std::string& email) {
    auto r = app_->Store().NewRecord(collection);
    // EXPECT is used because the ASSERT macros return without a value and so can't stand in a
    // function that returns the id.
    EXPECT_TRUE(r);
    r->Set("email", email);
    r->SetPassword("correct-horse-1");
    auto st = app_->Store().Save(*r);
    EXPECT_TRUE(st) << st.error().Text();
    return r->Id();
  }

  // The token goes into the Authorization header exactly as given, so a caller wanting the Bearer
  // scheme writes it into the argument. An empty token sends no header at all, which makes the
  // caller a guest, and an empty body sends no content type.
  Reply Call(std::string_view method, std::string_view target, const std::string& token = "",
             std::string_view body = {}) {
    std::string headers;
    if (!token.empty()) headers += "Authorization: " + token + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto r = http::testing::Fetch(port_, method, target, body, headers);
    if (!r) return {};
    return {r->status, r->body, r->headers};
  }
  // A JSON null stands for no body, while json::object() is sent as the two characters {}. The
  // dumped text is a temporary that lives until Call has returned, which is as long as the view on
  // it is used.
  Reply Admin(std::string_view method, std::string_view target, const json& body = nullptr) {
    return Call(method, target, admin_token_, body.is_null() ? "" : body.dump());
  }
  // Makes a token of the kind put in a download's query, as opposed to the auth tokens that SetUp
  // keeps for the header.
  std::string FileToken(const std::string& collection, const std::string& id) {
    return app_->Tokens().NewFileToken(*app_->Store().FindRecordById(collection, id)).value();
  }

  // Members are destroyed in reverse order of declaration. The folder, the clock and the output
  // stream stand before app_, because the application works in that folder and holds pointers to
  // the other two.
  tallowfen::testing::TempDir dir_{"tf_console"};
  base::FakeClock clock_;
  std::ostringstream out_;
  std::unique_ptr<App> app_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string admin_, user_, admin_token_, user_token_;
};

// Every console route, with its path values filled.
std::string Target(const admin::RouteInfo& r) {
  std::string t = r.pattern;
  for (auto [name, value] :
       {std::pair{"{collection}", "users"}, std::pair{"{name}", "x.zip"}, std::pair{"{id}", "1"}}) {
    // Only placeholders found in the pattern are replaced, the first occurrence of each: a pattern
    // /api/backups/{name} becomes /api/backups/x.zip, and one without placeholders stays as it is.
    if (size_t at = t.find(name); at != std::string::npos) t.replace(at, strlen(name), value);
  }
  return t;
}

// The test walks the route table itself, so a route added there is checked without a change here.
// The filled-in path values need not name anything that exists: for the superuser any answer but
// 401 and 403 will do, a 404 included.
TEST_F(ConsoleTest, EveryRouteAnswersOnlySuperusers) {
  // With an empty table the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(admin::ApiRoutes().empty());
  for (const admin::RouteInfo& r : admin::ApiRoutes()) {
    std::string target = Target(r);
    std::string body = r.method == "GET" || r.method == "DELETE" ? "" : "{}";
    std::string where = r.method + " " + target;
    EXPECT_EQ(Call(r.method, target, "", body).status, 401) << where << " as a guest";
    int as_user = Call(r.method, target, user_token_, body).status;
    EXPECT_TRUE(as_user == 401 || as_user == 403) << where << " as a user: " << as_user;
    // The same token behind the Bearer scheme must get the same answer as the bare one.
    EXPECT_EQ(Call(r.method, target, "Bearer " + user_token_, body).status, as_user) << where;
    int as_admin = Call(r.method, target, admin_token_, body).status;
    EXPECT_NE(as_admin, 401) << where;
    EXPECT_NE(as_admin, 403) << where;
  }
  // The download also takes a file token in the query: a superuser's, never a user's.
  Admin("POST", "/api/backups", json{{"name", "one.zip"}});
  // These requests carry no Authorization header, so the query token is the only credential. The
  // backup made just above exists, so the one 200 among them is a real download and not merely a
  // passed check.
  EXPECT_EQ(Call("GET", "/api/backups/one.zip?token=" + FileToken("users", user_)).status, 401);
  EXPECT_EQ(Call("GET", "/api/backups/one.zip?token=" + user_token_).status, 401);
  EXPECT_EQ(Call("GET", "/api/backups/one.zip?token=" + FileToken("_superusers", admin_)).status,
            200);
  EXPECT_EQ(Call("GET", "/api/backups/one.zip?token=" + admin_token_).status, 401)
      << "an auth token is no file token";
}

// One PATCH sets three secrets at different depths, then a series of further PATCHes shows which
// bodies keep them and which change them. Replies are checked for the mask, while the real values
// are read from the application in the same process.
TEST_F(ConsoleTest, SettingsNeverShowSecretsAndKeepThemWhenOmittedOrMasked) {
  auto patch = [&](const json& body) { return Admin("PATCH", "/api/settings", body); };
  // This reads the settings directly, past the routes, so the secrets come unmasked. Through the
  // API a kept secret and a lost one could look alike.
  auto stored = [&] { return app_->Settings().Get(); };
  Reply r = patch({{"smtp", {{"password", "pw-1"}, {"username", "mailer"}}},
                   {"backups", {{"s3", {{"secret", "bk-1"}}}}},
                   {"s3", {{"secret", "s3-1"}, {"accessKey", "AK"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* secret : {"pw-1", "bk-1", "s3-1"}) {
    // The whole reply text is searched rather than the secret's own field, so a secret that turns
    // up anywhere else in it is found too.
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    EXPECT_EQ(Admin("GET", "/api/settings").body.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(r.Json()["smtp"]["password"], settings::kMask);
  EXPECT_EQ(r.Json()["backups"]["s3"]["secret"], settings::kMask);
  EXPECT_EQ(r.Json()["smtp"]["username"], "mailer");
  EXPECT_EQ(stored().smtp.password, "pw-1");

  // The cases build on each other and must stay in this order. For example "cleared" names only
  // the mail password, yet expects s3-2, because "replaced" stored that one step earlier.
  struct Case {
    const char* name;
    json body;
    std::string password, backup_secret, s3_secret;
  } cases[] = {
      {"sent back masked",
       {{"smtp", {{"password", "******"}, {"host", "mail.example.com"}}}},
       "pw-1",
       "bk-1",
       "s3-1"},
      {"omitted",
       {{"smtp", {{"username", "other"}}}, {"backups", {{"cron", ""}}}},
       "pw-1",
       "bk-1",
       "s3-1"},
      {"nested masked",
       {{"backups", {{"s3", {{"secret", "******"}, {"bucket", "b"}}}}}},
       "pw-1",
       "bk-1",
       "s3-1"},
      {"replaced",
       {{"smtp", {{"password", "pw-2"}}}, {"s3", {{"secret", "s3-2"}}}},
       "pw-2",
       "bk-1",
       "s3-2"},
      {"cleared", {{"smtp", {{"password", ""}}}}, "", "bk-1", "s3-2"},
  };
  for (const Case& c : cases) {
    Reply u = patch(c.body);
    ASSERT_EQ(u.status, 200) << c.name << ": " << u.body;
    settings::Settings s = stored();
    EXPECT_EQ(s.smtp.password, c.password) << c.name;
    EXPECT_EQ(s.backups.s3.secret, c.backup_secret) << c.name;
    EXPECT_EQ(s.s3.secret, c.s3_secret) << c.name;
  }
  // A masked secret is skipped without dropping the fields beside it: the host and the bucket came
  // in the same bodies as a mask. They also outlast the later cases, which don't name them.
  EXPECT_EQ(stored().smtp.host, "mail.example.com");
  EXPECT_EQ(stored().backups.s3.bucket, "b");
}

// Each body breaks one rule, and the table says where in the reply's data the message or code must
// be. The settings are compared as a whole at the end, so one stored value from any refused body
// fails the test.
TEST_F(ConsoleTest, RefusedSettingsCarryTheMessagesByGroupAndFieldAndChangeNothing) {
  const json before = app_->Settings().Get().ToJson();
  struct Case {
    json body;
    // List entries are addressed with one dotted key and not by nesting: the first rule's label is
    // found under rateLimits and then under the single key rules.0.label.
    std::vector<std::string> path;  // into the reply's data
    std::string message;
  } cases[] = {
      {{{"meta", {{"appURL", "not a url"}}}},
       {"meta", "appURL", "message"},
       "Must be a valid URL."},
      {{{"smtp", {{"enabled", true}, {"port", 0}}}},
       {"smtp", "port", "message"},
       "Must be between 1 and 65535."},
      {{{"backups", {{"s3", {{"enabled", true}, {"bucket", "b"}}}}}},
       {"backups", "s3", "endpoint", "message"},
       "Cannot be blank."},
      {{{"backups", {{"cron", "99 * * * *"}}}}, {"backups", "cron", "code"}, "validation_invalid"},
      {{{"rateLimits", {{"rules", {{{"label", ""}, {"maxRequests", 1}, {"duration", 1}}}}}}},
       {"rateLimits", "rules.0.label", "message"},
       "Cannot be blank."},
      {{{"trustedProxy", {{"headers", {"X Bad"}}}}},
       {"trustedProxy", "headers.0", "message"},
       "Must be a header name."},
      {{{"nope", json::object()}}, {"nope", "code"}, "validation_unknown_group"},
      {{{"smtp", "on"}}, {"smtp", "code"}, "validation_invalid_type"},
  };
  for (const Case& c : cases) {
    Reply r = Admin("PATCH", "/api/settings", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    json at = r.Json()["data"];
    // Steps down one key at a time. For smtp, port, message it goes from data to the group, to the
    // field, to the text. A missing level turns into null instead of throwing, and the comparison
    // below then prints the full reply. The conditional yields a copy, so a parent can be
    // overwritten with its own child.
    for (const std::string& key : c.path) at = at.is_object() ? at[key] : json();
    EXPECT_EQ(at, c.message) << c.body.dump() << " -> " << r.body;
  }
  // A value of the wrong type names the key.
  Reply typed = Admin("PATCH", "/api/settings", {{"smtp", {{"port", "25"}}}});
  EXPECT_EQ(typed.status, 400);
  EXPECT_NE(typed.Json()["message"].get<std::string>().find("smtp.port"), std::string::npos)
      << typed.body;
  // The body has to be an object; an array is refused before any group is looked at.
  EXPECT_EQ(Admin("PATCH", "/api/settings", json::array()).status, 400);
  // Some refused bodies also held valid values, such as smtp enabled beside port 0. Those must not
  // be stored either: a PATCH is taken whole or not at all.
  EXPECT_EQ(app_->Settings().Get().ToJson(), before);
}

// The test goes through mail switched off, bad recipients, a delivered mail and a server that does
// not answer. The settings patched for the sink stay in force to the end, so the last part changes
// nothing but the port.
TEST_F(ConsoleTest, TestMailGoesOutOverTheSmtpSettings) {
  auto send = [&](const json& body) { return Admin("POST", "/api/settings/test/email", body); };
  Reply off = send({{"email", "ops@example.com"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_NE(off.body.find("Mail is switched off"), std::string::npos) << off.body;

  // The sink is an SMTP server on a port of its own that keeps what it receives, so the mail is
  // checked as it arrives on the wire.
  fakes::SmtpSink sink;
  ASSERT_EQ(Admin("PATCH", "/api/settings",
                  {{"smtp", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", sink.port()}}},
                   {"meta", {{"appName", "Harbour"}, {"senderAddress", "desk@example.com"}}}})
                .status,
            200);
  // The second address has a line break in it, which would add a Bcc header of the caller's choice
  // if it reached the mail's header. The last body has no address at all and must fail on the same
  // field.
  for (const json& bad : {json{{"email", ""}}, json{{"email", "ops@example.com\r\nBcc: x@y.z"}},
                          json{{"email", "no-at-sign"}}, json::object()}) {
    Reply r = send(bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_TRUE(r.Json()["data"]["email"].is_object()) << r.body;
  }
  // The bad addresses were refused before anything was sent, so the single message counted further
  // down can only come from the good request.
  EXPECT_TRUE(sink.messages().empty());

  Reply ok = send({{"email", "ops@example.com"}});
  ASSERT_EQ(ok.status, 204) << ok.body;
  auto got = sink.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].mail_from, "desk@example.com");
  EXPECT_EQ(got[0].rcpt_to, std::vector<std::string>{"ops@example.com"});
  EXPECT_NE(got[0].data.find("Test mail from Harbour"), std::string::npos) << got[0].data;

  // A server that is not there: the failure is reported, not swallowed.
  int closed = 0;
  {
    // The sink lives only inside these braces. Its port was free to listen on a moment ago and has
    // no listener once it is gone, so the connection fails.
    fakes::SmtpSink gone;
    closed = gone.port();
  }
  // Only the port is named; the host and the enabled flag are kept from the earlier PATCH, so the
  // mail is still switched on when it fails.
  ASSERT_EQ(Admin("PATCH", "/api/settings", {{"smtp", {{"port", closed}}}}).status, 200);
  Reply failed = send({{"email", "ops@example.com"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_NE(failed.body.find("Failed to send the test mail"), std::string::npos) << failed.body;
}

TEST_F(ConsoleTest, BackupsAreMadeListedDownloadedAndDeleted) {
  Reply made = Admin("POST", "/api/backups", json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string name = made.Json()["name"];
  // Without a name in the body the backup is named after the application's clock, which SetUp
  // fixed at 2024-01-31 10:15:00, hence 20240131_101500.
  EXPECT_EQ(name, "tf_backup_20240131_101500.zip");
  ASSERT_EQ(Admin("POST", "/api/backups", {{"name", "before-upgrade.zip"}}).status, 200);

  // The name is held as JSON and not as a string so that the number 42 can be sent too. The name
  // refused as not unique is that of the backup made just above.
  struct Refused {
    json name;
    std::string code;
  } refused[] = {{"../escape.zip", "validation_invalid_name"},
                 {"no-extension", "validation_invalid_name"},
                 {".hidden.zip", "validation_invalid_name"},
                 {"before-upgrade.zip", "validation_not_unique"},
                 {42, "validation_invalid_type"}};
  for (const Refused& r : refused) {
    Reply reply = Admin("POST", "/api/backups", {{"name", r.name}});
    EXPECT_EQ(reply.status, 400) << r.name;
    EXPECT_EQ(reply.Json()["data"]["name"]["code"], r.code) << reply.body;
  }

  json list = Admin("GET", "/api/backups").Json();
  // Two backups were made and five refused, so a count of two also shows that no refused request
  // left a file behind.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::set<std::string> names;
  for (const auto& f : list) {
    names.insert(f["name"].get<std::string>());
    EXPECT_GT(f["size"].get<int64_t>(), 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{name, "before-upgrade.zip"}));

  Reply file = Admin("GET", "/api/backups/" + name);
  ASSERT_EQ(file.status, 200);
  // A zip archive starts with the letters PK, so this tells a real archive from an error text sent
  // with status 200.
  EXPECT_EQ(file.body.substr(0, 2), "PK");
  for (const auto& f : list) {
    if (f["name"] == name) {
      // The size in the list must be the number of bytes downloaded, which shows that the file was
      // sent whole.
      EXPECT_EQ(file.body.size(), f["size"].get<size_t>());
    }
  }
  EXPECT_NE(file.headers.Get("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_EQ(file.headers.Get("Content-Type"), "application/zip");

  // Paths never leave the backups folder.
  for (const char* target :
       {"/api/backups/..%2Fdata.db", "/api/backups/data.db", "/api/backups/missing.zip"}) {
    // %2F is an encoded slash, so the first target would point one folder up if it were decoded
    // and joined to the backups folder. Whether the answer is 400 or 404 is left open. DELETE is
    // tried on each target as well, and the check after the loop shows that the database file
    // outlived it.
    int status = Admin("GET", target).status;
    EXPECT_TRUE(status == 404 || status == 400) << target << " " << status;
    status = Admin("DELETE", target).status;
    EXPECT_TRUE(status == 404 || status == 400) << target << " " << status;
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "data" / "data.db"));

  EXPECT_EQ(Admin("DELETE", "/api/backups/" + name).status, 204);
  EXPECT_EQ(Admin("GET", "/api/backups/" + name).status, 404);
  EXPECT_EQ(Admin("GET", "/api/backups").Json().size(), 1u);
}

// The clock stands at 10:15 UTC on 31 January, past that day's 03:00, so the daily job is next due
// on 1 February.
TEST_F(ConsoleTest, ScheduleShowsTheNextBackupInTheSchedulersZone) {
  json none = Admin("GET", "/api/backups/schedule").Json();
  EXPECT_EQ(none["cron"], "");
  EXPECT_EQ(none["next"], "");
  ASSERT_EQ(
      Admin("PATCH", "/api/settings", {{"backups", {{"cron", "0 3 * * *"}, {"cronMaxKeep", 4}}}})
          .status,
      200);
  json s = Admin("GET", "/api/backups/schedule").Json();
  EXPECT_EQ(s["next"], "2024-02-01 03:00:00.000Z") << s.dump();
  EXPECT_EQ(s["maxKeep"], 4);
  EXPECT_EQ(s["s3"], false);
  // The cron expression is read in the scheduler's zone while the reply stays in UTC. Berlin is
  // one hour ahead in winter, so 03:00 there is 02:00Z.
  ASSERT_TRUE(app_->Cron().SetTimezone("Europe/Berlin"));
  EXPECT_EQ(Admin("GET", "/api/backups/schedule").Json()["next"], "2024-02-01 02:00:00.000Z");
}

// Requests are made under two different log settings and then looked up through the log routes.
// The order of the calls matters, since entries come newest first and keep what was recorded at
// the time of their request.
TEST_F(ConsoleTest, RequestsAreLoggedAndTheLogsFilterThem) {
  ASSERT_EQ(Admin("PATCH", "/api/settings", {{"logs", {{"logIP", false}}}}).status, 200);
  ASSERT_EQ(Call("GET", "/api/health?token=query-secret").status, 200);
  ASSERT_EQ(Call("GET", "/api/collections/nope/records").status, 404);
  ASSERT_EQ(
      Admin("PATCH", "/api/settings", {{"logs", {{"logIP", true}, {"logAuthId", true}}}}).status,
      200);
  ASSERT_EQ(Call("GET", "/api/health", user_token_).status, 200);

  json health = Admin("GET", "/api/logs?text=%2Fapi%2Fhealth").Json();
  // Exactly the two health requests match, one by a guest and one by the user, although the first
  // of them also had a query.
  ASSERT_EQ(health["totalItems"], 2) << health.dump();
  json newest = health["items"][0];
  EXPECT_EQ(newest["message"], "GET /api/health");
  EXPECT_EQ(newest["level"], 0);
  EXPECT_EQ(newest["data"]["type"], "request");
  EXPECT_EQ(newest["data"]["status"], 200);
  EXPECT_EQ(newest["data"]["auth"], "users");
  EXPECT_EQ(newest["data"]["authId"], user_);
  EXPECT_EQ(newest["data"]["remoteIP"], "127.0.0.1");
  EXPECT_TRUE(newest["data"]["execTime"].is_number());
  json older = health["items"][1];
  EXPECT_EQ(older["data"]["auth"], "guest");
  EXPECT_FALSE(older["data"].contains("remoteIP")) << "logIP was off then";
  EXPECT_EQ(older["data"]["url"], "/api/health");
  EXPECT_EQ(Admin("GET", "/api/logs?text=query-secret").Json()["totalItems"], 0)
      << "the query is never logged";

  json warned = Admin("GET", "/api/logs?level=4").Json();
  ASSERT_GE(warned["totalItems"].get<int>(), 1);
  // The level parameter is a lower bound and not an exact match, so entries above 4 may be in the
  // list too.
  for (const auto& e : warned["items"]) EXPECT_GE(e["level"].get<int>(), 4) << e.dump();
  EXPECT_EQ(warned["items"][0]["message"], "GET /api/collections/nope/records");
  EXPECT_EQ(warned["items"][0]["data"]["status"], 404);

  json one = Admin("GET", "/api/logs/" + std::to_string(newest["id"].get<int64_t>())).Json();
  EXPECT_EQ(one["data"], newest["data"]);
  EXPECT_EQ(Admin("GET", "/api/logs/999999").status, 404);
  // An id that is not a number is answered like an unknown one, with 404, unlike the malformed
  // filters below, which give 400.
  EXPECT_EQ(Admin("GET", "/api/logs/abc").status, 404);

  json paged = Admin("GET", "/api/logs?perPage=1&page=2").Json();
  EXPECT_EQ(paged["items"].size(), 1u);
  EXPECT_EQ(paged["perPage"], 1);
  // With one entry per page there are as many pages as entries. Both numbers come from the same
  // reply, so entries logged in the meantime can't part them.
  EXPECT_EQ(paged["totalPages"], paged["totalItems"]);

  json stats = Admin("GET", "/api/logs/stats").Json();
  int64_t requests = 0, total = 0;
  for (const auto& h : stats["items"]) {
    requests += h["requests"].get<int64_t>();
    total += h["total"].get<int64_t>();
  }
  EXPECT_GE(requests, 8);  // every request above but the stats one itself
  EXPECT_GE(total, requests);

  // A filter that can't be read is refused instead of being ignored, since ignoring it would
  // return entries the caller meant to leave out.
  for (const char* bad :
       {"/api/logs?level=loud", "/api/logs?since=yesterday", "/api/logs/stats?until=2024/01"}) {
    Reply r = Admin("GET", bad);
    EXPECT_EQ(r.status, 400) << bad;
  }
  json since = Admin("GET", "/api/logs?since=2999-01-01T00:00").Json();
  EXPECT_EQ(since["totalItems"], 0) << since.dump();
}

TEST_F(ConsoleTest, CollectionsAreListedWithTheirFieldsAndRules) {
  json list = Admin("GET", "/api/collections").Json();
  ASSERT_TRUE(list["items"].is_array()) << list.dump();
  std::set<std::string> names;
  for (const auto& c : list["items"]) names.insert(c["name"].get<std::string>());
  EXPECT_TRUE(names.contains("users"));
  EXPECT_TRUE(names.contains("_superusers"));
  // The names went into a set, so this equality fails when a collection is listed twice as well as
  // when the total is wrong.
  EXPECT_EQ(list["totalItems"].get<size_t>(), names.size());

  json users = Admin("GET", "/api/collections/users").Json();
  EXPECT_EQ(users["type"], "auth");
  EXPECT_TRUE(users["fields"].is_array());
  // Only the key's presence is checked, because a rule may be null and a null rule has a meaning
  // of its own.
  EXPECT_TRUE(users.contains("listRule"));
  // The same route takes an id in place of the name.
  EXPECT_EQ(Admin("GET", "/api/collections/" + users["id"].get<std::string>()).Json()["name"],
            "users");
  EXPECT_EQ(Admin("GET", "/api/collections/nope").status, 404);
}

// The pages are fetched without a token: a browser has to load them before anyone can sign in.
TEST_F(ConsoleTest, PagesAreServedUnderTheConsolePath) {
  Reply root = Call("GET", "/_");
  // The trailing slash decides how a browser resolves relative links: under /_/ they stay below
  // the console's path, under /_ they would go to the root.
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.headers.Get("Location"), "/_/");
  // Deeper paths answer with the same application shell, so opening or reloading one of the
  // console's inner addresses works. DENY keeps other sites from showing the page in a frame.
  for (const char* path : {"/_/", "/_/collections/users", "/_/logs"}) {
    Reply page = Call("GET", path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_NE(page.body.find("<div id=\"app\">"), std::string::npos) << path;
    EXPECT_EQ(page.headers.Get("X-Frame-Options"), "DENY") << path;
  }
}

}  // namespace
}  // namespace tallowfen::framework
