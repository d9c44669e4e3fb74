// The request and execute hooks of "mcp_servers": header checks, masked and sealed credentials,
// unique names, the OAuth settings.
#include <gtest/gtest.h>

#include "mcp/records.h"
#include "world.h"

namespace tallowfen::mcp {
namespace {

using nlohmann::json;
using testing::World;

// What the database holds for the record, as text.
std::string RawRow(World& w, const std::string& id) {
  // Joins the four columns that can hold credentials, so one search covers them. In SQL, NULL
  // joined to any text gives NULL, so ifnull keeps an unset sealed column from wiping out the
  // rest.
  auto rows = w.store().Query(
      "SELECT headers || ifnull(headers_sealed, '') || oauth_client_secret || oauth_token AS v "
      "FROM mcp_servers WHERE id = {:id}",
      {{"id", id}});
  EXPECT_TRUE(rows && rows->size() == 1);
  // An empty text would satisfy a search for something absent, which is why the expectation above
  // has to report a missing row.
  return rows && !rows->empty() ? (*rows)[0].Text("v") : "";
}

// Follows two header values through all their forms: masked in replies, sealed in the row,
// readable in the provider's configuration, and then through four updates.
TEST(RecordHooksTest, HeaderValuesAreSealedMaskedAndKept) {
  World w;
  json created = w.CreateServer({{"name", "docs"},
                                 {"url", "http://127.0.0.1:1/mcp"},
                                 {"auth_type", "headers"},
                                 {"headers", {{"Authorization", "tok-abc"}, {"X-Team", "blue"}}}});
  const std::string id = created["id"];
  EXPECT_EQ(created["headers"]["Authorization"], kMaskedHeaderValue);
  EXPECT_EQ(created["headers"]["X-Team"], kMaskedHeaderValue);
  std::string raw = RawRow(w, id);
  EXPECT_EQ(raw.find("tok-abc"), std::string::npos);
  EXPECT_EQ(raw.find("blue"), std::string::npos);
  auto view = w.Call("GET", "/api/collections/mcp_servers/records/" + id);
  EXPECT_EQ(view.body.dump().find("tok-abc"), std::string::npos);
  // A reply shows the masks only, never the sealed values.
  for (const json& reply : {created, view.body}) {
    // The whole object is compared, so a "$sealed" key next to the masks would fail too.
    EXPECT_EQ(reply["headers"],
              (json{{"Authorization", kMaskedHeaderValue}, {"X-Team", kMaskedHeaderValue}}))
        << reply.dump();
    EXPECT_FALSE(reply.contains(kSealedHeadersField)) << reply.dump();
  }
  // Shows that the row does hold a sealed part. Without it, the absences checked above could also
  // mean that the values were lost.
  EXPECT_NE(raw.find("$sealed"), std::string::npos);

  // The provider is the reading side that opens the sealed part, so the plain values are expected
  // here and not in replies.
  auto config = w.provider()->GetServerByID(base::Context::Background(), id);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->headers,
            (std::map<std::string, std::string>{{"Authorization", "tok-abc"}, {"X-Team", "blue"}}));
  // An update without headers, and one that sends the masks back, keep the values; a new value
  // replaces its own only.
  EXPECT_EQ(
      w.Call("PATCH", "/api/collections/mcp_servers/records/" + id, {{"enabled", false}}).status,
      200);
  // Traced: the mask for "Authorization" stands for the stored "tok-abc", while "red" is a real
  // value and replaces "blue".
  EXPECT_EQ(w.Call("PATCH", "/api/collections/mcp_servers/records/" + id,
                   {{"headers", {{"Authorization", kMaskedHeaderValue}, {"X-Team", "red"}}}})
                .status,
            200);
  config = w.provider()->GetServerByID(base::Context::Background(), id);
  EXPECT_EQ(config->headers,
            (std::map<std::string, std::string>{{"Authorization", "tok-abc"}, {"X-Team", "red"}}));
  // A mask for a header that has no stored value is refused; a sealed part sent by a client is
  // never taken.
  auto unknown = w.Call("PATCH", "/api/collections/mcp_servers/records/" + id,
                        {{"headers", {{"X-Other", kMaskedHeaderValue}}}});
  EXPECT_EQ(unknown.status, 400);
  // The headers sent are the full new set: "Authorization" is missing from them and goes away. The
  // forged "$sealed" entry is dropped without failing the request, hence 200 and a configuration
  // with "X-Team" alone.
  EXPECT_EQ(w.Call("PATCH", "/api/collections/mcp_servers/records/" + id,
                   {{"headers", {{"X-Team", "red"}, {"$sealed", "forged"}}}})
                .status,
            200);
  config = w.provider()->GetServerByID(base::Context::Background(), id);
  EXPECT_EQ(config->headers, (std::map<std::string, std::string>{{"X-Team", "red"}}));
}

// A record stored with its sealed part inside `headers` (as earlier versions kept it) is read,
// and its next save moves the part out of the reply.
TEST(RecordHooksTest, HeadersSealedInsideTheFieldAreReadAndMovedOut) {
  World w;
  json created = w.CreateServer({{"name", "old"},
                                 {"url", "http://127.0.0.1:1/mcp"},
                                 {"auth_type", "headers"},
                                 {"headers", {{"Authorization", "tok-old"}}}});
  const std::string id = created["id"];
  // Written straight to the table so that the record hooks do not run and undo the older layout.
  // The key is quoted inside the JSON path because it begins with '$', and the separate column is
  // left holding a JSON null.
  auto moved_in = w.store().Exec(
      "UPDATE mcp_servers SET headers = json_set(headers, '$.\"$sealed\"', "
      "json_extract(headers_sealed, '$.\"$sealed\"')), headers_sealed = 'null' WHERE id = {:id}",
      {{"id", id}});
  ASSERT_TRUE(moved_in) << moved_in.error().Text();
  auto view = w.Call("GET", "/api/collections/mcp_servers/records/" + id);
  // Confirms that the older layout is in place and that reading does not convert it; otherwise the
  // checks after the save would prove nothing.
  ASSERT_TRUE(view.body["headers"].contains("$sealed")) << view.body.dump();
  auto config = w.provider()->GetServerByID(base::Context::Background(), id);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->headers["Authorization"], "tok-old");

