/*
 * Sends real HTTP requests to the record routes of a small test server and compares the replies
 * with what the store holds. A fixture creates a posts collection with an owner rule, two users, a
 * superuser and four posts, and its auth callback takes the caller from a plain test header
 * instead of a token. From there the tests cover listing, repeated lists, writes and their
 * replies, refusals, request hooks, password and address changes, and uploads. Handlers run on the
 * server's threads, so state they share with a test body is guarded by a mutex or read after the
 * reply has arrived. The last tests need no fixture: they check stored file names, field picking
 * and the answer to a failed storage.
 */
#include "framework/api/record_api.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <sqlite3.h>

#include "framework/db/database.h"
#include "framework/http/api_error.h"
#include "framework/http/headers.h"
#include "framework/store/fixture.h"
#include "re2/re2.h"
#include "testing/test_server.h"
#include "testing/wait.h"
#include "testing/wire_client.h"

namespace tallowfen::framework::api {
namespace {

using http::testing::Fetch;
using nlohmann::json;

// Keeps uploads in a map so that a test can look at the bytes that were stored. The mutex is
// needed because the server's threads write here while the test's thread reads.
class MemoryFiles : public store::FileStorage {
 public:
  base::Status Put(const base::Context&, const std::string& key, const store::File& file) override {
    std::lock_guard<std::mutex> g(mu);
    // The content pointer carries no type of its own, and this cast is not checked: it holds only
    // while uploads are kept as std::string. A null content is stored as an empty file.
    auto bytes = std::static_pointer_cast<const std::string>(file.content);
    files[key] = bytes ? *bytes : "";
    return base::Ok();
  }
  base::Status Delete(const base::Context&, const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    // Deleting a key that isn't there succeeds as well, so a repeated delete is no error.
    files.erase(key);
    return base::Ok();
  }
  // Public along with the map, so that a test can hold the lock while it reads the files.
  std::mutex mu;
  std::map<std::string, std::string> files;
};

// Every test starts from the same data, and many expected numbers follow from it: the first user
// owns three posts, a0 to a2, the second owns one, b, and a superuser sees all four.
class RecordApiTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The storage is set before any record is saved, so no upload can reach the store without a
    // place to go.
    store_->SetFileStorage(&files_);
    auto users = store_->FindCollection("users");
    ASSERT_TRUE(users);
    // The rules give each kind of access a case of its own. Owners list, view and update their
    // posts, any signed-in caller creates, and the null delete rule leaves deleting to superusers.
    // The relation needs the id of the users collection, which is why that is looked up first.
    Create(R"({"name": "posts", "fields": [
      {"id": "p_owner", "name": "owner", "type": "relation", "collectionId": ")" +
           (*users)->id + R"(", "maxSelect": 1},
      {"id": "p_title", "name": "title", "type": "text", "required": true},
      {"id": "p_secret", "name": "secret", "type": "text", "hidden": true},
      {"id": "p_doc", "name": "doc", "type": "file", "maxSelect": 1, "maxSize": 100}],
      "listRule": "owner = @request.auth.id", "viewRule": "owner = @request.auth.id",
      "createRule": "@request.auth.id != ''", "updateRule": "owner = @request.auth.id",
      "deleteRule": null})");
    u1_ = MakeUser("u1@example.com");
    u2_ = MakeUser("u2@example.com");
    auto su = store_->NewRecord("_superusers");
    su->Set("email", "root@example.com");
    su->SetPassword("rootpassword1");
    ASSERT_TRUE(store_->Save(*su));
    su_ = su->Id();
    for (int i = 0; i < 3; ++i)
      Put("posts", {{"owner", u1_}, {"title", "a" + std::to_string(i)}, {"secret", "s"}});
    // The one post the first user may not see; the refusal tests use its id.
    other_post_ = Put("posts", {{"owner", u2_}, {"title", "b"}}).Id();

    RecordApiOptions options;
    options.store = [this] { return store_.get(); };
    options.hooks = &hooks_;
    // The header X-Test-Auth stands in for a token and holds collection and id. For users:abc the
    // colon is at 5, which gives users and abc. A header without a colon, or one naming no record,
    // makes the caller a guest and not an error.
    options.auth = [this](http::Event& e) -> RequestAuth {
      std::string who = e.request().Header("X-Test-Auth");
      size_t colon = who.find(':');
      if (colon == std::string::npos) return {};
      if (shared_auth_) {
        // As the server's token check: one object while the record is unchanged.
        auto r = store_->FindRecordByIdShared(who.substr(0, colon), who.substr(colon + 1));
        if (!r) return {};
        return {std::move(*r)};
      }
      // Without shared_auth_ each request gets a freshly read record in an object of its own.
      auto r = store_->FindRecordById(who.substr(0, colon), who.substr(colon + 1));
      if (!r) return {};
      return {std::make_shared<const store::Record>(std::move(*r))};
    };
    // Three wrong guesses per key, then refused.
    options.old_password_guesses.blocked =
        [this](const std::string& key) -> std::optional<std::chrono::seconds> {
      std::lock_guard<std::mutex> g(guesses_mu_);
      auto it = wrong_guesses_.find(key);
      if (it != wrong_guesses_.end() && it->second >= 3) return std::chrono::seconds(7);
      return std::nullopt;
    };
    // Called for a wrong guess. A key seen for the first time starts at zero and so counts as one.
    // The lock is the one the blocked check takes, since both run on server threads.
    options.old_password_guesses.count = [this](const std::string& key) {
      std::lock_guard<std::mutex> g(guesses_mu_);
      ++wrong_guesses_[key];
    };
    BindRecordApi(router_, options);
    BindHealthApi(router_);
    // The server is started after both sets of routes are bound, so the first request already
    // finds them.
    server_ = std::make_unique<http::TestServer>(router_);
    ASSERT_TRUE(server_->ok()) << server_->status().error().Text();
  }

  std::string MakeUser(const std::string& email) {
    auto r = store_->NewRecord("users");
    r->Set("email", email);
    r->SetPassword("password123");
    auto st = store_->Save(*r);
    EXPECT_TRUE(st) << st.error().Text();
    return r->Id();
  }

  struct Reply {
    int status = 0;
    json body;
  };
  // The who argument is what U1, U2 and Su return; left empty, it sends no header and the caller
  // is a guest. An empty reply body, as with a 204, leaves the JSON null, and one that can't be
  // parsed becomes a discarded value instead of an exception.
  Reply Call(std::string_view method, std::string_view target, std::string_view who = {},
             std::string_view body = {}, std::string content_type = "application/json") {
    std::string headers;
    if (!who.empty()) headers += "X-Test-Auth: " + std::string(who) + "\r\n";
    if (!body.empty()) headers += "Content-Type: " + content_type + "\r\n";
    auto r = Fetch(server_->port(), method, target, body, headers);
    // A failed connection is reported here, so a test that then sees status 0 has its cause in the
    // output.
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    Reply out{r->status, nullptr};
    if (!r->body.empty()) out.body = json::parse(r->body, nullptr, false);
    return out;
  }
  std::string U1() { return "users:" + u1_; }
  std::string U2() { return "users:" + u2_; }
  std::string Su() { return "_superusers:" + su_; }

  MemoryFiles files_;
  RecordHooks hooks_;
  http::Router router_;
  std::unique_ptr<http::TestServer> server_;
  std::string u1_, u2_, su_, other_post_;
  // Off by default; the tests of repeated lists switch it on before their first request.
  bool shared_auth_ = false;  // auth records from FindRecordByIdShared
  std::mutex guesses_mu_;
  std::map<std::string, int> wrong_guesses_;
};

