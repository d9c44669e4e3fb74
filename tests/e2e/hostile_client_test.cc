// What a hostile client sends to the real binary: bodies nested without end on every route that
// takes a body, text that is not UTF-8, references to another account's records, unknown API
// routes. The server answers each with a 4xx and goes on serving.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;

constexpr char kPassword[] = "password123";

class HostileClientTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServerOptions o;
    o.config.log_level = "debug";  // the route table is logged at start
    StartWithOwner(std::move(o));
  }

  // Every route of the running server that may take a body, its path parameters filled in.
  std::vector<std::pair<std::string, std::string>> BodyRoutes() const {
    std::set<std::pair<std::string, std::string>> out;
    for (const json& e : LogEntries(server_->Stderr())) {
      if (e.value("message", "") != "Route") continue;
      std::string method = e.value("method", "");
      std::string pattern = e.value("pattern", "");
      if (method == "GET" || method == "HEAD" || method == "OPTIONS") continue;
      if (method == "*") method = "POST";
      std::string path;
      for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
          path += pattern[i];
          continue;
        }
        size_t end = pattern.find('}', i);
        std::string name = pattern.substr(i + 1, end - i - 1);
        path += name.starts_with("collection") ? "users" : "x";
        i = end;
      }
      out.insert({method, path});
    }
    return {out.begin(), out.end()};
  }

  bool StillServing() const { return Http("GET", server_->Url("/api/health")).status == 200; }
};

