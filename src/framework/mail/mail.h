// Outgoing mail: messages, the Mailer interface, a disabled mailer and the mail templates.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework::mail {

struct Address {
  std::string name;  // display name, may be empty or non-ASCII
  std::string address;
};

struct Message {
  Address from;
  std::vector<Address> to;
  std::string subject;
  std::string html;  // either or both of html and text
  std::string text;
  // Further header fields (such as Reply-To). "Date" and "Message-ID" here replace the generated
  // ones; the fields the mailer writes itself (From, To, Subject, MIME and content headers) are
  // refused.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Delivers the message to its recipients' server; every failure is returned.
  virtual base::Status Send(const base::Context& ctx, const Message& message) = 0;
};

// Mail switched off: nothing is sent and every Send succeeds. Each dropped message is logged at
// warn with its recipients' domains only (never an address, subject or body, which may hold a
// link with a token), so that an operator learns that mail is promised but not delivered.
class NullMailer : public Mailer {
 public:
  base::Status Send(const base::Context& ctx, const Message& message) override;
};

// Values of the mail template placeholders.
struct TemplateValues {
  std::string app_url;   // {APP_URL}
  std::string token;     // {TOKEN}
  std::string app_name;  // {APP_NAME}
};

// Replaces every {APP_URL}, {TOKEN} and {APP_NAME} in `text` by its value, in one pass (a value
// that holds a placeholder is not expanded again). Nothing is escaped.
std::string FillTemplate(std::string_view text, const TemplateValues& values);

}  // namespace tallowfen::framework::mail
