#include "framework/logstore/logstore.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/json.h"
#include "framework/db/database.h"
#include "framework/db/sql.h"
#include "framework/settings/settings.h"

namespace tallowfen::framework::logstore {

using nlohmann::json;

json AttrsToJson(std::span<const log::Attr> attrs) {
  json out = json::object();
  for (const auto& a : attrs) {
    // ASCII texts, integers and flags as they are; the rest through their JSON form (a number
    // keeps the precision it has on a log line, bad UTF-8 is replaced as on a line).
    switch (a.value.kind()) {
      case log::Value::Kind::kString:
        if (std::all_of(a.value.string().begin(), a.value.string().end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
          out[a.key] = a.value.string();
          continue;
        }
        break;
      case log::Value::Kind::kInt64:
        out[a.key] = a.value.int64();
        continue;
      case log::Value::Kind::kUint64:
        out[a.key] = a.value.uint64();
        continue;
      case log::Value::Kind::kBool:
        out[a.key] = a.value.boolean();
        continue;
      default:
        break;
    }
    auto value = base::ParseJson(a.value.ToJson());
    out[a.key] = value ? std::move(*value) : json(a.value.ToJson());
  }
  return out;
}

namespace {

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII text as a JSON string, escaped as the JSON library's dump escapes it.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  // The runs between escaped bytes go in whole.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (!base::NeedsJsonEscape(u)) continue;
    out.append(s.data() + run, i - run);
    base::AppendJsonEscape(out, u);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// A finite number as AttrsToJsonText writes it; false (nothing written) for another.
bool AppendFiniteNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  // The line writes the shortest text that reads back as the number. A text without a point or
  // an exponent reads back as an integer ("-0" as 0); any other as the number itself.
  // A number with a fraction never reads back from digits alone: it needs no look at that text.
  char text[64];
  std::string_view written = ".";
  if (d == std::trunc(d)) {
    char* end = fmt::format_to_n(text, sizeof(text) - 1, "{}", d).out;
    written = std::string_view(text, static_cast<size_t>(end - text));
  }
  if (written.find_first_of(".eE") != std::string_view::npos) {
    // What the JSON library's dump writes for a finite number.
    char dumped[64];
    char* dumped_end = nlohmann::detail::to_chars(dumped, dumped + sizeof(dumped), d);
    out.append(dumped, static_cast<size_t>(dumped_end - dumped));
  } else {
    out += written == "-0" ? std::string_view("0") : written;
  }
  return true;
}

}  // namespace

AttrsText::AttrsText() : AttrsText(std::string()) {}

AttrsText::AttrsText(std::string buffer) : out_(std::move(buffer)) {
  out_.clear();
  out_.reserve(256);
  out_.push_back('{');
}

namespace {

// How AttrsText writes an ASCII text: whole when nothing in it is escaped.
enum class TextKind { kPlain, kEscaped, kNotAscii };

// (Inlined: it runs for every key and value of every request's entry, mostly short texts.)
[[gnu::always_inline]] inline TextKind KindOf(std::string_view text) {
  // Eight bytes at a time: any byte with its top bit set (not ASCII), any below 0x20 or equal to
  // '"' or '\\' (escaped: base::NeedsJsonEscape). Each test finds whether such a byte is there,
  // not where.
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kTops = 0x8080808080808080ull;
  auto has_zero = [](uint64_t w) { return (w - kOnes) & ~w & kTops; };
  uint64_t tops = 0;
  uint64_t escaped = 0;
  auto look = [&](uint64_t w) {
    tops |= w & kTops;
    escaped |= ((w - kOnes * 0x20) & ~w & kTops) | has_zero(w ^ (kOnes * '"')) |
               has_zero(w ^ (kOnes * '\\'));
  };
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof(w));
    look(w);
  }
  if (n > 0) {
    // The last bytes, in one word: the text's last eight (some looked at again); of a shorter
    // text its first and last four, or its first, middle and last byte among plain ones.
    uint64_t w;
    if (text.size() >= 8) {
      std::memcpy(&w, text.data() + text.size() - 8, sizeof(w));
    } else if (n >= 4) {
      uint32_t first, last;
      std::memcpy(&first, p, sizeof(first));
      std::memcpy(&last, p + n - 4, sizeof(last));
      w = first | (uint64_t{last} << 32);
    } else {
      auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
      w = (kOnes * 'x' & ~uint64_t{0xffffff}) | byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
    }
    look(w);
  }
  if (tops != 0) return TextKind::kNotAscii;
  return escaped != 0 ? TextKind::kEscaped : TextKind::kPlain;
}

