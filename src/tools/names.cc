/*
 * Checks tool names against one fixed character set, builds the registry name of a remote tool
 * from its own name and a server record id, and repairs invalid names. A repair takes the run of
 * valid characters at the start and turns to dropping invalid characters throughout only when that
 * run is empty. Both routes end in the same lookup when known names are given, so a repaired name
 * is then either a known one or empty.
 */
#include "tools/names.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "tools/tool.h"

namespace tallowfen::tools {
namespace {

// Takes a whole code point, so a decoded rune is tested without narrowing. Whatever passes is
// ASCII, which is why SanitizeToolName may cast it to char without loss.
bool ValidChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The known name a candidate repairs to: an equal one, else the only one that starts with the
// candidate or that the candidate starts with, sharing at least 3 characters. Empty: none.
std::string FindMatch(const std::string& candidate, const std::vector<std::string>& known) {
  // The exact pass has to come first: with "read" and "read_file" known, the candidate "read"
  // would otherwise be ambiguous, since it is a prefix of both.
  for (const std::string& k : known) {
    if (k == candidate) return k;
  }
  constexpr size_t kMinSharedPrefix = 3;
  const std::string* found = nullptr;
  for (const std::string& k : known) {
    // Once one name is a prefix of the other, the shorter length is the length they share. The
    // candidate "do" is therefore skipped against "document_tool", because 2 is below 3.
    if (k.empty() || std::min(k.size(), candidate.size()) < kMinSharedPrefix) continue;
    if (!k.starts_with(candidate) && !candidate.starts_with(k)) continue;
    // Compares the values, so a name listed twice in `known` is not ambiguous; only two different
    // names are.
    if (found && *found != k) return "";  // ambiguous
    found = &k;
  }
  return found ? *found : "";
}

void WarnSanitized(std::string_view message, std::string_view original, std::string_view result) {
  log::Warn().Str("original_name", original).Str("sanitized_name", result).Msg(message);
}

}  // namespace

bool IsValidToolName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Works on bytes: each byte of a multi-byte UTF-8 character is 0x80 or above and so fails the
    // test.
    if (!ValidChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

base::Status ValidateToolName(std::string_view name) {
  if (IsValidToolName(name)) return base::Ok();
  return base::Fail(ErrInvalidToolInput(
      "name", fmt::format("tool name {} must match pattern [a-zA-Z0-9_-]+", base::Quote(name))));
}

base::Result<std::string> MCPToolRegistryNameValidated(std::string_view remote_name,
                                                       std::string_view server_record_id) {
  if (auto st = ValidateToolName(remote_name); !st) return base::Fail(st.error());
  if (server_record_id.empty()) return std::string(remote_name);
  if (!IsValidToolName(server_record_id)) {
    return base::Fail(ErrInvalidToolInput(
        "mcp_server_id", fmt::format("server record id {} must match pattern [a-zA-Z0-9_-]+",
                                     base::Quote(server_record_id))));
  }
  // "search" with the record id "srv1" becomes "search__srv1".
  return fmt::format("{}__{}", remote_name, server_record_id);
}

SanitizedToolName SanitizeToolName(std::string_view name,
                                   const std::vector<std::string>& known_names) {
  SanitizedToolName out{std::string(name), false, std::string(name)};
  // A valid name is returned as it is, even when it is not among the known names.
  if (IsValidToolName(name)) return out;
  out.changed = true;

  std::string prefix;
  for (const base::RuneAt& r : base::Runes(name)) {
    // The first invalid byte or character ends the prefix: "read_file(path" gives "read_file".
    if (!r.valid || !ValidChar(r.rune)) break;
    prefix.push_back(static_cast<char>(r.rune));
  }

  if (!prefix.empty()) {
    if (!known_names.empty()) {
      // A non-empty prefix settles the outcome. If it matches nothing, the name stays empty and
      // the cleaning step below is not tried.
      out.name = FindMatch(prefix, known_names);
      if (!out.name.empty()) {
        WarnSanitized("Sanitized tool name using prefix matching", name, out.name);
      } else {
        WarnSanitized("Tool name matches no known tool", name, "");
      }
      return out;
    }
    out.name = prefix;
    WarnSanitized("Sanitized tool name by extracting valid prefix", name, out.name);
    return out;
  }

  std::string cleaned;
  // Reached only when the name is empty or begins with an invalid character. "(read file)" becomes
  // "read_file": the brackets are dropped and the blank is replaced.
  for (const base::RuneAt& r : base::Runes(name)) {
    if (r.valid && ValidChar(r.rune)) {
      cleaned.push_back(static_cast<char>(r.rune));
    } else if (r.valid && r.rune == U' ') {
      cleaned.push_back('_');
    }
  }
  if (cleaned.empty()) {
    // `changed` stays true with an empty name, so a caller can tell a failed repair from a name
    // that was valid.
    out.name.clear();
    return out;
  }
  if (!known_names.empty()) {
    out.name = FindMatch(cleaned, known_names);
    if (!out.name.empty()) {
      WarnSanitized("Sanitized tool name by removing invalid characters", name, out.name);
    } else {
      WarnSanitized("Tool name matches no known tool", name, "");
    }
    return out;
  }
  out.name = cleaned;
  WarnSanitized("Sanitized tool name by removing invalid characters (no known tool match)", name,
                out.name);
  return out;
}

}  // namespace tallowfen::tools
