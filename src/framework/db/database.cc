#include "framework/db/database.h"

#include <linux/futex.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "framework/db/sql.h"

namespace tallowfen::framework::db {

bool SqlError::IsUniqueViolation() const {
  return extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool SqlError::IsStorageFailure() const {
  switch (code) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
      return true;
    default:
      return false;
  }
}

bool IsStorageFailure(const base::Error& err) {
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    if (const SqlError* sql = e->Payload<SqlError>(); sql && sql->IsStorageFailure()) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Row

namespace {
const Value& NullValue() {
  static const Value v = nullptr;
  return v;
}
const std::vector<std::string>& NoColumns() {
  static const std::vector<std::string> v;
  return v;
}

std::string ValueText(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2:
      return fmt::format("{}", std::get<double>(v));
    case 3:
      return std::get<std::string>(v);
    case 4:
      return std::get<Blob>(v).bytes;
    default:
      return "";
  }
}

double ParseDouble(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  return r.ec == std::errc() ? d : 0;
}

int64_t ValueInt(const Value& v) {
  switch (v.index()) {
    case 1:
      return std::get<int64_t>(v);
    case 2:
      return static_cast<int64_t>(std::get<double>(v));
    case 3: {
      const std::string& s = std::get<std::string>(v);
      int64_t i = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), i);
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return i;
      return static_cast<int64_t>(ParseDouble(s));
    }
    default:
      return 0;
  }
}

double ValueDouble(const Value& v) {
  switch (v.index()) {
    case 1:
      return static_cast<double>(std::get<int64_t>(v));
    case 2:
      return std::get<double>(v);
    case 3:
      return ParseDouble(std::get<std::string>(v));
    default:
      return 0;
  }
}

bool ValueBool(const Value& v) {
  if (v.index() == 3) {
    const std::string& s = std::get<std::string>(v);
    return s == "true" || s == "TRUE" || ValueDouble(v) != 0;
  }
  return ValueDouble(v) != 0;
}
}  // namespace

const std::vector<std::string>& Row::Columns() const { return columns_ ? *columns_ : NoColumns(); }

int Row::Index(std::string_view column) const {
  if (!columns_) return -1;
  for (size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return static_cast<int>(i);
  }
  return -1;
}

const Value& Row::At(size_t i) const { return i < values_.size() ? values_[i] : NullValue(); }
bool Row::IsNull(size_t i) const { return At(i).index() == 0; }
std::string Row::Text(size_t i) const { return ValueText(At(i)); }
int64_t Row::Int(size_t i) const { return ValueInt(At(i)); }
double Row::Double(size_t i) const { return ValueDouble(At(i)); }
bool Row::Bool(size_t i) const { return ValueBool(At(i)); }

const Value& Row::Get(std::string_view column) const {
  int i = Index(column);
  return i < 0 ? NullValue() : values_[i];
}
bool Row::IsNull(std::string_view column) const { return Get(column).index() == 0; }
std::string Row::Text(std::string_view column) const { return ValueText(Get(column)); }
int64_t Row::Int(std::string_view column) const { return ValueInt(Get(column)); }
double Row::Double(std::string_view column) const { return ValueDouble(Get(column)); }
bool Row::Bool(std::string_view column) const { return ValueBool(Get(column)); }

// ---------------------------------------------------------------------------------------------
// RowView

int RowView::size() const { return sqlite3_column_count(stmt_); }
std::string_view RowView::ColumnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}
bool RowView::IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
bool RowView::IsInteger(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_INTEGER; }
bool RowView::IsFloat(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_FLOAT; }
bool RowView::IsBlob(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_BLOB; }
std::string_view RowView::Text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
std::string_view RowView::Bytes(int i) const {
  const void* p = sqlite3_column_blob(stmt_, i);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}
int64_t RowView::Int(int i) const { return sqlite3_column_int64(stmt_, i); }
double RowView::Double(int i) const { return sqlite3_column_double(stmt_, i); }
Value RowView::Get(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt_, i);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, i);
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(stmt_, i);
      int n = sqlite3_column_bytes(stmt_, i);
      return p ? Blob(p, static_cast<size_t>(n)) : Blob();
    }
    default:
      return std::string(Text(i));
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

// SQLite counts every allocation under one process-wide mutex unless told not to; with readers
// running in parallel that mutex becomes the busiest lock of the server. Nothing here reads the
// counters (sqlite3_memory_used, heap limits).
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

