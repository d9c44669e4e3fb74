/*
 * Builds an in-memory SQLite database from a described schema and runs compiled filters against
 * it. FakeSchema fills its collection list once, and TestDb creates tables, views and rows from
 * that same list, so the names the compiler accepts also exist as columns. A filter goes through
 * Compile into a SqlExpr, whose SQL Select places in a WHERE clause and whose values are bound by
 * name. AuthOf supplies login records whose ids and accounts line up with the inserted rows, which
 * lets Allows ask whether a given user's rule admits a given row.
 */
#include "framework/filter/fixture.h"

#include <sqlite3.h>

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tallowfen::framework::filter::testing {

namespace {

// The helpers below take a FieldInfo by value and return a changed copy, so they nest:
// Multi(Sel("tags")) is a select field with multiple values. Members not set here keep FieldInfo's
// defaults.
FieldInfo F(std::string name, FieldType type = FieldType::kText) {
  FieldInfo f;
  f.name = std::move(name);
  f.type = type;
  return f;
}
// The target is not checked, so it must be spelled exactly like a collection added below. With
// multiple set, the column holds a JSON array of ids instead of one id.
FieldInfo Rel(std::string name, std::string target, bool multiple = false) {
  FieldInfo f = F(std::move(name), FieldType::kRelation);
  f.target = std::move(target);
  f.multiple = multiple;
  return f;
}
FieldInfo Hidden(FieldInfo f) {
  f.hidden = true;
  return f;
}
FieldInfo Multi(FieldInfo f) {
  f.multiple = true;
  return f;
}
FieldInfo Bool(std::string name) { return F(std::move(name), FieldType::kBool); }
FieldInfo Num(std::string name) { return F(std::move(name), FieldType::kNumber); }
FieldInfo Sel(std::string name) { return F(std::move(name), FieldType::kSelect); }
FieldInfo Acct() { return Rel("account", "accounts"); }

}  // namespace

// Describes each collection by its fields. Both the compiler and the TestDb constructor read this
// list, so a field added here becomes a column too, except in a view, where the query must supply
// it.
FakeSchema::FakeSchema() {
  const FieldInfo kAuthFields[] = {F("email", FieldType::kEmail),
                                   Hidden(F("password", FieldType::kPassword)),
                                   Hidden(F("tokenKey")), Bool("verified")};
  // Puts id first in every collection and appends created and updated to plain tables only. A view
  // gets just the fields listed, so its SELECT must return id and those same names.
  auto add = [&](std::string name, std::vector<FieldInfo> fields, std::string view = "") {
    std::vector<FieldInfo> all{F("id")};
    all.insert(all.end(), fields.begin(), fields.end());
    if (view.empty()) {
      all.push_back(F("created", FieldType::kAutodate));
      all.push_back(F("updated", FieldType::kAutodate));
    }
    collections_.push_back(Collection{std::move(name), std::move(all), std::move(view)});
  };
  std::vector<FieldInfo> users(std::begin(kAuthFields), std::end(kAuthFields));
  users.insert(users.end(), {Acct(), Hidden(F("pending_account_invite")), F("lastName")});
  add("users", users);
  add("_superusers", std::vector<FieldInfo>(std::begin(kAuthFields), std::end(kAuthFields)));
  add("accounts", {F("name"), Rel("owner", "users"), F("default_language")});
  add("account_invites", {Acct(), F("invited_email"), Hidden(F("token_hash")), Sel("status"),
                          Rel("created_by", "users")});
  add("llm_providers", {F("name"), Acct(), Hidden(F("config", FieldType::kJson))});
  add("llm_usage", {Acct(), Num("input_tokens")});
  // The empty text under the alias section is there so that the view has a column for that field;
  // llm_usage has none.
  add("llm_usage_daily", {Acct(), F("section")},
      "SELECT id, account, '' AS section FROM llm_usage");
  add("agents", {F("name"), Acct()});
  add("agent_pending_tool_calls", {Acct()});
  add("mcp_servers", {F("name"), Acct()});
  add("vq_workspaces", {F("name"), Acct(), Rel("parent", "vq_workspaces"), F("path")});
  add("vq_workspace_metadata", {F("key"), F("value"), Rel("workspace_id", "vq_workspaces")});
  add("vq_document_files", {Rel("workspace_id", "vq_workspaces"), Acct()});
  add("vq_documents", {Rel("workspace_id", "vq_workspaces"), F("name"), F("text_content"),
                       Rel("document_file_id", "vq_document_files"), Sel("status"),
                       F("last_processed", FieldType::kDate), Acct()});
  add("vq_document_metadata", {Rel("document_id", "vq_documents"), F("key"), F("value")});
  add("vq_document_images", {Rel("document_id", "vq_documents"), Acct()});
  add("vq_chunks", {Rel("workspace", "vq_workspaces"), Rel("document", "vq_documents"),
                    Num("chunk_index"), F("text_content")});
  add("vq_document_processing_tasks",
      {Rel("document_id", "vq_documents"), Sel("global_state"), Rel("account_id", "accounts")});
  add("agent_chats", {Acct(), Rel("user", "users"), Bool("system"), F("title")});
  add("agent_messages", {Acct(), F("user"), Bool("system"), Rel("chat_id", "agent_chats"),
                         Sel("status"), F("content")});
  add("agent_tasks", {Acct(), Rel("user", "users")});
  add("agent_feedbacks", {Acct(), Rel("user", "users")});
  add("wf_workflow_definitions", {F("name"), Acct(), F("yaml")});
  add("wf_workflow_executions",
      {Rel("workflow_definition", "wf_workflow_definitions"), Sel("state")});
  add("wf_trigger_instances", {Sel("kind"), Rel("workflow_execution", "wf_workflow_executions")});
  add("wf_workflow_execution_steps",
      {Rel("workflow_execution", "wf_workflow_executions"), Sel("state")});
  // Executions have no account of their own, so the view takes it from the definition. The LEFT
  // JOIN keeps an execution whose definition is missing, with a NULL account.
  add("wf_execution_summary", {Rel("workflow_definition", "wf_workflow_definitions"), Acct()},
      "SELECT e.id, e.workflow_definition, d.account FROM wf_workflow_executions e "
      "LEFT JOIN wf_workflow_definitions d ON d.id = e.workflow_definition");
  add("wf_workflow_definition_catalog", {F("name"), Acct(), Hidden(Num("catalog_brand_new"))},
      "SELECT id, name, account, 0 AS catalog_brand_new FROM wf_workflow_definitions");
  add("wf_step_templates", {F("name"), Bool("is_system"), Acct()});
  add("wf_templates", {F("name"), Bool("is_system"), Acct()});
  add("packs", {F("title"), F("slug"), Acct()});
  add("empty_things", {F("name")});
  // Multi-valued fields.
  add("notes", {F("title"), Multi(Sel("tags")), Rel("readers", "users", true),
                Rel("workspaces", "vq_workspaces", true), Rel("owner", "users"), Num("score"),
                Bool("flag")});
}

bool FakeSchema::HasCollection(std::string_view collection) const {
  for (const auto& c : collections_) {
    if (c.name == collection) return true;
  }
  return false;
}

// Returns a pointer into collections_, so it must not be used after the schema is gone or the list
// has changed. Null means either an unknown collection or an unknown field; use HasCollection to
// tell them apart.
const FieldInfo* FakeSchema::Field(std::string_view collection, std::string_view field) const {
  for (const auto& c : collections_) {
    if (c.name != collection) continue;
    for (const auto& f : c.fields) {
      if (f.name == field) return &f;
    }
  }
  return nullptr;
}

// An unknown collection gives false, the same answer as for a plain table.
bool FakeSchema::IsView(std::string_view collection) const {
  for (const auto& c : collections_) {
    if (c.name == collection) return !c.view_query.empty();
  }
  return false;
}

// Looks across the whole schema, not within one collection: "slug" is known although only packs
// has it, and so is "packs" itself.
bool FakeSchema::KnownName(std::string_view name) const {
  for (const auto& c : collections_) {
    if (c.name == name) return true;
    for (const auto& f : c.fields) {
      if (f.name == name) return true;
    }
  }
  return false;
}

// Returns null for an unlisted id, which callers pass on as a request without auth. The records
// differ in their gaps: u2 has an empty pending_account_invite, u3 lacks that key altogether, and
// u4 has an empty account.
const nlohmann::json* AuthOf(std::string_view who) {
  // Built on first use and never deleted, so the returned pointers stay valid until the program
  // ends. The std::less<> comparator lets find take a string_view without building a string.
  static const auto* records = new std::map<std::string, nlohmann::json, std::less<>>{
      {"u1",
       {{"id", "u1"},
        {"collectionName", "users"},
        {"email", "one@example.com"},
        {"verified", true},
        {"password", "$2a$10$hash"},
        {"tokenKey", "key1"},
        {"account", "acc1"},
        {"pending_account_invite", "tok1"}}},
      {"u2",
       {{"id", "u2"},
        {"collectionName", "users"},
        {"account", "acc1"},
        {"pending_account_invite", ""}}},
      {"u3", {{"id", "u3"}, {"collectionName", "users"}, {"account", "acc2"}}},
      {"u4", {{"id", "u4"}, {"collectionName", "users"}, {"account", ""}}},
      {"s1", {{"id", "s1"}, {"collectionName", "_superusers"}, {"email", "root@example.com"}}},
  };
  auto it = records->find(who);
  return it == records->end() ? nullptr : &it->second;
}

namespace {

// Parameter names are stored without the colon that SQLite expects, so it is added for the lookup.
void BindAll(sqlite3_stmt* stmt, const db::Params& params) {
  for (const auto& [name, value] : params) {
    int idx = sqlite3_bind_parameter_index(stmt, (":" + name).c_str());
    // Index 0 means that the statement does not use this name, so an extra value is ignored. The
    // reverse case, a name in the SQL without a value, leaves that parameter NULL.
    if (idx == 0) continue;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, db::Blob>) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // how long the params map lives.
            sqlite3_bind_blob(stmt, idx, v.bytes.data(), static_cast<int>(v.bytes.size()),
                              SQLITE_TRANSIENT);
          } else {
            sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          }
        },
        value);
  }
}

