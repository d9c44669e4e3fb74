/*
 * Checks what saving a collection definition does to the SQLite table behind it, how a view gets
 * its field types, and how edits to a definition behave. The store-backed tests build a definition
 * from JSON, save it through store_, then read back the definition, the records or the raw rows.
 * To change a saved collection they copy the shared const object that FindCollection returns, edit
 * the copy and pass it to SaveCollection; the stored one is not touched until that save succeeds.
 * CollectionOpsTest works on a Collection alone, without a store.
 */
#include <gtest/gtest.h>

#include "framework/store/fixture.h"

namespace tallowfen::framework::store {
namespace {

using nlohmann::json;
using testing::StoreTest;

// The fields carry explicit ids that differ from their names, so a test can rename a field while
// its id stays the same, or drop one by id. No "id" field is listed, because parsing adds it in
// front of the others.
constexpr const char* kNotes = R"J({
  "name": "notes",
  "fields": [
    {"id": "title_column", "name": "title", "type": "text", "max": 100},
    {"id": "body_column", "name": "body", "type": "text"},
    {"id": "count_column", "name": "count", "type": "number"},
    {"id": "tags_column", "name": "tags", "type": "select", "values": ["a", "b", "c"], "maxSelect": 3},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": ["CREATE INDEX `idx_notes_title` ON `notes` (`title`)"],
  "listRule": "", "viewRule": "", "createRule": null, "updateRule": null, "deleteRule": null
})J";

// Keeps the order of the fields, so comparing the result checks positions as well as names.
std::vector<std::string> Names(const Collection& c) {
  std::vector<std::string> out;
  for (const auto& f : c.fields) out.push_back(f.name);
  return out;
}

TEST_F(StoreTest, RawInsertsGetDefaultsAndAnId) {
  ASSERT_TRUE(Create(kNotes));
  // Plain SQL bypasses Record and its save path. Only title is given, so whatever the other
  // columns hold comes from the table definition itself.
  ASSERT_TRUE(store_->Exec("INSERT INTO notes (title) VALUES ('raw')"));
  auto row = store_->QueryOne("SELECT * FROM notes");
  ASSERT_TRUE(row) << row.error().Text();
  std::string id = row->Text("id");
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id[0], 'r');
  // The search starts at index 1 because the leading 'r' is not a hex digit. The generated id is
  // that letter plus 14 lowercase hex digits, 15 characters in all.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  EXPECT_EQ(row->Text("body"), "");
  // A raw insert does not fill in autodate fields; that is left to record saves. The column holds
  // an empty string and not NULL.
  EXPECT_FALSE(row->IsNull("created"));
  EXPECT_EQ(row->Text("created"), "");
  EXPECT_EQ(row->Text("tags"), "[]");
  EXPECT_EQ(row->Int("count"), 0);
  auto r = store_->FindRecordById("notes", id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetString("title"), "raw");
  EXPECT_TRUE(r->GetStringList("tags").empty());
}