namespace {

thread_local ScopedQueryBudget* t_budget = nullptr;

// Rows written for this thread (see RowsWrittenByThisThread); while a grouped transaction's
// leader runs a member, its rows go to the member's count instead.
thread_local uint64_t t_rows_written = 0;
thread_local uint64_t* t_row_sink = nullptr;
uint64_t& RowSink() { return t_row_sink ? *t_row_sink : t_rows_written; }

// SQLite calls this every few thousand virtual-machine steps of a running statement.
int OnProgress(void*) { return t_budget && t_budget->Expired() ? 1 : 0; }

base::Error SqliteError(sqlite3* db, int rc) {
  if ((rc & 0xff) == SQLITE_INTERRUPT && t_budget && t_budget->exceeded())
    return ErrQueryInterrupted();
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error::WithPayload(msg ? msg : "sqlite error", SqlError{rc & 0xff, ext});
}

struct Hash : std::hash<std::string_view> {
  using is_transparent = void;
};

// What a prepared statement reads, as SQLite's authorizer reported it while preparing it.
struct StmtInfo {
  std::vector<std::string> tables;  // tables and views of the main schema it reads, each once
  // Its result is a function of those tables' rows and its bound values: it reads nothing else
  // (no temporary, virtual, WITHOUT ROWID or schema table) and calls only functions whose result
  // depends on their arguments alone.
  bool deterministic = true;
  bool ddl = false;             // it changes the schema
  uint64_t schema = 0;          // the schema generation it was prepared under
  bool saw_vtab_setup = false;  // SQLite registered an eponymous virtual table for it
  // Its parameters' names as SQLite reports them (":name"; "" for a positional one), by index
  // less one: SQLite finds a name by walking the list of all of them.
  std::vector<std::string> params;
};

// Functions of SQLite whose results depend only on their arguments.
bool IsDeterministicFunction(std::string_view name) {
  static const std::set<std::string, std::less<>> kNames = {"->",
                                                            "->>",
                                                            "abs",
                                                            "avg",
                                                            "char",
                                                            "coalesce",
                                                            "concat",
                                                            "concat_ws",
                                                            "count",
                                                            "format",
                                                            "glob",
                                                            "group_concat",
                                                            "hex",
                                                            "ifnull",
                                                            "iif",
                                                            "instr",
                                                            "json",
                                                            "json_array",
                                                            "json_array_length",
                                                            "json_extract",
                                                            "json_group_array",
                                                            "json_group_object",
                                                            "json_insert",
                                                            "json_object",
                                                            "json_patch",
                                                            "json_quote",
                                                            "json_remove",
                                                            "json_replace",
                                                            "json_set",
                                                            "json_type",
                                                            "json_valid",
                                                            "length",
                                                            "like",
                                                            "likelihood",
                                                            "likely",
                                                            "lower",
                                                            "ltrim",
                                                            "max",
                                                            "min",
                                                            "nullif",
                                                            "octet_length",
                                                            "printf",
                                                            "quote",
                                                            "replace",
                                                            "round",
                                                            "rtrim",
                                                            "sign",
                                                            "string_agg",
                                                            "substr",
                                                            "substring",
                                                            "sum",
                                                            "total",
                                                            "trim",
                                                            "typeof",
                                                            "unhex",
                                                            "unicode",
                                                            "unlikely",
                                                            "upper",
                                                            "zeroblob"};
  std::string lower(name);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return kNames.contains(lower);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

class Conn {
 public:
  // Installs the authorizer that fills the StmtInfo of each statement prepared through Prepare.
  explicit Conn(sqlite3* db) : db_(db) { sqlite3_set_authorizer(db_, &Conn::Authorize, this); }
  ~Conn() {
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    if (schema_stmt_) sqlite3_finalize(schema_stmt_);
    sqlite3_close_v2(db_);
  }
  sqlite3* db() const { return db_; }

  // A cached prepared statement for a single-statement SQL text, or nullptr with `multi` set
  // when the text holds more than one statement. A statement prepared under another schema
  // generation than `schema` is prepared again, so that its StmtInfo is current.
  base::Result<sqlite3_stmt*> Prepare(std::string_view sql, bool& multi, uint64_t schema = 0,
                                      const StmtInfo** info = nullptr) {
    multi = false;
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
      if (it->second.info->schema == schema) {
        if (info) *info = it->second.info.get();
        return it->second.stmt;
      }
      sqlite3_finalize(it->second.stmt);
      cache_.erase(it);
    }
    if (cache_.size() >= kMaxCached) {
      // No statement of this connection is running while another one is prepared.
      for (auto& [text, c] : cache_) sqlite3_finalize(c.stmt);
      cache_.clear();
    }
    auto converted = ConvertPlaceholders(sql);
    if (!converted) return base::Fail(converted.error());
    auto collected = std::make_unique<StmtInfo>();
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = PrepareCollecting(converted->c_str(), static_cast<int>(converted->size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, &tail, *collected);
    if (rc != SQLITE_OK) return base::Fail(SqliteError(db_, rc));
    if (tail && !IsBlank(tail)) {
      sqlite3_finalize(stmt);
      multi = true;
      return nullptr;
    }
    if (!stmt) return base::Fail("empty SQL statement");
    collected->schema = schema;
    collected->params.resize(size_t(sqlite3_bind_parameter_count(stmt)));
    for (size_t i = 0; i < collected->params.size(); ++i) {
      const char* name = sqlite3_bind_parameter_name(stmt, int(i + 1));
      if (name) collected->params[i] = name;
    }
    if (collected->deterministic && sqlite3_stmt_readonly(stmt)) CheckTables(*collected);
    if (info) *info = collected.get();
    cache_.emplace(std::string(sql), Cached{stmt, std::move(collected)});
    return stmt;
  }

  // Drops the kept statement of `sql`: SQLite prepared it again while it ran (its schema had
  // changed since), without reporting to the authorizer, so its StmtInfo may be stale.
  void Forget(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) return;
    sqlite3_finalize(it->second.stmt);
    cache_.erase(it);
  }

  // sqlite3_prepare_v3 with `info` filled from what the authorizer reports.
  int PrepareCollecting(const char* sql, int size, unsigned flags, sqlite3_stmt** stmt,
                        const char** tail, StmtInfo& info) {
    collecting_ = &info;
    int rc = sqlite3_prepare_v3(db_, sql, size, flags, stmt, tail);
    collecting_ = nullptr;
    return rc;
  }

  static bool IsBlank(const char* s) {
    // Whitespace, semicolons and comments only.
    while (*s) {
      if (*s == ' ' || *s == '\n' || *s == '\t' || *s == '\r' || *s == ';') {
        ++s;
      } else if (s[0] == '-' && s[1] == '-') {
        while (*s && *s != '\n') ++s;
      } else if (s[0] == '/' && s[1] == '*') {
        const char* e = strstr(s + 2, "*/");
        if (!e) return true;
        s = e + 2;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  struct Cached {
    sqlite3_stmt* stmt;
    std::unique_ptr<const StmtInfo> info;
  };

  // SQLite calls this while it prepares a statement (also when it prepares one again after a
  // schema change, when nothing is collected). It never denies anything.
  static int Authorize(void* self, int action, const char* a, const char* b, const char* schema,
                       const char*) {
    auto* conn = static_cast<Conn*>(self);
    StmtInfo* info = conn->collecting_;
    if (!info) return SQLITE_OK;
    std::string_view first = a ? a : "";
    switch (action) {
      case SQLITE_READ: {
        // A table none of whose columns is read (COUNT(*)) comes without its schema; one of the
        // temporary schema of the same name is found by CheckTables.
        bool main = schema ? std::string_view(schema) == "main" : (!b || !*b);
        if (!main) {
          info->deterministic = false;
        } else if (std::find(info->tables.begin(), info->tables.end(), first) ==
                   info->tables.end()) {
          info->tables.emplace_back(first);
        }
        break;
      }
      case SQLITE_FUNCTION:
        if (!IsDeterministicFunction(b ? b : "")) info->deterministic = false;
        break;
      case SQLITE_UPDATE:
        // Registering an eponymous virtual table (json_each) updates the schema table once per
        // connection, inside the first statement that uses it.
        if (StartsWithNoCase(first, "sqlite_")) info->saw_vtab_setup = true;
        break;
      case SQLITE_SELECT:
      case SQLITE_RECURSIVE:
        break;
      case SQLITE_CREATE_INDEX:
      case SQLITE_CREATE_TABLE:
      case SQLITE_CREATE_TEMP_INDEX:
      case SQLITE_CREATE_TEMP_TABLE:
      case SQLITE_CREATE_TEMP_TRIGGER:
      case SQLITE_CREATE_TEMP_VIEW:
      case SQLITE_CREATE_TRIGGER:
      case SQLITE_CREATE_VIEW:
      case SQLITE_DROP_INDEX:
      case SQLITE_DROP_TABLE:
      case SQLITE_DROP_TEMP_INDEX:
      case SQLITE_DROP_TEMP_TABLE:
      case SQLITE_DROP_TEMP_TRIGGER:
      case SQLITE_DROP_TEMP_VIEW:
      case SQLITE_DROP_TRIGGER:
      case SQLITE_DROP_VIEW:
      case SQLITE_ALTER_TABLE:
      case SQLITE_CREATE_VTABLE:
      case SQLITE_DROP_VTABLE:
        info->ddl = true;
        info->deterministic = false;
        break;
      default:
        info->deterministic = false;
        break;
    }
    return SQLITE_OK;
  }

  // A read of the schema table, a temporary table, a virtual table (but json_each and json_tree,
  // functions of their arguments) or a WITHOUT ROWID table (whose writes SQLite does not report
  // row by row) makes the statement's result more than a function of its tables' rows.
  void CheckTables(StmtInfo& info) {
    if (!schema_stmt_ &&
        sqlite3_prepare_v2(db_,
                           "SELECT type, sql, 0 FROM main.sqlite_schema WHERE name = ?1 COLLATE "
                           "NOCASE UNION ALL SELECT type, sql, 1 FROM temp.sqlite_schema WHERE "
                           "name = ?1 COLLATE NOCASE ORDER BY 3 DESC",
                           -1, &schema_stmt_, nullptr) != SQLITE_OK) {
      schema_stmt_ = nullptr;
      info.deterministic = false;
      return;
    }
    std::erase_if(info.tables, [&](const std::string& t) {
      return info.saw_vtab_setup && StartsWithNoCase(t, "sqlite_");
    });
    for (const auto& table : info.tables) {
      if (StartsWithNoCase(table, "sqlite_")) {
        info.deterministic = false;
        break;
      }
      sqlite3_bind_text(schema_stmt_, 1, table.data(), int(table.size()), SQLITE_STATIC);
      int rc = sqlite3_step(schema_stmt_);
      bool ok = false;
      if (rc == SQLITE_ROW && sqlite3_column_int(schema_stmt_, 2) == 1) {
        ok = false;  // a temporary table or view hides the main one
      } else if (rc == SQLITE_ROW) {
        std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(schema_stmt_, 0)));
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(schema_stmt_, 1));
        std::string upper = text ? text : "";
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        ok = type == "view" || (type == "table" && !upper.starts_with("CREATE VIRTUAL") &&
                                upper.find("WITHOUT ROWID") == std::string::npos);
      } else if (rc == SQLITE_DONE) {
        ok = table == "json_each" || table == "json_tree";
      }
      sqlite3_reset(schema_stmt_);
      sqlite3_clear_bindings(schema_stmt_);
      if (!ok) {
        info.deterministic = false;
        break;
      }
    }
  }

  static constexpr size_t kMaxCached = 512;
  sqlite3* db_;
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
  StmtInfo* collecting_ = nullptr;
  sqlite3_stmt* schema_stmt_ = nullptr;
};

// The values of a statement's parameters: by name (a Params map) or, without one, by position.
struct Binds {
  Binds() = default;
  Binds(const Params& p) : named(&p) {}  // NOLINT: a Params map binds by name
  explicit Binds(std::span<const ValueView> values) : ordered(values), by_position(true) {}
  const Params* named = nullptr;
  std::span<const ValueView> ordered;
  bool by_position = false;
};

// Binds `v` to parameter `i` of `stmt`, a text without a copy; SQLite's result code.
int BindValue(sqlite3_stmt* stmt, int i, const ValueView& v) {
  switch (v.index()) {
    case 0:
      return sqlite3_bind_null(stmt, i);
    case 1:
      return sqlite3_bind_int64(stmt, i, std::get<int64_t>(v));
    case 2:
      return sqlite3_bind_double(stmt, i, std::get<double>(v));
    default: {
      const std::string_view s = std::get<std::string_view>(v);
      return sqlite3_bind_text(stmt, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
  }
}

// Binds every parameter of `stmt` to its value in `binds`; `names` are the statement's
// parameter names when it is a kept one (see StmtInfo::params). Texts are bound without a copy:
// every statement is reset and its bindings cleared (ResetGuard) before the values go.
base::Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Binds& binds,
                  const std::vector<std::string>* names = nullptr) {
  int count = sqlite3_bind_parameter_count(stmt);
  if (binds.by_position) {
    if (size_t(count) != binds.ordered.size())
      return base::Failf("{} values for a statement of {} parameters", binds.ordered.size(), count);
    for (int i = 1; i <= count; ++i) {
      if (int rc = BindValue(stmt, i, binds.ordered[size_t(i - 1)]); rc != SQLITE_OK)
        return base::Fail(SqliteError(db, rc));
    }
    return base::Ok();
  }
  static const Params kNone;
  const Params& params = binds.named ? *binds.named : kNone;
  for (int i = 1; i <= count; ++i) {
    const char* raw =
        names ? (*names)[size_t(i - 1)].c_str() : sqlite3_bind_parameter_name(stmt, i);
    if (!raw || (raw[0] != ':' && raw[0] != '@' && raw[0] != '$')) {
      return base::Fail("positional SQL parameters are not supported; use {:name}");
    }
    std::string_view name(raw + 1);
    auto it = params.find(name);
    if (it == params.end()) return base::Failf("no value bound for placeholder {{:{}}}", name);
    const int rc = std::visit(
        [&](const auto& v) -> int {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Blob>) {
            // A zero-length blob, not NULL, when it is empty.
            return sqlite3_bind_blob64(stmt, i, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
          } else {
            return BindValue(stmt, i, ValueView(v));
          }
        },
        it->second);
    if (rc != SQLITE_OK) return base::Fail(SqliteError(db, rc));
  }
  return base::Ok();
}

struct ResetGuard {
  sqlite3_stmt* stmt;
  bool finalize = false;
  ~ResetGuard() {
    if (finalize) {
      sqlite3_finalize(stmt);
    } else {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  }
};

// Steps `stmt` to the end, calling `row` for every row.
base::Status Run(sqlite3* db, sqlite3_stmt* stmt, const Binds& params,
                 const std::function<base::Status(sqlite3_stmt*)>& row,
                 const std::vector<std::string>* names = nullptr) {
  if (auto st = Bind(db, stmt, params, names); !st) return st;
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return base::Ok();
    if (rc != SQLITE_ROW) return base::Fail(SqliteError(db, rc));
    if (row) {
      if (auto st = row(stmt); !st) return st;
    }
  }
}

// Runs the statement `conn` keeps for `sql` to its end. When SQLite prepared it again while it
// ran (the schema changed after the text was prepared here), the authorizer did not see that
// prepare and its StmtInfo may tell of the old schema: the statement is dropped, to be prepared
// anew next time, and the read gets no stamp.
base::Status RunKept(Conn& conn, std::string_view sql, sqlite3_stmt* stmt, const StmtInfo& info,
                     const Binds& params, const std::function<base::Status(sqlite3_stmt*)>& row,
                     std::optional<ReadStamp>* stamp, int64_t* changes = nullptr) {
  const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  base::Status st;
  {
    ResetGuard guard{stmt};
    st = Run(conn.db(), stmt, params, row, &info.params);
    if (changes) *changes = sqlite3_changes64(conn.db());
  }
  if (sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0) != reprepared) {
    if (stamp) stamp->reset();
    conn.Forget(sql);
  }
  return st;
}

}  // namespace

