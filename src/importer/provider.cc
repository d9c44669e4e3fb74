/*
 * Turns configured provider text into an enum value and back, and builds the errors for an unknown
 * provider and an unreachable importer. Both error builders format their message first and then
 * move the strings into a typed payload.
 */
#include "importer/provider.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::importer {

std::string_view ProviderName(Provider provider) {
  switch (provider) {
    case Provider::kDocling:
      return "docling";
    case Provider::kQuillmereSqs:
      return "quillmere-sqs";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "";
}

base::Result<Provider> ParseProvider(std::string_view text) {
  // The trimmed view below points into this string, so it must outlive the comparisons.
  std::string lowered = base::ToLower(text);
  std::string_view name = base::TrimSpace(lowered);
  if (name.empty() || name == "docling") return Provider::kDocling;
  if (name == "quillmere-sqs") return Provider::kQuillmereSqs;
  return base::Fail(NewUnknownProviderError(std::string(text)));
}

base::Error NewUnknownProviderError(std::string value) {
  std::string text = fmt::format("unknown importer provider: {}", base::Quote(value));
  return base::Error::WithPayload(std::move(text), UnknownProviderError{std::move(value)});
}

std::string UnreachableText(std::string_view provider, std::string_view target) {
  if (provider.empty()) return "importer unreachable";
  if (target.empty()) return fmt::format("{} importer unreachable", provider);
  return fmt::format("{} importer unreachable: {}", provider, target);
}

base::Error NewUnreachableError(std::string provider, std::string target, base::Error cause) {
  // Formatted before the moves below, which may leave both strings empty.
  std::string text = UnreachableText(provider, target);
  return base::Error::WithPayload(
      std::move(text), UnreachableError{std::move(provider), std::move(target), cause}, cause);
}

}  // namespace tallowfen::importer
