// Importer (document conversion service) provider names and the errors that describe a
// misconfigured or unreachable importer.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tallowfen::importer {

enum class Provider {
  kDocling,       // "docling": the HTTP conversion service
  kQuillmereSqs,  // "quillmere-sqs": queue-based; valid, but refused by this edition
};

// The provider's name.
std::string_view ProviderName(Provider provider);

// Lower-cased, then trimmed; empty means docling. Any other name fails with an
// UnknownProviderError carrying the text as given.
base::Result<Provider> ParseProvider(std::string_view text);

// Payload of "unknown importer provider: %q".
struct UnknownProviderError {
  std::string value;  // the name as given
};
base::Error NewUnknownProviderError(std::string value);

// Payload of "<provider> importer unreachable: <target>"; the cause is reachable through the
// error chain and is not part of the text.
struct UnreachableError {
  std::string provider;
  std::string target;  // the address, or the addresses joined by ", "
  base::Error err;
};
std::string UnreachableText(std::string_view provider, std::string_view target);
base::Error NewUnreachableError(std::string provider, std::string target, base::Error cause);

}  // namespace tallowfen::importer

template <>
struct fmt::formatter<tallowfen::importer::Provider> : fmt::formatter<std::string_view> {
  auto format(tallowfen::importer::Provider p, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(tallowfen::importer::ProviderName(p), ctx);
  }
};