TEST_F(StoreTest, AlteringAFieldKeepsRowidsAndFullTextIndex) {
  ASSERT_TRUE(Create(kNotes));
  std::vector<std::string> ids;
  // The element type of the list is deduced from the first entry, which is why only that one
  // spells out std::pair.
  for (auto [title, body] :
       {std::pair{"first", "apple pie"}, {"second", "banana split"}, {"third", "cherry tart"}}) {
    ids.push_back(
        Put("notes",
            {{"title", title}, {"body", body}, {"count", 3}, {"tags", json::array({"a", "c"})}})
            .Id());
  }
  // Delete the middle row so that rowids have a gap a plain copy would close.
  auto middle = store_->FindRecordById("notes", ids[1]);
  ASSERT_TRUE(store_->Delete(*middle));
  // With content='notes' the full-text table keeps no copy of the text and refers to rows of notes
  // by rowid, so renumbered rows would make hits point at the wrong records. 'rebuild' indexes the
  // two rows already there, and the trigger covers later inserts. idx_notes_body is created by SQL
  // alone and is missing from the collection's index list, so the save has to carry it over by
  // itself.
  ASSERT_TRUE(store_->Exec(
      "CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='rowid');"
      "CREATE TRIGGER notes_fts_insert AFTER INSERT ON notes BEGIN "
      "INSERT INTO notes_fts(rowid, body) VALUES (new.rowid, new.body); END;"
      "INSERT INTO notes_fts(notes_fts) VALUES ('rebuild');"
      "CREATE INDEX IF NOT EXISTS idx_notes_body ON notes (body);"));
  // Keyed by record id, so the comparison before and after the save does not depend on the order
  // in which rows come back.
  auto rowids = [&] {
    std::map<std::string, int64_t> out;
    auto rows = store_->Query("SELECT id, rowid FROM notes");
    for (const auto& row : *rows) {
      out[row.Text("id")] = row.Int("rowid");
    }
    return out;
  };
  auto before = rowids();

  auto c = store_->FindCollection("notes");
  ASSERT_TRUE(c);
  // The first * opens the result, the second the shared pointer to a const Collection. The edits
  // need this private copy.
  Collection next = **c;
  next.FieldByName("title")->name = "heading";    // rename
  // RemoveField takes the field's id; the name of this field is "count".
  ASSERT_TRUE(next.RemoveField("count_column"));  // drop
  next.FieldByName("tags")->max_select = 1;       // list -> single
  ASSERT_TRUE(next.AddFieldJson(R"J({"name": "extra", "type": "json"})J"));
  // The old list has to go, since its index names the title column, which this same save renames.
  next.indexes = {"CREATE INDEX `idx_notes_heading` ON `notes` (`heading`)"};
  auto st = store_->SaveCollection(next);
  ASSERT_TRUE(st) << st.error().Text();

  // Equal maps mean that no row was lost and that the gap left by the deleted row is still there.
  EXPECT_EQ(rowids(), before);
  auto r = store_->FindRecordById("notes", ids[2]);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->GetString("heading"), "third");
  EXPECT_EQ(r->Get("tags"), "c");  // the last entry of the former list
  EXPECT_TRUE(r->Get("extra").is_null());
  // A name that is no field reads as null, just like the new field extra that has no value yet.
  EXPECT_TRUE(r->Get("count").is_null());  // no longer a field
  // The full-text index still finds rows by their unchanged rowids, and its trigger survived.
  Put("notes", {{"heading", "fourth"}, {"body", "damson jam"}});
  // Each search word tests one half: "cherry" was indexed by the rebuild before the table changed,
  // "damson" by the trigger after it. Joining on rowid gives the right headings only if the old
  // rowids still hold.
  auto hits = store_->Query(
      "SELECT n.heading FROM notes_fts f JOIN notes n ON n.rowid = f.rowid WHERE notes_fts MATCH "
      "{:q} ORDER BY n.rowid",
      {{"q", "cherry OR damson"}});
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].Text("heading"), "third");
  EXPECT_EQ((*hits)[1].Text("heading"), "fourth");
  // Indexes: the unlisted one is restored, the old listed one is gone, the new one exists.
  auto idx = store_->Query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
      "'notes' AND sql IS NOT NULL ORDER BY name");
  std::vector<std::string> names;
  for (const auto& row : *idx) names.push_back(row.Text("name"));
  // SQLite's automatic indexes have no SQL text, so the query's "sql IS NOT NULL" leaves only
  // those made by a CREATE INDEX statement.
  EXPECT_EQ(names, (std::vector<std::string>{"idx_notes_body", "idx_notes_heading"}));
}

