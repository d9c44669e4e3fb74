/*
 * Finds documents and workspaces of the caller's account whose names contain the typed text, and
 * ranks them. SearchMentions turns the text into a LIKE pattern, fetches candidates through a
 * MentionRecords, scores the names in memory, then sorts and cuts each list on its own. The store
 * query decides which rows are candidates, while the order of the answer comes from the scores.
 * The to_json functions turn the answer into JSON with a fixed key order.
 */
#include "mention/mention.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "errors/app_error.h"
#include "framework/app.h"
#include "framework/db/timestamp.h"
#include "framework/store/record.h"
#include "framework/store/store.h"
#include "log/log.h"

namespace tallowfen::mention {

namespace {

using nlohmann::ordered_json;

std::string FormatCreated(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// An index past the end gives false, so the end of a name that closes with a word byte counts as a
// boundary. Bytes outside ASCII are not word bytes either: in "my café" the text "caf" is followed
// by a boundary.
bool IsWordByte(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  unsigned char c = static_cast<unsigned char>(s[i]);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An ASCII word boundary at byte `pos` (between pos - 1 and pos).
bool Boundary(std::string_view s, size_t pos) {
  const bool before = pos > 0 && IsWordByte(s, pos - 1);
  return before != IsWordByte(s, pos);
}

class StoreMentionRecords final : public MentionRecords {
 public:
  explicit StoreMentionRecords(framework::App& app) : app_(app) {}

  base::Result<NamedRecord> FindRecordById(std::string_view collection,
                                           std::string_view id) override {
    auto r = app_.Store().FindRecordById(collection, id);
    if (!r) return base::Fail(r.error());
    return FromRecord(*r);
  }

  // Expects q.pattern already lower-cased and escaped with backslashes, to match LOWER and the
  // ESCAPE clause. An empty workspace_ids adds no workspace condition, so the whole account is
  // searched.
  base::Result<std::vector<NamedRecord>> FindByName(const NameQuery& q) override {
    auto query = app_.Store().RecordQuery(q.collection);
    query.AndWhere("LOWER(t.name) LIKE {:pattern} ESCAPE '\\'", {{"pattern", q.pattern}});
    query.AndWhere("t.account = {:account}", {{"account", q.account}});
    if (!q.workspace_ids.empty()) {
      std::string in;
      framework::db::Params params;
      for (size_t i = 0; i < q.workspace_ids.size(); ++i) {
        // Only placeholder names go into the SQL text, {:ws0}, {:ws1} for two ids; the ids
        // themselves are bound as parameters.
        std::string name = fmt::format("ws{}", i);
        if (i > 0) in += ", ";
        in += "{:" + name + "}";
        params[name] = q.workspace_ids[i];
      }
      query.AndWhere("t.workspace_id IN (" + in + ")", params);
    }
    // The limit cuts before any scoring, so recently updated rows are favoured as candidates.
    query.OrderBy("updated DESC").Limit(q.limit);
    auto records = query.All();
    if (!records) return base::Fail(records.error());
    std::vector<NamedRecord> out;
    out.reserve(records->size());
    for (const auto& r : *records) out.push_back(FromRecord(r));
    return out;
  }

 private:
  static NamedRecord FromRecord(const framework::store::Record& r) {
    NamedRecord out;
    out.id = r.Id();
    out.name = r.GetString("name");
    out.workspace_id = r.GetString("workspace_id");
    const std::string created = r.GetString("created");
    if (!created.empty()) {
      if (auto t = framework::db::ParseTimestamp(created)) out.created = *t;
    }
    return out;
  }

  framework::App& app_;
};

base::Error InvalidRequest(std::string message) {
  return errors::NewAppError("invalid_request", std::move(message));
}

// Equal scores are ordered by lower-cased name, and the stable sort leaves remaining ties in the
// order the records came. limit must not be negative.
template <class T>
void SortAndCut(std::vector<T>& items, int limit) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) {
    if (a.score != b.score) return a.score > b.score;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  if (items.size() > static_cast<size_t>(limit)) items.resize(static_cast<size_t>(limit));
}

}  // namespace

void to_json(ordered_json& j, const MentionDocument& v) {
  j = ordered_json{{"id", v.id},
                   {"name", v.name},
                   {"workspace_id", v.workspace_id},
                   {"workspace_name", v.workspace_name},
                   {"score", v.score}};
}

void to_json(ordered_json& j, const MentionWorkspace& v) {
  j = ordered_json{{"id", v.id}, {"name", v.name}, {"score", v.score}};
  if (v.created) j["created"] = FormatCreated(*v.created);
}

void to_json(ordered_json& j, const MentionSearchResponse& v) {
  ordered_json docs = ordered_json::array();
  for (const auto& d : v.documents) docs.push_back(d);
  ordered_json workspaces = ordered_json::array();
  for (const auto& w : v.workspaces) workspaces.push_back(w);
  j = ordered_json{
      {"documents", std::move(docs)}, {"workspaces", std::move(workspaces)}, {"total", v.total}};
}

// Compares in int64_t before narrowing, so a huge value becomes kMaxLimit instead of wrapping to a
// wrong int.
int ClampLimit(int64_t limit) {
  if (limit <= 0) return kDefaultLimit;
  if (limit > kMaxLimit) return kMaxLimit;
  return static_cast<int>(limit);
}

// The backslash must be doubled as well, since it is the escape character of the query in
// FindByName. 50%_a becomes %50\%\_a%, where only the outer two signs are wildcards.
std::string EscapeLikePattern(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '_' || c == '%') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '%';
  return out;
}

// Scores in tiers: whole name 1.0, prefix 0.9, whole word 0.8, other substring between 0.6 and
// 0.7. The caller must pass lower_query in lower case; only the name is lowered here.
double CalculateScore(std::string_view name, std::string_view lower_query) {
  const std::string n = base::ToLower(name);
  if (lower_query.empty()) return 0;
  if (n == lower_query) return 1.0;
  if (n.starts_with(lower_query)) return 0.9;
  const size_t first = n.find(lower_query);
  if (first == std::string::npos) return 0;
  // A later match can be a whole word when the first is not: for plan in "replan plan", offset 2
  // fails and offset 7 gives 0.8.
  for (size_t pos = first; pos != std::string::npos; pos = n.find(lower_query, pos + 1)) {
    if (Boundary(n, pos) && Boundary(n, pos + lower_query.size())) return 0.8;
  }
  // Earlier matches score higher: plan in subplan starts at byte 3 of 7, giving 0.7 - 0.1 * 3 / 7,
  // about 0.657. As first is below the length, the result stays above 0.6.
  return 0.7 - 0.1 * static_cast<double>(first) / static_cast<double>(n.size());
}

std::shared_ptr<MentionRecords> NewStoreMentionRecords(framework::App& app) {
  return std::make_shared<StoreMentionRecords>(app);
}

// A failed name query fails the whole search, while a workspace whose name cannot be fetched only
// costs its documents their place in the list.
base::Result<MentionSearchResponse> NameMentionSearcher::SearchMentions(
    const base::Context& ctx, std::string_view query, int64_t limit,
    const std::vector<std::string>& workspace_ids, const auth::CallerInfo* caller) {
  if (query.empty()) return base::Fail(InvalidRequest("query is required"));
  if (caller == nullptr) return base::Fail(InvalidRequest("callerInfo is required"));
  if (caller->account_id.empty()) {
    return base::Fail(InvalidRequest("callerInfo.AccountID is required"));
  }
  // The SQL condition lower-cases ASCII letters only, so the pattern does the same: other
  // letters match in the same case.
  const std::string pattern = EscapeLikePattern(base::AsciiLower(query));
  const std::string lower_query = base::ToLower(query);
  const int n = ClampLimit(limit);
  MentionSearchResponse out;

  // Asks for twice the limit, so n = 5 fetches up to 10 rows, since rows may be skipped below and
  // scoring may reorder them.
  auto docs = records_->FindByName(
      NameQuery{"vq_documents", pattern, caller->account_id, workspace_ids, 2 * int64_t{n}});
  if (!docs) {
    log::Ctx(ctx)
        .Error()
        .Err(docs.error())
        .Str("query", log::UserTextPreview(query))
        .Msg("Failed to search documents");
    return base::Fail(base::Wrap("failed to search documents",
                                 base::Wrap("failed to query documents", docs.error())));
  }
  // Remembers each workspace lookup, failed ones as nullopt, so that many documents of one
  // workspace cost one lookup and at most one warning.
  std::map<std::string, std::optional<std::string>, std::less<>> workspace_names;
  for (const NamedRecord& d : *docs) {
    if (d.name.empty() || d.workspace_id.empty()) continue;
    auto known = workspace_names.find(d.workspace_id);
    if (known == workspace_names.end()) {
      auto ws = records_->FindRecordById("vq_workspaces", d.workspace_id);
      std::optional<std::string> name;
      if (ws) {
        name = ws->name;
      } else {
        log::Ctx(ctx)
            .Warn()
            .Err(base::Wrap("failed to find workspace", ws.error()))
            .Str("workspace_id", d.workspace_id)
            .Msg("Failed to get workspace name, skipping document");
      }
      known = workspace_names.emplace(d.workspace_id, std::move(name)).first;
    }
    if (!known->second) continue;
    out.documents.push_back(MentionDocument{d.id, d.name, d.workspace_id, *known->second,
                                            CalculateScore(d.name, lower_query)});
  }
  SortAndCut(out.documents, n);

  // The empty list means that workspace_ids narrows the documents but not the workspaces.
  auto workspaces = records_->FindByName(
      NameQuery{"vq_workspaces", pattern, caller->account_id, {}, 2 * int64_t{n}});
  if (!workspaces) {
    log::Ctx(ctx)
        .Error()
        .Err(workspaces.error())
        .Str("query", log::UserTextPreview(query))
        .Msg("Failed to search workspaces");
    return base::Fail(base::Wrap("failed to search workspaces",
                                 base::Wrap("failed to query workspaces", workspaces.error())));
  }
  for (const NamedRecord& w : *workspaces) {
    if (w.name.empty()) continue;
    out.workspaces.push_back(
        MentionWorkspace{w.id, w.name, CalculateScore(w.name, lower_query), w.created});
  }
  SortAndCut(out.workspaces, n);
  // Counts what is returned after the cut, at most 2 * n, not all matches in the store.
  out.total = static_cast<int64_t>(out.documents.size() + out.workspaces.size());
  return out;
}

}  // namespace tallowfen::mention