// Finalizes the statement on every return path, including a failed prepare, where s is null and
// the call does nothing. Must not be copied, since both copies would finalize the same handle.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

}  // namespace

// Creates the tables, then the views over them, then the rows. A failed statement throws, so a
// mistake in the schema or the data stops the test at once. No foreign keys are declared, which is
// why accounts can name owners that are inserted later and d3 can point to a file f1 that has no
// row.
TestDb::TestDb() {
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite3_open");
  for (const auto& c : schema_.Collections()) {
    if (!c.view_query.empty()) continue;
    std::vector<std::string> cols;
    // The order of the branches matters: id is taken first for its primary key, and bool and
    // number come before the check for multiple. Everything left, single relations and dates
    // included, becomes text.
    for (const auto& f : c.fields) {
      if (f.name == "id") {
        cols.push_back("\"id\" TEXT PRIMARY KEY NOT NULL");
      } else if (f.type == FieldType::kBool || f.type == FieldType::kNumber) {
        cols.push_back(fmt::format("\"{}\" NUMERIC DEFAULT 0", f.name));
      } else if (f.multiple) {
        cols.push_back(fmt::format("\"{}\" JSON DEFAULT '[]'", f.name));
      } else {
        // A field left out of an Insert is therefore empty text, not NULL; a row that needs NULL
        // must pass nullptr. This covers created and updated as well, which nothing fills in by
        // itself.
        cols.push_back(fmt::format("\"{}\" TEXT DEFAULT ''", f.name));
      }
    }
    auto ok = Exec(fmt::format("CREATE TABLE \"{}\" ({})", c.name, fmt::join(cols, ", ")));
    if (!ok) throw std::runtime_error(ok.error().Text());
  }
  for (const auto& c : schema_.Collections()) {
    if (c.view_query.empty()) continue;
    auto ok = Exec(fmt::format("CREATE VIEW \"{}\" AS {}", c.name, c.view_query));
    if (!ok) throw std::runtime_error(ok.error().Text());
  }
  using R = std::map<std::string, db::Value>;
  // acc1 and acc2 divide the data: many tables below have a row for each, so a rule that lets one
  // account see the other's rows gives a different result.
  Insert("accounts", R{{"id", "acc1"}, {"name", "Alpha"}, {"owner", "u1"}});
  Insert("accounts", R{{"id", "acc2"}, {"name", "Beta"}, {"owner", "u3"}});
  Insert("users", R{{"id", "u1"},
                    {"account", "acc1"},
                    {"pending_account_invite", "tok1"},
                    {"email", "one@example.com"}});
  Insert("users", R{{"id", "u2"}, {"account", "acc1"}, {"email", "two@example.com"}});
  Insert("users", R{{"id", "u3"}, {"account", "acc2"}, {"email", "three@example.com"}});
  Insert("_superusers", R{{"id", "s1"}, {"email", "root@example.com"}});
  Insert("account_invites",
         R{{"id", "inv1"}, {"account", "acc1"}, {"created_by", "u1"}, {"token_hash", "h1"}});
  Insert("vq_workspaces", R{{"id", "w1"}, {"account", "acc1"}, {"name", "Docs"}});
  Insert("vq_workspaces", R{{"id", "w2"}, {"account", "acc2"}, {"name", "Other"}});
  Insert("vq_workspace_metadata", R{{"id", "wm1"}, {"workspace_id", "w1"}});
  Insert("vq_workspace_metadata", R{{"id", "wm2"}, {"workspace_id", "w2"}});
  // d1: editable (file id ''), d2: file id NULL, d3: made from a file.
  Insert("vq_documents", R{{"id", "d1"},
                           {"account", "acc1"},
                           {"workspace_id", "w1"},
                           {"name", "Alpha plan"},
                           {"text_content", "hello"},
                           {"status", "processed"},
                           {"last_processed", ""},
                           {"updated", "2024-01-01 10:00:00.000Z"}});
  Insert("vq_documents", R{{"id", "d2"},
                           {"account", "acc2"},
                           {"workspace_id", "w2"},
                           {"name", "beta notes"},
                           {"document_file_id", nullptr},
                           {"text_content", "x"},
                           {"status", "processing"},
                           {"updated", "2024-01-01 10:00:00.000Z"}});
  Insert("vq_documents", R{{"id", "d3"},
                           {"account", "acc1"},
                           {"workspace_id", "w1"},
                           {"name", "Zed"},
                           {"document_file_id", "f1"},
                           {"text_content", "y"},
                           {"status", "processed"},
                           {"last_processed", "2024-01-02 00:00:00.000Z"},
                           {"updated", "2024-01-01 10:00:00.000Z"}});
  Insert("vq_document_metadata", R{{"id", "m1"}, {"document_id", "d1"}});
  Insert("vq_document_metadata", R{{"id", "m2"}, {"document_id", "d2"}});
  Insert("vq_chunks", R{{"id", "c1"}, {"workspace", "w1"}, {"document", "d1"}});
  Insert("vq_chunks", R{{"id", "c2"}, {"workspace", "w2"}, {"document", "d2"}});
  Insert("vq_document_processing_tasks", R{{"id", "task1"}, {"account_id", "acc1"}});
  Insert("agent_chats", R{{"id", "ch1"}, {"account", "acc1"}, {"user", "u1"}});
  Insert("agent_chats", R{{"id", "ch2"}, {"account", "acc1"}, {"user", "u2"}});
  // ch3 is a system chat and names no user, so its user column is empty text.
  Insert("agent_chats", R{{"id", "ch3"}, {"account", "acc1"}, {"system", int64_t{1}}});
  Insert("agent_tasks", R{{"id", "at1"}, {"account", "acc1"}, {"user", "u1"}});
  // The three messages share one chat and are a second apart, so created gives them a definite
  // order; the newest, msg3, is the only one still streaming.
  Insert("agent_messages", R{{"id", "msg1"},
                             {"account", "acc1"},
                             {"chat_id", "ch1"},
                             {"status", "completed"},
                             {"created", "2024-01-01 00:00:01.000Z"}});
  Insert("agent_messages", R{{"id", "msg2"},
                             {"account", "acc1"},
                             {"chat_id", "ch1"},
                             {"status", "completed"},
                             {"created", "2024-01-01 00:00:02.000Z"}});
  Insert("agent_messages", R{{"id", "msg3"},
                             {"account", "acc1"},
                             {"chat_id", "ch1"},
                             {"status", "streaming"},
                             {"created", "2024-01-01 00:00:03.000Z"}});
  Insert("wf_workflow_definitions",
         R{{"id", "def1"}, {"account", "acc1"}, {"yaml", "trigger:\n  kind: scheduled\n"}});
  // In LIKE an unescaped _ matches any one character, so the pattern cron_expression would match
  // this text, while a literal underscore would not.
  Insert("wf_workflow_definitions",
         R{{"id", "def2"}, {"account", "acc2"}, {"yaml", "cronXexpression: 1\n"}});
  // Neither executions nor their steps carry an account; it is found by following relations, for
  // instance st1 to ex1 to def1 to acc1.
  Insert("wf_workflow_executions", R{{"id", "ex1"}, {"workflow_definition", "def1"}});
  Insert("wf_workflow_executions", R{{"id", "ex2"}, {"workflow_definition", "def2"}});
  Insert("wf_workflow_execution_steps", R{{"id", "st1"}, {"workflow_execution", "ex1"}});
  Insert("wf_workflow_execution_steps", R{{"id", "st2"}, {"workflow_execution", "ex2"}});
  Insert("wf_trigger_instances", R{{"id", "ti1"}, {"workflow_execution", "ex1"}});
  // Both template tables get the same three rows: a system one with an empty account and one owned
  // by each account.
  for (const char* coll : {"wf_step_templates", "wf_templates"}) {
    Insert(coll, R{{"id", "tpl_sys"}, {"is_system", int64_t{1}}, {"account", ""}});
    Insert(coll, R{{"id", "tpl1"}, {"is_system", int64_t{0}}, {"account", "acc1"}});
    Insert(coll, R{{"id", "tpl2"}, {"is_system", int64_t{0}}, {"account", "acc2"}});
  }
  Insert("packs", R{{"id", "p1"}, {"account", "acc1"}, {"slug", "one"}});
  Insert("packs", R{{"id", "p2"}, {"account", "acc2"}, {"slug", "two"}});
  // The titles come in pairs that tell literal text from LIKE wildcards: as a raw pattern, "50%
  // off" also matches "500 off", and "a_c" also matches "abc". The tags cover two values, an empty
  // array, one value and NULL.
  Insert("notes", R{{"id", "n1"},
                    {"title", "50% off"},
                    {"tags", R"(["a","b"])"},
                    {"readers", R"(["u1","u2"])"},
                    {"owner", "u1"},
                    {"score", int64_t{5}},
                    {"flag", int64_t{1}}});
  Insert("notes", R{{"id", "n2"}, {"title", "500 off"}, {"tags", "[]"}, {"readers", "[]"}});
  Insert("notes", R{{"id", "n3"},
                    {"title", "a_c"},
                    {"tags", R"(["a"])"},
                    {"readers", R"(["u1"])"},
                    {"workspaces", R"(["w1","w2"])"},
                    {"score", int64_t{7}}});
  // n4 has the awkward values: tags is NULL and readers is empty text, which is not valid JSON.
  // Its score ties with n3, so sorting by score alone does not settle their order.
  Insert("notes", R{{"id", "n4"},
                    {"title", "abc"},
                    {"tags", nullptr},
                    {"readers", ""},
                    {"workspaces", R"(["w1"])"},
                    {"score", int64_t{7}}});
}

