// Signing against AWS's published SigV4 examples (the signature test suite's requests and the
// IAM ListUsers example of the documentation), with the documented example key.
#include <gtest/gtest.h>

#include "framework/httpclient/httpclient.h"
#include "framework/s3/sigv4.h"
#include "framework/security/crypto.h"

namespace tallowfen::framework::s3 {
namespace {

constexpr const char* kExampleKey = "AKIDEXAMPLE";
constexpr const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// The zeroed tm matters because strptime writes only the fields its format names. timegm reads the
// result as UTC; mktime would apply the local time zone and could shift the timestamp that the
// signatures cover.
base::Time ExampleTime() {
  std::tm tm{};
  strptime("20150830T123600Z", "%Y%m%dT%H%M%SZ", &tm);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// One row of the table. A null canonical_request or string_to_sign means that stage is not
// compared for the row, while signature is compared for each row and so must be set.
struct Vector {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  // Host has to be the first entry, because the second half of the test builds its URL from
  // headers[0].second.
  HeaderList headers;
  std::string body;
  const char* service;
  const char* canonical_request;
  const char* string_to_sign;
  const char* signature;
};

TEST(SigV4Test, MatchesPublishedExamples) {
  const Vector vectors[] = {
      {"get-vanilla",
       "GET",
       "/",
       "",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       "",
       "service",
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       "Param2=value2&Param1=value1",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       "",
       "service",
       "GET\n/\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       nullptr,
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla",
       "POST",
       "/",
       "",
       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
       "",
       "service",
       nullptr,
       nullptr,
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"iam-list-users",
       "GET",
       "/",
       "Action=ListUsers&Version=2010-05-08",
       {{"Host", "iam.amazonaws.com"},
        {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"X-Amz-Date", "20150830T123600Z"}},
       "",
       "iam",
       "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
       "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
       "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
  };
  // The empty third field is the session token. With none set, the signed headers stay those of
  // the examples, so the expected signatures hold.
  const Credentials creds{kExampleKey, kExampleSecret, "", std::nullopt, "static"};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    SigningParams params{"us-east-1", v.service, ExampleTime(), false};
    // Every body in the table is empty, so the payload hash is the SHA-256 of no bytes, the
    // e3b0c442 line that closes each canonical request given above.
    SigningDetails d = ComputeSignature(v.method, v.path, v.query, v.headers,
                                        framework::security::Sha256Hex(v.body), creds, params);
    if (v.canonical_request) {
      EXPECT_EQ(d.canonical_request, v.canonical_request);
    }
    if (v.string_to_sign) {
      EXPECT_EQ(d.string_to_sign, v.string_to_sign);
    }
    EXPECT_EQ(d.signature, v.signature);

    // The same through the request signer, which adds the date and the host itself.
    framework::httpclient::Request req;
    req.method = v.method;
    // The query goes into the URL in its unsorted form, such as Param2=value2&Param1=value1, so
    // the signer has to sort it to reach the same signature. The question mark is added only when
    // there is a query.
    req.url = std::string("https://") + v.headers[0].second + v.path +
              (std::string(v.query).empty() ? "" : std::string("?") + v.query);
    // Only Content-Type is copied, which the iam-list-users row has. Its signature covers that
    // header, so leaving it out would change the signed header list and the result.
    for (const auto& [name, value] : v.headers)
      if (name == "Content-Type") req.headers.Set(name, value);
    auto signed_req = SignRequest(req, creds, params);
    ASSERT_TRUE(signed_req) << signed_req.error().Text();
    EXPECT_EQ(signed_req->signature, v.signature);
    EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20150830T123600Z");
    EXPECT_EQ(*req.headers.Get("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" +
                  std::string(v.service) + "/aws4_request, SignedHeaders=" + d.signed_headers +
                  ", Signature=" + v.signature);
  }
}

TEST(SigV4Test, DocumentedSigningKeyDerivation) {
  // kSecret -> kDate -> kRegion -> kService -> kSigning for 20150830/us-east-1/iam.
  namespace sec = framework::security;
  std::string secret = "AWS4";
  secret += kExampleSecret;
  std::string k = sec::HmacSha256(secret, "20150830");
  // Reads from the inside out: region, service, then the fixed terminator. Each step keys the next
  // with raw digest bytes; hex encoding is applied just once, to the final key.
  k = sec::HmacSha256(sec::HmacSha256(sec::HmacSha256(k, "us-east-1"), "iam"), "aws4_request");
  EXPECT_EQ(sec::HexEncode(k), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

TEST(SigV4Test, ModelIdsWithColonsAreEscapedTwiceOutsideS3) {
  const std::string path =
      "/model/" + UriEncode("anthropic.claude-3-haiku-20240307-v1:0") + "/converse";
  EXPECT_EQ(path, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse");
  // The path already holds %3A for the colon. Outside S3 the percent sign is escaped again, giving
  // %253A, while the S3 form below keeps a%20b as it stands. An empty path becomes a single slash.
  EXPECT_EQ(CanonicalPath(path, /*s3=*/false),
            "/model/anthropic.claude-3-haiku-20240307-v1%253A0/converse");
  EXPECT_EQ(CanonicalPath("/bucket/a%20b/c.txt", /*s3=*/true), "/bucket/a%20b/c.txt");
  EXPECT_EQ(CanonicalPath("", false), "/");

  // The canonical query: decoded, strictly re-escaped, sorted by name and value.
  EXPECT_EQ(CanonicalQuery("b=2&a=z&a=y&c"), "a=y&a=z&b=2&c=");
  // Here %2F stays escaped, %7E comes back as a plain tilde because that is an unreserved
  // character, and the plus sign is taken literally and becomes %2B instead of a space.
  EXPECT_EQ(CanonicalQuery("prefix=a%2Fb&x=a+b&t=%7E"), "prefix=a%2Fb&t=~&x=a%2Bb");
}

TEST(SigV4Test, VerifierAcceptsSignedRequestsAndRefusesTampering) {
  framework::httpclient::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:4567/model/" + UriEncode("amazon.nova-pro-v1:0") + "/converse";
  req.headers.Set("Content-Type", "application/json");
  req.body = R"({"messages":[]})";
  const Credentials creds{"AKIDTEST", "sekrit", "session-token", std::nullopt, "static"};
  ASSERT_TRUE(SignRequest(req, creds, {"eu-west-1", "bedrock", ExampleTime(), false}));
  EXPECT_EQ(req.headers.Get("X-Amz-Security-Token"), "session-token");

  // Builds a fresh copy on each call, so that damage done to one copy does not reach the next
  // check. The path is the once-escaped one from the URL, and Host keeps the port.
  auto received = [&] {
    ReceivedRequest r{req.method, "/model/amazon.nova-pro-v1%3A0/converse", "", {}, req.body};
    r.headers.emplace_back("Host", "127.0.0.1:4567");
    for (const auto& f : req.headers.fields()) r.headers.push_back(f);
    return r;
  };
  EXPECT_TRUE(VerifySignature(received(), "sekrit", false));
  EXPECT_FALSE(VerifySignature(received(), "other", false));
  ReceivedRequest body = received();
  body.body += " ";
  EXPECT_FALSE(VerifySignature(body, "sekrit", false));
  // The session token is among the signed headers, so replacing its value breaks the signature
  // even though the Authorization header is untouched.
  ReceivedRequest token = received();
  for (auto& [n, v] : token.headers)
    if (n == "X-Amz-Security-Token") v = "forged";
  EXPECT_FALSE(VerifySignature(token, "sekrit", false));

  auto parsed = ParseAuthorization(*req.headers.Get("Authorization"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->access_key_id, "AKIDTEST");
  EXPECT_EQ(parsed->region, "eu-west-1");
  EXPECT_EQ(parsed->service, "bedrock");
  EXPECT_EQ(parsed->signed_headers, (std::vector<std::string>{"content-type", "host", "x-amz-date",
                                                              "x-amz-security-token"}));
  EXPECT_FALSE(ParseAuthorization("Bearer abc"));
  // The credential has three parts here where a full one has five, as in
  // AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, and SignedHeaders is absent.
  EXPECT_FALSE(ParseAuthorization("AWS4-HMAC-SHA256 Credential=a/b/c, Signature=00"));
}

}  // namespace
}  // namespace tallowfen::framework::s3