const base::Error& ErrQueryInterrupted() {
  static const base::Error e("query interrupted: time budget used up");
  return e;
}

ScopedQueryBudget::ScopedQueryBudget(std::chrono::milliseconds limit, const base::Context* ctx)
    : deadline_(std::chrono::steady_clock::now() + limit), ctx_(ctx), previous_(t_budget) {
  t_budget = this;
}

ScopedQueryBudget::~ScopedQueryBudget() { t_budget = previous_; }

bool ScopedQueryBudget::Expired() {
  if (!exceeded_ && (std::chrono::steady_clock::now() >= deadline_ || (ctx_ && ctx_->Done())))
    exceeded_ = true;
  return exceeded_;
}

// ---------------------------------------------------------------------------------------------
// Impl

struct Database::Impl {
  std::string path;
  DatabaseOptions options;
  bool memory = false;

  // The writer and its ownership: a lock that the owning thread may take again, handed over in
  // the order the threads asked for it (see WriterTurn).
  std::unique_ptr<Conn> writer;
  std::mutex writer_mu;
  // Written under writer_mu; read without it by OwnedByMe. A thread's id is stored there when it
  // takes the free writer or is handed it while it waits, so a thread sees its id there exactly
  // when it holds the writer.
  std::atomic<std::thread::id> owner{};
  int owner_depth = 0;

