/*
 * Derives repeatable ids by hashing names, vets or draws request ids, and scans free text for
 * 15-character record ids. A derived id joins a prefix looked up by kind with a UUID hashed from
 * the name, and the splitting functions cut such an id at its first "_". A request id passes one
 * check whose result holds both the id to use and what to log; an empty id tells the caller to
 * draw a random one. The scanner compiles its patterns on first use, then searches under known
 * keys and afterwards for bare ids, with one set of seen ids spanning both passes.
 */
#include "ids/ids.h"

#include <array>
#include <memory>
#include <set>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "log/log.h"

namespace tallowfen::ids {

// ---- Deterministic ids --------------------------------------------------------------------

namespace {

struct PrefixEntry {
  std::string_view kind;
  std::string_view prefix;
};

constexpr std::array<PrefixEntry, 9> kPrefixes{{
    {kKindWorkspace, "ws"},
    {kKindDocument, "doc"},
    {kKindVector, "vec"},
    {kKindChunk, "chunk"},
    {kKindEmbedding, "emb"},
    {kKindCollection, "coll"},
    {kKindTask, "task"},
    {kKindSession, "sess"},
    {kKindWorkflow, "wf"},
}};

// 6ba7b811-9dad-11d1-80b4-00c04fd430c8
constexpr std::array<unsigned char, 16> kUrlNamespace{
    0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

}  // namespace

std::string_view PrefixFor(std::string_view kind) {
  for (const PrefixEntry& e : kPrefixes) {
    if (e.kind == kind) return e.prefix;
  }
  // For an unknown kind the result is a view of the argument, so it lives only as long as the
  // caller's string; the table's prefixes are literals and have no such limit.
  return kind;
}

std::string NameBasedUUID(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // Owned through a deleter so that the context is freed on the throwing path as well as on
  // return.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // SHA-1 over fixed-size input cannot fail short of memory exhaustion; treat that as fatal.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kUrlNamespace.data(), kUrlNamespace.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1 || digest_len < 16) {
    throw std::bad_alloc();
  }
  // SHA-1 yields 20 bytes, of which the first 16 become the UUID. The version replaces the high
  // half of byte 6 and keeps the low half: 0xAB becomes 0x5B.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);  // version 5
  // Only the top two bits are replaced: 0xFF becomes 0xBF, so the first digit of the fourth group
  // is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  // Hyphens go in before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit grouping and the
  // 36 characters reserved above.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::string GeneratePrefixedID(std::string_view kind, std::string_view name) {
  return fmt::format("{}_{}", PrefixFor(kind), NameBasedUUID(name));
}

// The joined text is what gets hashed, so the order of the parts and the ":" between them belong
// to the id: any change here gives the same chunk a different id.
std::string GenerateVectorID(std::string_view document_id, std::string_view workspace_id,
                             int64_t chunk_index) {
  return GeneratePrefixedID(kKindVector,
                            fmt::format("{}:{}:{}", document_id, workspace_id, chunk_index));
}

std::string GenerateTaskID(std::string_view first, std::string_view second) {
  return GeneratePrefixedID(kKindTask, fmt::format("{}:{}", first, second));
}

// "vec_ab_c" gives "vec" here and "ab_c" from GetUUIDPart. The two differ on "_x": there is no
// prefix, yet the second part is "x".
std::optional<std::string> GetPrefix(std::string_view id) {
  size_t sep = id.find('_');
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  return std::string(id.substr(0, sep));
}

std::optional<std::string> GetUUIDPart(std::string_view id) {
  size_t sep = id.find('_');
  if (sep == std::string_view::npos || sep + 1 == id.size()) return std::nullopt;
  return std::string(id.substr(sep + 1));
}

std::string ExtractWorkspaceIDFromCollection(std::string_view /*collection_name*/) { return ""; }

std::string AccountChunksCollectionName(std::string_view account_id) {
  return fmt::format("{}_chunks", account_id);
}

// ---- Request ids --------------------------------------------------------------------------

namespace {

bool IsRequestIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

constexpr std::string_view kRequestIDAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
// GenerateRequestID indexes with a six-bit value, 0 to 63, so each of those positions must hold a
// character.
static_assert(kRequestIDAlphabet.size() == 64);

// Declared early because SanitizeRequestID calls it ahead of its definition at the end.
void LogRejection(const RequestIDRejection& rejection);

}  // namespace

RequestIDCheck CheckRequestID(std::string_view raw) {
  std::string_view id = base::TrimSpace(raw);
  // A blank value is simply no id: it carries no rejection, so SanitizeRequestID logs nothing for
  // it.
  if (id.empty()) return {};
  // Length is tested before characters, so an oversized value is reported as too long even when it
  // also holds invalid bytes, and the character loop runs over at most 128 bytes.
  if (id.size() > kMaxRequestIDLength) {
    return {"",
            RequestIDRejection{RequestIDRejection::Reason::kTooLong,
                               "Request ID exceeds maximum length, will generate new one",
                               std::string(base::ValidPrefix(id, kMaxRequestIDLength)), id.size()}};
  }
  for (char c : id) {
    if (!IsRequestIDChar(c)) {
      return {"",
              RequestIDRejection{RequestIDRejection::Reason::kInvalidCharacters,
                                 "Request ID contains invalid characters, will generate new one",
                                 std::string(id), id.size()}};
    }
  }
  return {std::string(id), std::nullopt};
}

std::string SanitizeRequestID(std::string_view raw) {
  RequestIDCheck check = CheckRequestID(raw);
  if (check.rejection) LogRejection(*check.rejection);
  // Returning a member of a local object does not move it implicitly; std::move spares the copy.
  return std::move(check.id);
}

base::Result<std::string> GenerateRequestID() {
  constexpr int kLength = 16;
  unsigned char bytes[kLength];
  // RAND_bytes reports success only with 1, so any other value counts as failure and the buffer is
  // not used.
  if (RAND_bytes(bytes, kLength) != 1) {
    return base::Fail("failed to read from the cryptographic random source");
  }
  // Sized up front because the loop assigns by index. A byte 0xC1, for example, masks to 1 and
  // yields "B".
  std::string id(kLength, ' ');
  // 256 is a multiple of 64, so the low six bits of a byte pick each character uniformly.
  for (int i = 0; i < kLength; ++i) id[i] = kRequestIDAlphabet[bytes[i] & 0x3F];
  return id;
}

// ---- Record-id scanner --------------------------------------------------------------------

const std::vector<std::string_view>& KnownIDKeys() {
  // The order matters: ScanText tries the keys in this order, and an id that matches under several
  // keeps the first.
  static const std::vector<std::string_view> keys{
      "agent_id",
      "workspace_id",
      "document_id",
      "mcp_server_id",
      "workflow_id",
      "skills_workspace_id",
      "memory_workspace_id",
      "memory_doc_id",
      "memory_log_doc_id",
      "scope_id",
      "provider_id",
      "llm_provider_id",
      "workspace_ids",
      "document_ids",
  };
  return keys;
}

namespace {

// One compiled pattern for each known key, in key order, and one for bare ids. RE2 objects can be
// neither copied nor moved, hence the pointers.
struct ScannerPatterns {
  std::vector<std::pair<std::string_view, std::unique_ptr<RE2>>> keyed;
  std::unique_ptr<RE2> bare;