TEST_F(StoreTest, AddingAFieldKeepsRows) {
  ASSERT_TRUE(Create(kNotes));
  Record r = Put("notes", {{"title", "kept"}});
  auto c = store_->FindCollection("notes");
  Collection next = **c;
  // Position 1 is right after the id field at position 0, so the new field lands ahead of title.
  next.InsertField(*Field::FromJson(R"J({"name": "flag", "type": "bool"})J"), 1);
  ASSERT_TRUE(store_->SaveCollection(next));
  auto again = store_->FindRecordById("notes", r.Id());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetString("title"), "kept");
  // The row was saved before the field existed and reads as false.
  EXPECT_FALSE(again->GetBool("flag"));
  EXPECT_EQ(Names(*store_->FindCollection("notes").value())[1], "flag");
}

TEST_F(StoreTest, SavingRefusesBadIndexesAndRulesAndChangesNothing) {
  ASSERT_TRUE(Create(kNotes));
  // Each change breaks the definition in one way, and what names the case in failure messages.
  // Results of AddFieldJson are ignored because the refusal is expected from SaveCollection. The
  // duplicate case uses a new id and "Title" against the existing "title", so it shows that names
  // differing only in case collide.
  struct Case {
    const char* what;
    std::function<void(Collection&)> change;
  } cases[] = {
      {"index on a missing column",
       [](Collection& c) { c.indexes.push_back("CREATE INDEX `idx_x` ON `notes` (`nope`)"); }},
      {"not an index", [](Collection& c) { c.indexes.push_back("DROP TABLE notes"); }},
      {"rule with an unknown field", [](Collection& c) { c.list_rule = "nope = 1"; }},
      {"rule that does not parse", [](Collection& c) { c.view_rule = "title = "; }},
      {"relation to a missing collection",
       [](Collection& c) {
         (void)c.AddFieldJson(R"J({"name": "r", "type": "relation", "collectionId": "tfc_none"})J");
       }},
      {"select without values",
       [](Collection& c) { (void)c.AddFieldJson(R"J({"name": "s", "type": "select"})J"); }},
      {"duplicate field name",
       [](Collection& c) {
         (void)c.AddFieldJson(R"J({"id": "x2", "name": "Title", "type": "text"})J");
       }},
  };
  for (const auto& c : cases) {
    // Every case starts from the stored definition and also gains the valid field "added". If a
    // refused save were applied in part, that field would show up in the checks below.
    Collection next = **store_->FindCollection("notes");
    (void)next.AddFieldJson(R"J({"name": "added", "type": "text"})J");
    c.change(next);
    EXPECT_FALSE(store_->SaveCollection(next)) << c.what;
    auto stored = store_->FindCollection("notes");
    EXPECT_EQ((*stored)->FieldByName("added"), nullptr) << c.what;
    // The check before this one looks at the definition, this one at the table: selecting the
    // column must fail because it was never created.
    EXPECT_TRUE(store_->Query("SELECT added FROM notes").has_value() == false) << c.what;
  }
}

