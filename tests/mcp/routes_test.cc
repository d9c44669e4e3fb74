// The MCP server routes: the connection test and the OAuth connection flow.
#include <gtest/gtest.h>

#include "app/log_capture.h"
#include "fakes/mcp_fake.h"
#include "fakes/oauth_fake.h"
#include "framework/http/url.h"
#include "world.h"

namespace tallowfen::mcp {
namespace {

using fakes::MCPFake;
using fakes::MCPFakeTool;
using fakes::OAuthFake;
using nlohmann::json;
using testing::World;
namespace http = framework::http;

// These tests drive the MCP server routes against fake servers and check both the reply and what
// the fakes received. The connection test comes first, then the OAuth flow: a start yields an
// authorization URL, the fake authorization server redirects to the callback, and the callback
// exchanges the code and opens the session. The OAuth tests share a fixture whose record is
// configured but not connected, so start, authorize and callback must run in that order before
// tools appear. Further cases call the origin check, the store of pending states and the parameter
// merge directly.
std::string Param(const std::string& url, std::string_view name) {
  // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole string is parsed as a
  // query and substr does not throw.
  auto q = http::ParseQuery(url.substr(url.find('?') + 1));
  // Two distinct markers keep a missing parameter apart from a query that does not parse, so a
  // failed comparison shows which it was.
  return q ? http::FindValue(*q, name).value_or("<absent>") : "<bad>";
}

TEST(TestRouteTest, ListsToolsSortedAndChecksCredentialsWithoutCallingATool) {
  World w;
  MCPFake fake;
  // Given as zeta then alpha, so the order in the reply must come from sorting and not from the
  // server.
  fake.SetTools({{"zeta", "Z", {{"type", "object"}}}, {"alpha", "A", {{"type", "object"}}}});
  fake.RequireAuthorization("Bearer good");
  // The record is disabled, so the route must be able to connect without a running session. Its
  // header value is the bare "good" while the fake demands "Bearer good": success also shows that
  // the bearer prefix is added.
  std::string id = w.CreateServer({{"name", "docs"},
                                   {"url", fake.url()},
                                   {"enabled", false},
                                   {"auth_type", "headers"},
                                   {"headers", {{"Authorization", "good"}}}})["id"];
  auto r = w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id + "/test");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["success"], true);
  EXPECT_EQ(r.body["tools"][0]["name"], "alpha");
  EXPECT_EQ(r.body["tools"][1]["name"], "zeta");
  EXPECT_EQ(r.body["authVerified"], true);
  EXPECT_EQ(r.body["message"], "MCP server connection successful");
  // The test lists the tools and runs none of them. The single DELETE is the protocol's way to end
  // a session, so the connection opened for the test is not left behind on the server.
  EXPECT_EQ(fake.Count("tools/call"), 0u);
  EXPECT_EQ(fake.CountHttp("DELETE"), 1u);

  // Without credentials to check there is no verdict; a refusing server fails the connection.
  std::string plain = w.CreateServer({{"name", "plain"}, {"url", fake.url()}})["id"];
  fake.RequireAuthorization("");
  r = w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + plain + "/test");
  ASSERT_EQ(r.status, 200);
  // The key is left out rather than sent as false, so a client has to look for its presence before
  // reading it as a verdict.
  EXPECT_FALSE(r.body.contains("authVerified"));
  // The first record still sends "Bearer good", so a new demand makes the same server refuse it.
  // The 401 from that server becomes a 502 here, since a 401 would look like a failure of the
  // caller's own sign-in.
  fake.RequireAuthorization("Bearer other");
  r = w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id + "/test");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.value("message", ""),
            "Failed to connect to MCP server: the server at " + fake.url() +
                " refused the credentials (HTTP 401); check the API key or headers.");
}