  struct Frame {
    std::vector<std::function<void()>> on_commit;
    std::vector<std::function<base::Status()>> after_commit;
    std::vector<std::function<void()>> on_rollback;
    // The savepoint that undoes this (sub)transaction ("" for the outermost one, which is
    // undone by ROLLBACK), whether it opened that savepoint itself, and `writes_run` when the
    // savepoint was set.
    std::string point;
    bool own_point = false;
    uint64_t writes_at_point = 0;
  };
  std::vector<Frame> frames;  // touched only by the owner
  // Statements run on the writer that may have changed the database (all but reads and
  // transaction control). While it keeps the value it had when a savepoint was set, the
  // database is as it was then, so a nested transaction starting there can be undone by rolling
  // back to that savepoint instead of setting one of its own. Touched only by the owner.
  uint64_t writes_run = 0;

  // Wakes a thread waiting for a grouped transaction without a lock: a futex word that the
  // waker holds a share of, so that it may still wake it after the waiter saw why and left.
  // Wakes do not queue up; every wait rechecks what it waits for.
  struct Waiter {
    // (A futex of its own: std::atomic<>::wait of libstdc++ 12 can miss a notify_one.)
    std::atomic<uint32_t> word{0};
    void Wait() {
      while (word.exchange(0, std::memory_order_acquire) == 0) {
        // Returns at once when woken meanwhile (the word is no longer 0).
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0, nullptr,
                nullptr, 0);
      }
    }
    void Wake() {
      word.store(1, std::memory_order_release);
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
              nullptr, 0);
    }
  };
  static const std::shared_ptr<Waiter>& ThreadWaiter() {
    thread_local const auto waiter = std::make_shared<Waiter>();
    return waiter;
  }

  // A grouped transaction waiting for the writer, or run by the thread that holds it.
  struct GroupJob {
    const std::function<base::Status()>* fn = nullptr;
    ScopedQueryBudget* budget = nullptr;  // the caller's
    base::Status result;
    Frame frame;        // its callbacks, once it ran
    bool kept = false;  // ran and released its savepoint: committed with the group
    // Finished: the fields above are final. Set under writer_mu; read without it by the
    // waiting thread.
    std::atomic<bool> done{false};
    uint64_t rows = 0;               // rows its statements wrote
    std::shared_ptr<Waiter> waiter;  // its thread's
  };
  // A thread waiting for the writer. The writer is free only while no thread waits: whoever
  // releases it hands it to the oldest waiter, so a thread that takes it again at once queues
  // behind those that asked before. A grouped transaction's turn may instead be taken by the
  // holder of a group (see RunGrouped), which ends its wait with `job->done`.
  struct WriterTurn {
    std::thread::id thread;
    GroupJob* job = nullptr;  // a grouped transaction's
    std::shared_ptr<Waiter> waiter;
    // Handed the writer: the thread holds it now. Set under writer_mu; read without it by the
    // waiting thread, and the turn may be gone the moment it is set.
    std::atomic<bool> granted{false};
  };
  // Every waiter, oldest first (under writer_mu). The thread that takes the writer for a grouped
  // transaction runs the grouped ones at the front after its own, up to the first plain one.
  std::deque<WriterTurn*> writer_queue;
  static constexpr size_t kMaxGroup = 32;

  // Readers.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int opened_readers = 0;
  int pool_waiters = 0;
  // Texts known to need the writer; looked up by every read, added to rarely.
  std::shared_mutex write_sql_mu;
  std::set<std::string, std::less<>> write_sql;
  std::atomic<bool> any_write_sql{false};

  std::atomic<int64_t> writer_statements{0};

  // Table versions: one counter per slot, a table's slot picked by the hash of its name. The
  // writer's update hook marks the slots of the tables a statement wrote (only the owner runs
  // statements on the writer, so `touched` needs no lock); releasing the writer advances them.
  static constexpr size_t kVersionSlots = 256;
  std::array<std::atomic<uint64_t>, kVersionSlots> table_versions{};
  std::bitset<kVersionSlots> touched;
  std::vector<uint16_t> touched_slots;  // the set bits of `touched`, each once
  int64_t hooked_rows = 0;              // rows the hook reported since the writer was taken
  int64_t total_changes_at = 0;         // sqlite3_total_changes64 when the writer was taken
  // Advanced with every table version when the writer is released after a statement that
  // changes the schema ran (`schema_changed`, touched only by the owner).
  std::atomic<uint64_t> schema_gen{0};
  bool schema_changed = false;
  // Commits of other connections to the file (other processes: this one writes only through
  // the writer) show as a change of the writer's data_version; looked at from time to time.
  std::atomic<int64_t> next_external_check{0};  // steady clock, ns
  int64_t writer_data_version = -1;             // owner only; -1 before the first look
  bool external_change = false;                 // owner only

  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // On the owner, outside a transaction.
  void CheckExternalWrites() {
    next_external_check.store(SteadyNanos() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  options.external_write_check)
                                                  .count(),
                              std::memory_order_relaxed);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(writer->db(), "PRAGMA data_version", -1, &stmt, nullptr) != SQLITE_OK)
      return;
    int64_t version = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    if (version < 0) return;
    if (writer_data_version >= 0 && version != writer_data_version) external_change = true;
    writer_data_version = version;
  }
  bool ExternalCheckDue() const {
    return SteadyNanos() >= next_external_check.load(std::memory_order_relaxed);
  }
  // From a version check: looks for other processes' commits when due and the writer is free
  // (a busy writer's owner looks when it releases it).
  void MaybeCheckExternalWrites() {
    if (memory || !ExternalCheckDue()) return;
    {
      std::unique_lock<std::mutex> l(writer_mu, std::try_to_lock);
      if (!l.owns_lock() || owner.load(std::memory_order_relaxed) != std::thread::id()) return;
      TakeWriterLocked(std::this_thread::get_id());
    }
    CheckExternalWrites();
    UnlockWriter();
  }

  static size_t VersionSlot(std::string_view table) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the lower-cased name
    for (unsigned char c : table) {
      h ^= (c >= 'A' && c <= 'Z') ? c + 32 : c;
      h *= 1099511628211ull;
    }
    return size_t(h % kVersionSlots);
  }
  static void OnRowWritten(void* self, int, const char*, const char* table, sqlite3_int64) {
    auto* impl = static_cast<Impl*>(self);
    size_t slot = VersionSlot(table ? std::string_view(table) : std::string_view());
    if (!impl->touched.test(slot)) {
      impl->touched.set(slot);
      impl->touched_slots.push_back(uint16_t(slot));
    }
    ++impl->hooked_rows;
    ++RowSink();
  }
  // The writer is about to be released: the versions of what was written advance. Rows changed
  // without the hook seeing them (the truncate optimisation) advance every version.
  void PublishWrites() {
    int64_t changed = sqlite3_total_changes64(writer->db()) - total_changes_at;
    if (!memory && ExternalCheckDue()) CheckExternalWrites();
    if (schema_changed || external_change) {
      // Another process may have changed the schema as well.
      schema_changed = false;
      external_change = false;
      schema_gen.fetch_add(1, std::memory_order_release);
      for (auto& v : table_versions) v.fetch_add(1, std::memory_order_release);
    } else if (changed > hooked_rows) {
      for (auto& v : table_versions) v.fetch_add(1, std::memory_order_release);
    } else {
      for (uint16_t i : touched_slots) table_versions[i].fetch_add(1, std::memory_order_release);
    }
    for (uint16_t i : touched_slots) touched.reset(i);
    touched_slots.clear();
    hooked_rows = 0;
  }

  bool OwnedByMe() const {
    return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  void LockWriter() {
    std::unique_lock<std::mutex> l(writer_mu);
    auto me = std::this_thread::get_id();
    if (owner.load(std::memory_order_relaxed) == me) {
      ++owner_depth;
      return;
    }
    if (owner.load(std::memory_order_relaxed) == std::thread::id()) {
      TakeWriterLocked(me);
      return;
    }
    WriterTurn turn{.thread = me, .waiter = ThreadWaiter()};
    writer_queue.push_back(&turn);
    l.unlock();
    while (!turn.granted.load(std::memory_order_acquire)) turn.waiter->Wait();
  }
  void UnlockWriter() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> g(writer_mu);
      if (--owner_depth != 0) return;
      next = FreeWriterLocked();
    }
    // Outside the lock: the woken thread does not at once block on writer_mu.
    if (next) next->Wake();
  }
  // The writer becomes `thread`'s; it is free or being handed over, and writer_mu is held.
  void TakeWriterLocked(std::thread::id thread) {
    owner.store(thread, std::memory_order_relaxed);
    owner_depth = 1;
    if (writer) total_changes_at = sqlite3_total_changes64(writer->db());
  }
  // The owner releases the writer; writer_mu is held. It goes to the oldest waiter, if any:
  // the caller wakes the returned one once it released the lock.
  [[nodiscard]] std::shared_ptr<Waiter> FreeWriterLocked() {
    owner_depth = 0;
    if (writer) PublishWrites();
    if (writer_queue.empty()) {
      owner.store(std::thread::id(), std::memory_order_relaxed);
      return nullptr;
    }
    WriterTurn* next = writer_queue.front();
    writer_queue.pop_front();
    TakeWriterLocked(next->thread);
    std::shared_ptr<Waiter> waiter = next->waiter;
    next->granted.store(true, std::memory_order_release);
    return waiter;
  }
  base::Status RunGrouped(const std::function<base::Status()>& fn);
  void RunGroupMember(GroupJob& job);
  struct WriterGuard {
    Impl* impl;
    explicit WriterGuard(Impl* i) : impl(i) { impl->LockWriter(); }
    ~WriterGuard() { impl->UnlockWriter(); }
  };

  base::Result<std::unique_ptr<Conn>> OpenConn(bool readonly) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI |
                (readonly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return base::Fail(err);
    }
    auto conn = std::make_unique<Conn>(db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(options.busy_timeout.count()));
    sqlite3_progress_handler(db, 4000, &OnProgress, nullptr);
    std::vector<std::string> pragmas;
    if (!readonly) {
      if (!memory) pragmas.push_back("PRAGMA journal_mode=WAL");
      pragmas.push_back("PRAGMA synchronous=NORMAL");
      pragmas.push_back("PRAGMA foreign_keys=ON");
    }
    pragmas.push_back("PRAGMA temp_store=MEMORY");
    for (const auto& p : pragmas) {
      char* err = nullptr;
      rc = sqlite3_exec(db, p.c_str(), nullptr, nullptr, &err);
      if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return base::Failf("{}: {}", p, msg);
      }
    }
    return conn;
  }

  base::Result<std::unique_ptr<Conn>> AcquireReader() {
    std::unique_lock<std::mutex> l(pool_mu);
    while (true) {
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
      if (opened_readers < options.max_readers) {
        ++opened_readers;
        l.unlock();
        auto c = OpenConn(true);
        if (!c) {
          l.lock();
          --opened_readers;
          if (pool_waiters > 0) pool_cv.notify_one();
        }
        return c;
      }
      ++pool_waiters;
      pool_cv.wait(l);
      --pool_waiters;
    }
  }
  void ReleaseReader(std::unique_ptr<Conn> c) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> g(pool_mu);
      idle.push_back(std::move(c));
      wake = pool_waiters > 0;
    }
    if (wake) pool_cv.notify_one();
  }

  // The versions a result read now depends on, for a statement of `info`; nullopt when its
  // result is more than a function of its tables' rows and values.
  std::optional<ReadStamp> StampFor(const StmtInfo& info, uint64_t gen) const {
    if (!info.deterministic || info.schema != gen) return std::nullopt;
    ReadStamp stamp;
    stamp.schema = gen;
    for (const auto& table : info.tables) {
      auto slot = uint16_t(VersionSlot(table));
      if (std::any_of(stamp.versions.begin(), stamp.versions.end(),
                      [&](const auto& v) { return v.first == slot; }))
        continue;
      stamp.versions.emplace_back(slot, table_versions[slot].load(std::memory_order_acquire));
    }
    return stamp;
  }

  // Runs every statement of `sql` on the writer `conn`; `row` sees the rows of the last one. A
  // statement that changes the schema marks it changed. With `stamp`, a single read statement
  // gets the stamp of its result (the writer is held, so nothing changes meanwhile).
  base::Status RunOn(Conn& conn, std::string_view sql, const Binds& params,
                     const std::function<base::Status(sqlite3_stmt*)>& row, int64_t* changes,
                     std::optional<ReadStamp>* stamp = nullptr) {
    // Rows changed out of the update hook's sight (the truncate optimisation) count for the
    // thread as well.
    struct Unseen {
      Impl& impl;
      sqlite3* db;
      int64_t total = sqlite3_total_changes64(db);
      int64_t hooked = impl.hooked_rows;
      ~Unseen() {
        int64_t n = (sqlite3_total_changes64(db) - total) - (impl.hooked_rows - hooked);
        if (n > 0) RowSink() += uint64_t(n);
      }
    } unseen{*this, conn.db()};
    bool multi = false;
    const StmtInfo* info = nullptr;
    const uint64_t gen = schema_gen.load(std::memory_order_acquire);
    auto stmt = conn.Prepare(sql, multi, gen, &info);
    if (!stmt) return base::Fail(stmt.error());
    if (&conn == writer.get() && (multi || !sqlite3_stmt_readonly(*stmt))) ++writes_run;
    if (!multi) {
      if (info->ddl) schema_changed = true;
      if (stamp && sqlite3_stmt_readonly(*stmt)) *stamp = StampFor(*info, gen);
      return RunKept(conn, sql, *stmt, *info, params, row, stamp, changes);
    }
    auto converted = ConvertPlaceholders(sql);
    if (!converted) return base::Fail(converted.error());
    const char* p = converted->c_str();
    while (p && *p && !Conn::IsBlank(p)) {
      sqlite3_stmt* s = nullptr;
      const char* tail = nullptr;
      StmtInfo each;
      int rc = conn.PrepareCollecting(p, -1, 0, &s, &tail, each);
      if (each.ddl) schema_changed = true;
      if (rc != SQLITE_OK) return base::Fail(SqliteError(conn.db(), rc));
      if (!s) break;
      ResetGuard guard{s, true};
      if (auto st = Run(conn.db(), s, params, row); !st) return st;
      if (changes) *changes = sqlite3_changes64(conn.db());
      p = tail;
    }
    return base::Ok();
  }

  base::Status OnWriter(std::string_view sql, const Binds& params,
                        const std::function<base::Status(sqlite3_stmt*)>& row, int64_t* changes,
                        std::optional<ReadStamp>* stamp = nullptr) {
    WriterGuard g(this);
    writer_statements.fetch_add(1, std::memory_order_relaxed);
    return RunOn(*writer, sql, params, row, changes, stamp);
  }

  bool KnownWrite(std::string_view sql) {
    if (!any_write_sql.load(std::memory_order_acquire)) return false;
    std::shared_lock<std::shared_mutex> g(write_sql_mu);
    return write_sql.find(sql) != write_sql.end();
  }

  // A read: on the writer inside this thread's transaction, else on a reader. With `stamp`, a
  // read outside a transaction gets the stamp of its result when it has one.
  base::Status Read(std::string_view sql, const Params& params,
                    const std::function<base::Status(sqlite3_stmt*)>& row,
                    std::optional<ReadStamp>* stamp = nullptr) {
    if (stamp) stamp->reset();
    // This thread's own transaction may hold changes nobody else sees yet.
    if (OwnedByMe()) return OnWriter(sql, params, row, nullptr);
    if (memory || KnownWrite(sql)) return OnWriter(sql, params, row, nullptr, stamp);
    auto conn = AcquireReader();
    if (!conn) return base::Fail(conn.error());
    bool multi = false;
    const StmtInfo* info = nullptr;
    // Read before the versions: a schema change that lands meanwhile makes the stamp stale.
    const uint64_t gen = schema_gen.load(std::memory_order_acquire);
    auto stmt = (*conn)->Prepare(sql, multi, gen, &info);
    if (stmt && (multi || !sqlite3_stmt_readonly(*stmt))) {
      {
        std::unique_lock<std::shared_mutex> g(write_sql_mu);
        write_sql.emplace(sql);
        any_write_sql.store(true, std::memory_order_release);
      }
      ReleaseReader(std::move(*conn));
      return OnWriter(sql, params, row, nullptr);
    }
    base::Status st;
    if (!stmt) {
      st = base::Fail(stmt.error());
    } else {
      // The versions are read before the statement starts its read transaction: a write that
      // commits after that advances them past the stamp.
      // A connection prepares a text under the schema it read last; RunKept finds out when
      // that schema was stale.
      if (stamp) *stamp = StampFor(*info, gen);
      st = RunKept(**conn, sql, *stmt, *info, params, row, stamp);
    }
    ReleaseReader(std::move(*conn));
    return st;
  }

  base::Status ExecSimple(const char* sql) {
    writer_statements.fetch_add(1, std::memory_order_relaxed);
    return RunOn(*writer, sql, {}, nullptr, nullptr);
  }
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() {
  std::lock_guard<std::mutex> g(impl_->pool_mu);
  impl_->idle.clear();
}

