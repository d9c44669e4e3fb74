// Where the signing keys of a call come from. The framework itself knows only fixed keys; a
// provider of others (the environment, shared files, an assumed role) is given from above.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "framework/s3/sigv4.h"

namespace tallowfen::framework::s3 {

// Implementations say whether they are safe for concurrent use; the ones made here are.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual base::Result<Credentials> Retrieve(const base::Context& ctx) = 0;
};

// Fixed keys ("static credentials are empty" when either key is).
std::shared_ptr<CredentialsProvider> StaticCredentials(std::string access_key_id,
                                                       std::string secret_access_key,
                                                       std::string session_token = {});

// Makes the provider of a client whose options carry no keys; called once per client.
using CredentialsFactory = std::function<std::shared_ptr<CredentialsProvider>()>;

}  // namespace tallowfen::framework::s3
