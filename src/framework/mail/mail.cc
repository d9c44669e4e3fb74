#include "framework/mail/mail.h"

namespace tallowfen::framework::mail {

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
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace tallowfen::framework::mail
