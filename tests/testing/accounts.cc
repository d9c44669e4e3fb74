/*
 * Builds the JSON body for a sign-up, and finds the token behind a link in a received mail.
 */
#include "testing/accounts.h"

#include <re2/re2.h>

#include "testing/mime_decode.h"

namespace tallowfen::testing {

nlohmann::json SignUpBody(std::string_view email, std::string_view password,
                          const nlohmann::json& extra) {
  nlohmann::json body = {{"email", email}, {"password", password}, {"passwordConfirm", password}};
  body.update(extra);
  return body;
}

std::string MailLinkToken(std::string_view mail_data, std::string_view link) {
  // Decoding comes before the match, because the encoded text writes "=" as "=3D" and may break
  // the link across lines.
  const std::string text = DecodeQuotedPrintable(mail_data);
  const RE2 pattern(RE2::QuoteMeta(link) + "([A-Za-z0-9_.\\-]+)");
  std::string token;
  if (!RE2::PartialMatch(text, pattern, &token)) return "";
  return token;
}

}  // namespace tallowfen::testing