// A failed test names the cause that the user can mend, never a credential.
TEST(TestRouteTest, AFailedConnectionNamesItsCause) {
  World w;
  MCPFake failing;
  failing.SetFailStatus(503);
  // Nothing is expected to listen on this loopback port, so the connection is refused at once
  // instead of running into a timeout.
  const std::string refused = "http://127.0.0.1:1/mcp";
  // The reason is the middle of the expected message: the check below adds the common prefix and
  // the final full stop, so the text must end without one.
  struct Case {
    std::string url;
    std::string reason;
  };
  // Records are named after the length of their URL, "s22" for the refused address. A case added
  // here needs a URL of another length if its record is to have a name of its own.
  for (const Case& c :
       {Case{refused, "the server at " + refused +
                          " refused the connection; check the address and that the server is "
                          "running"},
        Case{failing.url(),
             "the server at " + failing.url() +
                 " answered with a server error (HTTP 503); check the server's log"}}) {
    // Stored directly: the record API refuses none of these addresses, but the test must say
    // what is wrong with each.
    auto record = w.app().Put("mcp_servers", {{"name", "s" + std::to_string(c.url.size())},
                                              {"url", c.url},
                                              {"account", w.account()},
                                              {"auth_type", "headers"},
                                              {"headers", {{"X-Api-Key", "very-secret-key"}}}});
    auto r = w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + record.Id() + "/test");
    EXPECT_EQ(r.status, 502) << c.url;
    const std::string message = r.body.value("message", "");
    EXPECT_EQ(message, "Failed to connect to MCP server: " + c.reason + ".") << c.url;
    // The key sits in the headers of the record under test, so a message built from the whole
    // configuration would show it here.
    EXPECT_EQ(message.find("very-secret-key"), std::string::npos);
  }
  // An address that does not parse is a fault of the record and not of the server, so the reply is
  // 400 with an error tied to the url field, where the cases above give 502.
  auto bad =
      w.app().Put("mcp_servers", {{"name", "bad"}, {"url", "not a url"}, {"account", w.account()}});
  auto r = w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + bad.Id() + "/test");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["data"]["url"]["code"], "validation_invalid_url") << r.body.dump();
  EXPECT_EQ(r.body.value("message", ""),
            "Failed to connect to MCP server: its address is not an http or https URL; correct "
            "the url field.");
}

TEST(TestRouteTest, CommonChecks) {
  World w;
  // The record points at a dead port, yet the two test calls below give 401 and 404 and not 502:
  // sign-in and record are checked before a connection is tried.
  std::string id = w.CreateServer({{"name", "docs"}, {"url", "http://127.0.0.1:1/mcp"}})["id"];
  EXPECT_EQ(w.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id + "/test", nullptr, "").status,
            401);
  EXPECT_EQ(w.Call("POST", "/api/tallowfen/v1/mcp-servers/nope/test").status, 404);
  // This user signs in properly but belongs to a second account, so the refusal is a 403 for the
  // record and not a 401 for the sign-in.
  auto other = w.app().Account("other", "x");
  w.app().User("eve@example.com", other.Id());
  std::string eve = w.SignIn("eve@example.com");
  auto r = w.Call("GET", "/api/tallowfen/v1/mcp-servers/" + id + "/oauth/status", nullptr, eve);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body.value("message", ""), "Access denied.");
}

