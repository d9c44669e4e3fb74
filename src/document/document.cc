/*
 * Converts document values to and from JSON and provides two text helpers. The to_json functions
 * pass their times through Rfc3339, and a find result relies on the Document conversion for its
 * list. Reading a find request is lenient: absent or mistyped fields fall back to defaults,
 * leaving it to the request's user to reject them. PathFromName and CountLines work on their
 * argument alone.
 */
#include "document/document.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace tallowfen::document {
namespace {

// RFC 3339 in UTC, with the fraction of a second (trailing zeros dropped) when it is not zero.
std::string Rfc3339(base::Time t) {
  // Rounding down, not toward zero, keeps the fraction non-negative before 1970: half a second
  // before the epoch gives second -1 plus 500000000 nanoseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 nanoseconds becomes "050000000", then
    // "05" once trailing zeros go.
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace

void to_json(nlohmann::json& j, const Document& d) {
  j = nlohmann::json::object();
  j["id"] = d.id;
  j["workspace_id"] = d.workspace_id;
  j["name"] = d.name;
  if (d.title) j["title"] = *d.title;
  j["path"] = d.path;
  if (d.mime_type) j["mime_type"] = *d.mime_type;
  if (d.text_content) j["text_content"] = *d.text_content;
  if (d.document_file_id) j["document_file_id"] = *d.document_file_id;
  j["status"] = d.status;
  if (d.last_processed) j["last_processed"] = Rfc3339(*d.last_processed);
  j["account"] = d.account;
  j["created"] = Rfc3339(d.created);
  j["updated"] = Rfc3339(d.updated);
}

void to_json(nlohmann::json& j, const DocumentMetadataEntry& e) {
  j = {{"key", e.key},
       {"value", e.value},
       {"value_type", e.value_type},
       {"created", Rfc3339(e.created)},
       {"updated", Rfc3339(e.updated)}};
}

// The request is reset first, so nothing from an earlier use of the object survives a missing
// field.
void from_json(const nlohmann::json& j, DocumentFindRequest& r) {
  r = DocumentFindRequest{};
  if (const nlohmann::json* ids = base::FindField(j, "workspace_ids"); ids && ids->is_array()) {
    // An id that is not a string becomes an empty one instead of being dropped, so the list keeps
    // its length and the bad entry stays visible.
    for (const nlohmann::json& id : *ids)
      r.workspace_ids.push_back(id.is_string() ? id.get<std::string>() : "");
  }
  if (const nlohmann::json* w = base::FindField(j, "where"); w && w->is_object()) {
    r.where.field = base::StringFieldOr(*w, "field", "");
    r.where.match = base::StringFieldOr(*w, "match", "");
    r.where.value = base::StringFieldOr(*w, "value", "");
  }
  r.limit = static_cast<int>(base::IntField(j, "limit").value_or(0));
}

void to_json(nlohmann::json& j, const DocumentFindResult& r) {
  j = {{"documents", r.documents}, {"found_count", r.found_count}, {"resolved_as", r.resolved_as}};
}

std::string PathFromName(std::string_view name) {
  std::string lowered = base::ToLower(name);
  std::string kept;
  for (char c : lowered) {
    if (c == ' ') c = '-';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') kept += c;
  }
  // Collapsing must follow the filter, since dropped characters can bring dashes together: "a & b"
  // is kept as "a--b" and ends as "a-b".
  std::string collapsed;
  for (char c : kept) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  // A name such as "---" has nothing but dashes, so the search finds no position and the path
  // becomes "document.md".
  size_t begin = collapsed.find_first_not_of('-');
  size_t end = collapsed.find_last_not_of('-');
  std::string path = begin == std::string::npos ? "" : collapsed.substr(begin, end - begin + 1);
  if (path.empty()) path = "document";
  return path + ".md";
}

// A trailing line feed counts as starting another line: both "a\nb" and "a\n" give 2.
int64_t CountLines(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace tallowfen::document
