/*
 * Wraps fixed keys in a provider that returns a copy of them on each Retrieve; the keys never
 * change after construction, so concurrent calls need no lock.
 */
#include "framework/s3/credentials.h"

#include <optional>
#include <utility>

namespace tallowfen::framework::s3 {
namespace {

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  base::Result<Credentials> Retrieve(const base::Context&) override {
    // Checked on use and not on construction, so StaticCredentials always returns a provider and
    // missing keys surface as the error of the first call.
    if (!c_.HasKeys()) return base::Fail("static credentials are empty");
    return c_;
  }

 private:
  Credentials c_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key_id,
                                                       std::string secret_access_key,
                                                       std::string session_token) {
  return std::make_shared<StaticProvider>(
      Credentials{std::move(access_key_id), std::move(secret_access_key), std::move(session_token),
                  std::nullopt, "static"});
}

}  // namespace tallowfen::framework::s3
