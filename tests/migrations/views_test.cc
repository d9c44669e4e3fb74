// The four views over a small fixture.
#include <set>

#include "fixture.h"

namespace tallowfen::migrations::testing {
namespace {

// Fills the store with a few definitions, executions, triggers, usage and metadata records and
// checks which rows the four views derive from them. SetUp applies the complete list first,
// because the views come from it, and leaves one account in account_ that helpers and tests share.
// Where times matter, SetTimes overwrites them after the save, so ranking and grouping by day
// depend on values chosen here and not on the clock. Rows checked by position are queried with an
// ORDER BY.
class ViewsTest : public MigrationTest {
 protected:
  void SetUp() override {
    MigrationTest::SetUp();
    UpAll();
    account_ = Put("accounts", {{"name", "A"}}).Id();
  }
  // The values are bound as parameters, but a table name cannot be, so it is joined into the text.
  // A failed ASSERT leaves this helper alone, not the calling test.
  void SetTimes(const std::string& table, const std::string& id, const std::string& created,
                const std::string& updated) {
    auto r =
        store_->Exec("UPDATE " + table + " SET created = {:c}, updated = {:u} WHERE id = {:id}",
                     {{"c", created}, {"u", updated}, {"id", id}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A failed query is recorded and yields no rows, so callers assert the size before they index.
  // ASSERT is not possible here, since it returns without a value.
  std::vector<framework::db::Row> Rows(const std::string& sql) {
    auto rows = store_->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? *rows : std::vector<framework::db::Row>{};
  }
  std::string Definition(const std::string& name) {
    return Put("wf_workflow_definitions", {{"name", name}, {"account", account_}, {"yaml", "x"}})
        .Id();
  }
  // The caller picks the id because it breaks ties in the catalog. An empty `started` stands for
  // an execution that never started, and `created` is written to both time columns.
  std::string Execution(const std::string& id, const std::string& def, const std::string& started,
                        const std::string& created) {
    auto e = New("wf_workflow_executions",
                 {{"workflow_definition", def}, {"state", "success"}, {"started_at", started}});
    e.SetId(id);
    EXPECT_TRUE(store_->SaveNoValidate(e));
    SetTimes("wf_workflow_executions", id, created, created);
    return id;
  }
  std::string account_;
};

TEST_F(ViewsTest, CatalogRanksTheLatestExecutionAndFlagsBrandNew) {
  const std::string t0 = "2025-01-01 10:00:00.000Z";
  std::string fresh = Definition("fresh");
  // 10:00:00 and 10:00:40 both format as 10:00, so the definition counts as unedited; `edited` at
  // 10:01:00 does not.
  SetTimes("wf_workflow_definitions", fresh, t0, "2025-01-01 10:00:40.000Z");  // same minute
  std::string edited = Definition("edited");
  SetTimes("wf_workflow_definitions", edited, t0, "2025-01-01 10:01:00.000Z");

  // Later start wins; a start tie goes to the later creation, then to the greater id; an
  // execution that never started ranks below every started one.
  std::string ran = Definition("ran");
  // Equal times again, yet the flag is expected to be 0: having executions is enough to end it.
  SetTimes("wf_workflow_definitions", ran, t0, t0);
  // The one ending in 1 drops out on its start of 2 January. Those ending in 2 and 3 share 3
  // January 08:00, and 3 was created at 07:30 against 07:00, so it wins. The one ending in 0 has
  // the latest creation but no start and comes last.
  Execution("exaaaaaaaaaaaa1", ran, "2025-01-02 08:00:00.000Z", "2025-01-02 07:00:00.000Z");
  Execution("exaaaaaaaaaaaa2", ran, "2025-01-03 08:00:00.000Z", "2025-01-02 07:00:00.000Z");
  Execution("exaaaaaaaaaaaa3", ran, "2025-01-03 08:00:00.000Z", "2025-01-02 07:30:00.000Z");
  Execution("exaaaaaaaaaaaa0", ran, "", "2025-01-09 00:00:00.000Z");
  // Bound to the winning execution, so `webhook` also shows that the trigger is looked up for the
  // right one; without a trigger the kind is `unknown`.
  Put("wf_trigger_instances", {{"kind", "webhook"},
                               {"workflow_execution", "exaaaaaaaaaaaa3"},
                               {"event_firing_time", "2025-01-03 07:59:00.000Z"}});

  std::string tie = Definition("tie");
  Execution("exbbbbbbbbbbbb1", tie, "2025-01-03 08:00:00.000Z", "2025-01-02 07:00:00.000Z");
  Execution("exbbbbbbbbbbbb2", tie, "2025-01-03 08:00:00.000Z", "2025-01-02 07:00:00.000Z");

  std::string unstarted = Definition("unstarted");
  Execution("excccccccccccc1", unstarted, "", "2025-01-02 07:00:00.000Z");

  struct Want {
    std::string def, latest, kind;
    int64_t brand_new;
  };
  const Want wants[] = {
      {fresh, "", "unknown", 1},
      {edited, "", "unknown", 0},
      {ran, "exaaaaaaaaaaaa3", "webhook", 0},
      {tie, "exbbbbbbbbbbbb2", "unknown", 0},
      {unstarted, "excccccccccccc1", "unknown", 0},
  };
  for (const auto& w : wants) {
    auto rows = store_->Query(
        "SELECT latest_execution, latest_trigger_kind, catalog_brand_new FROM "
        "wf_workflow_definition_catalog WHERE id = {:id}",
        {{"id", w.def}});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->size(), 1u) << w.def;
    EXPECT_EQ((*rows)[0].Text("latest_execution"), w.latest) << w.def;
    EXPECT_EQ((*rows)[0].Text("latest_trigger_kind"), w.kind) << w.def;
    EXPECT_EQ((*rows)[0].Int("catalog_brand_new"), w.brand_new) << w.def;
  }
  // The view is a collection too: its records load by id.
  auto rec = store_->FindRecordById("wf_workflow_definition_catalog", ran);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->GetString("latest_execution_state"), "success");
}

TEST_F(ViewsTest, ExecutionSummaryHasOneRowPerTrigger) {
  std::string def = Definition("d");
  Execution("exdddddddddddd1", def, "", "2025-01-02 07:00:00.000Z");
  Execution("exdddddddddddd2", def, "", "2025-01-02 07:00:00.000Z");
  for (const char* kind : {"manual", "scheduled"}) {
    Put("wf_trigger_instances", {{"kind", kind},
                                 {"workflow_execution", "exdddddddddddd1"},
                                 {"event_firing_time", "2025-01-03 07:59:00.000Z"}});
  }
  auto rows =
      Rows("SELECT id, trigger_kind, account FROM wf_execution_summary ORDER BY id, trigger_kind");
  // Two triggers give the first execution two rows with the same id, and the second keeps one row
  // without a trigger: 2 + 1 = 3.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Text("trigger_kind"), "manual");
  EXPECT_EQ(rows[1].Text("trigger_kind"), "scheduled");
  EXPECT_EQ(rows[2].Text("id"), "exdddddddddddd2");
  EXPECT_EQ(rows[2].Text("trigger_kind"), "unknown");
  // Execution passes no account, so the one found here is that of the workflow definition.
  for (const auto& r : rows) EXPECT_EQ(r.Text("account"), account_);
}

TEST_F(ViewsTest, UsageDailyCountsPerSectionAndOverAllWithUniqueIds) {
  std::string other = Put("accounts", {{"name", "B"}}).Id();
  auto usage = [&](const std::string& account, const std::string& section, int in,
                   const std::string& created) {
    auto r = Put("llm_usage", {{"account", account},
                               {"section", section},
                               {"input_tokens", in},
                               {"output_tokens", 1},
                               {"duration", 5},
                               {"model", "m"},
                               {"provider", "p"},
                               {"action", "chat"}});
    SetTimes("llm_usage", r.Id(), created, created);
  };
  // For 1 March this gives chat 10 + 5 = 15 from two requests, the empty section 7 from one, and
  // 22 from three over all sections.
  usage(account_, "chat", 10, "2025-03-01 09:00:00.000Z");
  usage(account_, "chat", 5, "2025-03-01 23:00:00.000Z");
  usage(account_, "", 7, "2025-03-01 12:00:00.000Z");
  usage(account_, "chat", 1, "2025-03-02 09:00:00.000Z");
  // Same day and section as rows of the first account, so the ids must differ by account too. The
  // WHERE below keeps these 100 tokens out of the sums.
  usage(other, "chat", 100, "2025-03-01 09:00:00.000Z");

  // Text returns an empty string for the over-all row's NULL section as well as for the empty
  // section, so `section IS NULL` tells them apart. Sorting by it before the section puts the
  // over-all row last within its day.
  auto rows = Rows(
      "SELECT id, section, usage_date, total_input_tokens, request_count, section IS NULL AS "
      "all_sections FROM llm_usage_daily WHERE account = '" +
      account_ + "' ORDER BY usage_date, all_sections, section");
  ASSERT_EQ(rows.size(), 5u);
  struct Want {
    std::string date, section;
    bool all;
    int64_t input, count;
  };
  const Want wants[] = {
      {"2025-03-01", "", false, 7, 1}, {"2025-03-01", "chat", false, 15, 2},
      {"2025-03-01", "", true, 22, 3}, {"2025-03-02", "chat", false, 1, 1},
      {"2025-03-02", "", true, 1, 1},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Text("usage_date"), wants[i].date) << i;
    EXPECT_EQ(rows[i].Text("section"), wants[i].section) << i;
    EXPECT_EQ(rows[i].Bool("all_sections"), wants[i].all) << i;
    EXPECT_EQ(rows[i].Int("total_input_tokens"), wants[i].input) << i;
    EXPECT_EQ(rows[i].Int("request_count"), wants[i].count) << i;
  }
  // Queried without the WHERE to include the other account: 5 + 2 = 7 rows.
  auto all = Rows("SELECT id FROM llm_usage_daily");
  std::set<std::string> ids;
  for (const auto& r : all) ids.insert(r.Text("id"));
  EXPECT_EQ(ids.size(), all.size()) << "view ids must be unique per row";
}

TEST_F(ViewsTest, MetadataKeysPerScopeWithUniqueIds) {
  std::string ws = Put("vq_workspaces", {{"name", "W"}, {"account", account_}}).Id();
  std::string doc = Put("vq_documents", {{"name", "d"},
                                         {"path", "/d"},
                                         {"workspace_id", ws},
                                         {"account", account_},
                                         {"status", "pending"}})
                        .Id();
  std::string doc2 = Put("vq_documents", {{"name", "e"},
                                          {"path", "/e"},
                                          {"workspace_id", ws},
                                          {"account", account_},
                                          {"status", "pending"}})
                         .Id();
  // The parent field varies with the collection: document rows are stored with a document and no
  // workspace, so the view has to reach the workspace through the document.
  auto meta = [&](const std::string& coll, const std::string& parent_field,
                  const std::string& parent, const std::string& key, const std::string& updated) {
    auto r =
        Put(coll, {{parent_field, parent}, {"key", key}, {"value", "v"}, {"value_type", "string"}});
    SetTimes(coll, r.Id(), updated, updated);
  };
  meta("vq_document_metadata", "document_id", doc, "topic", "2025-01-01 00:00:00.000Z");
  meta("vq_document_metadata", "document_id", doc2, "topic", "2025-02-01 00:00:00.000Z");
  meta("vq_document_metadata", "document_id", doc, "a_b", "2025-01-01 00:00:00.000Z");
  meta("vq_document_metadata", "document_id", doc, "ab", "2025-01-01 00:00:00.000Z");
  meta("vq_document_metadata", "document_id", doc, "AB", "2025-01-01 00:00:00.000Z");
  meta("vq_workspace_metadata", "workspace_id", ws, "topic", "2025-03-01 00:00:00.000Z");

  auto rows = Rows(
      "SELECT id, scope, key, workspace_id, updated FROM vq_metadata_keys ORDER BY "
      "scope, key");
  // Four keys in the document scope and one in the workspace scope. Bytewise order gives AB, a_b,
  // ab, topic, as '_' sorts before 'b', so the document's topic is row 3 and the workspace's is
  // row 4.
  ASSERT_EQ(rows.size(), 5u);
  std::set<std::string> ids;
  for (const auto& r : rows) {
    ids.insert(r.Text("id"));
    EXPECT_EQ(r.Text("workspace_id"), ws);
  }
  EXPECT_EQ(ids.size(), rows.size()) << "keys differing in case or punctuation keep their ids";
  // The two documents' "topic" rows fold into one with the later change.
  EXPECT_EQ(rows[3].Text("key"), "topic");
  EXPECT_EQ(rows[3].Text("scope"), "document");
  EXPECT_EQ(rows[3].Text("updated"), "2025-02-01 00:00:00.000Z");
  EXPECT_EQ(rows[4].Text("scope"), "workspace");
  EXPECT_NE(rows[3].Text("id"), rows[4].Text("id"));
}

}  // namespace
}  // namespace tallowfen::migrations::testing