// The caller owns three posts, so two per page make two pages. The rule works as a filter: it
// shortens the list and lowers the totals and does not refuse the request.
TEST_F(RecordApiTest, ListFollowsRulesPagingAndHidesHiddenFields) {
  auto r = Call("GET", "/api/collections/posts/records?perPage=2&sort=title", U1());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["page"], 1);
  EXPECT_EQ(r.body["perPage"], 2);
  EXPECT_EQ(r.body["totalItems"], 3);
  EXPECT_EQ(r.body["totalPages"], 2);
  ASSERT_EQ(r.body["items"].size(), 2u);
  EXPECT_EQ(r.body["items"][0]["title"], "a0");
  EXPECT_EQ(r.body["items"][0]["collectionName"], "posts");
  EXPECT_FALSE(r.body["items"][0].contains("secret"));

  r = Call("GET", "/api/collections/posts/records?perPage=2&page=2&skipTotal=1&fields=id,title",
           U1());
  ASSERT_EQ(r.status, 200);
  // With skipTotal nothing is counted, and -1 says so, which can't be mistaken for an empty
  // result.
  EXPECT_EQ(r.body["totalItems"], -1);
  EXPECT_EQ(r.body["totalPages"], -1);
  ASSERT_EQ(r.body["items"].size(), 1u);
  EXPECT_EQ(r.body["items"][0].size(), 2u);

  // A guest's id is empty and matches no owner, so the list is empty but still a 200. A superuser
  // isn't bound by the rule and gets the second user's post as well.
  EXPECT_EQ(Call("GET", "/api/collections/posts/records").body["totalItems"], 0);
  EXPECT_EQ(Call("GET", "/api/collections/posts/records", Su()).body["totalItems"], 4);
  // Totals are the same whether a short page tells them or they are counted (U1 sees 3).
  struct Case {
    // A page that isn't full gives the total away: page 2 of two per page holds one post, so 2 + 1
    // = 3. A full page, such as three per page, and an empty page past the end can't tell, so
    // there the total has to be counted. Both ways must agree.
    std::string query;
    int items, total, pages;
  } cases[] = {{"perPage=2&page=1", 2, 3, 2},
               {"perPage=2&page=2", 1, 3, 2},
               {"perPage=2&page=3", 0, 3, 2},
               {"perPage=3&page=1", 3, 3, 1},
               {"perPage=4&page=1", 3, 3, 1},
               {"perPage=4&page=2", 0, 3, 1},
               {"perPage=3&page=2&filter=title='none'", 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto page = Call("GET", "/api/collections/posts/records?" + c.query, U1());
    ASSERT_EQ(page.status, 200) << page.body.dump();
    EXPECT_EQ(page.body["items"].size(), static_cast<size_t>(c.items));
    EXPECT_EQ(page.body["totalItems"], c.total);
    EXPECT_EQ(page.body["totalPages"], c.pages);
  }
  // Too large a page size is cut to 1000, and zero falls back to the default of 30; neither is an
  // error.
  EXPECT_EQ(Call("GET", "/api/collections/posts/records?perPage=5000", Su()).body["perPage"], 1000);
  EXPECT_EQ(Call("GET", "/api/collections/posts/records?perPage=0", Su()).body["perPage"], 30);
}