TEST_F(HostileClientTest, DeeplyNestedBodiesAreRefusedOnEveryRoute) {
  auto routes = BodyRoutes();
  ASSERT_GT(routes.size(), 10u) << "the route table is logged at debug";
  const std::string deep(100'000, '[');
  for (const auto& [method, path] : routes) {
    for (bool signed_in : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {} signed in: {}", method, path, signed_in));
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Content-Type", "application/json"}};
      if (signed_in) headers.emplace_back("Authorization", owner_.token);
      HttpReply r = Http(method, server_->Url(path), headers, deep);
      // Routes that read no body may answer anything but a failure of the server.
      EXPECT_NE(r.status, 0) << r.body;
      EXPECT_LT(r.status, 500) << r.body;
      ASSERT_TRUE(StillServing()) << server_->Stderr().substr(0, 2000);
    }
  }
}

TEST_F(HostileClientTest, TextThatIsNotUtf8IsRefusedInEveryBodyEncoding) {
  const std::string bad = "caf\xC3(\xFF";
  const std::string url = server_->Url("/api/collections/vq_workspaces/records");
  MultipartForm form;
  form.AddField("name", bad);
  struct Case {
    std::string name, content_type, body;
  };
  const std::vector<Case> cases = {
      {"json", "application/json", "{\"name\":\"" + bad + "\"}"},
      {"url-encoded", "application/x-www-form-urlencoded", "name=" + UrlEncode(bad)},
      {"multipart", form.ContentType(), form.Body()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Http("POST", url,
                       {{"Content-Type", c.content_type}, {"Authorization", owner_.token}}, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // Nothing was stored: the list still answers.
  HttpReply list = Http("GET", url, owner_.Auth());
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, ReferencesToAnotherAccountsRecordsAreRefused) {
  Session admin = SignIn(*server_, "_superusers", kOwnerEmail, kPassword);
  ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
  // A second account with a provider of its own.
  HttpReply other = HttpJson("POST", server_->Url("/api/collections/accounts/records"),
                             {{"name", "other"}, {"owner", owner_.Id()}}, admin.Auth());
  ASSERT_EQ(other.status, 200) << other.body;
  HttpReply provider = HttpJson("POST", server_->Url("/api/collections/llm_providers/records"),
                                {{"name", "theirs"},
                                 {"provider_type", "ollama"},
                                 {"config", {{"base_url", "http://127.0.0.1:1"}}},
                                 {"account", other.Json()["id"]}},
                                admin.Auth());
  ASSERT_EQ(provider.status, 200) << provider.body;

  HttpReply agent = HttpJson("POST", server_->Url("/api/collections/agents/records"),
                             {{"name", "spy"},
                              {"system_prompt", "You help."},
                              {"account", owner_.record["account"]},
                              {"llm_provider", provider.Json()["id"]}},
                             owner_.Auth());
  EXPECT_EQ(agent.status, 400) << agent.body;
  EXPECT_EQ(agent.Json().value("message", ""), "The referenced record belongs to another account.")
      << agent.body;
  EXPECT_TRUE(StillServing());
}

// A client filter or sort that follows a relation reads only rows the caller may view: a
// yes/no answer per request must not spell out another account's text.
TEST_F(HostileClientTest, RelationPathsInFiltersReadOnlyViewableRows) {
  Session admin = SignIn(*server_, "_superusers", kOwnerEmail, kPassword);
  ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
  auto records = [&](const std::string& collection, const std::string& rest = "") {
    return server_->Url("/api/collections/" + collection + "/records" + rest);
  };
  // B: a user of a second account, made by the administrator.
  Session b = AddUserInNewAccount(*server_, admin, "bob@example.com", kPassword, "B");
  ASSERT_FALSE(b.token.empty()) << b.record.dump();
  const std::string b_account = b.record.value("account", "");
  ASSERT_FALSE(b_account.empty()) << b.record.dump();

  // B's image of B's document, whose workspace and then document the administrator moved to
  // A's account: B still lists the image, whose relation now points to a document of A that A
  // writes its secret into.
  const std::string secret = "zebra-quartz-1147";
  auto create = [&](const std::string& collection, json body) {
    body["account"] = b_account;
    HttpReply r = HttpJson("POST", records(collection), body, b.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
    return r.Json().value("id", "");
  };
  auto update = [&](const Session& who, const std::string& collection, const std::string& id,
                    const json& body) {
    HttpReply r = HttpJson("PATCH", records(collection, "/" + id), body, who.Auth());
    EXPECT_EQ(r.status, 200) << collection << ": " << r.body;
  };
  const std::string ws = create("vq_workspaces", {{"name", "Private"}});
  const std::string doc = create("vq_documents", {{"workspace_id", ws},
                                                  {"name", "diary.md"},
                                                  {"title", "Diary"},
                                                  {"path", "diary.md"},
                                                  {"status", "processed"},
                                                  {"text_content", "nothing yet"}});
  ASSERT_FALSE(
      create("vq_document_images", {{"document_id", doc}, {"original_filename", "page1.png"}})
          .empty());
  update(admin, "vq_workspaces", ws, {{"account", owner_.record["account"]}});
  update(admin, "vq_documents", doc, {{"account", owner_.record["account"]}});
  update(owner_, "vq_documents", doc, {{"text_content", "the code is " + secret}});
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Http("GET", records("vq_documents", "/" + doc), b.Auth()).status, 404);

  auto list = [&](const std::string& collection, const std::string& query) {
    return Http("GET", records(collection, "?perPage=100&" + query), b.Auth());
  };
  auto total = [&](const std::string& filter) {
    HttpReply r = list("vq_document_images", "filter=" + UrlEncode(filter));
    EXPECT_EQ(r.status, 200) << filter << ": " << r.body;
    return r.Json().value("totalItems", -1);
  };
  ASSERT_EQ(total(""), 1);
  // The answer is the same whether the probe matches A's text or not.
  for (const std::string& probe : {secret, secret.substr(0, 1), std::string("no-such-text")}) {
    SCOPED_TRACE(probe);
    EXPECT_EQ(total("document_id.text_content ~ '" + probe + "'"), 0);
    EXPECT_EQ(total("document_id.text_content !~ '" + probe + "'"), 1);
    EXPECT_EQ(total("document_id.text_content = '" + probe + "'"), 0);
  }
  EXPECT_EQ(total("document_id.id != ''"), 0);
  EXPECT_EQ(total("document_id.workspace_id.name = 'Private'"), 0);
  // A relation B may view still joins.
  EXPECT_EQ(total("account.id = '" + b_account + "'"), 1);

  // Every relation field of the schema whose target restricts viewing, filtered and sorted by
  // the related id as B: the reply is a success, and each row the filter keeps points to a
  // record that B may view (a multiple relation: to one at least).
  HttpReply collections = Http("GET", server_->Url("/api/collections?perPage=500"), admin.Auth());
  ASSERT_EQ(collections.status, 200) << collections.body;
  std::map<std::string, json> by_id;
  const json items = collections.Json()["items"];
  for (const json& c : items) by_id[c["id"]] = c;
  int paths = 0;
  for (const auto& [id, c] : by_id) {
    if (c.value("listRule", json()).is_null() || c.value("type", "") == "view") continue;
    for (const json& f : c["fields"]) {
      if (f.value("type", "") != "relation" || f.value("hidden", false)) continue;
      auto target = by_id.find(f.value("collectionId", ""));
      if (target == by_id.end() || target->second.value("viewRule", json()) == "") continue;
      const std::string name = c["name"], field = f["name"];
      const std::string target_name = target->second["name"];
      SCOPED_TRACE(name + "." + field + " -> " + target_name);
      ++paths;
      HttpReply sorted = list(name, "sort=" + UrlEncode(field + ".id"));
      EXPECT_EQ(sorted.status, f.value("maxSelect", 1) > 1 ? 400 : 200) << sorted.body;
      HttpReply r = list(name, "filter=" + UrlEncode(field + ".id != ''"));
      ASSERT_EQ(r.status, 200) << r.body;
      const json rows = r.Json()["items"];
      for (const json& row : rows) {
        json ids = row.value(field, json());
        if (!ids.is_array()) ids = json::array({ids});
        bool viewable = false;
        for (const json& ref : ids) {
          if (ref.is_string() && ref != "" &&
              Http("GET", records(target_name, "/" + ref.get<std::string>()), b.Auth()).status ==
                  200) {
            viewable = true;
          }
        }
        EXPECT_TRUE(viewable) << "row " << row.value("id", "") << " joined " << ids;
      }
    }
  }
  EXPECT_GT(paths, 10);
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, UnknownApiRoutesAnswer404ForEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    HttpReply r = Http(method, server_->Url("/api/no-such-route"),
                       {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(r.Json().value("message", ""), "API route not found.") << r.body;
  }
  // A path that exists under another method is still a 405.
  HttpReply r = Http("DELETE", server_->Url("/api/health"));
  EXPECT_EQ(r.status, 405) << r.body;
}

TEST_F(HostileClientTest, PasswordGuessesForOneIdentityAreLimited) {
  const std::string url = server_->Url("/api/collections/users/auth-with-password");
  int refused_at = -1;
  for (int i = 0; i < 30 && refused_at < 0; ++i) {
    HttpReply r = HttpJson("POST", url, {{"identity", kOwnerEmail}, {"password", "wrong"}});
    if (r.status == 429)
      refused_at = i;
    else
      ASSERT_EQ(r.status, 400) << r.body;
  }
  ASSERT_GT(refused_at, 0) << "guessing was never limited";
  // The right password does not get through while the identity is blocked.
  HttpReply right = HttpJson("POST", url, {{"identity", kOwnerEmail}, {"password", kPassword}});
  EXPECT_EQ(right.status, 429) << right.body;
  EXPECT_FALSE(right.Header("Retry-After").empty());
  // Another identity from the same address is not blocked by these guesses.
  HttpReply other = HttpJson("POST", url, {{"identity", "bob@example.com"}, {"password", "x"}});
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_TRUE(StillServing());
}

TEST_F(HostileClientTest, LargeJsonBodiesAreRefusedBeforeTheyAreRead) {
  // 2 MB of JSON to the record API (which takes large multipart uploads) is refused whole.
  std::string big = "{\"name\":\"" + std::string(2 << 20, 'a') + "\"}";
  for (const char* type : {"application/json", "application/x-www-form-urlencoded"}) {
    SCOPED_TRACE(type);
    HttpReply r = Http("POST", server_->Url("/api/collections/vq_workspaces/records"),
                       {{"Content-Type", type}}, big);
    EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  }
  EXPECT_TRUE(StillServing());
}

}  // namespace
}  // namespace tallowfen::e2e
