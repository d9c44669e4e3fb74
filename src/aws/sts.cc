/*
 * Asks STS for an assumed role's temporary credentials and offers them as a credentials provider.
 * AssumeRole does the work: it posts a form through the given client, then reads the keys out of
 * the XML reply. The provider only holds the client and parameters and repeats that call on each
 * Retrieve, so AssumeRoleCredentials puts the cache around it.
 */
#include "aws/sts.h"

#include <ctime>

#include "framework/s3/s3.h"
#include "framework/s3/xml.h"

namespace tallowfen::aws {
namespace {

namespace s3 = framework::s3;

class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<s3::ServiceClient> sts, AssumeRoleParams params)
      : sts_(std::move(sts)), params_(std::move(params)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    return AssumeRole(ctx, *sts_, params_);
  }

 private:
  std::shared_ptr<s3::ServiceClient> sts_;
  AssumeRoleParams params_;
};

}  // namespace

std::string StsEndpoint(std::string_view region) {
  return fmt::format("https://sts.{}.amazonaws.com", region.empty() ? "us-east-1" : region);
}

base::Result<Credentials> AssumeRole(const base::Context& ctx, const s3::ServiceClient& sts,
                                     const AssumeRoleParams& params) {
  s3::ServiceRequest req;
  req.operation = "AssumeRole";
  req.method = "POST";
  req.path = "/";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // The ARN and session name are encoded because characters such as ":", "/" or "&" would
  // otherwise be ambiguous in the form body.
  req.body = fmt::format(
      "Action=AssumeRole&DurationSeconds={}&RoleArn={}&RoleSessionName={}"
      "&Version=2011-06-15",
      params.duration_seconds, s3::UriEncode(params.role_arn), s3::UriEncode(params.session_name));
  auto resp = sts.Call(ctx, std::move(req));
  // Wrapping keeps the client's error as the cause, so KindOf and Is still see it.
  if (!resp) return base::Fail(base::Wrap("failed to assume role", resp.error()));
  auto creds_xml = s3::xml::Elements(resp->body, "Credentials");
  if (creds_xml.empty()) return base::Fail("failed to assume role: no credentials in the reply");
  Credentials c;
  // A missing element becomes an empty string here, leaving HasKeys below to reject the reply.
  c.access_key_id = s3::xml::Text(creds_xml.front(), "AccessKeyId").value_or("");
  c.secret_access_key = s3::xml::Text(creds_xml.front(), "SecretAccessKey").value_or("");
  c.session_token = s3::xml::Text(creds_xml.front(), "SessionToken").value_or("");
  // Without an Expiration element, expires keeps its default value.
  if (auto exp = s3::xml::Text(creds_xml.front(), "Expiration")) c.expires = s3::ParseIsoTime(*exp);
  c.source = "assume-role";
  if (!c.HasKeys()) return base::Fail("failed to assume role: incomplete credentials in the reply");
  return c;
}

std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(std::shared_ptr<s3::ServiceClient> sts,
                                                           AssumeRoleParams params,
                                                           const base::Clock* clock) {
  return CachedCredentials(std::make_shared<AssumeRoleProvider>(std::move(sts), std::move(params)),
                           clock);
}

}  // namespace tallowfen::aws