TEST_F(StoreTest, ViewFieldsAreDerivedFromTheQuery) {
  ASSERT_TRUE(Create(R"J({"name": "items", "fields": [
      {"name": "name", "type": "text", "max": 50},
      {"name": "price", "type": "number", "min": 0},
      {"name": "owner", "type": "relation", "collectionId": "tfc_users"}]})J"));
  // The line break is there to show that the query text is stored exactly as given.
  const std::string query = "SELECT id, name AS label, price, owner, 1 + 1 AS two\nFROM items";
  // Only label is declared here. The remaining fields have to be worked out from the query, in the
  // order of its SELECT list.
  json view = {
      {"name", "item_view"},
      {"type", "view"},
      {"viewQuery", query},
      {"listRule", ""},
      {"fields",
       json::array({{{"name", "label"}, {"type", "text"}, {"max", 10}, {"hidden", true}}})}};
  auto v = Create(view.dump());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->view_query, query);
  EXPECT_EQ(Names(*v), (std::vector<std::string>{"id", "label", "price", "owner", "two"}));
  // A view makes no ids of its own, so its id field is plain text without a generation pattern,
  // length limit or format.
  const Field* id = v->FieldByName("id");
  EXPECT_EQ(id->type, FieldType::kText);
  EXPECT_TRUE(id->autogenerate_pattern.empty());
  EXPECT_EQ(id->max_length, 0);
  EXPECT_TRUE(id->pattern.empty());
  EXPECT_TRUE(v->FieldByName("label")->hidden);  // as declared
  // The declared limit of 10 wins over the 50 of the source column items.name.
  EXPECT_EQ(v->FieldByName("label")->max_length, 10);
  EXPECT_EQ(v->FieldByName("price")->type, FieldType::kNumber);  // from the source column
  EXPECT_EQ(v->FieldByName("owner")->type, FieldType::kRelation);
  EXPECT_EQ(v->FieldByName("owner")->collection_id, "tfc_users");
  // An expression such as 1 + 1 has no source column to take a type from, so it falls back to
  // JSON.
  EXPECT_EQ(v->FieldByName("two")->type, FieldType::kJson);  // computed

  Record item = Put("items", {{"name", "lamp"}, {"price", 12.5}});
  // The query passes on the id of items, so a view row is found under the id of the record it
  // comes from.
  auto row = store_->FindRecordById("item_view", item.Id());
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->GetString("label"), "lamp");
  EXPECT_EQ(row->GetFloat("price"), 12.5);
  EXPECT_EQ(row->Get("two"), 2);
  // Views are read-only through the store.
  EXPECT_FALSE(store_->Save(*row));
  // A query without an id column is refused.
  json bad = {{"name", "bad_view"}, {"type", "view"}, {"viewQuery", "SELECT name FROM items"}};
  auto c = Collection::FromJson(bad.dump());
  // Parsing accepts the definition; it is the save that needs the query's columns and refuses it.
  EXPECT_FALSE(store_->SaveCollection(*c));
  EXPECT_FALSE(store_->FindCollection("bad_view"));
}

TEST_F(StoreTest, PartialJsonReplacesPresentKeysAndKeepsAuthFields) {
  auto users = store_->FindCollection("users");
  ASSERT_TRUE(users);
  Collection c = **users;
  // Has to be saved before users is: a relation to a missing collection is refused. The new
  // collection gets the id "tfc_accounts", which the JSON below refers to.
  ASSERT_TRUE(Create(R"J({"name": "accounts", "fields": [{"name": "name", "type": "text"}]})J"));
  std::string subject = c.auth.verification_template.subject;
  ASSERT_FALSE(subject.empty());
  auto st = c.ApplyJson(R"J({
    "fields": [
      {"id": "account_column", "name": "account", "type": "relation", "collectionId": "tfc_accounts", "cascadeDelete": true},
      {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true}
    ],
    "listRule": "id = @request.auth.id",
    "deleteRule": null,
    "indexes": ["CREATE INDEX `idx_users_account` ON `users` (`account`)"],
    "verificationTemplate": {"body": "<p>new body</p>"},
    "oauth2": {"enabled": true, "mappedFields": {"name": "name", "avatarURL": "account"}}
  })J");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_TRUE(store_->SaveCollection(c));
  auto saved = *store_->FindCollection("users");
  // The JSON lists only account and created. The six fields in front belong to the auth collection
  // and stay although "fields" replaces the list.
  EXPECT_EQ(Names(*saved),
            (std::vector<std::string>{"id", "email", "emailVisibility", "verified", "password",
                                      "tokenKey", "account", "created"}));
  // Nested objects are merged key by key as well: the template's body was given and replaced, its
  // subject was not and stays.
  EXPECT_EQ(saved->auth.verification_template.subject, subject);
  EXPECT_EQ(saved->auth.verification_template.body, "<p>new body</p>");
  EXPECT_TRUE(saved->auth.oauth2_enabled);
  EXPECT_EQ(saved->auth.oauth2_map_name, "");  // no such field: dropped on save
  EXPECT_EQ(saved->auth.oauth2_map_avatar_url, "account");
  EXPECT_EQ(saved->list_rule, "id = @request.auth.id");
  EXPECT_EQ(saved->view_rule, "id = @request.auth.id");  // absent: kept
  // An explicit null clears a rule, whereas a missing key leaves it as it was.
  EXPECT_FALSE(saved->delete_rule.has_value());
  EXPECT_TRUE(saved->HasIndexContaining("idx_users_account"));
  // The JSON names a single index, yet those on email and tokenKey are kept with it.
  EXPECT_TRUE(saved->HasIndexContaining("idx_email_"));
  EXPECT_TRUE(saved->HasIndexContaining("idx_tokenKey_"));
  // The unique e-mail index is in force.
  Record a = New("users", {{"email", "a@example.com"}});
  a.SetPassword("secret-password");
  ASSERT_TRUE(store_->Save(a));
  Record b = New("users", {{"email", "A@Example.com"}});  // e-mails ignore case
  b.SetPassword("secret-password");
  auto dup = store_->Save(b);
  ASSERT_FALSE(dup);
  // A violated unique index comes back as a validation error keyed by field, so callers can treat
  // it like any other invalid value. As gives null if the error is of another type.
  const ValidationErrors* errs = base::As<ValidationErrors>(dup.error());
  ASSERT_NE(errs, nullptr) << dup.error().Text();
  EXPECT_EQ(errs->fields.at("email").code, "validation_not_unique");
}