// A list reply given again for the same request of the same caller is the one a fresh read
// gives: after a write through the API or the store, for another caller, after a change of the
// rule or of the caller's own record.
TEST_F(RecordApiTest, RepeatedListsFollowWritesCallersRulesAndTheAuthRecord) {
  // Makes the auth callback hand out the store's shared record, so repeated requests of an
  // unchanged caller carry the same object.
  shared_auth_ = true;
  const std::string list = "/api/collections/posts/records?sort=title";
  auto titles = [&](std::string_view who) {
    auto r = Call("GET", list, who);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    std::vector<std::string> out;
    for (const auto& item : r.body["items"]) out.push_back(item["title"]);
    return out;
  };
  using Titles = std::vector<std::string>;
  EXPECT_EQ(titles(U1()), (Titles{"a0", "a1", "a2"}));
  // The same request again, with nothing written in between. This is the repeat the test is about,
  // and each later step changes one thing that must show in the next list.
  EXPECT_EQ(titles(U1()), (Titles{"a0", "a1", "a2"}));
  EXPECT_EQ(titles(U2()), (Titles{"b"}));
  EXPECT_EQ(titles(""), Titles{});
  EXPECT_EQ(titles(Su()), (Titles{"a0", "a1", "a2", "b"}));

  auto created = Call("POST", "/api/collections/posts/records", U1(),
                      json{{"title", "a3"}, {"owner", u1_}}.dump());
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(titles(U1()), (Titles{"a0", "a1", "a2", "a3"}));
  // Written straight to the store, past the API, so a kept list can't depend on the routes to
  // learn about writes.
  Put("posts", {{"owner", u2_}, {"title", "b1"}});
  EXPECT_EQ(titles(U2()), (Titles{"b", "b1"}));
  EXPECT_EQ(titles(U1()), (Titles{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(titles(Su()), (Titles{"a0", "a1", "a2", "a3", "b", "b1"}));

  // The rule now also reads the caller's own record.
  auto posts = store_->FindCollection("posts");
  ASSERT_TRUE(posts);
  // The store's collection is shared and read-only, so the change is made on a copy, which is then
  // saved.
  store::Collection changed = **posts;
  changed.list_rule = "owner = @request.auth.id && @request.auth.emailVisibility = true";
  ASSERT_TRUE(store_->SaveCollection(changed));
  // The posts are the same as before. Only the rule changed, and the caller's record doesn't have
  // emailVisibility set yet, so nothing matches.
  EXPECT_EQ(titles(U1()), Titles{});
  auto u1 = store_->FindRecordById("users", u1_);
  ASSERT_TRUE(u1);
  u1->Set("emailVisibility", true);
  // This saves the user's record and no post, yet the posts list has to change, because the rule
  // now reads that record. A reply tied to writes on posts alone would be out of date here.
  ASSERT_TRUE(store_->Save(*u1));
  EXPECT_EQ(titles(U1()), (Titles{"a0", "a1", "a2", "a3"}));
  EXPECT_EQ(titles(U2()), Titles{});

  // Pages and totals of one caller are told apart by the query.
  auto page = Call("GET", list + "&perPage=3&page=2", U1());
  ASSERT_EQ(page.status, 200);
  // Four posts at three per page leave one for page 2. The same caller's unpaged list, asked for
  // just before, must not be given in its place.
  EXPECT_EQ(page.body["items"].size(), 1u);
  EXPECT_EQ(page.body["totalItems"], 4);
}

// A commit of another process on the database file ends a kept list reply too (it is noticed
// within the database's check interval).
TEST_F(RecordApiTest, RepeatedListsSeeWritesOfAnotherProcess) {
  shared_auth_ = true;
  auto first = [&] {
    auto r = Call("GET", "/api/collections/posts/records?sort=title", U1());
    EXPECT_EQ(r.status, 200);
    return r.body["items"].empty() ? std::string() : r.body["items"][0]["title"].get<std::string>();
  };
  EXPECT_EQ(first(), "a0");
  // The second call repeats the first, so a kept reply may be in use when the outside write comes.
  EXPECT_EQ(first(), "a0");
  // A second database object on the same folder plays the other process: its commit passes by the
  // store under test and none of the store's own bookkeeping sees it.
  auto other = db::Database::OpenDataDir(dir_.path());
  ASSERT_TRUE(other);
  // The new title starts with a digit, which sorts before the letter a, so the changed post stays
  // first and the lambda above reads its title.
  ASSERT_TRUE((*other)->Exec("UPDATE posts SET title = '0 elsewhere' WHERE title = 'a0'"));
  // The old reply may still be given for a short while, so the list is polled until the new title
  // shows. One immediate check would fail at random.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return first() == "0 elsewhere"; }));
}

// Pages past the end stay past it, however large the number: no overflow back to page one.
TEST_F(RecordApiTest, PagesFarBeyondTheEndAreEmpty) {
  // The second number is the largest signed 64-bit value, the third doesn't fit in 64 bits at all.
  // At two per page the second would skip 9223372036854775806 * 2 rows, which wraps around to -4,
  // and SQLite treats a negative offset as zero: the first page again.
  for (std::string page : {"9", "9223372036854775807", "99999999999999999999"}) {
    SCOPED_TRACE(page);
    auto r = Call("GET", "/api/collections/posts/records?perPage=2&page=" + page, U1());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_TRUE(r.body["items"].empty()) << r.body.dump();
    // The page in the reply may be cut down to some limit, so only a lower bound is asked for.
    EXPECT_GE(r.body["page"].get<int64_t>(), 9);
    EXPECT_EQ(r.body["totalItems"], 3);
  }
}

// A hook that saves the record again after the save (a computed value) is in the reply.
TEST_F(RecordApiTest, CreateAndUpdateReplyWithTheRecordAsStored) {
  // This hook runs after the first save and saves again with a changed title. A reply built from
  // the values of the request would show n and miss the addition.
  store_->OnRecordAfterCreateSuccess().Bind(
      [](store::RecordEvent& e, const store::Next& next) -> base::Status {
        e.record->Set("title", e.record->GetString("title") + " (computed)");
        if (auto st = e.store->Save(*e.record); !st) return st;
        return next();
      },
      {"posts"});
  hooks_.OnRecordUpdateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        // Calling next() first lets the update reach the store. The hook then reads the record
        // again and saves that second object, so the event's own record still says u while the
        // store says u (after). The reply has to follow the store.
        if (auto st = next(); !st) return st;
        auto again = e.store->FindRecordById("posts", e.record->Id());
        if (!again) return base::Fail(again.error());
        again->Set("title", again->GetString("title") + " (after)");
        return e.store->Save(*again);
      },
      {"posts"});
  auto created = Call("POST", "/api/collections/posts/records", U1(),
                      json{{"title", "n"}, {"owner", u1_}}.dump());
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["title"], "n (computed)");
  auto updated =
      Call("PATCH", "/api/collections/posts/records/" + created.body["id"].get<std::string>(), U1(),
           R"({"title":"u"})");
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["title"], "u (after)");
}

