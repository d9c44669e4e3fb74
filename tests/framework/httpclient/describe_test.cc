// The words in which a failed outgoing call is told to a user, and the address checks that
// settings rely on.
#include "framework/httpclient/describe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/httpclient/httpclient.h"

namespace tallowfen::framework::httpclient {
namespace {

using Kind = TransportError::Kind;

base::Error Transport(Kind kind) {
  return base::Error::WithPayload("dial tcp 127.0.0.1:9: failure", TransportError{kind});
}
base::Error Status(int status) {
  return base::Error::WithPayload("status " + std::to_string(status), StatusFailure{status});
}

TEST(DescribeFailureTest, EachCauseHasItsClauseAndShortReason) {
  struct Case {
    const char* name;
    base::Error err;
    std::optional<std::string> clause, reason;
  };
  const std::vector<Case> cases = {
      {"refused", Transport(Kind::kConnectionRefused),
       "refused the connection; check the address and that the server is running",
       "connection refused"},
      {"timeout", Transport(Kind::kTimeout),
       "did not answer in time; check the address and that the server is running", "timed out"},
      {"no host", Transport(Kind::kNoSuchHost),
       "could not be found (no such host); check the host name in the address", "no such host"},
      {"unreachable", Transport(Kind::kHostUnreachable),
       "cannot be reached from this machine; check the address", "network unreachable"},
      {"closed", Transport(Kind::kEof),
       "closed the connection without an answer; check the address and its scheme (http or "
       "https)",
       "connection closed"},
      {"tls", Transport(Kind::kTls),
       "failed the TLS handshake; check the address's scheme (http or https) and the server's "
       "certificate",
       "TLS handshake failed"},
      {"401", Status(401), "refused the credentials (HTTP 401); check the API key or headers",
       "HTTP 401"},
      {"404", Status(404), "answered HTTP 404 (not found); check the path in the address",
       "HTTP 404"},
      {"429", Status(429), "is limiting requests (HTTP 429); try again later", "HTTP 429"},
      {"503", Status(503), "answered with a server error (HTTP 503); check the server's log",
       "HTTP 503"},
      {"302", Status(302), "answered with HTTP status 302", "HTTP 302"},
      // Found through the wrappers callers add.
      {"wrapped", base::Wrap("embed: request", base::Wrap("post", Transport(Kind::kTimeout))),
       "did not answer in time; check the address and that the server is running", "timed out"},
      {"deadline", base::Wrap("call", base::ErrDeadlineExceeded()),
       "did not answer in time; check the address and that the server is running", "timed out"},
      {"denied", base::Wrap("call", ErrDestinationDenied()),
       "is an address this server is not allowed to call", "address not allowed"},
      // Nothing a user could act on: no sentence, the caller keeps its own message.
      {"other transport", Transport(Kind::kOther), std::nullopt, std::nullopt},
      {"plain", base::Error("decode: unexpected token"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureClause(c.err), c.clause) << c.name;
    EXPECT_EQ(FailureReason(c.err), c.reason) << c.name;
  }
}

TEST(DescribeFailureTest, TheSentenceNamesTheAddressWithoutItsSecrets) {
  EXPECT_EQ(FailureSentence("the MCP server", "http://bob:hunter2@10.0.0.5:8000/mcp?token=abc",
                            Transport(Kind::kConnectionRefused)),
            "the MCP server at http://10.0.0.5:8000/mcp refused the connection; check the "
            "address and that the server is running.");
  EXPECT_EQ(FailureSentence("the provider", "http://x", base::Error("bad json")), std::nullopt);
}

TEST(DescribeUrlTest, HttpAndLoopbackAddresses) {
  struct Case {
    const char* url;
    bool http, loopback;
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:11434", true, true},
           {"https://localhost/v1", true, true},
           {"HTTP://LOCALHOST:8080", true, true},
           {"http://models.localhost:9000", true, true},
           {"http://[::1]:8080/v1", true, true},
           {"http://127.9.8.7", true, true},
           {"http://user:pw@127.0.0.1/", true, true},
           {"  http://127.0.0.1  ", true, true},  // trimmed, as a pasted value often is
           {"https://api.example.com/v1", true, false},
           {"http://10.0.0.1:11434", true, false},
           {"http://0.0.0.0:11434", true, false},
           // Names that only look like this machine.
           {"http://127.0.0.1.example.com/", true, false},
           {"http://localhost.example.com/", true, false},
           // No http(s) address at all.
           {"localhost:11434", false, false},
           {"127.0.0.1:11434", false, false},
           {"not a url", false, false},
           {"http:///v1", false, false},
           {"http://", false, false},
           {"http://exa mple.com/", false, false},
           {"http://example.com/\n", true, false},  // a trailing new line is trimmed away
           {"http://exa\tmple.com/", false, false},
           {"ftp://127.0.0.1/", false, false},
           {"file:///etc/passwd", false, false},
           {"javascript:alert(1)", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(IsHttpUrl(c.url), c.http) << "'" << c.url << "'";
    EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << "'" << c.url << "'";
  }
}

// Spellings of one address have one destination; another host, port, scheme or path is
// another.
TEST(DescribeUrlTest, DestinationsOfSpellingsOfOneAddressAgree) {
  const std::string base = UrlDestination("https://api.example.com/v1");
  EXPECT_EQ(base, "https://api.example.com:443/v1");
  for (const char* same : {"https://api.example.com/v1/", "  https://API.Example.com/v1\n",
                           "HTTPS://api.example.com:443/v1", "https://user:pw@api.example.com/v1",
                           "https://api.example.com/v1?x=1#top"})
    EXPECT_EQ(UrlDestination(same), base) << same;
  for (const char* other : {"http://api.example.com/v1", "https://api.example.com:8443/v1",
                            "https://api.example.com.evil.test/v1", "https://api.example.com/v2",
                            "https://127.0.0.1/v1", "https://api.example.com"})
    EXPECT_NE(UrlDestination(other), base) << other;
  EXPECT_EQ(UrlDestination("http://127.0.0.1/"), "http://127.0.0.1:80");
  EXPECT_EQ(UrlDestination(" not a url "), "not a url");
}

}  // namespace
}  // namespace tallowfen::framework::httpclient