// Appends the pieces to `out` with one growth of it.
template <size_t N>
void AppendPieces(std::string& out, const std::array<std::string_view, N>& pieces) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  const size_t at = out.size();
  // The size written is returned, not the one passed in: growing, libstdc++ 12 passes the new
  // capacity instead.
  out.resize_and_overwrite(at + size, [&](char* data, size_t) {
    char* w = data + at;
    for (std::string_view p : pieces) {
      if (p.empty()) continue;  // (an empty view's data may be null, which memcpy must not get)
      std::memcpy(w, p.data(), p.size());
      w += p.size();
    }
    return at + size;
  });
}

}  // namespace

void AttrsText::Key(std::string_view key) {
  const std::string_view comma = out_.size() > 1 ? std::string_view(",", 1) : std::string_view();
  if (KindOf(key) == TextKind::kEscaped) {
    out_ += comma;
    AppendJsonString(out_, key);
    out_ += ':';
    return;
  }
  AppendPieces<4>(out_, {comma, "\"", key, "\":"});
}

bool AttrsText::String(std::string_view key, std::string_view value) {
  const TextKind kind = KindOf(value);
  if (kind == TextKind::kNotAscii) return false;
  if (kind == TextKind::kEscaped || KindOf(key) == TextKind::kEscaped) {
    Key(key);
    AppendJsonString(out_, value);
    return true;
  }
  // The common case in one piece: ,"key":"value"
  const bool comma = out_.size() > 1;
  const size_t at = out_.size();
  const size_t size = at + comma + key.size() + value.size() + 5;
  // The size written is returned, not the one passed in (see AppendPieces).
  out_.resize_and_overwrite(size, [&](char* data, size_t) {
    char* w = data + at;
    if (comma) *w++ = ',';
    *w++ = '"';
    if (!key.empty()) std::memcpy(w, key.data(), key.size());
    w += key.size();
    std::memcpy(w, "\":\"", 3);
    w += 3;
    if (!value.empty()) std::memcpy(w, value.data(), value.size());
    w[value.size()] = '"';
    return size;
  });
  return true;
}

void AttrsText::Int64(std::string_view key, int64_t value) {
  Key(key);
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out_.append(digits, static_cast<size_t>(end - digits));
}

bool AttrsText::Float64(std::string_view key, double value) {
  if (!std::isfinite(value)) return false;
  Key(key);
  return AppendFiniteNumber(out_, value);
}

std::string AttrsText::Take() && {
  out_.push_back('}');
  return std::move(out_);
}

std::string AttrsToJsonText(std::span<const log::Attr> attrs) {
  // An object's text is its members' texts in key order, the last of equal keys winning, so
  // each value is written on its own: ASCII texts, integers and flags directly, the rest
  // through their JSON form as AttrsToJson takes them.
  std::vector<const log::Attr*> order;
  order.reserve(attrs.size());
  for (const auto& a : attrs) order.push_back(&a);
  // Stable, and without the buffer std::stable_sort takes: an entry has a dozen attributes.
  for (size_t i = 1; i < order.size(); ++i) {
    const log::Attr* a = order[i];
    size_t j = i;
    for (; j > 0 && a->key < order[j - 1]->key; --j) order[j] = order[j - 1];
    order[j] = a;
  }
  std::string out;
  out.reserve(24 * order.size() + 2);
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < order.size(); ++i) {
    const log::Attr& a = *order[i];
    if (i + 1 < order.size() && order[i + 1]->key == a.key) continue;
    if (!first) out.push_back(',');
    first = false;
    if (IsAscii(a.key)) {
      AppendJsonString(out, a.key);
    } else {
      out += base::DumpJson(json(a.key));
    }
    out.push_back(':');
    switch (a.value.kind()) {
      case log::Value::Kind::kString:
        if (IsAscii(a.value.string())) {
          AppendJsonString(out, a.value.string());
          continue;
        }
        break;
      case log::Value::Kind::kInt64:
        fmt::format_to(std::back_inserter(out), "{}", a.value.int64());
        continue;
      case log::Value::Kind::kUint64:
        fmt::format_to(std::back_inserter(out), "{}", a.value.uint64());
        continue;
      case log::Value::Kind::kBool:
        out += a.value.boolean() ? "true" : "false";
        continue;
      case log::Value::Kind::kFloat64:
      case log::Value::Kind::kDuration: {
        double d = a.value.kind() == log::Value::Kind::kFloat64
                       ? a.value.float64()
                       : std::chrono::duration<double, std::milli>(a.value.duration()).count();
        if (AppendFiniteNumber(out, d)) continue;
        break;
      }
      default:
        break;
    }
    std::string text = a.value.ToJson();
    auto value = base::ParseJson(text);
    out += base::DumpJson(value ? *value : json(std::move(text)));
  }
  out.push_back('}');
  return out;
}

