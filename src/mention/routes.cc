/*
 * Turns a posted JSON or form body into one mention search and writes the result back as JSON. The
 * body is first read into a plain request, where a wrongly typed field ends the call. The query
 * text is then checked, the caller is taken from the event, and the clamped limit and the
 * workspace ids go to the searcher. Bad input becomes a bad request error, and a failed search is
 * logged before it becomes an internal error.
 */
#include "mention/routes.h"

#include <charconv>

#include <fmt/format.h>

#include "auth/auth.h"
#include "base/strings.h"
#include "framework/auth/auth.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "log/log.h"

namespace tallowfen::mention {

namespace http = framework::http;
using nlohmann::json;

namespace {

struct MentionSearchRequest {
  std::string query;
  int64_t limit = 0;
  std::vector<std::string> workspace_ids;
};

// A JSON body, or the text values of a form (a number as its decimal text, one workspace id as
// a single value).
base::Result<MentionSearchRequest> ReadRequest(const json& body) {
  MentionSearchRequest r;
  // A null body yields the default request. Its empty query is then refused as "Query is
  // required", not as an invalid body.
  if (body.is_null()) return r;
  if (!body.is_object()) return base::Fail("request body must be an object");
  if (auto it = body.find("query"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("query must be a string");
    r.query = it->get<std::string>();
  }
  if (auto it = body.find("limit"); it != body.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      r.limit = it->get<int64_t>();
    } else if (it->is_number_unsigned()) {
      r.limit = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
    } else if (it->is_string()) {
      const std::string text(base::TrimSpace(it->get<std::string>()));
      // Blank text leaves the limit at 0, which ClampLimit later turns into 10.
      if (!text.empty()) {
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), r.limit);
        // The number must use up the whole trimmed text: " 20 " gives 20, while "20x", "1.5" and a
        // value beyond int64 are refused.
        if (ec != std::errc() || ptr != text.data() + text.size()) {
          return base::Fail("limit must be an integer");
        }
      }
    } else {
      return base::Fail("limit must be an integer");
    }
  }
  if (auto it = body.find("workspace_ids"); it != body.end() && !it->is_null()) {
    if (it->is_string()) {
      r.workspace_ids.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const json& id : *it) {
        if (!id.is_string()) return base::Fail("workspace_ids must be a list of strings");
        r.workspace_ids.push_back(id.get<std::string>());
      }
    } else {
      return base::Fail("workspace_ids must be a list of strings");
    }
  }
  return r;
}

}  // namespace

base::Status MentionRoutes::HandleMentionSearch(http::Event& e) const {
  auto body = e.BodyData();
  if (!body)
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr, body.error()));
  auto request = ReadRequest(**body);
  if (!request) {
    return base::Fail(http::NewBadRequestError("Invalid request body", nullptr, request.error()));
  }
  if (request->query.empty()) return base::Fail(http::NewBadRequestError("Query is required"));
  // No name is longer; a longer text would only make the name match costly.
  if (base::RuneCount(request->query) > kMaxMentionQueryCharacters) {
    return base::Fail(http::NewBadRequestError(
        fmt::format("Query is too long: a mention query has at most {} characters",
                    kMaxMentionQueryCharacters)));
  }
  auto caller = authorization_->ExtractCallerInfo(e);
  if (!caller) return base::Fail(caller.error());
  // The search and its failure log both use this context, which carries the caller.
  const base::Context ctx = auth::WithCaller(e.context(), *caller);
  auto found = searcher_->SearchMentions(ctx, request->query, ClampLimit(request->limit),
                                         request->workspace_ids, &*caller);
  if (!found) {
    // The log gets a preview of the query plus its full byte count, so the real size is still
    // known when the preview is shorter.
    log::Ctx(ctx)
        .Error()
        .Err(found.error())
        .Str("query", log::UserTextPreview(request->query))
        .Uint64("query_bytes", request->query.size())
        .Msg("Failed to search mentions");
    return base::Fail(
        http::NewInternalServerError("Failed to search mentions", nullptr, found.error()));
  }
  return e.JSON(200, nlohmann::ordered_json(*found));
}

void SetupMentionRoutes(http::RouterGroup& router, std::string_view api_prefix,
                        std::shared_ptr<MentionRoutes> routes) {
  // The handler captures the shared pointer by value, which keeps the routes object alive as long
  // as the handler exists.
  router
      .POST(std::string(api_prefix) + "/mentions/search",
            [routes](http::Event& e) { return routes->HandleMentionSearch(e); })
      .Use(framework::auth::RequireAuth());
  log::Info().Msg("Mention API endpoints registered");
}

}  // namespace tallowfen::mention