// A create or update replies with the text a read of the stored record gives, for values of every
// kind, also when a request hook changes the record afterwards without saving it.
TEST_F(RecordApiTest, WriteRepliesAreTheTextOfTheStoredRecord) {
  auto posts = store_->FindCollection("posts");
  ASSERT_TRUE(posts);
  // The empty rules open the routes to everyone, so the requests below need no caller. That is
  // different from a null rule, which leaves a route to superusers.
  Create(R"({"name": "kinds", "fields": [
      {"name": "title", "type": "text"},
      {"name": "n", "type": "number"},
      {"name": "flag", "type": "bool"},
      {"name": "when", "type": "date"},
      {"name": "mail", "type": "email"},
      {"name": "one", "type": "select", "values": ["a", "b", "c"], "maxSelect": 1},
      {"name": "many", "type": "select", "values": ["a", "b", "c"], "maxSelect": 3},
      {"name": "refs", "type": "relation", "collectionId": ")" +
         (*posts)->id + R"(", "maxSelect": 5},
      {"name": "doc", "type": "json"},
      {"name": "created", "type": "autodate", "onCreate": true},
      {"name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}],
      "listRule": "", "viewRule": "", "createRule": "", "updateRule": ""})");
  hooks_.OnRecordCreateRequest().Bind(
      [](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        if (auto st = next(); !st) return st;
        // Changes the record in memory after it was saved and doesn't save it again. The reply
        // must still say what was stored, changed after, which is what the view returns.
        if (e.record->GetString("title") == "changed after") e.record->Set("title", "not saved");
        return base::Ok();
      },
      {"kinds"});
  const std::string posts_target = "/api/collections/kinds/records";
  // The bodies are values the store may have to convert: numbers and flags given as texts, a list
  // for a single choice, a choice named twice, a negative zero, an integer too large for 64 bits
  // and nested JSON with its keys out of order.
  const std::string bodies[] = {
      R"({})",
      R"({"title":"changed after"})",
      R"({"title":"ünïcödé \"quoted\"\n","n":5,"flag":true,"when":"2024-01-02 03:04:05Z"})",
      R"({"n":"7","flag":"true","when":"2024-01-02T03:04:05.123Z","mail":"A@Example.com"})",
      R"({"n":1.5,"one":["a","b"],"many":["c","a","c"],"refs":[")" + other_post_ + R"("]})",
      R"({"n":-0.0,"doc":{"b":[1,2.50,{"x":null}],"a":"t","big":12345678901234567890}})",
      R"({"n":1e300,"doc":"just text","many":"b"})",
      R"({"doc":[true,false,0.1,1e-7]})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Fetch is used instead of Call so that the raw texts can be compared. Once parsed, 2.50 and
    // 2.5 or a different key order would look the same.
    auto created =
        Fetch(server_->port(), "POST", posts_target, body, "Content-Type: application/json\r\n");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    std::string id = json::parse(created->body)["id"];
    auto viewed = Fetch(server_->port(), "GET", posts_target + "/" + id, "", "");
    ASSERT_TRUE(viewed);
    EXPECT_EQ(created->body, viewed->body);
    auto updated = Fetch(server_->port(), "PATCH", posts_target + "/" + id, body,
                         "Content-Type: application/json\r\n");
    ASSERT_TRUE(updated);
    ASSERT_EQ(updated->status, 200) << updated->body;
    // The record is read again because the update has moved its updated date; the view taken after
    // the create no longer fits.
    viewed = Fetch(server_->port(), "GET", posts_target + "/" + id, "", "");
    ASSERT_TRUE(viewed);
    EXPECT_EQ(updated->body, viewed->body);
  }
}