  ScannerPatterns() {
    for (std::string_view key : KnownIDKeys()) {
      // QuoteMeta makes the key match literally. The only capturing group is the id, so optional
      // quotes show up in the whole match but not in the id.
      keyed.emplace_back(key, std::make_unique<RE2>(RE2::QuoteMeta(key) +
                                                    R"re(\s*:\s*['"]?([a-z0-9]{15})['"]?)re"));
    }
    // The word boundaries refuse a run of 16 characters, and also 15 characters that touch a "_"
    // or a capital letter, since those count as word characters.
    bare = std::make_unique<RE2>(R"re(\b[a-z0-9]{15}\b)re");
  }
};

// A function-local static is initialised once, even with concurrent first callers, and is only
// read after that.
const ScannerPatterns& Patterns() {
  static const ScannerPatterns patterns;
  return patterns;
}

// Calls fn(whole match, first group or whole match) for every non-overlapping match.
template <class Fn>
void ForEachMatch(const RE2& re, std::string_view text, Fn&& fn) {
  const int groups = re.NumberOfCapturingGroups();
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, match, 1 + (groups > 0 ? 1 : 0))) {
    std::string_view whole(match[0].data(), match[0].size());
    std::string_view group =
        groups > 0 ? std::string_view(match[1].data(), match[1].size()) : whole;
    fn(whole, group);
    // The match views point into the text, so pointer subtraction gives the offset where this
    // match ends.
    size_t end = static_cast<size_t>(whole.data() - text.data()) + whole.size();
    // An empty match has to be stepped over by one byte, or the loop would find it again forever.
    pos = whole.empty() ? end + 1 : end;
  }
}

}  // namespace

std::vector<IDOccurrence> ScanText(std::string_view source, std::string_view text) {
  const ScannerPatterns& patterns = Patterns();
  std::vector<IDOccurrence> out;
  std::set<std::string, std::less<>> seen;
  // Testing also records: emplace reports true only when the id was not yet in the set.
  auto first_time = [&seen](std::string_view id) { return seen.emplace(id).second; };

  for (const auto& [key, re] : patterns.keyed) {
    ForEachMatch(*re, text, [&](std::string_view whole, std::string_view id) {
      if (!first_time(id)) return;
      std::string snippet(whole);
      // The blanks around ":" are unlimited, so a match can be far longer than key and id
      // together. With the dots added, a cut snippet can reach 123 bytes.
      if (snippet.size() > kMaxSnippetLength) {
        snippet = std::string(base::ValidPrefix(whole, kMaxSnippetLength)) + "...";
      }
      out.push_back(
          IDOccurrence{std::string(id), std::string(key), std::move(snippet), std::string(source)});
    });
  }

  // Every 15 bytes that the text writes right after a "<<" or right before a ">>".
  std::set<std::string_view, std::less<>> bracketed;
  // The search advances by one byte, not two, so "<<<" is tried at both of its positions and an id
  // after the last "<" is still picked up.
  for (size_t p = text.find("<<"); p != std::string_view::npos; p = text.find("<<", p + 1)) {
    if (p + 2 + kRecordIDLength <= text.size())
      bracketed.insert(text.substr(p + 2, kRecordIDLength));
  }
  for (size_t p = text.find(">>"); p != std::string_view::npos; p = text.find(">>", p + 1)) {
    // Without the guard the unsigned subtraction would wrap when ">>" stands within the first 15
    // bytes.
    if (p >= kRecordIDLength) bracketed.insert(text.substr(p - kRecordIDLength, kRecordIDLength));
  }
  // Brackets bar an id from this pass only. One that also stood under a known key has been
  // reported already, and first_time then keeps it from appearing twice.
  ForEachMatch(*patterns.bare, text, [&](std::string_view token, std::string_view) {
    if (bracketed.contains(token) || !first_time(token)) return;
    out.push_back(IDOccurrence{std::string(token), "", std::string(token), std::string(source)});
  });
  return out;
}

nlohmann::json ToJson(const IDOccurrence& occurrence) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = occurrence.id;
  if (!occurrence.field.empty()) out["field"] = occurrence.field;
  if (!occurrence.snippet.empty()) out["snippet"] = occurrence.snippet;
  if (!occurrence.source.empty()) out["source"] = occurrence.source;
  return out;
}

