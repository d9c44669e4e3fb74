// A small S3 client: put, get, head, delete and list objects of one bucket, path-style or
// virtual-hosted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "framework/s3/client.h"
#include "framework/s3/credentials.h"

namespace tallowfen::framework::s3 {

struct S3Options {
  std::string endpoint;  // "https://s3.eu-west-1.amazonaws.com", "http://127.0.0.1:9000"
  std::string bucket;
  std::string region;  // signing region; "us-east-1" when empty
  std::string access_key;
  std::string secret;  // never logged
  // Buckets in the path ("/bucket/key"); otherwise in the host name ("bucket.host"). Path
  // style is used anyway for IP addresses, localhost and buckets with dots.
  bool force_path_style = false;
  // Used in place of the keys above when set (tests).
  std::shared_ptr<CredentialsProvider> credentials;
  // Makes the provider when neither `credentials` nor the keys are set (the application gives
  // its chain of environment and shared files); without it such a client fails every call.
  CredentialsFactory default_credentials;
  RetryPolicy retry;
  Sleeper sleeper;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  const base::Clock* clock = nullptr;
};

struct S3Object {
  std::string key;
  int64_t size = 0;
  base::Time last_modified;
  std::string content_type;
  std::string etag;
};

// The object is not there (wraps base::ErrNotFound()).
const base::Error& ErrNoSuchKey();  // "no such key"

// Thread-safe: every call is independent.
class S3Client {
 public:
  explicit S3Client(S3Options options);

  base::Status PutObject(const base::Context& ctx, std::string_view key, std::string body,
                         std::string_view content_type = "application/octet-stream") const;
  // The content, with its attributes.
  base::Result<std::pair<S3Object, std::string>> GetObject(const base::Context& ctx,
                                                           std::string_view key) const;
  base::Result<S3Object> HeadObject(const base::Context& ctx, std::string_view key) const;
  // Deleting a missing key succeeds (as S3 does).
  base::Status DeleteObject(const base::Context& ctx, std::string_view key) const;
  // Every object whose key starts with `prefix`, through all pages, in key order.
  base::Result<std::vector<S3Object>> ListObjects(const base::Context& ctx,
                                                  std::string_view prefix) const;

  const S3Options& options() const { return options_; }

 private:
  ServiceRequest Request(std::string operation, std::string method, std::string_view key) const;

  S3Options options_;
  bool path_style_ = true;
  std::string virtual_endpoint_;
  std::unique_ptr<ServiceClient> client_;
};

// "https://s3.amazonaws.com" for us-east-1, else "https://s3.<region>.amazonaws.com"; empty
// for an empty region.
std::string S3Endpoint(std::string_view region);

// "Wed, 12 Oct 2009 17:50:00 GMT".
std::optional<base::Time> ParseHttpDate(std::string_view text);
// An ISO 8601 UTC time ("2011-07-15T23:28:33.359Z", fraction optional).
std::optional<base::Time> ParseIsoTime(std::string_view text);

}  // namespace tallowfen::framework::s3
