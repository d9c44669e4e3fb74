/*
 * Runs two in-process HTTP servers for tests, one answering Bedrock and STS calls and one
 * answering S3 calls, from replies and objects held in memory. A handler first passes its request
 * to Verify, which logs it and checks the signature; the Bedrock handlers then go through Inject,
 * which may answer with a scripted failure instead. Handlers and the public setters meet in a
 * State object, reached under its mutex. Each constructor registers the routes before it starts
 * the server, and each destructor stops the server while router and state still exist.
 */
#include "fakes/aws_fake.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "aws/eventstream.h"
#include "base/json.h"
#include "framework/http/router.h"
#include "framework/http/stream.h"
#include "framework/s3/sigv4.h"
#include "framework/s3/xml.h"
#include "testing/test_server.h"

namespace tallowfen::fakes {

namespace http = framework::http;
using nlohmann::json;

namespace {

// Maps access key to secret. It has no lock of its own: the mutex of the State that holds it
// guards it.
struct Keys {
  std::map<std::string, std::string> secrets{{kTestAccessKey, kTestSecret}};
};

// Records the request and checks its signature. Returns false when the reply was written.
bool Verify(std::mutex& mu, Keys& keys, std::vector<AwsRequest>& log, http::Event& e, bool s3,
            std::string_view expected_service) {
  // The mutex is taken here twice for short stretches and is not recursive, so callers must not
  // hold it.
  const http::Request& req = e.request();
  AwsRequest r;
  r.method = req.method();
  r.raw_path = req.raw_path();
  r.raw_query = req.raw_query();
  r.body = std::string(req.body());
  for (const auto& f : req.headers().fields()) r.headers.push_back(f);
  r.session_token = req.Header("X-Amz-Security-Token");
  // A header that does not parse leaves access_key and service empty in the record and skips the
  // key lookup.
  auto parsed = framework::s3::ParseAuthorization(req.Header("Authorization"));
  std::string secret;
  if (!parsed) {
    r.auth_error = parsed.error().Text();
  } else {
    r.access_key = parsed->access_key_id;
    r.service = parsed->service;
    // Covers the lookup only; the secret is copied out, so the signature is computed without
    // blocking other requests.
    std::lock_guard<std::mutex> g(mu);
    auto it = keys.secrets.find(parsed->access_key_id);
    if (it == keys.secrets.end()) {
      r.auth_error = "unknown access key";
    } else if (parsed->service != expected_service) {
      r.auth_error = "wrong signing service " + parsed->service;
    } else {
      secret = it->second;
    }
  }
  // Reached with an empty error only when key and service both matched, so secret has been filled
  // in by then.
  if (r.auth_error.empty()) {
    framework::s3::ReceivedRequest rr{r.method, r.raw_path, r.raw_query, r.headers, r.body};
    if (auto st = framework::s3::VerifySignature(rr, secret, s3); !st)
      r.auth_error = st.error().Text();
  }
  // Copied before r is moved into the log, because the reply below still needs the text.
  std::string error = r.auth_error;
  {
    std::lock_guard<std::mutex> g(mu);
    // Logged before any reply is written, so a client that has its answer can already find the
    // request in Requests().
    log.push_back(std::move(r));
  }
  if (error.empty()) return true;
  // The error takes the form the client's parser expects: XML for S3, a type header plus JSON for
  // the rest, STS included.
  if (s3) {
    (void)e.Blob(403, "application/xml",
                 "<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>" +
                     framework::s3::xml::Escape(error) + "</Message></Error>");
  } else {
    e.response().headers().Set("x-amzn-ErrorType", "InvalidSignatureException");
    (void)e.JSON(403, {{"message", error}});
  }
  return false;
}

}  // namespace

StreamFrame StreamFrame::Event(std::string type, json payload) {
  return StreamFrame{Kind::kEvent, std::move(type), std::move(payload)};
}
// The text is wrapped as an object with one "message" field, which becomes the JSON body of the
// exception frame.
StreamFrame StreamFrame::Exception(std::string type, std::string message) {
  return StreamFrame{Kind::kException, std::move(type), {{"message", std::move(message)}}};
}
// Type and payload stay empty because the stream handler cuts a fixed frame of its own for this
// kind.
StreamFrame StreamFrame::Truncate() { return StreamFrame{Kind::kTruncate, "", json::object()}; }

// ---- Bedrock

struct BedrockFake::State {
  // Guards the members below, which handlers and setters both reach.
  mutable std::mutex mu;
  Keys keys;
  std::vector<AwsRequest> requests;
  json converse_reply = {
      {"output",
       {{"message", {{"role", "assistant"}, {"content", json::array({{{"text", "hello"}}})}}}}},
      {"stopReason", "end_turn"},
      {"usage", {{"inputTokens", 5}, {"outputTokens", 2}, {"totalTokens", 7}}}};
  // The front script is the next to be served. With none queued, converse-stream answers 200 and
  // closes without a frame.
  std::deque<std::vector<StreamFrame>> streams;
  // One FailNext call. times counts down to 0, after which the entry stays in the list but is
  // skipped.
  struct Failure {
    std::string prefix;
    int status = 0;
    std::string type;
    int times = 0;
  };
  std::vector<Failure> failures;
  int embedding_width = 8;
  json foundation_models = json::array();
  json profiles = json::array();
  // SetInferenceProfiles keeps this at 1 or more, so a page moves forward whenever profiles
  // remain.
  size_t profile_page = 100;
  // An empty role_key means no role was set, and AssumeRole then answers 400.
  std::string role_key, role_secret, role_token;