LogStore::LogStore(std::unique_ptr<db::Database> db, Options options)
    : db_(std::move(db)),
      options_(options),
      clock_(options.clock ? *options.clock : base::Clock::Real()),
      min_level_(options.min_level),
      max_days_(options.max_days) {
  if (options_.batch_size == 0) options_.batch_size = 1;
  writer_ = std::thread([this] { RunWriter(); });
}

base::Result<std::shared_ptr<LogStore>> LogStore::Open(const std::filesystem::path& path,
                                                       Options options) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  db::DatabaseOptions db_options;
  db_options.max_readers = 2;
  auto db = db::Database::Open(path.string(), db_options);
  if (!db) return base::Fail(base::Wrap("failed to open the log store", db.error()));
  auto st = (*db)->Exec(
      "CREATE TABLE IF NOT EXISTS _logs (id INTEGER PRIMARY KEY AUTOINCREMENT, level INTEGER NOT "
      "NULL DEFAULT 0, message TEXT NOT NULL DEFAULT '', data JSON NOT NULL DEFAULT '{}', "
      "created TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS idx_logs_created ON _logs (created);"
      // Levels other than info's: the bulk of the entries (info, every request that did not fail)
      // is left out, so that writing one costs no index but the time's. A level filter reads
      // this index for the levels it keeps above info and for those it leaves out below it
      // (Where, Count); an older store's index of every level is replaced by it.
      "DROP INDEX IF EXISTS idx_logs_level;"
      "CREATE INDEX IF NOT EXISTS idx_logs_level_not_info ON _logs (level) WHERE level <> 0;");
  if (!st) return base::Fail(base::Wrap("failed to create the log table", st.error()));
  return std::shared_ptr<LogStore>(new LogStore(std::move(*db), options));
}

base::Result<std::shared_ptr<LogStore>> LogStore::OpenDataDir(const std::filesystem::path& dir,
                                                              Options options) {
  return Open(dir / kFileName, options);
}

LogStore::~LogStore() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

LogStore::PendingEntry& LogStore::Slots::Add() {
  if (size_ == slots_.size()) slots_.emplace_back();
  return slots_[size_++];
}

void LogStore::Slots::TakeFrom(Slots& other) {
  for (size_t i = 0; i < other.size_; ++i) {
    PendingEntry& from = other.slots_[i];
    PendingEntry& to = Add();
    to.created.swap(from.created);
    to.level = from.level;
    to.message.swap(from.message);
    to.data.swap(from.data);
  }
  other.size_ = 0;
}

void LogStore::Slots::Clear(size_t keep) {
  size_ = 0;
  if (slots_.size() > keep) slots_.resize(keep);
}

size_t LogStore::SlotsKept() const {
  // A round's worth and as much again (a writer woken by a full batch finds it grown).
  return std::min(options_.max_pending, 2 * options_.batch_size);
}

void LogStore::Log(const base::Context&, int level, std::string_view message,
                   std::span<const log::Attr> attrs) {
  if (!Takes(level)) return;
  Queue(level, message, AttrsToJsonText(attrs));
}

