// Mention lookup: documents and workspaces of the caller's account whose names contain what the
// user typed after an at sign, scored by how well the name matches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::framework {
class App;
}

namespace tallowfen::mention {

inline constexpr int kDefaultLimit = 10;
inline constexpr int kMaxLimit = 50;

struct MentionDocument {
  std::string id;
  std::string name;
  std::string workspace_id;
  std::string workspace_name;
  double score = 0;
};

struct MentionWorkspace {
  std::string id;
  std::string name;
  double score = 0;
  std::optional<base::Time> created;  // written as RFC 3339 in UTC, whole seconds
};

struct MentionSearchResponse {
  std::vector<MentionDocument> documents;
  std::vector<MentionWorkspace> workspaces;
  int64_t total = 0;  // documents plus workspaces returned
};

void to_json(nlohmann::ordered_json& j, const MentionDocument& v);
void to_json(nlohmann::ordered_json& j, const MentionWorkspace& v);
void to_json(nlohmann::ordered_json& j, const MentionSearchResponse& v);

// 0 or less: 10; more than 50: 50.
int ClampLimit(int64_t limit);

// The LIKE pattern that matches `query` literally anywhere: "\" doubled, "_" and "%" escaped
// with "\", the whole wrapped in "%".
std::string EscapeLikePattern(std::string_view query);

// How well a name matches the (lower-cased) query: 1.0 equal, 0.9 prefix, 0.8 whole word,
// 0.7 - 0.1 * i / n elsewhere (first at byte i of n), 0 when absent. Both are compared
// lower-cased.
double CalculateScore(std::string_view name, std::string_view lower_query);

// ---- Records, as the searcher reads them

struct NamedRecord {
  std::string id;
  std::string name;
  std::string workspace_id;  // documents only
  std::optional<base::Time> created;
};

// Records of `collection` of the account whose lower-cased name is LIKE `pattern` (with "\" as
// the escape character), optionally only in `workspace_ids`, newest updated first.
struct NameQuery {
  std::string collection;
  std::string pattern;
  std::string account;
  std::vector<std::string> workspace_ids;
  int64_t limit = 0;
};

// The narrow view of the record store the searcher needs. Implementations are thread-safe.
class MentionRecords {
 public:
  virtual ~MentionRecords() = default;
  virtual base::Result<NamedRecord> FindRecordById(std::string_view collection,
                                                   std::string_view id) = 0;
  virtual base::Result<std::vector<NamedRecord>> FindByName(const NameQuery& query) = 0;
};

// Over the framework's record store (read when called, so it may be built before the framework
// is bootstrapped); every value is bound.
std::shared_ptr<MentionRecords> NewStoreMentionRecords(framework::App& app);

// Thread-safe implementations.
class MentionSearcher {
 public:
  virtual ~MentionSearcher() = default;
  // Fails with "invalid_request" for an empty query, a missing caller ("callerInfo is
  // required") or one without account ("callerInfo.AccountID is required"); with
  // "failed to search documents: ..." or "failed to search workspaces: ..." when a query fails.
  virtual base::Result<MentionSearchResponse> SearchMentions(
      const base::Context& ctx, std::string_view query, int64_t limit,
      const std::vector<std::string>& workspace_ids, const auth::CallerInfo* caller) = 0;
};

// Each list reads at most twice its limit of the newest updated records and keeps the best
// scored. Stateless; thread-safe.
class NameMentionSearcher final : public MentionSearcher {
 public:
  explicit NameMentionSearcher(std::shared_ptr<MentionRecords> records)
      : records_(std::move(records)) {}
  base::Result<MentionSearchResponse> SearchMentions(const base::Context& ctx,
                                                     std::string_view query, int64_t limit,
                                                     const std::vector<std::string>& workspace_ids,
                                                     const auth::CallerInfo* caller) override;

 private:
  std::shared_ptr<MentionRecords> records_;
};

}  // namespace tallowfen::mention