  // Applies an injected failure; false when the reply was written.
  bool Inject(http::Event& e) {
    std::string path = e.request().raw_path();
    // A copy of the entry, so that the reply is written after the lock is released.
    std::optional<Failure> hit;
    {
      std::lock_guard<std::mutex> g(mu);
      for (Failure& f : failures) {
        // The oldest entry that matches and has a count left wins. With prefix "/model/" and times
        // 2, the first two model calls fail, whichever action they name, and the third goes
        // through.
        if (f.times > 0 && path.starts_with(f.prefix)) {
          --f.times;
          hit = f;
          // One request uses up one count, even when several entries match its path.
          break;
        }
      }
    }
    if (!hit) return true;
    // The type is followed by a colon and a URI, as AWS services may send it, so a client has to
    // cut at the colon to compare types.
    e.response().headers().Set("x-amzn-ErrorType", hit->type + ":http://internal.amazon.com/");
    e.response().headers().Set("x-amzn-RequestId", "req-injected");
    (void)e.JSON(hit->status, {{"message", hit->status == 429 ? "Too many requests, please wait"
                                                              : "injected failure"}});
    return false;
  }
};

struct BedrockFake::Server {
  http::Router router;
  // Built on router and declared after it, so it is destroyed first.
  std::unique_ptr<http::TestServer> server;
};

BedrockFake::BedrockFake()
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  // The handlers hold their own reference to the state, which therefore lives as long as they do.
  auto s = state_;
  // Returns true when the handler should answer itself. Verify runs first, so a request with a bad
  // signature does not use up an injected failure.
  auto admit = [s](http::Event& e, std::string_view service) {
    if (!Verify(s->mu, s->keys, s->requests, e, false, service)) return false;
    return s->Inject(e);
  };

  server_->router.POST("/model/{id}/converse", [s, admit](http::Event& e) -> base::Status {
    // The 403 or the injected failure has already been written, so the handler ends with Ok and
    // adds nothing.
    if (!admit(e, "bedrock")) return base::Ok();
    std::lock_guard<std::mutex> g(s->mu);
    return e.JSON(200, s->converse_reply);
  });