// A list naming every field answers the same text as one naming none (which is written without
// building the reply object), page and totals included.
TEST_F(RecordApiTest, ListTextIsTheSameWithAndWithoutFields) {
  // These are all the keys a posts reply has. The hidden field secret is left out, since a plain
  // list doesn't carry it either.
  const std::string all = "collectionId,collectionName,id,owner,title,doc";
  // The queries cover an ordinary first page, a page without totals and a page past the end, so
  // both ways of writing the reply have to agree on the numbers and on an empty list too.
  for (std::string query : {"perPage=2&sort=-title", "page=2&perPage=2&skipTotal=1", "page=9"}) {
    SCOPED_TRACE(query);
    std::string target = "/api/collections/posts/records?" + query;
    auto plain = Fetch(server_->port(), "GET", target, "", "X-Test-Auth: " + Su() + "\r\n");
    auto picked = Fetch(server_->port(), "GET", target + "&fields=" + all, "",
                        "X-Test-Auth: " + Su() + "\r\n");
    ASSERT_TRUE(plain && picked);
    EXPECT_EQ(plain->status, 200);
    EXPECT_EQ(plain->body, picked->body);
    EXPECT_EQ(plain->headers.Get("Content-Type"), picked->headers.Get("Content-Type"));
  }
}

TEST_F(RecordApiTest, RefusalsHaveTheirStatus) {
  // The cases run in order, and the last one really deletes the post the ones before it ask for,
  // so it has to stay last. A post the rule hides gives 404, the same as one that doesn't exist,
  // so the reply doesn't reveal it. A null rule gives 403 even to the post's owner.
  struct Case {
    std::string method, target, who;
    int status;
  } cases[] = {
      {"GET", "/api/collections/posts/records?filter=title%20~", U1(), 400},
      {"GET", "/api/collections/posts/records?filter=secret%3D'x'", U1(), 400},  // hidden
      {"GET", "/api/collections/posts/records?sort=nope", U1(), 400},
      {"GET", "/api/collections/posts/records/" + other_post_, U1(), 404},  // hidden by rule
      {"GET", "/api/collections/posts/records/" + other_post_, "", 404},
      {"GET", "/api/collections/posts/records/missing00000000", Su(), 404},
      {"GET", "/api/collections/nothing/records", Su(), 404},
      {"GET", "/api/collections/users/records", U1(), 403},  // null list rule
      {"DELETE", "/api/collections/posts/records/" + other_post_, U2(), 403},
      {"PATCH", "/api/collections/posts/records/" + other_post_, U1(), 404},
      {"DELETE", "/api/collections/posts/records/" + other_post_, Su(), 204},
  };
  for (const Case& c : cases) {
    std::string body = c.method == "PATCH" ? R"({"title":"x"})" : "";
    auto r = Call(c.method, c.target, c.who, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.who;
    // A refusal repeats its status in the body; the successful delete has no body to look at.
    if (c.status >= 400) {
      EXPECT_EQ(r.body["status"], c.status);
      EXPECT_TRUE(r.body["message"].is_string());
    }
  }
  EXPECT_EQ(Call("GET", "/api/health").body,
            json::parse(R"({"status":200,"message":"API is healthy.",
                            "data":{"appName":"","mailEnabled":false}})"));
}

TEST_F(RecordApiTest, CreateIgnoresUnknownKeysAndStoresHiddenOnes) {
  auto guest = Call("POST", "/api/collections/posts/records", "", R"({"title":"t"})");
  // The guest's body is valid, so the refusal comes from the rule alone. It is a 400 with a
  // general message that doesn't name the rule.
  EXPECT_EQ(guest.status, 400);  // the create rule wants a signed-in caller
  EXPECT_EQ(guest.body["message"], "Failed to create record.");

  auto r = Call("POST", "/api/collections/posts/records", U1(),
                json{{"title", "n"}, {"owner", u1_}, {"secret", "s2"}, {"bogus", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(r.body.contains("secret"));
  EXPECT_FALSE(r.body.contains("bogus"));
  // The hidden field is missing from the reply but was accepted on create, so the store has to be
  // asked for it.
  auto stored = store_->FindRecordById("posts", r.body["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetString("secret"), "s2");

  auto invalid = Call("POST", "/api/collections/posts/records", U1(), R"({"owner":"x"})");
  EXPECT_EQ(invalid.status, 400);
  // The title is required and left out, and the error is filed under that field so that a form can
  // show it in the right place.
  EXPECT_TRUE(invalid.body["data"].contains("title")) << invalid.body.dump();
  EXPECT_EQ(Call("POST", "/api/collections/posts/records", U1(), "[1,2]").status, 400);
  EXPECT_EQ(Call("POST", "/api/collections/posts/records", U1(), "{\"title\":").status, 400);
}

TEST_F(RecordApiTest, RequestHookErrorsBecomeReplies) {
  // The hook writes this on a server thread. The test reads it only after the replies have come
  // back.
  std::string seen_extra;
  hooks_.OnRecordCreateRequest().Bind(
      [&](RecordRequestEvent& e, const store::Next& next) -> base::Status {
        // The event gives the body as it was sent, so a hook can read a key that is no field of
        // the collection.
        seen_extra = e.Body().value("extra", "");
        std::string title = e.record->GetString("title");
        // The three failures differ in what the client may learn. An API error keeps its status
        // and text, a plain error becomes a general 400, and a not-found error is recognised
        // through its wrapping and gives 404. Each returns before next(), so the record is never
        // saved.
        if (title == "api") return base::Fail(http::NewApiError(409, "already taken"));
        if (title == "plain") return base::Fail("internal secret detail");
        if (title == "missing") return base::Fail(base::Wrap("lookup", base::ErrNotFound()));
        return next();
      },
      {"posts"});
  auto create = [&](const std::string& title) {
    return Call("POST", "/api/collections/posts/records", U1(),
                json{{"title", title}, {"owner", u1_}, {"extra", "e1"}}.dump());
  };
  auto api = create("api");
  EXPECT_EQ(api.status, 409);
  // The hook wrote the message in lower case without a full stop; the reply turns it into a
  // sentence.
  EXPECT_EQ(api.body["message"], "Already taken.");
  auto plain = create("plain");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["message"], http::kBadRequestMessage);
  // The whole body is searched, since the hook's own text must not appear in any other part of the
  // reply either.
  EXPECT_EQ(plain.body.dump().find("internal"), std::string::npos);
  EXPECT_EQ(create("missing").status, 404);
  EXPECT_EQ(seen_extra, "e1");
  // These are the four posts of the fixture.
  EXPECT_EQ(Count("posts"), 4);  // nothing stored by a refused request
  EXPECT_EQ(create("fine").status, 200);
  EXPECT_EQ(Count("posts"), 5);

  int deletes = 0;
  // Bound without a list of collections, unlike the create hook above. The counter shows that it
  // ran once for the one request.
  hooks_.OnRecordDeleteRequest().Bind([&](RecordRequestEvent& e, const store::Next& next) {
    ++deletes;
    EXPECT_EQ(e.record->Id(), other_post_);
    return next();
  });
  EXPECT_EQ(Call("DELETE", "/api/collections/posts/records/" + other_post_, Su()).status, 204);
  EXPECT_EQ(deletes, 1);
}

TEST_F(RecordApiTest, AuthRecordsSignUpAndPasswordChange) {
  // A guest may sign up, and the body also tries to set two values that aren't the caller's to
  // choose. They don't fail the request; they are left out, which only the stored record can show.
  auto signup = Call("POST", "/api/collections/users/records", "",
                     R"({"email":"new@example.com","password":"password123",
                         "passwordConfirm":"password123","verified":true,"tokenKey":"x"})");
  ASSERT_EQ(signup.status, 200) << signup.body.dump();
  EXPECT_FALSE(signup.body.contains("password"));
  EXPECT_FALSE(signup.body.contains("tokenKey"));
  auto user = store_->FindAuthRecordByEmail("users", "new@example.com");
  ASSERT_TRUE(user);
  EXPECT_FALSE(user->Verified());  // only superusers may verify
  EXPECT_NE(user->TokenKey(), "x");

  auto mismatch = Call("POST", "/api/collections/users/records", "",
                       R"({"email":"n2@example.com","password":"password123",
                           "passwordConfirm":"other"})");
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_TRUE(mismatch.body["data"].contains("passwordConfirm"));

  std::string me = "users:" + user->Id();
  std::string target = "/api/collections/users/records/" + user->Id();
  // Owners must give their current password to set a new one, even though they are signed in.
  // Leaving it out is reported on its own field.
  auto no_old =
      Call("PATCH", target, me, R"({"password":"newpass1234","passwordConfirm":"newpass1234"})");
  EXPECT_EQ(no_old.status, 400);
  EXPECT_TRUE(no_old.body["data"].contains("oldPassword"));
  auto ok = Call(
      "PATCH", target, me,
      R"({"password":"newpass1234","passwordConfirm":"newpass1234","oldPassword":"password123"})");
  EXPECT_EQ(ok.status, 200) << ok.body.dump();
  // The password is checked against the store, because the reply doesn't carry it.
  EXPECT_TRUE(store_->FindRecordById("users", user->Id())->ValidatePassword("newpass1234"));
}

// Wrong old passwords count per record: past the limit even the right one is refused, the
// other users are not, and a missing one is no guess.
TEST_F(RecordApiTest, WrongOldPasswordsAreCountedPerRecord) {
  const std::string target = "/api/collections/users/records/" + u1_;
  auto change = [&](std::string_view who, std::string_view id, std::string_view old) {
    json body = {{"password", "newpass1234"}, {"passwordConfirm", "newpass1234"}};
    // The key is left out altogether when no old password is given, so the missing field is tested
    // and not an empty text.
    if (!old.empty()) body["oldPassword"] = old;
    return Call("PATCH", "/api/collections/users/records/" + std::string(id), who, body.dump());
  };
  EXPECT_EQ(change(U1(), u1_, "").status, 400);
  for (int i = 0; i < 3; ++i) {
    auto wrong = change(U1(), u1_, "wrong-guess");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body["data"]["oldPassword"]["code"], "validation_invalid_old_password");
  }
  // Comparing the whole map shows three things at once: the key is made of the collection and the
  // record's id, the three wrong guesses were counted, and the request without an old password was
  // not.
  EXPECT_EQ(wrong_guesses_, (std::map<std::string, int>{{"update-old-password:users:" + u1_, 3}}));
  // Three wrong guesses are on record, so the callback reports the key as blocked and even the
  // right password gets 429. If it were let through, the limit could be used to find out which
  // guess is right.
  EXPECT_EQ(change(U1(), u1_, "password123").status, 429);
  EXPECT_TRUE(store_->FindRecordById("users", u1_)->ValidatePassword("password123"));
  EXPECT_EQ(change(U2(), u2_, "password123").status, 200);
  // A superuser sets a password without the old one.
  EXPECT_EQ(
      Call("PATCH", target, Su(), R"({"password":"rootset1234","passwordConfirm":"rootset1234"})")
          .status,
      200);
}

// The password fields are texts: any other type is refused on its field, on create and update.
TEST_F(RecordApiTest, PasswordFieldsOfAnotherTypeAreRefused) {
  const std::string target = "/api/collections/users/records/" + u1_;
  struct Case {
    const char* method;
    const char* body;
    const char* field;
  };
  // Each case has one field of the wrong type and names the field that must carry the error. The
  // first also lacks the old password, yet the complaint is about the type of password.
  for (const Case& c : {
           Case{"PATCH", R"({"password":["newpass1234"],"passwordConfirm":"newpass1234"})",
                "password"},
           Case{"PATCH",
                R"({"password":12345678,"passwordConfirm":12345678,"oldPassword":"password123"})",
                "password"},
           Case{"PATCH",
                R"({"password":"newpass1234","passwordConfirm":true,"oldPassword":"password123"})",
                "passwordConfirm"},
           Case{"PATCH",
                R"({"password":"newpass1234","passwordConfirm":"newpass1234","oldPassword":[1]})",
                "oldPassword"},
           Case{"POST", R"({"email":"t@example.com","password":{"a":1},"passwordConfirm":"x"})",
                "password"},
           Case{"POST", R"({"email":"t@example.com","password":"newpass1234","passwordConfirm":5})",
                "passwordConfirm"},
       }) {
    SCOPED_TRACE(c.body);
    auto r = Call(c.method,
                  c.method == std::string_view("POST") ? "/api/collections/users/records" : target,
                  U1(), c.body);
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(r.body["data"][c.field]["code"], "validation_invalid_type") << r.body.dump();
  }
  // None of the refused requests left anything behind: the old password still holds, no account
  // was created, and an old password of the wrong type was not counted as a guess.
  EXPECT_TRUE(store_->FindRecordById("users", u1_)->ValidatePassword("password123"));
  EXPECT_FALSE(store_->FindAuthRecordByEmail("users", "t@example.com"));
  EXPECT_TRUE(wrong_guesses_.empty());
}

// An owner moves their address only through the e-mail change request, which proves the new
// one; a plain update that changes it is refused. A superuser may set both.
TEST_F(RecordApiTest, OnlySuperusersChangeAnAddressByUpdate) {
  auto user = store_->FindRecordById("users", u1_);
  ASSERT_TRUE(user);
  // Set beforehand so that the test can see whether a refused change of address takes the verified
  // mark away.
  user->Set("verified", true);
  ASSERT_TRUE(store_->Save(*user));
  std::string target = "/api/collections/users/records/" + u1_;
  // Differs from the stored address only in its capital letter, which counts as no change and is
  // allowed to the owner.
  auto same = Call("PATCH", target, U1(), R"({"email":"U1@example.com"})");
  ASSERT_EQ(same.status, 200) << same.body.dump();  // the same address
  // The third address belongs to the other user and gets the same message as a free one, so the
  // reply doesn't tell whether an address is in use. Clearing the address counts as a change too.
  for (const char* body : {R"({"email":"elsewhere@example.com"})",
                           R"({"email":"elsewhere@example.com","verified":true})",
                           R"({"email":"u2@example.com"})", R"({"email":""})"}) {
    auto changed = Call("PATCH", target, U1(), body);
    EXPECT_EQ(changed.status, 400) << body << changed.body.dump();
    EXPECT_EQ(changed.body["data"]["email"]["message"],
              "Use the e-mail change request to change the address.")
        << changed.body.dump();
  }
  auto kept = store_->FindRecordById("users", u1_);
  // Case is ignored because the accepted update above may have stored the capital letter.
  EXPECT_TRUE(http::EqualsIgnoreCase(kept->GetString("email"), "u1@example.com"));
  EXPECT_TRUE(kept->Verified());

  auto by_admin = Call("PATCH", target, Su(), R"({"email":"third@example.com","verified":true})");
  ASSERT_EQ(by_admin.status, 200) << by_admin.body.dump();
  auto stored = store_->FindRecordById("users", u1_);
  EXPECT_EQ(stored->GetString("email"), "third@example.com");
  EXPECT_TRUE(stored->Verified());
}

TEST_F(RecordApiTest, MultipartUploadsGoToTheFileStorage) {
  http::MultipartWriter form;
  form.AddField("title", "with file");
  form.AddField("owner", u1_);
  // The client's file name is not used as it is. The folder part is dropped, the rest is
  // lowercased, the space becomes an underscore, and ten random characters go before the
  // extension.
  form.AddFile("doc", "../My Notes.TXT", "text/plain", "hello");
  auto r = Call("POST", "/api/collections/posts/records", U1(), form.Finish(), form.ContentType());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::string name = r.body["doc"];
  EXPECT_TRUE(RE2::FullMatch(name, "my_notes_[a-z0-9]{10}\\.txt")) << name;
  {
    // The lock is the one the storage takes on the server's threads. Braces end it before the next
    // request, whose handler could otherwise wait for it.
    std::lock_guard<std::mutex> g(files_.mu);
    ASSERT_EQ(files_.files.size(), 1u);
    EXPECT_EQ(files_.files.begin()->second, "hello");
  }

  http::MultipartWriter big;
  big.AddField("title", "too big");
  big.AddField("owner", u1_);
  // Five hundred bytes against the field's maxSize of 100. The refusal names the field, as with
  // any other invalid value.
  big.AddFile("doc", "big.txt", "text/plain", std::string(500, 'x'));
  auto refused =
      Call("POST", "/api/collections/posts/records", U1(), big.Finish(), big.ContentType());
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.body["data"].contains("doc")) << refused.body.dump();

  // Keeping no names clears the field.
  auto cleared = Call("PATCH", "/api/collections/posts/records/" + r.body["id"].get<std::string>(),
                      U1(), R"({"doc":""})");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body["doc"], "");
}