void LogStore::LogText(int level, std::string_view message, std::string_view data) {
  if (!Takes(level)) return;
  Queue(level, message, data);
}

bool LogStore::Takes(int level) const { return level >= min_level_.load() && max_days_.load() > 0; }

void LogStore::Queue(int level, std::string_view message, std::string_view data) {
  const std::array<char, 24> created = base::FormatTimestampChars(clock_.Now());
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (pending_.size() >= options_.max_pending) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    PendingEntry& p = pending_.Add();
    p.created.assign(created.data(), created.size());
    p.level = level;
    p.message.assign(message);
    p.data.assign(data);
    // Once per batch: a writer still busy with the last one looks again when it is done.
    wake = pending_.size() == options_.batch_size && !retry_wait_;
  }
  if (wake) wake_.notify_one();
}

void LogStore::Flush(const base::Context&) { (void)FlushNow(); }  // a failed batch stays queued

base::Status LogStore::FlushNow() {
  // The writer cannot wait for itself (a fatal entry logged while it writes flushes).
  if (std::this_thread::get_id() == writer_.get_id()) return base::Ok();
  std::unique_lock<std::mutex> lock(mu_);
  if (pending_.empty() && writing_ == 0) return base::Ok();
  const uint64_t ticket = ++flushes_asked_;
  wake_.notify_one();
  written_.wait(lock, [&] { return flushes_done_ >= ticket; });
  return last_status_;
}

void LogStore::RunWriter() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] {
      return stop_ || flushes_done_ != flushes_asked_ ||
             (!retry_wait_ && pending_.size() >= options_.batch_size);
    });
    if (stop_) break;
    WriteRoundLocked(lock);
  }
  // Closing: everything queued is written, unless writing fails (what is left then is lost:
  // there is nowhere left to keep it).
  while (!pending_.empty()) {
    WriteRoundLocked(lock);
    if (!last_status_) break;
  }
  ReportDropsLocked(/*force=*/true);
  if (!pending_.empty()) WriteRoundLocked(lock);
}

void LogStore::WriteRoundLocked(std::unique_lock<std::mutex>& lock) {
  const uint64_t asked = flushes_asked_;
  Slots batch;
  batch.swap(pending_);
  // The queue goes on in the slots of the last round, so logging reuses their buffers.
  pending_.swap(spare_);
  writing_ = batch.size();
  lock.unlock();
  // A failed write cannot be logged here: the entry would come back to this store.
  base::Status st = batch.empty() ? base::Ok() : WriteBatch(batch.entries());
  lock.lock();
  writing_ = 0;
  if (!st) {
    // Back in front of what came meanwhile, so that a later round retries it in order; what
    // goes beyond the bound is dropped, newest first, as new entries are when the queue is full.
    batch.TakeFrom(pending_);
    if (batch.size() > options_.max_pending) {
      dropped_.fetch_add(batch.size() - options_.max_pending, std::memory_order_relaxed);
      batch.Truncate(options_.max_pending);
    }
    batch.swap(pending_);
  }
  batch.Clear(SlotsKept());
  spare_.swap(batch);
  retry_wait_ = !st;
  last_status_ = std::move(st);
  flushes_done_ = asked;
  written_.notify_all();
  ReportDropsLocked(/*force=*/false);
}

void LogStore::ReportDropsLocked(bool force) {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  if (dropped == drops_reported_) return;
  const base::Time now = clock_.Now();
  if (!force && drops_reported_ != 0 && now - drops_reported_at_ < options_.flush_interval) return;
  const std::vector<log::Attr> attrs = {log::Uint64Attr("dropped", dropped - drops_reported_),
                                        log::Uint64Attr("droppedTotal", dropped)};
  drops_reported_ = dropped;
  drops_reported_at_ = now;
  // Queued past the bound (one entry a flush interval at most), straight into this store: the
  // logger would forward it back here anyway, and the writer must not wait on the logger.
  PendingEntry& p = pending_.Add();
  p.created = base::FormatTimestamp(now);
  p.level = kWarnLevel;
  p.message = "Log entries dropped: the log store could not write them as fast as they came";
  p.data = AttrsToJsonText(attrs);
}