  server_->router.POST("/model/{id}/converse-stream", [s, admit](http::Event& e) -> base::Status {
    if (!admit(e, "bedrock")) return base::Ok();
    // Copied out under the lock and sent without it, so a slow reader does not block the setters
    // or other requests.
    std::vector<StreamFrame> frames;
    {
      std::lock_guard<std::mutex> g(s->mu);
      if (!s->streams.empty()) {
        frames = s->streams.front();
        // The last script stays in the queue. After pushes of A and B, the replies are A, B, B and
        // so on.
        if (s->streams.size() > 1) s->streams.pop_front();
      }
    }
    // Set before the stream is opened, since headers travel ahead of the body.
    e.response().headers().Set("Content-Type", "application/vnd.amazon.eventstream");
    auto stream_or = e.OpenStream(200);
    if (!stream_or) return base::Fail(stream_or.error());
    std::shared_ptr<http::Stream> out = *stream_or;
    for (const StreamFrame& f : frames) {
      std::string bytes;
      if (f.kind == StreamFrame::Kind::kEvent) {
        bytes = aws::EncodeEventMessage({{":message-type", aws::StringHeader("event")},
                                         {":event-type", aws::StringHeader(f.type)},
                                         {":content-type", aws::StringHeader("application/json")}},
                                        base::DumpJson(f.payload));
      } else if (f.kind == StreamFrame::Kind::kException) {
        // The 200 status is already out, so a client learns of this failure only from the
        // :message-type header in the frame. The loop goes on, and frames scripted after the
        // exception are sent too.
        bytes = aws::EncodeEventMessage({{":message-type", aws::StringHeader("exception")},
                                         {":exception-type", aws::StringHeader(f.type)},
                                         {":content-type", aws::StringHeader("application/json")}},
                                        base::DumpJson(f.payload));
      } else {
        // Builds a valid frame and sends only its first half. The frame's length prefix then
        // promises more bytes than arrive before the close, and later frames in the script are
        // dropped.
        std::string whole =
            aws::EncodeEventMessage({{":message-type", aws::StringHeader("event")},
                                     {":event-type", aws::StringHeader("contentBlockDelta")}},
                                    R"({"contentBlockIndex":0,"delta":{"text":"lost"}})");
        (void)out->Write(std::string_view(whole).substr(0, whole.size() / 2));
        break;
      }
      // Split every frame in two writes, so that readers meet partial frames.
      size_t half = bytes.size() / 2;
      // A failed write ends the script, since there is no use in sending the rest. A frame of 101
      // bytes goes out as 50 and then 51.
      if (!out->Write(std::string_view(bytes).substr(0, half))) break;
      if (!out->Write(std::string_view(bytes).substr(half))) break;
    }
    // Reached after a full script, a truncation and a failed write alike.
    out->Close();
    return base::Ok();
  });

  server_->router.POST("/model/{id}/invoke", [s, admit](http::Event& e) -> base::Status {
    if (!admit(e, "bedrock")) return base::Ok();
    // A body that is not a JSON object is no error here: the default width and the plain reply
    // form apply.
    auto body = base::ParseJson(e.request().body());
    int width;
    {
      std::lock_guard<std::mutex> g(s->mu);
      width = s->embedding_width;
    }
    bool nova = false;
    if (body && body->is_object()) {
      if (auto d = base::IntField(*body, "dimensions")) width = static_cast<int>(*d);
      // The presence of this object selects the reply form as well as the place of the width: a
      // list under "embeddings" instead of a single "embedding" with a token count. Its
      // embeddingDimension wins over a top-level "dimensions".
      if (const json* p = base::FindField(*body, "singleEmbeddingParams")) {
        nova = true;
        if (auto d = base::IntField(*p, "embeddingDimension")) width = static_cast<int>(*d);
      }
    }
    // A negative width gives an empty vector. 0.25 is exact in binary, so tests can compare the
    // values for equality after the trip through JSON.
    std::vector<float> v(static_cast<size_t>(std::max(width, 0)), 0.25f);
    if (nova) return e.JSON(200, {{"embeddings", json::array({{{"embedding", v}}})}});
    return e.JSON(200, {{"embedding", v}, {"inputTokenCount", 3}});
  });

