// The logs API over the log store.
#include <charconv>

#include "framework/admin/internal.h"
#include "framework/http/api_error.h"
#include "framework/logstore/logstore.h"

namespace tallowfen::framework::admin::internal {

namespace {

using nlohmann::json;

constexpr std::string_view kInvalidFilter = "Invalid log filter.";

// Like ParseInt in the console, but tells a broken number from a valid one, so that callers can
// refuse it instead of using a default.
std::optional<int64_t> ToInt(std::string_view text) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A time bound: "YYYY-MM-DD HH:MM:SS.mmmZ" or a leading part of it ("T" may stand for the
// space), as stored entries compare by their text.
std::optional<std::string> TimeBound(std::string text) {
  // In the shape a '0' stands for any digit and every other character for itself. Only the form is
  // checked, not the calendar.
  static constexpr std::string_view kShape = "0000-00-00 00:00:00.000Z";
  if (text.empty() || text.size() > kShape.size()) return std::nullopt;
  // Position 10 separates date and time: "2024-05-01T12" becomes "2024-05-01 12", which then fits
  // the shape. The size test keeps a bare date from being read past its end.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  for (size_t i = 0; i < text.size(); ++i) {
    char want = kShape[i];
    char c = text[i];
    bool ok = want == '0' ? (c >= '0' && c <= '9') : c == want;
    if (!ok) return std::nullopt;
  }
  return text;
}

// The filters of the query: level (the lowest level shown), since, until, text.
base::Result<logstore::ListOptions> FiltersOf(const http::Request& req) {
  logstore::ListOptions o;
  if (std::string level = req.Query("level"); !level.empty()) {
    auto v = ToInt(level);
    // The range is checked on the 64-bit value, before the cast to int below could cut it.
    if (!v || *v < -100 || *v > 100) {
      return base::Fail(
          FieldError(kInvalidFilter, "level", "validation_invalid", "Must be a log level number."));
    }
    o.min_level = static_cast<int>(*v);
  }
  // Both bounds go through the same check. Each slot points into the options being built, and the
  // key also names the field in the error.
  for (auto [key, slot] : {std::pair{"since", &o.since}, std::pair{"until", &o.until}}) {
    std::string value = req.Query(key);
    // An absent or empty bound leaves its option at the default.
    if (value.empty()) continue;
    auto bound = TimeBound(value);
    if (!bound) {
      return base::Fail(FieldError(kInvalidFilter, key, "validation_invalid",
                                   "Must be a time such as 2024-05-01 12:00:00.000Z."));
    }
    *slot = *bound;
  }
  o.text = req.Query("text");
  if (o.text.size() > 1000) {
    return base::Fail(FieldError(kInvalidFilter, "text", "validation_max_length",
                                 "Must be no more than 1000 bytes."));
  }
  return o;
}

nlohmann::ordered_json EntryJson(const logstore::Entry& entry) {
  nlohmann::ordered_json out;
  out["id"] = entry.id;
  out["created"] = entry.created;
  out["level"] = entry.level;
  out["message"] = entry.message;
  out["data"] = entry.data;
  return out;
}

}  // namespace

base::Status ListLogs(const ConsoleDeps& d, http::Event& e) {
  auto logs = LogsOf(d);
  if (!logs) return base::Fail(logs.error());
  // Filters are checked before the flush, so a bad query causes no write.
  auto filters = FiltersOf(e.request());
  if (!filters) return base::Fail(filters.error());
  // What is still batched in memory is shown too; a failed flush keeps it for the next one.
  (void)(*logs)->FlushNow();
  Paging p = PagingOf(e.request(), 500);
  // Counted with the bare filters, before limit and offset are set on a copy, so the total covers
  // all pages and not just this one.
  auto total = (*logs)->Count(*filters);
  if (!total) return base::Fail(http::NewInternalServerError({}, nullptr, total.error()));
  logstore::ListOptions page = *filters;
  page.limit = static_cast<size_t>(p.per_page);
  // Page 3 at 30 per page skips 60 entries. PagingOf keeps the page at 1 or more, so the product
  // cannot go negative before the cast.
  page.offset = static_cast<size_t>((p.page - 1) * p.per_page);
  auto entries = (*logs)->List(page);
  if (!entries) return base::Fail(http::NewInternalServerError({}, nullptr, entries.error()));
  json items = json::array();
  // The list is plain json, which sorts its keys, so entries here lose the order EntryJson gave
  // them; ViewLog keeps it.
  for (const auto& entry : *entries) items.push_back(json(EntryJson(entry)));
  return e.JSON(200, ListReply(p, *total, std::move(items)));
}

// Takes the same filters as the list, so both can describe the same selection, but no paging: all
// hours that CountByHour returns are sent.
base::Status LogStats(const ConsoleDeps& d, http::Event& e) {
  auto logs = LogsOf(d);
  if (!logs) return base::Fail(logs.error());
  auto filters = FiltersOf(e.request());
  if (!filters) return base::Fail(filters.error());
  (void)(*logs)->FlushNow();  // best effort: the stored entries are counted either way
  auto hours = (*logs)->CountByHour(*filters);
  if (!hours) return base::Fail(http::NewInternalServerError({}, nullptr, hours.error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& h : *hours) {
    nlohmann::ordered_json item;
    item["hour"] = h.hour;
    item["total"] = h.total;
    item["requests"] = h.requests;
    item["errors"] = h.errors;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  return e.JSON(200, out);
}

base::Status ViewLog(const ConsoleDeps& d, http::Event& e) {
  auto logs = LogsOf(d);
  if (!logs) return base::Fail(logs.error());
  auto id = ToInt(e.request().PathValue("id"));
  // An id that is not a whole number cannot name an entry, so it gets the same 404 as an unknown
  // one.
  if (!id) return base::Fail(http::NewNotFoundError());
  (void)(*logs)->FlushNow();  // best effort: a stored entry is found either way
  auto entry = (*logs)->Find(*id);
  if (!entry) {
    // Only the store's not-found error is a 404; other failures are a 500, so that a broken store
    // does not look like a missing entry.
    if (base::Is(entry.error(), base::ErrNotFound()))
      return base::Fail(http::NewNotFoundError({}, nullptr, entry.error()));
    return base::Fail(http::NewInternalServerError({}, nullptr, entry.error()));
  }
  return e.JSON(200, EntryJson(*entry));
}

}  // namespace tallowfen::framework::admin::internal
