/*
 * Lists the distinct categories and tags of one account's workflow definitions by running two
 * queries on the record store. Values are trimmed in SQL before duplicates are removed, so " ops"
 * and "ops" give one entry, and the database also does the sorting. The service copies the rows in
 * the order they arrive, and a failure of either query fails the whole call.
 */
#include "workflow/facets.h"

#include "base/strings.h"
#include "framework/store/store.h"

namespace tallowfen::workflow {
namespace {

// Trimmed like the definitions' own fields: blanks, tabs and line breaks at either end.
constexpr std::string_view kCategoriesSql = R"(
SELECT DISTINCT TRIM(category, ' ' || char(9) || char(10) || char(13)) AS value
FROM wf_workflow_definitions
WHERE account = {:account} AND category IS NOT NULL
  AND TRIM(category, ' ' || char(9) || char(10) || char(13)) != ''
ORDER BY value ASC)";

// Records whose tags are not a JSON array contribute nothing; so do entries that are not texts.
constexpr std::string_view kTagsSql = R"(
SELECT DISTINCT TRIM(j.value, ' ' || char(9) || char(10) || char(13)) AS value
FROM wf_workflow_definitions d,
     json_each(CASE WHEN json_valid(d.tags) AND json_type(d.tags) = 'array' THEN d.tags
                    ELSE '[]' END) j
WHERE d.account = {:account} AND d.tags IS NOT NULL AND j.type = 'text'
  AND TRIM(j.value, ' ' || char(9) || char(10) || char(13)) != ''
ORDER BY value ASC)";

}  // namespace

// The ordered JSON type keeps "categories" ahead of "tags", and an empty vector is written as []
// rather than null.
nlohmann::ordered_json WorkflowDefinitionFacetsResponse::ToJson() const {
  return {{"categories", categories}, {"tags", tags}};
}

base::Result<WorkflowDefinitionFacetsResponse> DefinitionFacetService::GetDefinitionFacets(
    const base::Context& ctx, std::string_view account_id) const {
  std::string account(base::TrimSpace(account_id));
  if (account.empty()) return base::Fail("account ID is required");
  // The store is asked for on each call instead of being kept, so a missing source and a source
  // that answers null both end in the error below.
  framework::store::Store* store = store_ ? store_() : nullptr;
  if (store == nullptr) return base::Fail("load category facets: record store is not open");
  // Both queries name the same {:account} parameter, so one set of parameters serves them both.
  framework::db::Params params = {{"account", account}};
  WorkflowDefinitionFacetsResponse out;
  auto categories = store->Query(kCategoriesSql, params);
  if (!categories) return base::Fail(base::Wrap("load category facets", categories.error()));
  for (const auto& row : *categories) out.categories.push_back(row.Text("value"));
  auto tags = store->Query(kTagsSql, params);
  if (!tags) return base::Fail(base::Wrap("load tag facets", tags.error()));
  for (const auto& row : *tags) out.tags.push_back(row.Text("value"));
  return out;
}

}  // namespace tallowfen::workflow