  server_->router.GET("/foundation-models", [s, admit](http::Event& e) -> base::Status {
    if (!admit(e, "bedrock")) return base::Ok();
    std::lock_guard<std::mutex> g(s->mu);
    return e.JSON(200, {{"modelSummaries", s->foundation_models}});
  });

  server_->router.GET("/inference-profiles", [s, admit](http::Event& e) -> base::Status {
    if (!admit(e, "bedrock")) return base::Ok();
    std::lock_guard<std::mutex> g(s->mu);
    size_t start = 0;
    std::string token = e.request().Query("nextToken");
    // Tokens have the form "page-N", N being the index of the next profile; substr(5) drops
    // "page-". With 5 profiles and a page size of 2, the pages cover 0-1, 2-3 and 4, with tokens
    // "page-2", "page-4" and none.
    if (!token.empty()) start = static_cast<size_t>(std::stoul(token.substr(5)));
    // A start at or past the end gives an empty page, because the loop below does not run.
    size_t end = std::min(s->profiles.size(), start + s->profile_page);
    json page = json::array();
    for (size_t i = start; i < end; ++i) page.push_back(s->profiles[i]);
    json reply{{"inferenceProfileSummaries", page}};
    if (end < s->profiles.size()) reply["nextToken"] = fmt::format("page-{}", end);
    return e.JSON(200, reply);
  });

  server_->router.POST("/", [s, admit](http::Event& e) -> base::Status {
    if (!admit(e, "sts")) return base::Ok();
    std::string body(e.request().body());
    std::string key, secret, token;
    {
      std::lock_guard<std::mutex> g(s->mu);
      key = s->role_key;
      secret = s->role_secret;
      token = s->role_token;
    }
    // STS sends its parameters as a form body, so the action is looked for in the text. Other
    // actions, and a role never set, get the same 400.
    if (body.find("Action=AssumeRole") == std::string::npos || key.empty()) {
      return e.Blob(400, "text/xml",
                    "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidAction</Code>"
                    "<Message>not configured</Message></Error></ErrorResponse>");
    }
    // The expiry lies far ahead, so a client that caches credentials sees no need to renew them
    // during a test. Key, secret and token are escaped because they may hold XML characters.
    return e.Blob(
        200, "text/xml",
        fmt::format("<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                    "<AssumeRoleResult><Credentials><AccessKeyId>{}</AccessKeyId>"
                    "<SecretAccessKey>{}</SecretAccessKey><SessionToken>{}</SessionToken>"
                    "<Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
                    "<AssumedRoleUser><Arn>arn:aws:sts::123:assumed-role/x/y</Arn>"
                    "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>",
                    framework::s3::xml::Escape(key), framework::s3::xml::Escape(secret),
                    framework::s3::xml::Escape(token)));
  });

  // Comes last, so no request can arrive before its route exists.
  server_->server = std::make_unique<http::TestServer>(server_->router);
}

BedrockFake::~BedrockFake() {
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string BedrockFake::url() const { return server_->server->url(); }

// Adding a known key replaces its secret, which also holds for the built-in test key.
void BedrockFake::AddKey(std::string access_key, std::string secret) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->keys.secrets[std::move(access_key)] = std::move(secret);
}

// Registers the key as well, so requests signed with the role's credentials pass Verify. The
// session token is not compared there; it is recorded, and a test can check it in
// AwsRequest::session_token.
void BedrockFake::SetAssumedRole(std::string access_key, std::string secret, std::string token) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Copies, because both strings are moved from just below.
  state_->keys.secrets[access_key] = secret;
  state_->role_key = std::move(access_key);
  state_->role_secret = std::move(secret);
  state_->role_token = std::move(token);
}

void BedrockFake::SetConverseReply(json reply) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->converse_reply = std::move(reply);
}

