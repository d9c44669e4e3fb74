/*
 * Helpers that the tools use to read loose JSON arguments, classify errors and shape results. The
 * readers turn wrong types into empty values, and ReadFindRequest builds on them, turning what is
 * missing into a correctable result that a tool can return directly. The error tests walk an
 * error's chain of causes, and the workspace check relies on them to tell a missing record from
 * another failure.
 */
#include "tools/common/common.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "errors/app_error.h"
#include "log/log.h"
#include "tools/input.h"
#include "workspace/service.h"

namespace tallowfen::tools::common {

ToolResult Correctable(std::string title, std::string instruction) {
  ToolResult r;
  r.text = std::move(title);
  r.error = std::move(instruction);
  return r;
}

ToolResult Success(std::string text, nlohmann::json data,
                   std::initializer_list<std::string_view> actions) {
  ToolResult r;
  r.text = std::move(text);
  r.data = std::move(data);
  r.has_result = true;
  r.succeeded = true;
  // Each action carries only its name; its second member is left null.
  for (std::string_view a : actions) r.post_execute_actions.push_back({std::string(a), nullptr});
  return r;
}

nlohmann::json SchemaProperty(std::string_view type, std::string_view description) {
  return nlohmann::json{{"type", type}, {"description", description}};
}

std::string StringOr(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Cuts toward zero, so 3.9 gives 3 and -3.9 gives -3. Numeric text such as "5" isn't converted and
// gives 0.
int64_t NumberOr(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    // Casting a double outside the int64_t range is undefined. The bound lies a little inside
    // 2^63, about 9.22e18, so 1e19, NaN and infinities give 0.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string Shorten(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // With a limit of 10, a longer ASCII text keeps 7 bytes plus the dots. A limit of 3 or less
  // leaves only the dots.
  size_t keep = max_bytes > 3 ? max_bytes - 3 : 0;
  return std::string(base::ValidPrefix(text, keep)) + "...";
}

bool HasAppErrorCode(const base::Error& err, std::initializer_list<std::string_view> codes) {
  // Starts with the error itself. A link without an application error is passed over, so a code
  // deeper in the chain still counts.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    const errors::AppError* app = e->Payload<errors::AppError>();
    if (!app) continue;
    for (std::string_view c : codes) {
      if (app->code == c) return true;
    }
  }
  return false;
}

// The code is tried first, then the kind, so a missing workspace is recognised by its kind alone.
bool IsNotFoundError(const base::Error& err) {
  return HasAppErrorCode(err, {"document_not_found"}) ||
         base::KindOf(err) == base::ErrorKind::kNotFound;
}

bool IsAccessDeniedError(const base::Error& err) {
  return HasAppErrorCode(err, {"resource_access_denied", "workspace_access_denied"}) ||
         base::KindOf(err) == base::ErrorKind::kRefused;
}

base::Result<std::string> ResolveDocumentIDFromReferences(
    std::string_view document_id, const std::vector<Reference>& references) {
  // An explicit id wins and the references aren't looked at, even if there are several.
  if (!document_id.empty()) return std::string(document_id);
  std::vector<std::string> found;
  for (const Reference& r : references) {
    if (r.type != "document_id" || r.value.empty()) continue;
    found.emplace_back(base::TrimSpace(r.value));
  }
  // Repeats aren't merged: the same id referenced twice is also an error.
  if (found.size() > 1)
    return base::Fail("multiple document_id references; pass exactly one document_id in arguments");
  return found.empty() ? std::string() : found.front();
}

std::optional<FindWhere> ReadWhere(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("where");
  if (it == arguments.end() || !it->is_object()) return std::nullopt;
  // A field of the wrong type becomes empty here, which ReadFindRequest then reports for field and
  // match.
  return FindWhere{StringOr(*it, "field"), StringOr(*it, "match"), StringOr(*it, "value")};
}

std::expected<document::DocumentFindRequest, ToolResult> ReadFindRequest(
    const nlohmann::json& arguments) {
  auto listed = GetStringSliceFromInput(arguments, "workspace_ids");
  if (!listed) return std::unexpected(Correctable("Invalid workspace_ids", listed.error().Text()));
  document::DocumentFindRequest request;
  request.workspace_ids = TrimToolIDs(*listed);
  if (request.workspace_ids.empty()) {
    return std::unexpected(
        Correctable("Missing workspace_ids",
                    "workspace_ids is required for find and must list at least one workspace"));
  }
  auto where = ReadWhere(arguments);
  if (!where) {
    return std::unexpected(
        Correctable("Missing where", "where must be an object with field, match, and value"));
  }
  // These views point into where, which must stay alive until they are copied into the request.
  std::string_view field = base::TrimSpace(where->field);
  std::string_view match = base::TrimSpace(where->match);
  if (field.empty() || match.empty())
    return std::unexpected(
        Correctable("Invalid where", "where.field and where.match are required"));
  // The value is kept with its spaces and may be empty, unlike field and match.
  request.where = {std::string(field), std::string(match), where->value};
  auto limit = GetIntFromInput(arguments, "limit");
  // Clamping before the cast keeps the number within int: 5000000 becomes 1000000 and -7 becomes
  // -1. A limit that can't be read counts as 0 and doesn't fail the request.
  request.limit = limit ? static_cast<int>(std::clamp<int64_t>(*limit, -1, 1000000)) : 0;
  return request;
}

nlohmann::json DocumentsPayload(const std::vector<document::Document>& documents) {
  // An explicit array, so that no documents give [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const document::Document& d : documents) {
    out.push_back({{"document_id", d.id},
                   {"workspace_id", d.workspace_id},
                   {"name", d.name},
                   {"path", d.path},
                   {"status", d.status}});
  }
  return out;
}

// Asks the provider once per listed id; the result keeps the order and any repeats.
std::vector<std::string> MissingWorkspaces(const base::Context& ctx,
                                           ::tallowfen::workspace::WorkspaceQueryProvider& provider,
                                           std::string_view account_id,
                                           const std::vector<std::string>& workspace_ids,
                                           std::string_view warning) {
  std::vector<std::string> missing;
  for (const std::string& id : workspace_ids) {
    auto info = provider.GetWorkspaceInfo(ctx, account_id, id);
    if (info) continue;
    // Only a not-found error proves absence. Counting other failures would report existing
    // workspaces as missing during an outage.
    if (IsNotFoundError(info.error())) {
      missing.push_back(id);
    } else if (!warning.empty()) {
      log::Warn().Err(info.error()).Str("workspace_id", id).Msg(warning);
    }
  }
  return missing;
}

}  // namespace tallowfen::tools::common