TEST(StoredFileNameTest, ReducesToASafeUniqueName) {
  // Only the last extension is kept and earlier dots become underscores, so a b.tar.gz gives
  // a_b_tar and .gz. A leading dot starts no extension, letters outside ASCII are dropped, and an
  // empty name becomes file. Both kinds of slash count as folder separators.
  struct Case {
    std::string in, pattern;
  } cases[] = {
      {"photo.JPG", "photo_[a-z0-9]{10}\\.jpg"},
      {"../../etc/passwd", "passwd_[a-z0-9]{10}"},
      {"C:\\dir\\a b.tar.gz", "a_b_tar_[a-z0-9]{10}\\.gz"},
      {"", "file_[a-z0-9]{10}"},
      {".hidden", "hidden_[a-z0-9]{10}"},
      {"ünï.pdf", "n_[a-z0-9]{10}\\.pdf"},
  };
  for (const Case& c : cases) {
    auto name = StoredFileName(c.in);
    ASSERT_TRUE(name);
    EXPECT_TRUE(RE2::FullMatch(*name, c.pattern)) << c.in << " -> " << *name;
  }
  // The same input twice must give two names, or a second upload would replace the first one's
  // file.
  EXPECT_NE(*StoredFileName("a.txt"), *StoredFileName("a.txt"));
}

