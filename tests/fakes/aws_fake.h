// Fakes of the AWS services the server calls, on 127.0.0.1 (port chosen by the system), built
// on our HTTP server. Each checks the shape of the Authorization header and recomputes the
// SigV4 signature with the secret of the access key used; a request that fails the check is
// answered 403 and recorded with the reason.
//
// BedrockFake serves the Bedrock runtime (Converse, ConverseStream as event-stream frames,
// InvokeModel), the control plane (foundation models, inference profiles in pages) and STS
// AssumeRole (POST /), all on one address. S3Fake serves path-style buckets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tallowfen::fakes {

inline constexpr const char* kTestAccessKey = "AKIDTESTFAKE";
inline constexpr const char* kTestSecret = "test/secret+KEY";

struct AwsRequest {
  std::string method;
  std::string raw_path;
  std::string raw_query;
  std::string service;        // signing name in the credential scope
  std::string access_key;     // from the credential scope
  std::string session_token;  // X-Amz-Security-Token
  std::string auth_error;     // empty when the signature verified
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// One frame of a scripted ConverseStream reply.
struct StreamFrame {
  enum class Kind { kEvent, kException, kTruncate };
  Kind kind = Kind::kEvent;
  std::string type;  // event type, or exception type ("throttlingException")
  nlohmann::json payload = nlohmann::json::object();

  static StreamFrame Event(std::string type, nlohmann::json payload);
  static StreamFrame Exception(std::string type, std::string message);
  // Half of a frame, then the connection ends.
  static StreamFrame Truncate();
};

class BedrockFake {
 public:
  BedrockFake();
  ~BedrockFake();
  BedrockFake(const BedrockFake&) = delete;
  BedrockFake& operator=(const BedrockFake&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;

  // Keys whose signatures verify (the test key is there from the start).
  void AddKey(std::string access_key, std::string secret);
  // What AssumeRole hands out; the new key is added to the valid keys.
  void SetAssumedRole(std::string access_key, std::string secret, std::string token);

  void SetConverseReply(nlohmann::json reply);
  // Scripts of ConverseStream replies, used in order; the last one repeats.
  void PushStream(std::vector<StreamFrame> frames);
  // The next `times` requests whose path starts with `path_prefix` get `status` with the error
  // type in x-amzn-ErrorType and a JSON message.
  void FailNext(std::string path_prefix, int status, std::string error_type, int times);
  // Vectors of InvokeModel: the requested width ("dimensions" or "embeddingDimension"), else
  // this one.
  void SetDefaultEmbeddingWidth(int width);
  void SetFoundationModels(nlohmann::json summaries);
  void SetInferenceProfiles(nlohmann::json summaries, size_t page_size);

  std::vector<AwsRequest> Requests() const;
  std::vector<AwsRequest> RequestsTo(const std::string& path_prefix) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

struct S3StoredObject {
  std::string body;
  std::string content_type;
  std::chrono::system_clock::time_point modified;
};

class S3Fake {
 public:
  S3Fake();
  ~S3Fake();
  S3Fake(const S3Fake&) = delete;
  S3Fake& operator=(const S3Fake&) = delete;

  std::string url() const;
  void CreateBucket(std::string name);
  // Keys listed per page.
  void SetPageSize(size_t n);
  std::map<std::string, S3StoredObject> Objects(const std::string& bucket) const;
  std::vector<AwsRequest> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace tallowfen::fakes