TEST(CollectionOpsTest, FieldListAndIndexOperations) {
  auto c = Collection::FromJson(R"J({"name": "t", "fields": [
      {"id": "a", "name": "a", "type": "text"},
      {"id": "b", "name": "b", "type": "text"},
      {"id": "s", "name": "s", "type": "select", "values": ["x"]}],
      "indexes": ["CREATE INDEX `idx_t_a` ON `t` (`a`)", "CREATE UNIQUE INDEX `uidx_t_a_b` ON `t` (`a`, `b`)"]})J");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"id", "a", "b", "s"}));
  ASSERT_TRUE(c->InsertFieldJson(R"J({"id": "n", "name": "n", "type": "number"})J", 99));
  EXPECT_EQ(Names(*c).back(), "n");  // clamped to the end
  // Same id: replaced and moved.
  ASSERT_TRUE(c->InsertFieldJson(R"J({"id": "n", "name": "n2", "type": "bool"})J", 1));
  // The field with id "n" leaves the end of the list and its replacement goes in at position 1, so
  // the count stays at five.
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"id", "n2", "a", "b", "s"}));
  ASSERT_TRUE(c->InsertFieldAfter(*Field::FromJson(R"J({"id": "m", "name": "m"})J"), "a"));
  EXPECT_EQ(Names(*c), (std::vector<std::string>{"id", "n2", "a", "m", "b", "s"}));
  // Without the named field there is no place to insert at, so the call fails and the list stays
  // as it is.
  EXPECT_FALSE(c->InsertFieldAfter(*Field::FromJson(R"J({"id": "q", "name": "q"})J"), "missing"));
  EXPECT_TRUE(c->RemoveField("m"));
  EXPECT_FALSE(c->RemoveField("m"));
  // Field "a" is of type text, and only select fields take a list of values.
  EXPECT_FALSE(c->SetSelectValues("a", {"y"}));
  EXPECT_TRUE(c->SetSelectValues("s", {"x", "y"}));
  EXPECT_EQ(c->FieldByName("s")->values, (std::vector<std::string>{"x", "y"}));
  // Substring removal also takes the unique index whose name contains the plain one's.
  EXPECT_TRUE(c->HasIndexContaining("idx_t_a"));
  // Here the whole statement has to match, so the unique index stays. The result is the number of
  // indexes removed.
  EXPECT_EQ(c->RemoveIndex("CREATE INDEX `idx_t_a` ON `t` (`a`)"), 1);
  EXPECT_EQ(c->RemoveIndexesContaining("idx_t_a"), 1);
  EXPECT_TRUE(c->indexes.empty());
  c->SetAllRules(std::string("a = 'x'"));
  // Comes after SetAllRules, which would otherwise give the delete rule its value back.
  c->SetRule(RuleOp::kDelete, std::nullopt);
  EXPECT_EQ(c->list_rule, "a = 'x'");
  EXPECT_FALSE(c->delete_rule.has_value());
  // A round trip through JSON keeps everything.
  auto back = Collection::FromJson(c->ToJson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ToJson(), c->ToJson());
  // The name is found behind UNIQUE and IF NOT EXISTS, and double quotes work like backticks, even
  // around a name with a space.
  EXPECT_EQ(IndexName("CREATE UNIQUE INDEX IF NOT EXISTS \"x y\" ON t (a)"), "x y");
}

}  // namespace
}  // namespace tallowfen::framework::store

