// The schema migrations of the system's data model: every collection, view, index, full-text
// table and access rule, created and evolved by an ordered list of 54 migrations that run on the
// record store after the framework's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

#include "framework/store/migrations.h"

namespace tallowfen::framework::store {
class Record;
}  // namespace tallowfen::framework::store

namespace tallowfen::migrations {

using Store = framework::store::Store;

// One migration, named "<unix time>_<description>"; `up` and `down` run inside the runner's
// transaction on `tx`.
using Migration = framework::store::Migration;

// The 54 migrations, sorted by name (byte order, stable).
const std::vector<Migration>& All();

// Registers every migration in `list` (normally framework::store::AppMigrations()). Call it once
// while the process initialises, before a runner applies the pending migrations.
void Register(framework::store::MigrationList& list);

// The SQL of the view `wf_workflow_definition_catalog`.
base::Result<std::string> BuildWorkflowDefinitionCatalogViewQuery();

// Appends "CREATE INDEX `index` ON `collection` (`column`)" to the collection's index list and
// saves it, unless an index definition already contains `index_name`.
base::Status EnsureAccountIndex(Store& tx, std::string_view collection, std::string_view index_name,
                                std::string_view column);
// Drops every index definition that contains `index_name` and saves the collection.
base::Status RemoveAccountIndex(Store& tx, std::string_view collection, std::string_view index_name,
                                std::string_view column);

// Sets `auth_type` of an `mcp_servers` record to "headers" when its `headers` hold at least one
// header with a text value, else "none". Nothing happens for a null record.
void BackfillAuthType(framework::store::Record* record);

// The `headers` value of an `mcp_servers` record as a map of header name to value: an object
// gives its entries with text values, a non-empty text is decoded as JSON first; anything else
// (null, "", numbers, lists, text that is no JSON object) gives nothing.
std::optional<std::map<std::string, std::string>> ExtractHeadersField(const nlohmann::json& value);

}  // namespace tallowfen::migrations