base::Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                       const DatabaseOptions& options) {
  ConfigureSqlite();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->options = options;
  impl->memory = path == ":memory:" || path.empty();
  if (impl->memory) impl->path = ":memory:";
  auto writer = impl->OpenConn(false);
  if (!writer) return base::Fail(base::Wrap("failed to open database " + path, writer.error()));
  impl->writer = std::move(*writer);
  sqlite3_update_hook(impl->writer->db(), &Impl::OnRowWritten, impl.get());
  // Other processes' commits count from here.
  if (!impl->memory) impl->CheckExternalWrites();
  return std::unique_ptr<Database>(new Database(std::move(impl)));
}

base::Result<std::unique_ptr<Database>> Database::OpenDataDir(const std::filesystem::path& dir,
                                                              const DatabaseOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Failf("failed to create data directory {}: {}", dir.string(), ec.message());
  return Open((dir / "data.db").string(), options);
}

const std::string& Database::path() const { return impl_->path; }

base::Result<int64_t> Database::Exec(std::string_view sql, const Params& params) {
  int64_t changes = 0;
  if (auto st = impl_->OnWriter(sql, params, nullptr, &changes); !st) return base::Fail(st.error());
  return changes;
}

base::Result<int64_t> Database::ExecOrdered(std::string_view sql,
                                            std::span<const ValueView> values) {
  int64_t changes = 0;
  if (auto st = impl_->OnWriter(sql, Binds(values), nullptr, &changes); !st)
    return base::Fail(st.error());
  return changes;
}

