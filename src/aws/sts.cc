#include "aws/sts.h"

#include <ctime>

#include "aws/xml.h"

namespace tallowfen::aws {
namespace {

class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<ServiceClient> sts, AssumeRoleParams params)
      : sts_(std::move(sts)), params_(std::move(params)) {}
  base::Result<Credentials> Retrieve(const base::Context& ctx) override {
    return AssumeRole(ctx, *sts_, params_);
  }

 private:
  std::shared_ptr<ServiceClient> sts_;
  AssumeRoleParams params_;
};

}  // namespace

std::string StsEndpoint(std::string_view region) {
  return fmt::format("https://sts.{}.amazonaws.com", region.empty() ? "us-east-1" : region);
}

std::optional<base::Time> ParseIsoTime(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* rest = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  base::Time t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*rest == '.') {
    ++rest;
    int64_t frac = 0, scale = 1;
    while (*rest >= '0' && *rest <= '9') {
      if (scale < 1'000'000'000) {
        frac = frac * 10 + (*rest - '0');
        scale *= 10;
      }
      ++rest;
    }
    t += std::chrono::duration_cast<base::Time::duration>(
        std::chrono::nanoseconds(frac * (1'000'000'000 / scale)));
  }
  if (*rest != 'Z' && *rest != '\0') return std::nullopt;
  return t;
}

base::Result<Credentials> AssumeRole(const base::Context& ctx, const ServiceClient& sts,
                                     const AssumeRoleParams& params) {
  ServiceRequest req;
  req.operation = "AssumeRole";
  req.method = "POST";
  req.path = "/";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = fmt::format(
      "Action=AssumeRole&DurationSeconds={}&RoleArn={}&RoleSessionName={}"
      "&Version=2011-06-15",
      params.duration_seconds, UriEncode(params.role_arn), UriEncode(params.session_name));
  auto resp = sts.Call(ctx, std::move(req));
  if (!resp) return base::Fail(base::Wrap("failed to assume role", resp.error()));
  auto creds_xml = xml::Elements(resp->body, "Credentials");
  if (creds_xml.empty()) return base::Fail("failed to assume role: no credentials in the reply");
  Credentials c;
  c.access_key_id = xml::Text(creds_xml.front(), "AccessKeyId").value_or("");
  c.secret_access_key = xml::Text(creds_xml.front(), "SecretAccessKey").value_or("");
  c.session_token = xml::Text(creds_xml.front(), "SessionToken").value_or("");
  if (auto exp = xml::Text(creds_xml.front(), "Expiration")) c.expires = ParseIsoTime(*exp);
  c.source = "assume-role";
  if (!c.HasKeys()) return base::Fail("failed to assume role: incomplete credentials in the reply");
  return c;
}

std::shared_ptr<CredentialsProvider> AssumeRoleCredentials(std::shared_ptr<ServiceClient> sts,
                                                           AssumeRoleParams params,
                                                           const base::Clock* clock) {
  return CachedCredentials(std::make_shared<AssumeRoleProvider>(std::move(sts), std::move(params)),
                           clock);
}

}  // namespace tallowfen::aws
