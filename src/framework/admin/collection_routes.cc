// The read-only collections API.
#include <algorithm>

#include "framework/admin/internal.h"
#include "framework/http/api_error.h"
#include "framework/store/store.h"

namespace tallowfen::framework::admin::internal {

base::Status ListCollections(const ConsoleDeps& d, http::Event& e) {
  auto s = StoreOf(d);
  if (!s) return base::Fail(s.error());
  std::vector<std::shared_ptr<const store::Collection>> all = (*s)->Collections();
  // The application's collections first, then the system's; each by name.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a->system != b->system) return !a->system;
    return a->name < b->name;
  });
  // At most 500 collections per page, whatever perPage asks for.
  Paging p = PagingOf(e.request(), 500);
  nlohmann::json items = nlohmann::json::array();
  const int64_t total = static_cast<int64_t>(all.size());
  // With page 2, perPage 30 and 45 collections this runs from 30 to 44. A page past the end runs
  // no step and gives an empty list with the true totals.
  for (int64_t i = (p.page - 1) * p.per_page; i < total && i < p.page * p.per_page; ++i) {
    items.push_back(all[i]->ToJsonValue());
  }
  return e.JSON(200, ListReply(p, total, std::move(items)));
}

base::Status ViewCollection(const ConsoleDeps& d, http::Event& e) {
  auto s = StoreOf(d);
  if (!s) return base::Fail(s.error());
  auto c = (*s)->FindCollection(e.request().PathValue("collection"));
  // Every lookup error becomes a 404, with the cause attached to it.
  if (!c) return base::Fail(http::NewNotFoundError({}, nullptr, c.error()));
  return e.JSON(200, (*c)->ToJsonValue());
}

}  // namespace tallowfen::framework::admin::internal
