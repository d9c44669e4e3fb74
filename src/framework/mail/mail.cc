/*
 * Reports a message that will not be sent as a logged list of distinct recipient domains, and
 * fills mail templates by a single scan over the text.
 */
#include "framework/mail/mail.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/strings.h"

namespace tallowfen::framework::mail {

base::Status NullMailer::Send(const base::Context&, const Message& message) {
  std::vector<std::string> domains;
  for (const Address& to : message.to) {
    const size_t at = to.address.rfind('@');
    std::string domain = at == std::string::npos ? std::string("(none)")
                                                 : base::AsciiLower(to.address.substr(at + 1));
    if (std::find(domains.begin(), domains.end(), domain) == domains.end())
      domains.push_back(std::move(domain));
  }
  log::Warn()
      .Strs("recipient_domains", domains)
      .Int("recipients", static_cast<int>(message.to.size()))
      .Msg("Mail not sent: SMTP is switched off");
  return base::Ok();
}

std::string FillTemplate(std::string_view text, const TemplateValues& values) {
  const std::pair<std::string_view, const std::string*> placeholders[] = {
      {"{APP_URL}", &values.app_url}, {"{TOKEN}", &values.token}, {"{APP_NAME}", &values.app_name}};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '{') {
      for (const auto& [name, value] : placeholders) {
        if (text.substr(i, name.size()) == name) {
          out += *value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    // An unknown name such as "{FOO}" matches no placeholder, so its "{" is copied like any other
    // character.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace tallowfen::framework::mail