namespace tallowfen::framework::store {
namespace {

TEST_F(StoreTest, CompoundViewsTakeTheirDeclaredTypes) {
  ASSERT_TRUE(Create(R"J({"name": "accounts", "fields": [{"name": "name", "type": "text"}]})J"));
  ASSERT_TRUE(Create(R"J({"name": "usage", "fields": [
      {"name": "account", "type": "relation", "collectionId": "tfc_accounts", "required": true},
      {"name": "tokens", "type": "number"},
      {"name": "section", "type": "text"},
      {"name": "created", "type": "autodate", "onCreate": true}]})J"));
  // The first SELECT sums per account, section and day; the second adds a row per account and day
  // with a NULL section. COALESCE is needed in the id because joining NULL with || gives NULL,
  // which would leave those sum rows without an id.
  const std::string query =
      "WITH daily AS (\n"
      "    SELECT account, section, STRFTIME('%Y-%m-%d', created) AS day, SUM(tokens) AS total\n"
      "    FROM usage GROUP BY account, section, day\n"
      "    UNION ALL\n"
      "    SELECT account, NULL AS section, STRFTIME('%Y-%m-%d', created) AS day, SUM(tokens)\n"
      "    FROM usage GROUP BY account, day\n"
      ")\n"
      "SELECT SUBSTR(account || COALESCE(section, '') || day, 1, 15) AS id, account, section,\n"
      "    day, total FROM daily";
  // Every column except day is declared, so day is the one that shows the fallback type.
  nlohmann::json view = {
      {"name", "usage_daily"},
      {"type", "view"},
      {"viewQuery", query},
      {"listRule", "@request.auth.id != '' && @request.auth.account = account"},
      {"fields", nlohmann::json::array(
                     {{{"name", "id"}, {"type", "text"}},
                      {{"name", "account"}, {"type", "relation"}, {"collectionId", "tfc_accounts"}},
                      {{"name", "section"}, {"type", "text"}, {"max", 50}},
                      {{"name", "total"}, {"type", "number"}}})}};
  auto v = Create(view.dump());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->view_query, query);
  EXPECT_EQ(v->FieldByName("account")->type, FieldType::kRelation);
  EXPECT_EQ(v->FieldByName("total")->type, FieldType::kNumber);
  EXPECT_EQ(v->FieldByName("day")->type, FieldType::kJson);  // undeclared and computed
  std::string account = Put("accounts", {{"name", "a"}}).Id();
  Put("usage", {{"account", account}, {"tokens", 5}});
  Put("usage", {{"account", account}, {"tokens", 7}, {"section", "chat"}});
  auto rows = store_->FindRecordsByFilter("usage_daily", "account = {:a}", "section", 0, 0,
                                          {{"a", account}});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].GetString("section"), "");  // NULL reads as empty text
  // Two usage records give three rows: an empty section with 5, "chat" with 7, and the NULL
  // section with 5 + 7 = 12. SQLite sorts NULL first, so the sum comes at index 0.
  EXPECT_EQ((*rows)[0].GetInt("total"), 12);
  // SUBSTR keeps 15 characters, which the account id fills by itself. Section and day are cut off,
  // so all three rows share one id.
  for (const auto& r : *rows) EXPECT_EQ(r.Id(), account);
}

}  // namespace
}  // namespace tallowfen::framework::store