// A script pushed while the last one is repeating does not cut in: the old one is served once more
// and then dropped.
void BedrockFake::PushStream(std::vector<StreamFrame> frames) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->streams.push_back(std::move(frames));
}

void BedrockFake::FailNext(std::string path_prefix, int status, std::string error_type, int times) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->failures.push_back({std::move(path_prefix), status, std::move(error_type), times});
}

void BedrockFake::SetDefaultEmbeddingWidth(int width) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->embedding_width = width;
}

void BedrockFake::SetFoundationModels(json summaries) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->foundation_models = std::move(summaries);
}

void BedrockFake::SetInferenceProfiles(json summaries, size_t page_size) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->profiles = std::move(summaries);
  // A size of 0 becomes 1; otherwise each page would be empty and hand back the token it was asked
  // for, and a client would loop for ever.
  state_->profile_page = page_size == 0 ? 1 : page_size;
}

std::vector<AwsRequest> BedrockFake::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->requests;
}

std::vector<AwsRequest> BedrockFake::RequestsTo(const std::string& path_prefix) const {
  std::vector<AwsRequest> out;
  // Requests() returns a copy made under the lock, and the loop keeps that temporary alive. Moving
  // records out of it leaves the log intact.
  for (AwsRequest& r : Requests())
    if (r.raw_path.starts_with(path_prefix)) out.push_back(std::move(r));
  return out;
}

// ---- S3

struct S3Fake::State {
  mutable std::mutex mu;
  Keys keys;
  std::vector<AwsRequest> requests;
  // Bucket name to key to object. The inner map's sorted order is what the listing relies on to
  // page by last key.
  std::map<std::string, std::map<std::string, S3StoredObject>> buckets;
  size_t page_size = 1000;
};

struct S3Fake::Server {
  http::Router router;
  std::unique_ptr<http::TestServer> server;
};

namespace {

// Only the message is escaped; the code goes in as it is and must be plain text.
std::string S3Error(std::string_view code, std::string_view message) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>{}</Code>"
      "<Message>{}</Message><RequestId>fake</RequestId></Error>",
      code, framework::s3::xml::Escape(message));
}

// Formats in UTC with the fraction fixed at .000. The struct counts years from 1900 and months
// from 0, so 124 and 0 become 2024-01.
std::string IsoTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