// The record holds no address of an authorization server. The flow has to find as_ through the
// protected resource metadata of mcp_, which is therefore set before the record is created.
class OAuthRouteTest : public ::testing::Test {
 protected:
  // The id and secret are repeated in the record below, so a change to one place must be made in
  // the other.
  OAuthRouteTest() : as_("client-1", "client-secret-xyz") {
    mcp_.SetTools({{"echo", "", {{"type", "object"}}}});
    mcp_.SetProtectedResourceMetadata(
        {{"resource", mcp_.url()}, {"authorization_servers", {as_.url()}}});
    // The extra parameters mix one that has to reach the authorization URL, prompt, with two that
    // the flow sets itself: state and redirect_uri must keep the flow's own values.
    id_ = w_.CreateServer({{"name", "secure"},
                           {"url", mcp_.url()},
                           {"enabled", true},
                           {"auth_type", "oauth"},
                           {"oauth_client_id", "client-1"},
                           {"oauth_client_secret", "client-secret-xyz"},
                           {"oauth_scopes", {"tools"}},
                           {"oauth_auth_params",
                            {{"prompt", "consent"},
                             {"state", "forged"},
                             {"redirect_uri", "http://evil.example/cb"}}}})["id"];
  }
  // The expected redirects are built by appending "/api/..." and "/kw/..." to this value, so it
  // must have no path and no trailing slash.
  std::string Origin() const { return w_.Url(""); }
  testing::Reply Start(const std::string& origin) {
    return w_.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/start",
                   {{"ui_origin", origin}});
  }
  // The browser at the authorization server: the redirect back to our callback.
  std::string Authorize(const std::string& auth_url) {
    // The client hands back the 302 instead of following it, so a test can read the callback URL
    // and call it itself, even twice.
    framework::httpclient::Client http;
    auto reply = http.Do(base::Context::Background(), {.url = auth_url});
    // ASSERT_TRUE cannot stand in a function that returns a value, so a failure is recorded here
    // and an empty string goes on to the caller.
    EXPECT_TRUE(reply && reply->status == 302);
    return reply ? reply->headers.Get("Location").value_or("") : "";
  }
  testing::Reply Follow(const std::string& url) {
    // Call takes a path, so scheme and host are cut off. The URL must contain "/api/": otherwise
    // substr gets npos and throws std::out_of_range, as it would for the empty string of a failed
    // Authorize.
    std::string path = url.substr(url.find("/api/"));
    // The request carries no sign-in, as for a browser sent here by a redirect, so the state
    // parameter has to identify the flow.
    return w_.Call("GET", path, nullptr, "");
  }

  // Members are destroyed in reverse order, so the fakes are gone before the World ends. Nothing
  // the World does at its end may depend on them.
  World w_;
  MCPFake mcp_;
  OAuthFake as_;
  std::string id_;
};

TEST_F(OAuthRouteTest, ConnectsWithPkceThenDisconnects) {
  // Created before the first request, so that the search at the end of the test covers the whole
  // flow.
  app::testing::LogCapture logs;
  EXPECT_TRUE(w_.ToolIds().empty());  // deferred: not connected
  auto status = w_.Call("GET", "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/status");
  ASSERT_EQ(status.status, 200);
  // The whole object is compared, so an extra key would fail the test. The last field tells that a
  // secret is stored without giving its value.
  EXPECT_EQ(status.body,
            (json{{"connected", false}, {"expired", false}, {"client_secret_configured", true}}));

  // The trailing slash has to go when the origin is normalised, or the redirect_uri would have two
  // slashes before "api".
  auto start = Start(Origin() + "/");
  ASSERT_EQ(start.status, 200) << start.body.dump();
  const std::string auth_url = start.body["auth_url"];
  EXPECT_EQ(start.body["redirect_uri"], Origin() + "/api/tallowfen/v1/mcp-servers/oauth/callback");
  EXPECT_TRUE(auth_url.starts_with(as_.url() + "/authorize?"));
  EXPECT_EQ(Param(auth_url, "code_challenge_method"), "S256");
  // S256 sends a SHA-256 digest in base64url without padding: 256 bits at 6 bits a character,
  // rounded up, make 43 characters.
  EXPECT_EQ(Param(auth_url, "code_challenge").size(), 43u);
  EXPECT_EQ(Param(auth_url, "prompt"), "consent");
  EXPECT_EQ(Param(auth_url, "redirect_uri"), start.body["redirect_uri"]);  // not replaced
  EXPECT_NE(Param(auth_url, "state"), "forged");
  EXPECT_EQ(Param(auth_url, "client_id"), "client-1");

  std::string callback = Authorize(auth_url);
  auto done = Follow(callback);
  ASSERT_EQ(done.status, 302);
  EXPECT_EQ(done.location, Origin() + "/kw/settings/mcp/" + id_ + "?oauth=success");
  // The exchange was verified by PKCE; the token is stored and the session started with it.
  EXPECT_EQ(as_.TokenRequests().back().status, 200);
  status = w_.Call("GET", "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/status");
  EXPECT_EQ(status.body["connected"], true);
  EXPECT_FALSE(status.body.value("oauth_connected_at", "").empty());
  // A bridged tool's id is the server's tool name, two underscores and the record id, which keeps
  // the same tool on two servers apart.
  EXPECT_EQ(w_.ToolIds(), (std::vector<std::string>{"echo__" + id_}));
  // The last request so far came from the session that the callback opened, so it must carry the
  // token just issued.
  EXPECT_EQ(mcp_.Requests().back().authorization, "Bearer " + as_.LastAccessToken());
  auto test = w_.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id_ + "/test");
  EXPECT_EQ(test.body["authVerified"], true);
  EXPECT_FALSE(test.body.contains("refreshWarning"));

  // The token is sealed at rest and never part of a reply.
  auto view = w_.Call("GET", "/api/collections/mcp_servers/records/" + id_);
  EXPECT_FALSE(view.body.contains("oauth_token"));
  EXPECT_FALSE(view.body.contains("oauth_client_secret"));
  // Read straight from the table, because the record view above leaves the field out and cannot
  // show how it is stored.
  auto raw =
      w_.store().QueryOne("SELECT oauth_token FROM mcp_servers WHERE id = {:id}", {{"id", id_}});
  EXPECT_EQ(raw->Text("oauth_token").find(as_.LastAccessToken()), std::string::npos);

  // A replayed callback is refused.
  auto replay = Follow(callback);
  // The first callback used up the pending state, so the same URL finds none now, although it is
  // still fresh.
  EXPECT_EQ(replay.status, 400);
  EXPECT_EQ(replay.body.value("message", ""), "Invalid or expired OAuth state.");

  EXPECT_EQ(w_.Call("POST", "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/disconnect").status,
            204);
  status = w_.Call("GET", "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/status");
  // The record outlives the disconnect, so its status can still be asked; the connection and its
  // tools are gone.
  EXPECT_EQ(status.body["connected"], false);
  EXPECT_TRUE(w_.ToolIds().empty());

  // Each entry is searched in serialised form, so a secret in a structured field is found as well
  // as one in the message text.
  for (const json& entry : logs.Entries()) {
    std::string line = entry.dump();
    EXPECT_EQ(line.find("client-secret-xyz"), std::string::npos) << line;
    EXPECT_EQ(line.find(as_.LastAccessToken()), std::string::npos) << line;
  }
}

