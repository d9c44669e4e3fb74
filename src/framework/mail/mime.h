// Building the RFC 5322 / MIME text of a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "framework/mail/mail.h"

namespace tallowfen::framework::mail {

struct MimeOptions {
  std::optional<base::Time> date;  // default: now
  std::string message_id;          // "<...@...>"; default: random at the sender's domain
  std::string boundary;            // default: random
};

// Checks the message: valid sender and recipient addresses, at least one recipient, and no line
// break or NUL in any header value, name or address (header injection).
base::Status ValidateMessage(const Message& message);

// The full message text with CRLF line ends: headers (encoded words for non-ASCII), and a
// text/plain part, a text/html part or a multipart/alternative of both, quoted-printable or
// base64. Validates first.
base::Result<std::string> BuildMime(const Message& message, const MimeOptions& options = {});

// Pieces, exposed for tests and for other writers of mail headers.
std::string EncodeQuotedPrintable(std::string_view body);
std::string EncodeBase64Lines(std::string_view body);  // 76-character lines, CRLF
// An unstructured header value: as it is when printable ASCII, else RFC 2047 "=?UTF-8?B?...?="
// words; folded with CRLF + space to keep lines short. `name_length` is the length of "Name: ".
std::string EncodeHeaderText(std::string_view value, size_t name_length);
std::string FormatAddress(const Address& address);
std::string FormatDate(base::Time t);  // "Tue, 14 Nov 2023 22:13:20 +0000"

}  // namespace tallowfen::framework::mail