bool IsRefPlaceholder(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  return v.size() >= 4 && v.starts_with("<<") && v.ends_with(">>");
}

std::string FormatValidationPath(std::string_view prefix, std::string_view field,
                                 std::string_view fallback) {
  return fmt::format("{}.{}", prefix, field.empty() ? fallback : field);
}

// The keys are the same 14 as in KnownIDKeys(). A key added only there would still be scanned, but
// its ids would get an empty kind here.
std::string_view KindForField(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kKinds{{
      {"agent_id", "agent"},
      {"workspace_id", "workspace"},
      {"workspace_ids", "workspace"},
      {"scope_id", "workspace"},
      {"memory_workspace_id", "workspace"},
      {"skills_workspace_id", "workspace"},
      {"document_id", "document"},
      {"document_ids", "document"},
      {"memory_doc_id", "document"},
      {"memory_log_doc_id", "document"},
      {"mcp_server_id", "mcp_server"},
      {"workflow_id", "workflow"},
      {"provider_id", "llm_provider"},
      {"llm_provider_id", "llm_provider"},
  }};
  for (const auto& [k, kind] : kKinds) {
    if (k == key) return kind;
  }
  return "";
}

namespace {

void LogRejection(const RequestIDRejection& rejection) {
  log::Event event = log::Warn();
  event.Str("request_id", rejection.request_id);
  // Only an oversized id is logged cut, so only then do the true length and the limit add
  // anything.
  if (rejection.reason == RequestIDRejection::Reason::kTooLong) {
    event.Int64("length", static_cast<int64_t>(rejection.length))
        .Int64("max_length", static_cast<int64_t>(kMaxRequestIDLength));
  }
  event.Msg(rejection.message);
}

}  // namespace

}  // namespace tallowfen::ids
