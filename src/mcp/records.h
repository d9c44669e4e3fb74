// The credentials of `mcp_servers` records at rest.
//
// `oauth_token` is stored sealed ({"$sealed": ...}, see framework/security/sealed_json.h);
// `oauth_client_secret` holds the text of that sealed form; `headers` keeps every header name
// with the value "********" (an empty value stays empty) and the hidden `headers_sealed` holds
// the real values sealed, so that the record API shows which headers are set but neither their
// values nor their ciphertext. Records written before sealing (clear values) are read as they
// are and sealed at their next save; a sealed part still kept inside `headers` under "$sealed"
// is read too and moved at the next save.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tallowfen::framework::store {
class Record;
}

namespace tallowfen::mcp {

inline constexpr std::string_view kServersCollection = "mcp_servers";
inline constexpr std::string_view kMaskedHeaderValue = "********";
inline constexpr std::string_view kSealedHeadersKey = "$sealed";
inline constexpr std::string_view kSealedHeadersField = "headers_sealed";

// The string values of a headers object (clear or masked-and-sealed); other values are left
// out. A sealed part that cannot be opened fails.
base::Result<std::map<std::string, std::string>> OpenHeaders(const nlohmann::json& stored,
                                                             std::string_view key);
// The masked-and-sealed form of `headers` (`headers` itself without a key).
base::Result<nlohmann::json> SealHeaders(const std::map<std::string, std::string>& headers,
                                         std::string_view key);
bool HeadersSealed(const nlohmann::json& stored);
// The clear headers of a record: its sealed `headers_sealed` when it has one, else its
// `headers` as OpenHeaders reads them.
base::Result<std::map<std::string, std::string>> OpenServerHeaders(
    const framework::store::Record& record, std::string_view key);

// The clear client secret of a stored value.
base::Result<std::string> OpenSecret(std::string_view stored, std::string_view key);
bool SecretSealed(std::string_view stored);

// Seals whatever is still clear in the record's `oauth_token`, `oauth_client_secret` and
// `headers` (the execute hooks of every save).
base::Status SealServerRecord(framework::store::Record& record, std::string_view key);

// The record's stored `oauth_token` value, opened.
base::Result<nlohmann::json> OpenTokenField(const framework::store::Record& record,
                                            std::string_view key);

}  // namespace tallowfen::mcp
