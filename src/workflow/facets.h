// The categories and tags in use among an account's definitions, for the filter of the
// definitions list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "workflow/definition_loader.h"

namespace tallowfen::workflow {

struct WorkflowDefinitionFacetsResponse {
  std::vector<std::string> categories;    // always a list, sorted
  std::vector<std::string> tags;          // always a list, sorted
  nlohmann::ordered_json ToJson() const;  // {"categories": [...], "tags": [...]}
};

class WorkflowDefinitionFacetService {
 public:
  virtual ~WorkflowDefinitionFacetService() = default;
  // Errors: "account ID is required", "load category facets: %w", "load tag facets: %w".
  virtual base::Result<WorkflowDefinitionFacetsResponse> GetDefinitionFacets(
      const base::Context& ctx, std::string_view account_id) const = 0;
};

// Thread-safe: stateless over the record store.
class DefinitionFacetService final : public WorkflowDefinitionFacetService {
 public:
  explicit DefinitionFacetService(framework::store::StoreSource store) : store_(std::move(store)) {}
  base::Result<WorkflowDefinitionFacetsResponse> GetDefinitionFacets(
      const base::Context& ctx, std::string_view account_id) const override;

 private:
  framework::store::StoreSource store_;
};

}  // namespace tallowfen::workflow