// A new address (and with it the authorization server it names) keeps neither the client
// secret nor the token: the update must give the secret again, and the server is then not
// connected until the user connects it anew.
TEST_F(OAuthRouteTest, ANewAddressDropsTheClientSecretAndTheToken) {
  auto start = Start(Origin());
  ASSERT_EQ(start.status, 200) << start.body.dump();
  ASSERT_EQ(Follow(Authorize(start.body["auth_url"])).status, 302);
  const std::string status_path = "/api/tallowfen/v1/mcp-servers/" + id_ + "/oauth/status";
  // This proves the starting point: without a stored token, the "connected" false expected after
  // the move would show nothing.
  ASSERT_EQ(w_.Call("GET", status_path).body["connected"], true);
  const std::string path = "/api/collections/mcp_servers/records/" + id_;

  MCPFake elsewhere;
  // This server accepts the same client id and secret as the first one, so a silent reuse would
  // work and leave a token request behind.
  OAuthFake other_as("client-1", "client-secret-xyz");
  elsewhere.SetProtectedResourceMetadata(
      {{"resource", elsewhere.url()}, {"authorization_servers", {other_as.url()}}});
  // With the address alone, the stored secret would have to be carried over to the new server. The
  // update is refused as a whole and the old connection stays up.
  auto refused = w_.Call("PATCH", path, {{"url", elsewhere.url()}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("message", ""),
            "Oauth client secret must be entered again: the stored secret is not kept when the "
            "server's address changes.");
  EXPECT_EQ(w_.Call("GET", status_path).body["connected"], true);  // nothing changed

  auto moved =
      w_.Call("PATCH", path, {{"url", elsewhere.url()}, {"oauth_client_secret", "new-secret"}});
  ASSERT_EQ(moved.status, 200) << moved.body.dump();
  auto status = w_.Call("GET", status_path);
  EXPECT_EQ(status.body["connected"], false) << status.body.dump();
  // The secret came with the update and counts as configured at once, while a token takes a new
  // run of the flow.
  EXPECT_EQ(status.body["client_secret_configured"], true);
  EXPECT_FALSE(status.body.contains("oauth_connected_at"));
  // The provider gives the secret in clear, which the record view does not, so it can show that
  // the new value replaced the old one.
  auto config = w_.provider()->GetServerByID(base::Context::Background(), id_);
  EXPECT_EQ(config->oauth_client_secret, "new-secret");
  // The loop also passes with no requests at all: the new address may be contacted, but not with
  // the old token.
  for (const auto& r : elsewhere.Requests()) EXPECT_EQ(r.authorization, "");
  EXPECT_TRUE(other_as.TokenRequests().empty());
}

TEST_F(OAuthRouteTest, RefusedTokenEndsTheConnection) {
  auto start = Start(Origin());
  ASSERT_EQ(start.status, 200);
  ASSERT_EQ(Follow(Authorize(start.body["auth_url"])).status, 302);
  ASSERT_EQ(w_.ToolIds().size(), 1u);
  // The server stops accepting our tokens: one refresh is tried, then the token is dropped and
  // the session and the tools go with it.
  mcp_.RequireAuthorization("Bearer revoked");
  auth::CallerInfo caller = w_.Caller();
  auto r =
      w_.manager()->ExecuteTool(base::Context::Background(), &caller, id_, "echo", json::object());
  ASSERT_FALSE(r);
  // The caller must be able to recognise this as an authentication failure, not just as a failed
  // tool call.
  EXPECT_TRUE(IsAuthFailure(r.error()));
  size_t refreshes = 0;
  // The comparison adds 1 for each refresh and 0 for the code exchange that made the connection.
  for (const auto& t : as_.TokenRequests()) refreshes += t.grant_type == "refresh_token";
  // The fake goes on refusing after the refresh, so retries without a limit would show up here as
  // a higher count.
  EXPECT_EQ(refreshes, 1u);
  EXPECT_FALSE(w_.tokens()->GetToken(base::Context::Background(), id_));
  EXPECT_EQ(w_.manager()->GetSession(id_), nullptr);
  EXPECT_TRUE(w_.ToolIds().empty());
}

TEST_F(OAuthRouteTest, StartRefusesForeignOriginsAndOtherServers) {
  // Origin() + "/app" has the right host and still fails, because an origin is scheme, host and
  // port alone. The other three fail by host, by scheme and by not being a URL.
  for (const std::string& origin : {std::string("http://evil.example"), Origin() + "/app",
                                    std::string("ftp://127.0.0.1"), std::string("not a url")}) {
    auto r = Start(origin);
    EXPECT_EQ(r.status, 400) << origin;
    EXPECT_EQ(r.body.value("message", ""), "Invalid ui_origin.") << origin;
  }
  // Blanks alone count as a missing value, so the message differs from the one for a malformed
  // origin.
  EXPECT_EQ(Start("  ").body.value("message", ""), "Ui_origin is required.");
  // The origin sent for this record is valid, so the refusal can come from the record alone, which
  // has no OAuth set up.
  std::string plain = w_.CreateServer({{"name", "plain"}, {"url", mcp_.url()}})["id"];
  auto r = w_.Call("POST", "/api/tallowfen/v1/mcp-servers/" + plain + "/oauth/start",
                   {{"ui_origin", Origin()}});
  EXPECT_EQ(r.body.value("message", ""), "MCP server is not configured for OAuth authentication.");
}

// Each row either names the normalised origin or marks a refusal, and the loop below picks its
// check by the first character of canonical.
struct OriginCase {
  const char* text;
  const char* canonical;  // "" when refused
};

TEST(UIOriginTest, OnlyPlainOriginsAreOriginsAndTheyCompareNormalised) {
  const std::vector<std::string> allowed = {"https://kb.example.org/app/"};
  for (const OriginCase& c : {
           OriginCase{"https://kb.example.org", "https://kb.example.org"},
           OriginCase{"https://kb.example.org/", "https://kb.example.org"},
           OriginCase{"HTTPS://KB.Example.ORG:443", "https://kb.example.org"},
           OriginCase{"  https://kb.example.org  ", "https://kb.example.org"},
           OriginCase{"http://kb.example.org", ""},        // another scheme
           OriginCase{"https://kb.example.org:8443", ""},  // another port
           OriginCase{"https://kb.example.org.evil.example", ""},
           OriginCase{"https://kb.example.org/#/x", ""},
           OriginCase{"https://kb.example.org#x", ""},
           OriginCase{"https://kb.example.org/.", ""},
           OriginCase{"https://kb.example.org/./", ""},
           OriginCase{"https://kb.example.org/..", ""},
           OriginCase{"https://kb.example.org//", ""},
           OriginCase{"https://kb.example.org/app", ""},
           OriginCase{"https://kb.example.org?x=1", ""},
           OriginCase{"https://evil.example@kb.example.org", ""},
           OriginCase{"https://kb.example.org@evil.example", ""},
           OriginCase{"https://kb%2Eexample.org", ""},
           OriginCase{"https://kb.example.org\\@evil.example", ""},
           OriginCase{"javascript://kb.example.org", ""},
           OriginCase{"//kb.example.org", ""},
           OriginCase{"https://", ""},
       }) {
    auto got = ValidateUIOrigin(c.text, allowed);
    if (*c.canonical) {
      // ASSERT leaves the test before *got is read, which must not happen on an error.
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.canonical) << c.text;
    } else {
      // The streamed *got is evaluated just when the expectation fails, which is when there is a
      // value to read.
      EXPECT_FALSE(got) << c.text << " gave " << *got;
    }
  }
  // Port 80 is the default for http and is dropped; 8090 stays. An IPv6 host keeps its brackets,
  // which part its own colons from the one before the port.
  EXPECT_EQ(*CanonicalOrigin("http://127.0.0.1:80/"), "http://127.0.0.1");
  EXPECT_EQ(*CanonicalOrigin("http://[::1]:8090"), "http://[::1]:8090");
}

