// STS AssumeRole, and the credentials provider of an assumed role.
#pragma once

#include <memory>
#include <string>

#include "aws/credentials.h"
#include "framework/s3/client.h"

namespace tallowfen::aws {

struct AssumeRoleParams {
  std::string role_arn;
  std::string session_name;
  int duration_seconds = 900;
};

// "https://sts.<region>.amazonaws.com".
std::string StsEndpoint(std::string_view region);

// One AssumeRole call through `sts` (a client with the base credentials).
base::Result<Credentials> AssumeRole(const base::Context& ctx,
                                     const framework::s3::ServiceClient& sts,
                                     const AssumeRoleParams& params);

// The assumed role's temporary credentials, fetched with `sts` and renewed a minute before
// they expire. The base credentials serve only the STS call.
std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(
    std::shared_ptr<framework::s3::ServiceClient> sts, AssumeRoleParams params,
    const base::Clock* clock = nullptr);

}  // namespace tallowfen::aws
