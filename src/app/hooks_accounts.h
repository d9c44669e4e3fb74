// Record hooks of the users collection: the invite token of a sign-up, the automatic
// verification mail, the account decision when an e-mail address is confirmed (join the
// inviting account, or own the installation's single account) and the refusal of every OAuth2
// sign-in.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::app {

// Refusal texts of the personal edition.
inline constexpr std::string_view kOneAccountMessage =
    "personal edition allows only one account; ask your administrator to add you to the existing "
    "account";
inline constexpr std::string_view kUserCapMessage =
    "personal edition allows at most 2 users per account";
inline constexpr std::string_view kOAuthNotAvailableMessage = "OAuth sign-in is not available";

struct AccountHookOptions {
  // features.auto_send_verification_email (absent counts as false).
  bool auto_send_verification_email = false;
  // The clock of invite expiry and acceptance (default: the real clock). Must outlive the app.
  const base::Clock* clock = nullptr;
};

// Binds the users hooks on `app` (before bootstrap; they follow the store). The sign-up keeps
// only the SHA-256 hash of an invite token in `pending_account_invite`; the invite's acceptance
// and the user's account are saved in one transaction.
void RegisterAccountHooks(framework::App& app, AccountHookOptions options = {});

// The local part of an e-mail address (the whole text when it has no "@").
std::string EmailLocalPart(std::string_view email);

}  // namespace tallowfen::app
