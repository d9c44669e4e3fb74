// The record hooks of `mcp_servers` that belong to the MCP integration.
#pragma once

#include <optional>

#include "base/error.h"

namespace tallowfen::framework {
class App;
namespace store {
class Record;
}
}  // namespace tallowfen::framework

namespace tallowfen::mcp {

// Binds, for `mcp_servers`:
//  - create and update requests of the record API: an empty transport becomes
//    "streamablehttp" and an empty auth type "headers" or "none" on create; the headers of the body
//    are checked (token names, values without CR, LF or NUL, no protocol header: 400) and a masked
//    value keeps the stored one; a second server of the same name in one account is refused (400);
//    the OAuth client secret of an OAuth server is taken from the body (trimmed) and kept when an
//    update omits it; an OAuth server needs a client id and a secret (400);
//  - create and update execution (every save path): credentials are sealed with the app's key.
// `app` must outlive its hooks.
void SetupHooks(framework::App& app);

// "oauth client id is required", "oauth client secret is required" for an OAuth record whose
// client id is blank, or which has no secret while `stored` (when given) has none either.
// Secrets are compared opened with `key`.
base::Status ValidateMCPServerOAuth(const framework::store::Record& record,
                                    const framework::store::Record* stored, std::string_view key);

}  // namespace tallowfen::mcp