namespace {

// Rows per INSERT: one statement takes many rows (and moves the AUTOINCREMENT counter once, not
// per row). A batch goes in chunks of powers of two up to this, so that few texts are prepared.
constexpr size_t kRowsPerInsert = 64;

// The INSERT of `rows` rows, its values in the order level, message, data, created, row by row.
std::string InsertSql(size_t rows) {
  std::string sql = "INSERT INTO _logs (level, message, data, created) VALUES ";
  for (size_t i = 0; i < rows; ++i) {
    if (i > 0) sql += ", ";
    sql += fmt::format("({{:l{0}}}, {{:m{0}}}, {{:d{0}}}, {{:c{0}}})", i);
  }
  return sql;
}

}  // namespace

base::Status LogStore::WriteBatch(std::span<const PendingEntry> batch) {
  static const std::vector<std::string> kInserts = [] {
    std::vector<std::string> texts(kRowsPerInsert + 1);
    for (size_t n = 1; n <= kRowsPerInsert; n *= 2) texts[n] = InsertSql(n);
    return texts;
  }();
  return db_->RunInTransaction([&]() -> base::Status {
    // The entries' texts are bound where they are, by position.
    std::vector<db::ValueView> values;
    values.reserve(4 * std::min(kRowsPerInsert, batch.size()));
    for (size_t at = 0; at < batch.size();) {
      size_t rows = kRowsPerInsert;
      while (rows > batch.size() - at) rows /= 2;
      values.clear();
      for (size_t i = at; i < at + rows; ++i) {
        const PendingEntry& p = batch[i];
        values.emplace_back(int64_t{p.level});
        values.emplace_back(std::string_view(p.message));
        values.emplace_back(std::string_view(p.data));
        values.emplace_back(std::string_view(p.created));
      }
      auto st = db_->ExecOrdered(kInserts[rows], values);
      if (!st) return base::Fail(base::Wrap("failed to write log entries", st.error()));
      at += rows;
    }
    return base::Ok();
  });
}

base::Result<int64_t> LogStore::Prune() {
  int days = max_days_.load();
  if (days < 0) days = 0;
  std::string cutoff = base::FormatTimestamp(clock_.Now() - std::chrono::hours(24) * days);
  auto n = db_->Exec("DELETE FROM _logs WHERE created < {:cutoff}", {{"cutoff", cutoff}});
  if (!n) return base::Fail(base::Wrap("failed to prune log entries", n.error()));
  return *n;
}

void LogStore::RunFlusher(const base::Context& ctx) {
  base::Ticker ticker(clock_, options_.flush_interval);
  base::Time next_prune = clock_.Now();
  // A failed batch stays pending for the next tick, a failed prune is tried again at the next
  // interval; neither can be logged, as the entry would come back to this store.
  while (ticker.Next(ctx)) {
    (void)FlushNow();  // the writer writes; this waits for it
    if (clock_.Now() >= next_prune) {
      (void)Prune();
      next_prune = clock_.Now() + options_.prune_interval;
    }
  }
  (void)FlushNow();
}

namespace {

// The WHERE clause of the filters (fixed text; every value bound in `params`). A lowest level
// above info's names the partial index's condition too, so that the index of the levels other
// than info's serves the filter; `with_level` false leaves the level out (Count's other part).
std::string Where(const ListOptions& options, db::Params& params, bool with_level = true) {
  std::vector<std::string> terms;
  if (options.min_level && with_level) {
    terms.push_back(*options.min_level > 0 ? "level >= {:level} AND level <> 0"
                                           : "level >= {:level}");
    params["level"] = int64_t{*options.min_level};
  }
  if (!options.since.empty()) {
    terms.push_back("created >= {:since}");
    params["since"] = options.since;
  }
  if (!options.until.empty()) {
    terms.push_back("created < {:until}");
    params["until"] = options.until;
  }
  if (!options.text.empty()) {
    terms.push_back("(message LIKE {:text} ESCAPE '\\' OR data LIKE {:text} ESCAPE '\\')");
    params["text"] = "%" + db::EscapeLike(options.text) + "%";
  }
  std::string sql;
  for (size_t i = 0; i < terms.size(); ++i) sql += (i ? " AND " : " WHERE ") + terms[i];
  return sql;
}

Entry EntryOf(const db::Row& r) {
  auto data = base::ParseJson(r.Text("data"));
  return Entry{r.Int("id"), r.Text("created"), static_cast<int>(r.Int("level")), r.Text("message"),
               data && data->is_object() ? std::move(*data) : json::object()};
}

}  // namespace