S3Fake::S3Fake() : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  auto s = state_;
  // One handler for GET, PUT and DELETE, told apart by method after the signature and bucket
  // checks that they share.
  auto object = [s](http::Event& e) -> base::Status {
    if (!Verify(s->mu, s->keys, s->requests, e, true, "s3")) return base::Ok();
    const std::string bucket = e.request().PathValue("bucket");
    const std::string key = e.request().PathValue("key");
    const std::string method = e.request().method();
    // A unique_lock, so that the GET branch can release it before it sends the body.
    std::unique_lock<std::mutex> g(s->mu);
    auto b = s->buckets.find(bucket);
    // Applies to PUT too: an upload does not create its bucket, so a test has to call CreateBucket
    // first.
    if (b == s->buckets.end())
      return e.Blob(404, "application/xml", S3Error("NoSuchBucket", "no such bucket"));
    if (method == "PUT") {
      S3StoredObject o{std::string(e.request().body()), e.request().Header("Content-Type"),
                       std::chrono::system_clock::now()};
      b->second[key] = std::move(o);
      e.response().headers().Set("ETag", "\"fake\"");
      return e.NoContent(200);
    }
    if (method == "DELETE") {
      // Deleting an absent key does nothing and still answers 204, as S3 does.
      b->second.erase(key);
      return e.NoContent(204);
    }
    auto it = b->second.find(key);
    if (it == b->second.end())
      return e.Blob(404, "application/xml", S3Error("NoSuchKey", "The key does not exist."));
    // The copy lets the lock go while a later PUT or DELETE may change the stored object.
    S3StoredObject o = it->second;
    g.unlock();
    std::time_t secs = std::chrono::system_clock::to_time_t(o.modified);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char date[64];
    // Day and month names follow the process locale; the C locale, in force unless setlocale is
    // called, gives the English ones HTTP dates need.
    std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    e.response().headers().Set("Last-Modified", date);
    return e.Blob(200, o.content_type.empty() ? "application/octet-stream" : o.content_type,
                  std::move(o.body));
  };
  server_->router.Add("GET", "/{bucket}/{key...}", object);
  server_->router.Add("PUT", "/{bucket}/{key...}", object);
  server_->router.Add("DELETE", "/{bucket}/{key...}", object);
  server_->router.GET("/{bucket}", [s](http::Event& e) -> base::Status {
    if (!Verify(s->mu, s->keys, s->requests, e, true, "s3")) return base::Ok();
    if (e.request().Query("list-type") != "2")
      return e.Blob(400, "application/xml", S3Error("InvalidArgument", "list-type=2 only"));
    std::lock_guard<std::mutex> g(s->mu);
    auto b = s->buckets.find(e.request().PathValue("bucket"));
    if (b == s->buckets.end())
      return e.Blob(404, "application/xml", S3Error("NoSuchBucket", "no such bucket"));
    std::string prefix = e.request().Query("prefix");
    // The token is the last key of the previous page, so listing resumes at the first key strictly
    // greater, even if that key has since been deleted.
    std::string after = e.request().Query("continuation-token");
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    size_t n = 0;
    std::string last;
    bool truncated = false;
    for (const auto& [key, o] : b->second) {
      if (!key.starts_with(prefix) || (!after.empty() && key <= after)) continue;
      // Tested before a key is added, so truncated means that another match really exists. With
      // page size 2 and keys a, b, c, the first page holds a and b with token "b", the second only
      // c. With just a and b there is no second page.
      if (n == s->page_size) {
        truncated = true;
        break;
      }
      out += fmt::format(
          "<Contents><Key>{}</Key><LastModified>{}</LastModified><Size>{}</Size>"
          "<ETag>&quot;fake&quot;</ETag></Contents>",
          framework::s3::xml::Escape(key), IsoTime(o.modified), o.body.size());
      last = key;
      ++n;
    }
    out += fmt::format("<KeyCount>{}</KeyCount><IsTruncated>{}</IsTruncated>", n,
                       truncated ? "true" : "false");
    if (truncated)
      out +=
          "<NextContinuationToken>" + framework::s3::xml::Escape(last) + "</NextContinuationToken>";
    out += "</ListBucketResult>";
    return e.Blob(200, "application/xml", out);
  });
  server_->server = std::make_unique<http::TestServer>(server_->router);
}

S3Fake::~S3Fake() {
  if (server_ && server_->server) server_->server->Stop(std::chrono::seconds(1));
}

std::string S3Fake::url() const { return server_->server->url(); }

void S3Fake::CreateBucket(std::string name) {
  std::lock_guard<std::mutex> g(state_->mu);
  // operator[] creates the bucket when it is missing and leaves the objects of an existing one
  // alone.
  state_->buckets[std::move(name)];
}

void S3Fake::SetPageSize(size_t n) {
  std::lock_guard<std::mutex> g(state_->mu);
  // With 0, a listing would be cut off before its first key, and its empty token would start the
  // client over.
  state_->page_size = n == 0 ? 1 : n;
}

// Returns a copy; an unknown bucket looks the same as an empty one.
std::map<std::string, S3StoredObject> S3Fake::Objects(const std::string& bucket) const {
  std::lock_guard<std::mutex> g(state_->mu);
  auto it = state_->buckets.find(bucket);
  return it == state_->buckets.end() ? std::map<std::string, S3StoredObject>{} : it->second;
}

std::vector<AwsRequest> S3Fake::Requests() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->requests;
}

}  // namespace tallowfen::fakes
