// Shared by the migration files: template rendering, collection changes and rule texts.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "framework/store/collection.h"
#include "migrations/migrations.h"

namespace tallowfen::migrations::internal {

using framework::store::Collection;

// Templates name their relation targets by id; ids are the store's prefix and the name.
inline constexpr std::string_view kIdPrefix = "tfc_";
static_assert(kIdPrefix == framework::store::kCollectionIdPrefix,
              "collection templates spell out the store's id prefix");

// Every placeholder of the collection templates: the collection names, and under "Users" the
// id of the framework's users collection.
base::Result<nlohmann::json> TemplateData(Store& tx);

// Renders a collection template, decodes it and saves the new collection.
base::Status CreateFromTemplate(Store& tx, std::string_view template_name, std::string_view text);
// Renders the view query (template "query" unless named otherwise), puts it, JSON-escaped, into
// the collection template's "viewQuery" placeholder ({{.ViewQuery}}) and saves the view.
base::Status CreateView(Store& tx, std::string_view query_name, std::string_view query_text,
                        std::string_view collection_name, std::string_view collection_text);
// The JSON-string form of `text` without its enclosing quotation marks.
std::string EscapeForJsonString(std::string_view text);

base::Status DeleteCollection(Store& tx, std::string_view name);
// Loads the collection, applies `change` and saves it.
base::Status Update(Store& tx, std::string_view name,
                    const std::function<base::Status(Collection&)>& change);
// Decodes a partial collection JSON over the collection and saves it.
base::Status ApplyJson(Store& tx, std::string_view name, std::string_view partial_json);
// Runs the statements in order; the first failure is returned.
base::Status ExecAll(Store& tx, std::initializer_list<std::string_view> statements);

// A migration that creates a collection from a template and deletes it on the way down.
Migration Creates(std::string name, std::string_view collection, std::string_view template_name,
                  std::string_view text);

// Rule texts shared by several collections.
inline constexpr const char* kAccountRule =
    "@request.auth.id != '' && @request.auth.account = account";
inline constexpr const char* kAccountUpdateRule =
    "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || "
    "@request.body.account = account)";

// The migrations of each family, in no particular order (All() sorts them).
void AddAccountMigrations(std::vector<Migration>& out);
void AddDocumentMigrations(std::vector<Migration>& out);
void AddAgentMigrations(std::vector<Migration>& out);
void AddWorkflowMigrations(std::vector<Migration>& out);

}  // namespace tallowfen::migrations::internal