base::Result<std::vector<Entry>> LogStore::List(const ListOptions& options) const {
  db::Params params{{"limit", static_cast<int64_t>(options.limit)},
                    {"offset", static_cast<int64_t>(options.offset)}};
  std::string sql = "SELECT id, level, message, data, created FROM _logs" + Where(options, params) +
                    " ORDER BY created DESC, id DESC LIMIT {:limit} OFFSET {:offset}";
  auto rows = db_->Query(sql, params);
  if (!rows) return base::Fail(base::Wrap("failed to list log entries", rows.error()));
  std::vector<Entry> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(EntryOf(r));
  return out;
}

base::Result<int64_t> LogStore::Count(const ListOptions& options) const {
  db::Params params;
  std::string sql;
  if (options.min_level && *options.min_level <= 0) {
    // Every level at or below info's but a few: all the entries the other filters find, less
    // those below the lowest level, which are all in the index of the levels other than info's.
    params["level"] = int64_t{*options.min_level};
    const std::string others = Where(options, params, /*with_level=*/false);
    sql = "SELECT (SELECT COUNT(*) FROM _logs" + others + ") - (SELECT COUNT(*) FROM _logs" +
          (others.empty() ? " WHERE " : others + " AND ") + "level < {:level} AND level <> 0)";
  } else {
    sql = "SELECT COUNT(*) FROM _logs" + Where(options, params);
  }
  auto n = db_->QueryInt(sql, params);
  if (!n) return base::Fail(base::Wrap("failed to count log entries", n.error()));
  return *n;
}

base::Result<Entry> LogStore::Find(int64_t id) const {
  auto row = db_->QueryOne("SELECT id, level, message, data, created FROM _logs WHERE id = {:id}",
                           {{"id", id}});
  if (!row) return base::Fail(base::Wrap("failed to find the log entry", row.error()));
  return EntryOf(*row);
}

base::Result<std::vector<HourCount>> LogStore::CountByHour(const ListOptions& options) const {
  db::Params params{{"type_path", "$." + std::string(kTypeKey)},
                    {"request", std::string(kRequestType)},
                    {"error_level", int64_t{kErrorLevel}}};
  std::string sql =
      "SELECT substr(created, 1, 13) AS hour, COUNT(*) AS total, "
      "SUM(CASE WHEN json_valid(data) AND json_extract(data, {:type_path}) = {:request} "
      "THEN 1 ELSE 0 END) AS requests, "
      "SUM(CASE WHEN level >= {:error_level} THEN 1 ELSE 0 END) AS errors FROM _logs" +
      Where(options, params) + " GROUP BY hour ORDER BY hour";
  auto rows = db_->Query(sql, params);
  if (!rows) return base::Fail(base::Wrap("failed to count log entries", rows.error()));
  std::vector<HourCount> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(
        {r.Text("hour") + ":00:00.000Z", r.Int("total"), r.Int("requests"), r.Int("errors")});
  }
  return out;
}

size_t LogStore::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return pending_.size() + writing_;
}

int FollowSettings(const std::shared_ptr<LogStore>& store, settings::Manager& manager) {
  auto apply = [](LogStore& s, const settings::Settings& cfg) {
    s.SetMinLevel(cfg.logs.min_level);
    s.SetMaxDays(cfg.logs.max_days);
  };
  apply(*store, manager.Get());
  std::weak_ptr<LogStore> weak = store;
  return manager.OnChange([weak, apply](const settings::Settings& now, const settings::Settings&) {
    if (auto s = weak.lock()) apply(*s, now);
  });
}

}  // namespace tallowfen::framework::logstore