// With an application URL the request's Host header counts for nothing: a client that sends
// its own cannot make the callback redirect to a site of its choosing.
TEST(UIOriginTest, TheConfiguredApplicationUrlIsTheOnlyOrigin) {
  // The World listens at another address than the one configured here, which is what makes
  // w.Url("") a foreign origin below.
  World w(nullptr, "http://kb.example.org:8090/");
  fakes::OAuthFake as("client-1", "secret");
  MCPFake mcp;
  mcp.SetProtectedResourceMetadata({{"authorization_servers", {as.url()}}});
  std::string id = w.CreateServer({{"name", "secure"},
                                   {"url", mcp.url()},
                                   {"auth_type", "oauth"},
                                   {"oauth_client_id", "client-1"},
                                   {"oauth_client_secret", "secret"}})["id"];
  // Builds the request by hand so that it can carry a Host header of its own. A status of 0 with a
  // null body stands for no reply at all.
  auto start = [&](const std::string& origin, const std::string& host) {
    framework::httpclient::Request req;
    req.method = "POST";
    req.url = w.Url("/api/tallowfen/v1/mcp-servers/" + id + "/oauth/start");
    req.headers.Set("Authorization", w.SignIn("ann@example.com"));
    req.headers.Set("Content-Type", "application/json");
    if (!host.empty()) req.headers.Set("Host", host);
    req.body = json{{"ui_origin", origin}}.dump();
    framework::httpclient::Client http;
    auto reply = http.Do(base::Context::Background(), req);
    EXPECT_TRUE(reply);
    // The last argument turns parse exceptions off, so a body that is not JSON still lets the
    // status reach the caller.
    return reply ? std::make_pair(reply->status, json::parse(reply->body, nullptr, false))
                 : std::make_pair(0, json());
  };
  // In the first pair the Host header agrees with the foreign origin, which would pass if the
  // allowed origin were taken from the request.
  for (const auto& [origin, host] : std::vector<std::pair<std::string, std::string>>{
           {"http://evil.example", "evil.example"},
           {"http://evil.example", ""},
           {w.Url(""), ""},  // the address the request went to is not the application's
           {"http://kb.example.org:8090/#/x", ""},
           {"http://kb.example.org:8090/./", ""}}) {
    auto [status, body] = start(origin, host);
    EXPECT_EQ(status, 400) << origin << " " << host;
    EXPECT_EQ(body.value("message", ""), "Invalid ui_origin.") << origin;
  }
  // The opposite pairing: the right origin in mixed case with a foreign Host is accepted, and
  // redirect_uri comes out as the configured address in lower case.
  auto [status, body] = start("HTTP://KB.example.org:8090/", "evil.example");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["redirect_uri"],
            "http://kb.example.org:8090/api/tallowfen/v1/mcp-servers/oauth/callback");
  EXPECT_EQ(Param(body["auth_url"], "redirect_uri"), body["redirect_uri"]);
}