  // The update does not mention headers: any save is meant to move the sealed part, not just one
  // that edits them.
  ASSERT_EQ(
      w.Call("PATCH", "/api/collections/mcp_servers/records/" + id, {{"enabled", false}}).status,
      200);
  view = w.Call("GET", "/api/collections/mcp_servers/records/" + id);
  EXPECT_EQ(view.body["headers"], (json{{"Authorization", kMaskedHeaderValue}}))
      << view.body.dump();
  config = w.provider()->GetServerByID(base::Context::Background(), id);
  // The value must survive the move, so it is read once more through the provider.
  EXPECT_EQ(config->headers["Authorization"], "tok-old");
}

// A new address keeps no stored header value: the headers the update gives are the record's
// (masks refused, saying the values must be entered again), and without any it has none. A
// change of the address's spelling only keeps them.
TEST(RecordHooksTest, ANewAddressKeepsNoStoredHeaderValue) {
  // Stored values belong to the address they were entered for. If they followed the record to
  // another host, whoever changes the address would send the old credential there.
  World w;
  const std::string id = w.CreateServer({{"name", "docs"},
                                         {"url", "http://127.0.0.1:1/mcp"},
                                         {"auth_type", "headers"},
                                         {"headers", {{"Authorization", "tok-abc"}}}})["id"];
  const std::string path = "/api/collections/mcp_servers/records/" + id;
  // Reads the configuration anew on each call, so the checks see what is stored and not what a
  // reply claims.
  auto headers = [&] {
    return w.provider()->GetServerByID(base::Context::Background(), id)->headers;
  };
  using Headers = std::map<std::string, std::string>;

  // Differs from the stored address in the case of the scheme, the blanks around it and the
  // closing slash. None of these makes it a new address, so the value stays.
  ASSERT_EQ(w.Call("PATCH", path, {{"url", " HTTP://127.0.0.1:1/mcp/ "}}).status, 200);
  EXPECT_EQ(headers(), (Headers{{"Authorization", "tok-abc"}}));

  auto masked = w.Call(
      "PATCH", path,
      {{"url", "http://127.0.0.2:1/mcp"}, {"headers", {{"Authorization", kMaskedHeaderValue}}}});
  EXPECT_EQ(masked.status, 400);
  EXPECT_EQ(masked.body.value("message", ""),
            "Header \"Authorization\" must be entered again: stored header values are not kept "
            "when the server's address changes.");
  // The refused update changed nothing: the earlier value is still there.
  EXPECT_EQ(headers(), (Headers{{"Authorization", "tok-abc"}}));

  ASSERT_EQ(w.Call("PATCH", path, {{"url", "http://127.0.0.2:1/mcp"}}).status, 200);
  EXPECT_EQ(headers(), Headers{});
  auto view = w.Call("GET", path);
  // With no header left the field is null, not an empty object.
  EXPECT_TRUE(view.body["headers"].is_null()) << view.body.dump();
  // The sealed copy has to leave the row as well, not just the reply.
  EXPECT_EQ(RawRow(w, id).find("$sealed"), std::string::npos);

  // A real value together with a new address is accepted, since nothing stored is needed for it.
  ASSERT_EQ(w.Call("PATCH", path,
                   {{"url", "http://127.0.0.3:1/mcp"}, {"headers", {{"Authorization", "tok-new"}}}})
                .status,
            200);
  EXPECT_EQ(headers(), (Headers{{"Authorization", "tok-new"}}));
}