base::Result<std::vector<Row>> Database::Query(std::string_view sql, const Params& params) {
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> columns;
  auto st = impl_->Read(sql, params, [&](sqlite3_stmt* stmt) -> base::Status {
    RowView view(stmt);
    int n = view.size();
    if (!columns) {
      columns = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) columns->emplace_back(view.ColumnName(i));
    }
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) values.push_back(view.Get(i));
    rows.emplace_back(columns, std::move(values));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Result<Row> Database::QueryOne(std::string_view sql, const Params& params) {
  auto rows = Query(sql, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(base::ErrNotFound());
  return std::move(rows->front());
}

base::Result<int64_t> Database::QueryInt(std::string_view sql, const Params& params) {
  auto row = QueryOne(sql, params);
  if (!row) return base::Fail(row.error());
  return row->Int(size_t{0});
}

base::Status Database::QueryEach(std::string_view sql, const Params& params,
                                 const std::function<base::Status(const RowView&)>& fn) {
  return impl_->Read(sql, params, [&](sqlite3_stmt* stmt) { return fn(RowView(stmt)); });
}

base::Result<std::optional<ReadStamp>> Database::QueryEachStamped(
    std::string_view sql, const Params& params,
    const std::function<base::Status(const RowView&)>& fn) {
  std::optional<ReadStamp> stamp;
  auto st = impl_->Read(
      sql, params, [&](sqlite3_stmt* stmt) { return fn(RowView(stmt)); }, &stamp);
  if (!st) return base::Fail(st.error());
  return stamp;
}

bool Database::IsCurrent(const ReadStamp& stamp) const {
  if (impl_->OwnedByMe()) return false;
  impl_->MaybeCheckExternalWrites();
  if (impl_->schema_gen.load(std::memory_order_acquire) != stamp.schema) return false;
  for (const auto& [slot, version] : stamp.versions) {
    if (impl_->table_versions[slot].load(std::memory_order_acquire) != version) return false;
  }
  return true;
}

base::Result<std::vector<ColumnInfo>> Database::DescribeColumns(std::string_view sql) {
  Impl::WriterGuard g(impl_.get());
  auto converted = ConvertPlaceholders(sql);
  if (!converted) return base::Fail(converted.error());
  sqlite3* db = impl_->writer->db();
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, converted->c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return base::Fail(SqliteError(db, rc));
  if (!stmt) return base::Fail("empty SQL statement");
  ResetGuard guard{stmt, true};
  std::vector<ColumnInfo> out;
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    ColumnInfo c;
    c.name = sqlite3_column_name(stmt, i);
    if (const char* t = sqlite3_column_table_name(stmt, i)) c.table = t;
    if (const char* o = sqlite3_column_origin_name(stmt, i)) c.origin = o;
    out.push_back(std::move(c));
  }
  return out;
}

bool Database::InTransaction() const { return impl_->OwnedByMe() && !impl_->frames.empty(); }

bool Database::HoldsWriter() const { return impl_->OwnedByMe(); }

namespace {

// Calls `fn`, an exception from it becoming the failure "panic <where>".
base::Status Guarded(const std::function<base::Status()>& fn, std::string_view where) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Failf("panic {}: {}", where, e.what());
  } catch (...) {
    return base::Failf("panic {}", where);
  }
}