// sqlite3_close refuses to close while statements are open; Exec and Select finalize theirs
// through Stmt before they return, so none are left by now.
TestDb::~TestDb() { sqlite3_close(db_); }

// Columns and marks are filled in the same loop, so they stay in step: a row with id and slug
// becomes INSERT INTO "packs" ("id", "slug") VALUES (:id, :slug). Columns not named take their
// table defaults. A failure such as a repeated id throws.
void TestDb::Insert(std::string_view collection, const std::map<std::string, db::Value>& row) {
  std::vector<std::string> cols;
  std::vector<std::string> marks;
  db::Params params;
  for (const auto& [k, v] : row) {
    cols.push_back(fmt::format("\"{}\"", k));
    marks.push_back(":" + k);
    params.emplace(k, v);
  }
  auto ok = Exec(fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", collection,
                             fmt::join(cols, ", "), fmt::join(marks, ", ")),
                 params);
  if (!ok) throw std::runtime_error(ok.error().Text());
}

// Only the first statement in sql is run, since the tail pointer passed to prepare is null.
base::Status TestDb::Exec(const std::string& sql, const db::Params& params) const {
  Stmt stmt;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt.s, nullptr) != SQLITE_OK) {
    return base::Fail(std::string(sqlite3_errmsg(db_)));
  }
  BindAll(stmt.s, params);
  int rc;
  // Rows are stepped over and dropped, so a SELECT can be used just to see that it runs. The loop
  // must reach SQLITE_DONE, because some errors appear only while stepping.
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(std::string(sqlite3_errmsg(db_)));
  return base::Ok();
}