TEST(RecordHooksTest, BadHeadersAreRefused) {
  World w;
  // Covers a blank in a name, a line break and a zero byte in a value, four names that a client
  // may not set, written in differing case, and a value that is no string. The length 3 keeps the
  // zero byte; without it the text would end after "a" and be valid.
  const std::vector<json> bad = {{{"Bad Name", "v"}},
                                 {{"X-Ok", "line\r\nInjected: 1"}},
                                 {{"X-Ok", std::string("a\0b", 3)}},
                                 {{"content-type", "text/plain"}},
                                 {{"Mcp-Session-Id", "s"}},
                                 {{"MCP-Protocol-Version", "1"}},
                                 {{"Host", "evil"}},
                                 {{"X-Num", 5}}};
  for (const json& headers : bad) {
    auto r = w.Call("POST", "/api/collections/mcp_servers/records",
                    {{"name", "x"},
                     {"url", "http://127.0.0.1:1"},
                     {"account", w.account()},
                     {"auth_type", "headers"},
                     {"headers", headers}});
    EXPECT_EQ(r.status, 400) << headers.dump();
  }
  // Counted once after the loop: none of the refused requests may have left a record.
  EXPECT_EQ(*w.store().CountRecords("mcp_servers"), 0);
}

TEST(RecordHooksTest, AddressesMustBeHttpUrls) {
  World w;
  // No scheme, a scheme other than http or https, no host, and a blank within the host are each
  // refused.
  for (const char* url : {"not a url", "ftp://files.example/mcp", "mcp.example.com/mcp", "http://",
                          "javascript:alert(1)", "http://exa mple.com/mcp"}) {
    auto r = w.Call("POST", "/api/collections/mcp_servers/records",
                    {{"name", "x"}, {"url", url}, {"account", w.account()}});
    EXPECT_EQ(r.status, 400) << url;
    // Checks the code on the `url` field, so a refusal for another reason does not pass for this
    // one.
    EXPECT_EQ(r.body["data"]["url"]["code"], "validation_invalid_url") << url << r.body.dump();
  }
  EXPECT_EQ(*w.store().CountRecords("mcp_servers"), 0);
  // An upper-case scheme, a port and a query are all fine.
  json ok = w.CreateServer({{"name", "ok"}, {"url", "HTTPS://mcp.example.com:8443/mcp?x=1"}});
  const std::string path = "/api/collections/mcp_servers/records/" + ok["id"].get<std::string>();
  // The same check runs on updates, not only when a record is created.
  auto moved = w.Call("PATCH", path, {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body["data"]["url"]["code"], "validation_invalid_url");
  // An update that leaves the address out still works after the refused one.
  EXPECT_EQ(w.Call("PATCH", path, {{"name", "renamed"}}).status, 200);
  // Blanks around an address are not kept: the server is reached at the address itself.
  json padded = w.CreateServer({{"name", "padded"}, {"url", "  http://127.0.0.1:9/mcp \t"}});
  // Blanks and the tab are removed before saving, so the reply already shows the bare address; the
  // update below is held to the same.
  EXPECT_EQ(padded["url"], "http://127.0.0.1:9/mcp") << padded.dump();
  auto repadded =
      w.Call("PATCH", "/api/collections/mcp_servers/records/" + padded["id"].get<std::string>(),
             {{"url", " http://127.0.0.1:10/mcp "}});
  EXPECT_EQ(repadded.status, 200) << repadded.body.dump();
  EXPECT_EQ(repadded.body["url"], "http://127.0.0.1:10/mcp");
}

TEST(RecordHooksTest, NamesAreUniqueWithinAnAccount) {
  World w;
  w.CreateServer({{"name", "docs"}, {"url", "http://127.0.0.1:1"}});
  // Shares its address with "docs" and is accepted: the name is what must be unique.
  json other = w.CreateServer({{"name", "wiki"}, {"url", "http://127.0.0.1:1"}});
  auto dup = w.Call("POST", "/api/collections/mcp_servers/records",
                    {{"name", "docs"}, {"url", "http://127.0.0.1:2"}, {"account", w.account()}});
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body.value("message", ""), "An MCP server named \"docs\" already exists.");
  // Renaming goes through the same check as creating, so a duplicate cannot come in by an update.
  auto rename =
      w.Call("PATCH", "/api/collections/mcp_servers/records/" + other["id"].get<std::string>(),
             {{"name", "docs"}});
  EXPECT_EQ(rename.status, 400);
  // Saving a record under its own name is no duplicate.
  EXPECT_EQ(
      w.Call("PATCH", "/api/collections/mcp_servers/records/" + other["id"].get<std::string>(),
             {{"name", "wiki"}})
          .status,
      200);
}