// Runs after-commit callbacks in order; the first failure is the result.
base::Status RunAfterCommit(std::vector<std::function<base::Status()>>& callbacks) {
  base::Status result;
  for (auto& cb : callbacks) {
    base::Status r = Guarded(cb, "after commit");
    if (!r && result) result = r;
  }
  return result;
}

}  // namespace

base::Status Database::RunInTransaction(const std::function<base::Status()>& fn) {
  Impl& d = *impl_;
  d.LockWriter();
  const bool outer = d.frames.empty();
  Impl::Frame self;
  if (!outer) {
    // A nested transaction that starts where its parent set its savepoint, with nothing
    // written since, is undone by rolling back to that savepoint: it sets none of its own.
    const Impl::Frame& parent = d.frames.back();
    if (!parent.point.empty() && parent.writes_at_point == d.writes_run) {
      self.point = parent.point;
      self.writes_at_point = parent.writes_at_point;
    } else {
      self.point = fmt::format("tf_sp_{}", d.frames.size());
      self.own_point = true;
    }
  }
  base::Status begin = outer            ? d.ExecSimple("BEGIN IMMEDIATE")
                       : self.own_point ? d.ExecSimple(("SAVEPOINT " + self.point).c_str())
                                        : base::Ok();
  if (!begin) {
    d.UnlockWriter();
    return begin;
  }
  if (self.own_point) self.writes_at_point = d.writes_run;
  d.frames.push_back(std::move(self));
  base::Status st = Guarded(fn, "in transaction");
  Impl::Frame frame = std::move(d.frames.back());
  d.frames.pop_back();

  auto rollback = [&](const base::Error& err) -> base::Status {
    // The transaction's own error is what the caller gets; a failed rollback on top of it has
    // nothing to add (SQLite rolls back on its own when the statement cannot).
    if (outer) {
      (void)d.ExecSimple("ROLLBACK");
    } else {
      // A shared savepoint stays: it is the parent's.
      (void)d.ExecSimple(("ROLLBACK TO " + frame.point).c_str());
      if (frame.own_point) (void)d.ExecSimple(("RELEASE " + frame.point).c_str());
    }
    for (auto& cb : frame.on_rollback) cb();
    d.UnlockWriter();
    return base::Fail(err);
  };

  if (!st) return rollback(st.error());
  if (!outer) {
    if (frame.own_point) {
      if (auto rel = d.ExecSimple(("RELEASE " + frame.point).c_str()); !rel) {
        return rollback(rel.error());
      }
    }
    Impl::Frame& parent = d.frames.back();
    for (auto& cb : frame.on_commit) parent.on_commit.push_back(std::move(cb));
    for (auto& cb : frame.after_commit) parent.after_commit.push_back(std::move(cb));
    for (auto& cb : frame.on_rollback) parent.on_rollback.push_back(std::move(cb));
    d.UnlockWriter();
    return base::Ok();
  }
  if (auto commit = d.ExecSimple("COMMIT"); !commit) return rollback(commit.error());
  for (auto& cb : frame.on_commit) cb();
  d.UnlockWriter();
  return RunAfterCommit(frame.after_commit);
}

