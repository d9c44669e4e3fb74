// Sign-up helpers: the record-create body of a new user, and the token of the link in the
// verification (or reset) mail that the SMTP sink received.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallowfen::testing {

// {"email", "password", "passwordConfirm"} for a create on "users", with `extra` merged in.
nlohmann::json SignUpBody(std::string_view email, std::string_view password,
                          const nlohmann::json& extra = nlohmann::json::object());

// The token after `link` ("confirm-email?t=", "confirm-password-reset?t=") in the raw data of a
// mail (quoted-printable undone); "" when the mail holds no such link.
std::string MailLinkToken(std::string_view mail_data, std::string_view link = "confirm-email?t=");

}  // namespace tallowfen::testing