TEST(RecordHooksTest, OAuthServersNeedAClientAndKeepTheirSealedSecret) {
  World w;
  // Leaves out the client id alone, so the message must name the id and not the secret.
  auto no_id = w.Call("POST", "/api/collections/mcp_servers/records",
                      {{"name", "o"},
                       {"url", "http://127.0.0.1:1"},
                       {"account", w.account()},
                       {"auth_type", "oauth"},
                       {"oauth_client_secret", "s"}});
  EXPECT_EQ(no_id.status, 400);
  EXPECT_EQ(no_id.body.value("message", ""), "Oauth client id is required.");
  // A secret of blanks counts as missing when a record is created.
  auto no_secret = w.Call("POST", "/api/collections/mcp_servers/records",
                          {{"name", "o"},
                           {"url", "http://127.0.0.1:1"},
                           {"account", w.account()},
                           {"auth_type", "oauth"},
                           {"oauth_client_id", "c"},
                           {"oauth_client_secret", "   "}});
  EXPECT_EQ(no_secret.status, 400);
  EXPECT_EQ(no_secret.body.value("message", ""), "Oauth client secret is required.");

  // The blanks around the secret are there to be cut: the configuration read below holds
  // "the-secret" without them.
  json created = w.CreateServer({{"name", "o"},
                                 {"url", "http://127.0.0.1:1"},
                                 {"auth_type", "oauth"},
                                 {"oauth_client_id", "c"},
                                 {"oauth_client_secret", "  the-secret  "}});
  const std::string id = created["id"];
  // Unlike header values, the secret is not masked in the reply; its field is left out.
  EXPECT_FALSE(created.contains("oauth_client_secret"));
  EXPECT_EQ(RawRow(w, id).find("the-secret"), std::string::npos);
  // On an update, a missing secret and one of blanks both mean "keep the stored one", although
  // blanks are refused on creation. The client id changes in both cases and does not touch the
  // secret.
  for (const json& body : {json{{"oauth_client_id", "c2"}},
                           json{{"oauth_client_id", "c2"}, {"oauth_client_secret", "  "}}}) {
    EXPECT_EQ(w.Call("PATCH", "/api/collections/mcp_servers/records/" + id, body).status, 200);
    auto config = w.provider()->GetServerByID(base::Context::Background(), id);
    EXPECT_EQ(config->oauth_client_secret, "the-secret");
  }
}

TEST(RecordHooksTest, ConfigurationFromARecord) {
  World w;
  // The record mixes usable entries with ones of the wrong type or blank, to show that the builder
  // skips or converts them and does not fail.
  auto r =
      w.app().Put("mcp_servers",
                  {{"name", "p"},
                   {"url", "http://h/mcp"},
                   {"account", w.account()},
                   {"headers", {{"a", "1"}, {"n", 2}}},
                   {"oauth_scopes", {"x", "", 3, "y"}},
                   {"oauth_auth_params", {{" prompt ", "consent"}, {"  ", "z"}, {"max_age", 5}}}});
  ServerConfig c = w.provider()->BuildConfigFromRecord(r);
  // Neither the transport nor the authentication type was given, so these are the defaults.
  EXPECT_EQ(c.transport, "streamablehttp");
  EXPECT_EQ(c.auth_type, "none");
  // The number under "n" is dropped, not turned into text.
  EXPECT_EQ(c.headers, (std::map<std::string, std::string>{{"a", "1"}}));
  // The empty text and the number 3 are skipped; the rest keep their order.
  EXPECT_EQ(c.oauth_scopes, (std::vector<std::string>{"x", "y"}));
  // Names are trimmed, so " prompt " becomes "prompt" and the blank one disappears. Unlike in
  // headers, a number is kept here as text: 5 becomes "5".
  EXPECT_EQ(c.oauth_auth_params,
            (std::map<std::string, std::string>{{"max_age", "5"}, {"prompt", "consent"}}));
  EXPECT_FALSE(c.oauth_connected);
  // The log form must not show the header's value. The search includes the quotes, so a digit 1
  // inside some other text does not count.
  EXPECT_FALSE(c.ToLogJson().dump().find("\"1\"") != std::string::npos);
}

}  // namespace
}  // namespace tallowfen::mcp