TEST(PickFieldsTest, KeepsTheNamedKeys) {
  // The ordered JSON type keeps the keys as they were written, so the dumped text can be compared
  // below.
  auto record = nlohmann::ordered_json::parse(R"({"id":"1","title":"t","n":2})");
  EXPECT_EQ(PickFields(record, "").size(), 3u);
  EXPECT_EQ(PickFields(record, "*").size(), 3u);
  // Spaces around a name are trimmed, and an empty or unknown name is skipped without an error: of
  // the four parts here, id and n remain.
  EXPECT_EQ(PickFields(record, " id , n,,nope").dump(), R"({"id":"1","n":2})");
}

// Wherever a failed storage shows up in a handler's error, the reply is a 500 with the generic
// message, also when the handler chose a client error for it; other database errors keep theirs.
TEST(StorageFailuresTest, AFailedStorageAnswers500) {
  // SQLite puts the general error code in the low eight bits of the extended one, so masking with
  // 0xff gives the plain I/O error that belongs to the failed write.
  const base::Error io = base::Error::WithPayload(
      "disk I/O error", db::SqlError{SQLITE_IOERR_WRITE & 0xff, SQLITE_IOERR_WRITE});
  // An ordinary SQL error, as the counterpart: it is a database error too, but the storage itself
  // works.
  const base::Error syntax =
      base::Error::WithPayload("near \"x\": syntax error", db::SqlError{1, 1});
  http::Router router;
  // Added before the routes; it sees the error each handler returns and decides on the status.
  router.Use(StorageFailures());
  router.GET("/io", [&](http::Event&) { return base::Status(base::Fail(base::Wrap("save", io))); });
  // The handler picked a 400 and passed the I/O error along as its cause. The cause has to win, or
  // a broken disk would look like a wrong password.
  router.GET("/chosen", [&](http::Event&) {
    return base::Status(
        base::Fail(http::NewBadRequestError("Failed to authenticate.", nullptr, io)));
  });
  router.GET("/syntax", [&](http::Event&) { return base::Status(base::Fail(syntax)); });
  // A handler that succeeds must pass through the same layer unchanged.
  router.GET("/ok", [](http::Event& e) { return e.NoContent(204); });
  http::TestServer server(router);
  ASSERT_TRUE(server.ok()) << server.status().error().Text();
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c :
       {Case{"/io", 500}, Case{"/chosen", 500}, Case{"/syntax", 400}, Case{"/ok", 204}}) {
    auto r = Fetch(server.port(), "GET", c.path, "", "");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    if (c.status >= 400) {
      json body = json::parse(r->body, nullptr, false);
      // The message is the same for the 400 and the 500, even where the handler chose a text of
      // its own, and the database's wording stays out of the body.
      EXPECT_EQ(body["message"], "Something went wrong while processing your request.") << c.path;
      EXPECT_EQ(body["status"], c.status);
      EXPECT_EQ(r->body.find("disk I/O"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tallowfen::framework::api