base::Status Database::RunInGroupedTransaction(const std::function<base::Status()>& fn) {
  if (impl_->memory || impl_->OwnedByMe()) return RunInTransaction(fn);
  return impl_->RunGrouped(fn);
}

// Runs one member of the group in its own savepoint; the writer's transaction is open.
void Database::Impl::RunGroupMember(GroupJob& job) {
  // Its statements run under its caller's query budget, and its rows count for its caller.
  struct AsCaller {
    ScopedQueryBudget* budget = t_budget;
    uint64_t* sink = t_row_sink;
    explicit AsCaller(GroupJob& job) {
      t_budget = job.budget;
      t_row_sink = &job.rows;
    }
    ~AsCaller() {
      t_budget = budget;
      t_row_sink = sink;
    }
  } as_caller(job);
  if (auto sp = ExecSimple("SAVEPOINT tf_sp_group"); !sp) {
    job.result = sp;
    return;
  }
  Frame& frame = frames.emplace_back();
  frame.point = "tf_sp_group";
  frame.own_point = true;
  frame.writes_at_point = writes_run;
  base::Status st = Guarded(*job.fn, "in transaction");
  job.frame = std::move(frames.back());
  frames.pop_back();
  if (st) {
    if (auto rel = ExecSimple("RELEASE tf_sp_group"); !rel) st = rel;
  }
  if (!st) {
    // As in a nested transaction: only this member's changes go.
    (void)ExecSimple("ROLLBACK TO tf_sp_group");  // the member's own error is what it reports
    (void)ExecSimple("RELEASE tf_sp_group");
    for (auto& cb : job.frame.on_rollback) cb();
    job.frame = Frame{};
  } else {
    job.kept = true;
  }
  job.result = st;
}

base::Status Database::Impl::RunGrouped(const std::function<base::Status()>& fn) {
  GroupJob self;
  self.fn = &fn;
  self.budget = t_budget;
  auto finish = [&self] {
    RowSink() += self.rows;
    return self.result ? RunAfterCommit(self.frame.after_commit) : self.result;
  };
  {
    std::unique_lock<std::mutex> l(writer_mu);
    const auto me = std::this_thread::get_id();
    if (owner.load(std::memory_order_relaxed) == std::thread::id()) {
      TakeWriterLocked(me);
    } else {
      self.waiter = ThreadWaiter();
      WriterTurn turn{.thread = me, .job = &self, .waiter = self.waiter};
      writer_queue.push_back(&turn);
      l.unlock();
      // Either the holder of a group ran it, or the writer was handed to this thread.
      while (!turn.granted.load(std::memory_order_acquire)) {
        if (self.done.load(std::memory_order_acquire)) return finish();
        turn.waiter->Wait();
      }
    }
  }

  // This thread holds the writer: its own transaction first, then those that queued meanwhile.
  std::vector<GroupJob*> members{&self};
  // Every member kept so far is undone and fails with `why`.
  auto undo_kept = [&members](const base::Status& why) {
    for (GroupJob* m : members) {
      if (!m->kept) continue;
      for (auto& cb : m->frame.on_rollback) cb();
      m->kept = false;
      m->frame = Frame{};
      m->result = why;
    }
  };
  base::Status begin = ExecSimple("BEGIN IMMEDIATE");
  if (!begin) {
    self.result = begin;
  } else {
    for (;;) {
      GroupJob& job = *members.back();
      RunGroupMember(job);
      if (sqlite3_get_autocommit(writer->db())) {
        // SQLite undid the whole transaction (some I/O and full-disk errors do): every member
        // kept so far is undone with it.
        base::Error err =
            !job.result ? job.result.error() : base::Error("the transaction was rolled back");
        undo_kept(base::Fail(base::Wrap("the grouped transaction was rolled back", err)));
        break;
      }
      std::lock_guard<std::mutex> g(writer_mu);
      // Only those that asked before any plain waiter: that one is next.
      if (writer_queue.empty() || !writer_queue.front()->job || members.size() >= kMaxGroup) {
        break;
      }
      members.push_back(writer_queue.front()->job);
      writer_queue.pop_front();
    }
    if (!sqlite3_get_autocommit(writer->db())) {
      if (auto commit = ExecSimple("COMMIT"); !commit) {
        (void)ExecSimple("ROLLBACK");  // the commit's error is what every member reports
        undo_kept(commit);
      } else {
        for (GroupJob* m : members) {
          if (!m->kept) continue;
          for (auto& cb : m->frame.on_commit) cb();
        }
      }
    }
  }

  // Release the writer and hand every other member its result; their threads run their own
  // after-commit callbacks. A member may return the moment it sees `done`, so its waiter is
  // taken before.
  std::vector<std::shared_ptr<Waiter>> wake;
  wake.reserve(members.size());
  {
    std::lock_guard<std::mutex> g(writer_mu);
    for (size_t i = 1; i < members.size(); ++i) {
      wake.push_back(members[i]->waiter);
      members[i]->done.store(true, std::memory_order_release);
    }
    wake.push_back(FreeWriterLocked());
  }
  for (const auto& w : wake) {
    if (w) w->Wake();
  }
  return finish();
}

void Database::OnCommit(std::function<void()> fn) {
  if (!InTransaction()) {
    fn();
    return;
  }
  impl_->frames.back().on_commit.push_back(std::move(fn));
}

void Database::AfterCommit(std::function<base::Status()> fn) {
  if (!InTransaction()) {
    // Outside a transaction there is no commit whose result could carry the callback's; the
    // store registers these only inside its transactions.
    (void)fn();
    return;
  }
  impl_->frames.back().after_commit.push_back(std::move(fn));
}

void Database::OnRollback(std::function<void()> fn) {
  if (!InTransaction()) return;
  impl_->frames.back().on_rollback.push_back(std::move(fn));
}

int64_t Database::WriterStatements() const { return impl_->writer_statements.load(); }

int Database::WritersWaiting() const {
  std::lock_guard<std::mutex> g(impl_->writer_mu);
  return static_cast<int>(impl_->writer_queue.size());
}

uint64_t Database::RowsWrittenByThisThread() { return RowSink(); }

uint64_t Database::TableVersion(std::string_view table) const {
  if (!impl_->OwnedByMe()) impl_->MaybeCheckExternalWrites();
  return impl_->table_versions[Impl::VersionSlot(table)].load(std::memory_order_acquire);
}

}  // namespace tallowfen::framework::db