// Returns the matching ids in the given order. The table is always aliased t, so the compiled SQL
// must refer to it by that name. Both where.sql and order are pasted in as SQL; only the values in
// where.params are bound.
base::Result<std::vector<std::string>> TestDb::Select(std::string_view collection,
                                                      const SqlExpr& where,
                                                      std::string_view order) const {
  std::string sql =
      fmt::format("SELECT t.id FROM \"{}\" t WHERE {} ORDER BY {}", collection, where.sql, order);
  Stmt stmt;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt.s, nullptr) != SQLITE_OK) {
    return base::Failf("{} in {}", sqlite3_errmsg(db_), sql);
  }
  BindAll(stmt.s, where.params);
  std::vector<std::string> ids;
  int rc;
  while ((rc = sqlite3_step(stmt.s)) == SQLITE_ROW) {
    // SQLite may release this text at the next step, so it is copied into the vector now. The
    // tables declare id NOT NULL, so there is text to copy.
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.s, 0)));
  }
  if (rc != SQLITE_DONE) return base::Failf("{} in {}", sqlite3_errmsg(db_), sql);
  return ids;
}

// Tells whether the rule, compiled for the given user and request, admits the one row with this
// id. An error means that the rule did not compile or run; false means that it ran and the row was
// not matched, which is also the answer for an id that does not exist.
base::Result<bool> TestDb::Allows(std::string_view rule, std::string_view collection,
                                  std::string_view id, std::string_view who,
                                  const nlohmann::json* body, const nlohmann::json* query,
                                  std::string method, const db::Params& placeholders) const {
  RequestData request;
  request.auth = AuthOf(who);
  request.body = body;
  request.query = query;
  request.method = std::move(method);
  auto expr = Compile(rule, schema_, collection, request, placeholders);
  if (!expr) return std::unexpected(expr.error());
  // The parentheses keep the rule whole: AND binds tighter than OR, so without them a rule "a OR
  // b" would match any row where b holds, whatever its id.
  expr->sql = fmt::format("t.id = :rid AND ({})", expr->sql);
  // emplace does not replace an existing entry, so rid must stay different from the names Compile
  // gives its own parameters, such as f0.
  expr->params.emplace("rid", std::string(id));
  auto ids = Select(collection, *expr);
  if (!ids) return std::unexpected(ids.error());
  // id is the primary key, so there is at most one match.
  return ids->size() == 1;
}

}  // namespace tallowfen::framework::filter::testing