TEST_F(OAuthRouteTest, CallbackWithAnErrorRedirectsWithIt) {
  auto start = Start(Origin());
  ASSERT_EQ(start.status, 200);
  // The state is read from the URL without visiting the authorization server, so the callback can
  // be called as if authorization had been refused.
  std::string state = Param(start.body["auth_url"], "state");
  // The error wins over a code sent along with it: the code must not be exchanged, as the empty
  // list of token requests confirms.
  auto r = w_.Call("GET",
                   "/api/tallowfen/v1/mcp-servers/oauth/callback?state=" + state +
                       "&error=access%20denied&code=ignored",
                   nullptr, "");
  EXPECT_EQ(r.status, 302);
  // The callback path has no record id, so id_ must come from the pending state. The error text is
  // encoded again, its blank as %20.
  EXPECT_EQ(r.location,
            Origin() + "/kw/settings/mcp/" + id_ + "?oauth=error&error=access%20denied");
  EXPECT_TRUE(as_.TokenRequests().empty());
}

TEST(PendingStoreTest, ExpiresAndIsCapped) {
  using Put = OAuthPendingStore::PutResult;
  base::FakeClock clock;
  // The limits rise from 2 to 3 to 4, so each can be reached while the next one still has room.
  OAuthPendingStore store(&clock, /*per_user=*/2, /*per_account=*/3, /*total=*/4);
  auto pending = [](std::string user, std::string account = "acc") {
    OAuthPendingState p;
    p.user_id = std::move(user);
    p.account_id = std::move(account);
    return p;
  };
  EXPECT_EQ(store.Put("a1", pending("a")), Put::kStored);
  // The steps of one second make a1 older than a2, so it is clear which entry has to give way.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(store.Put("a2", pending("a")), Put::kStored);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(store.Put("a3", pending("a")), Put::kStored);  // drops a1, the user's oldest
  EXPECT_FALSE(store.Take("a1"));
  // With a1 gone the account holds a2 and a3, so b1 is its third and last entry.
  EXPECT_EQ(store.Put("b1", pending("b")), Put::kStored);
  // The account holds its share: its next user is refused, another account is not.
  EXPECT_EQ(store.Put("c1", pending("c")), Put::kAccountFull);
  EXPECT_EQ(store.Put("x1", pending("x", "other")), Put::kStored);
  // The store holds a2, a3, b1 and x1. This user and this account have no entries yet, so the
  // total is the one limit that can refuse.
  EXPECT_EQ(store.Put("y1", pending("y", "third")), Put::kFull);  // the total is reached
  EXPECT_TRUE(store.Take("a2"));
  EXPECT_FALSE(store.Take("a2"));  // once
  // Taking a2 left the account with 2 of 3 entries and the store with 3 of 4, so the user refused
  // before now gets in.
  EXPECT_EQ(store.Put("c1", pending("c")), Put::kStored);
  clock.Advance(std::chrono::minutes(16));
  EXPECT_FALSE(store.Take("a3"));
  // Just a3 was asked for, yet b1, x1 and c1 are gone as well: abandoned flows do not go on using
  // up the limits.
  EXPECT_EQ(store.Size(), 0u);
}

TEST(AuthParamsTest, MergeKeepsReservedParametersAndSorts) {
  // The key " scope " is trimmed and replaces "a" with "b". The reserved state keeps "s1", and the
  // reserved response_type is not added even though the URL has none. The result is ordered by
  // name, so access_type comes first.
  auto url = MergeOAuthAuthParams(
      "https://as.example/authorize?state=s1&client_id=c&scope=a",
      {{" scope ", "b"}, {"state", "x"}, {"response_type", "token"}, {"access_type", "offline"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://as.example/authorize?access_type=offline&client_id=c&scope=b&state=s1");
}

}  // namespace
}  // namespace tallowfen::mcp
