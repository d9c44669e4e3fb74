// The mention route: POST <prefix>/mentions/search {query, limit, workspace_ids}.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "mention/mention.h"

namespace tallowfen::framework::http {
class Event;
class RouterGroup;
}  // namespace tallowfen::framework::http
namespace tallowfen::auth {
class AuthorizationService;
}

namespace tallowfen::mention {

// The longest query the route takes, in characters (code points): no name a mention can find is
// longer. Four bytes at most each, so the match pattern stays far below SQLite's limit.
inline constexpr size_t kMaxMentionQueryCharacters = 2048;

// Stateless apart from its collaborators; thread-safe.
class MentionRoutes {
 public:
  MentionRoutes(std::shared_ptr<MentionSearcher> searcher,
                std::shared_ptr<const auth::AuthorizationService> authorization)
      : searcher_(std::move(searcher)), authorization_(std::move(authorization)) {}

  // 200 with the reply; 400 "Invalid request body", "Query is required" or, beyond
  // kMaxMentionQueryCharacters, "Query is too long: ..."; the caller check's error unchanged; 500
  // "Failed to search mentions".
  base::Status HandleMentionSearch(framework::http::Event& e) const;

 private:
  std::shared_ptr<MentionSearcher> searcher_;
  std::shared_ptr<const auth::AuthorizationService> authorization_;
};

// Registers the route behind the framework's require-auth guard.
void SetupMentionRoutes(framework::http::RouterGroup& router, std::string_view api_prefix,
                        std::shared_ptr<MentionRoutes> routes);

}  // namespace tallowfen::mention
