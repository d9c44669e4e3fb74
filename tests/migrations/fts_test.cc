// The full-text tables follow the chunk and document rows through their triggers, and the
// rebuild at creation indexes the rows that were already there.
#include "fixture.h"

namespace tallowfen::migrations::testing {
namespace {

// Chunks go in through raw SQL and their parents through the store's records, so the triggers are
// exercised from both ways of writing.
class FtsTest : public MigrationTest {
 protected:
  // Ids of the rows of `table` whose text matches `query`.
  std::vector<std::string> Match(const std::string& table, const std::string& query) {
    // An FTS hit carries just a rowid; the join on the base table's rowid turns it into an id. As
    // an inner join it also hides index entries whose row is gone. The table name is concatenated
    // because SQL cannot bind identifiers, while the query text is bound.
    auto rows = store_->Query("SELECT c.id FROM " + table + "_fts f JOIN " + table +
                                  " c ON c.rowid = f.rowid WHERE " + table +
                                  "_fts MATCH {:q} ORDER BY c.id",
                              {{"q", query}});
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> ids;
    // A failed query has already failed the test above, so the empty result cannot pass for "no
    // match".
    if (rows) {
      for (const auto& r : *rows) ids.push_back(r.Text(size_t{0}));
    }
    return ids;
  }
  // Needs Parents() first: the row takes its workspace and document ids from the fields set there.
  void InsertChunk(const std::string& id, int index, const std::string& text) {
    auto r = store_->Exec(
        "INSERT INTO vq_chunks (id, workspace, document, chunk_index, text_content) VALUES "
        "({:id}, {:w}, {:d}, {:i}, {:t})",
        {{"id", id}, {"w", workspace_}, {"d", document_}, {"i", int64_t{index}}, {"t", text}});
    ASSERT_TRUE(r) << r.error().Text();
  }
  // Each Put supplies an id to the next, so the order is fixed. The word "otters" in the document
  // text is what the document tests search for.
  void Parents() {
    account_ = Put("accounts", {{"name", "A"}}).Id();
    workspace_ = Put("vq_workspaces", {{"name", "W"}, {"account", account_}}).Id();
    document_ = Put("vq_documents", {{"name", "d.md"},
                                     {"path", "/d.md"},
                                     {"workspace_id", workspace_},
                                     {"account", account_},
                                     {"status", "processed"},
                                     {"text_content", "parent document about otters"}})
                    .Id();
  }
  std::string account_, workspace_, document_;
};

using Ids = std::vector<std::string>;

TEST_F(FtsTest, ChunksFollowInsertUpdateAndDelete) {
  UpAll();
  Parents();
  InsertChunk("chunkaaaaaaaaa1", 0, "the quick brown fox");
  InsertChunk("chunkaaaaaaaaa2", 1, "lazy dogs sleep");
  EXPECT_EQ(Match("vq_chunks", "fox"), (Ids{"chunkaaaaaaaaa1"}));

  // Both sides are checked after the change: the new word is found, and the old one no longer
  // leads to the same rowid.
  ASSERT_TRUE(
      store_->Exec("UPDATE vq_chunks SET text_content = 'a slow red panda' WHERE id = "
                   "'chunkaaaaaaaaa1'"));
  EXPECT_TRUE(Match("vq_chunks", "fox").empty());
  EXPECT_EQ(Match("vq_chunks", "panda"), (Ids{"chunkaaaaaaaaa1"}));

  // Any column's update replaces the entry: still exactly one match.
  ASSERT_TRUE(store_->Exec("UPDATE vq_chunks SET headings = 'H1' WHERE id = 'chunkaaaaaaaaa1'"));
  EXPECT_EQ(Match("vq_chunks", "panda"), (Ids{"chunkaaaaaaaaa1"}));

  ASSERT_TRUE(store_->Exec("DELETE FROM vq_chunks WHERE id = 'chunkaaaaaaaaa2'"));
  EXPECT_TRUE(Match("vq_chunks", "dogs").empty());
  // An FTS5 command written as an insert into the column named after the table. It fails if the
  // index is inconsistent, which would reveal stale entries that the join in Match() drops.
  auto integrity =
      store_->Exec("INSERT INTO vq_chunks_fts(vq_chunks_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_TRUE(integrity) << integrity.error().Text();
}

TEST_F(FtsTest, DocumentsFollowRecordSavesAndCascades) {
  UpAll();
  Parents();
  EXPECT_EQ(Match("vq_documents", "otters"), (Ids{document_}));

  auto doc = store_->FindRecordById("vq_documents", document_);
  ASSERT_TRUE(doc);
  doc->Set("text_content", "now about beavers");
  ASSERT_TRUE(store_->SaveNoValidate(*doc));
  EXPECT_TRUE(Match("vq_documents", "otters").empty());
  EXPECT_EQ(Match("vq_documents", "beavers"), (Ids{document_}));

  InsertChunk("chunkbbbbbbbbb1", 0, "beaver dams");
  // Deleting the workspace cascades to the document and its chunks; both indexes forget them.
  auto ws = store_->FindRecordById("vq_workspaces", workspace_);
  ASSERT_TRUE(ws);
  ASSERT_TRUE(store_->Delete(*ws));
  EXPECT_TRUE(Match("vq_documents", "beavers").empty());
  EXPECT_TRUE(Match("vq_chunks", "dams").empty());
}

TEST_F(FtsTest, CreationIndexesExistingRows) {
  // Stops short of the chunk index, so the chunk below is inserted before that index or its
  // triggers exist; only the rebuild can make "walrus" findable.
  Up(ListUntil("1746341039_add_chunks_fts5"));
  Parents();
  InsertChunk("chunkccccccccc1", 0, "preexisting walrus text");
  UpAll();
  EXPECT_EQ(Match("vq_chunks", "walrus"), (Ids{"chunkccccccccc1"}));
  EXPECT_EQ(Match("vq_documents", "otters"), (Ids{document_}));
}

TEST_F(FtsTest, DownDropsTablesAndTriggers) {
  UpAll();
  store::MigrationRunner runner(*store_, all_);
  // Revert everything after the chunk table so that migration 11 is the last applied.
  auto names = All();
  int after = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    // The count includes the named migration itself: at index 11 of 20 it is 20 - 11 = 9, which
    // covers indexes 11 to 19.
    if (names[i].name == "1746341039_add_chunks_fts5") after = static_cast<int>(names.size() - i);
  }
  auto reverted = runner.Down(after);
  ASSERT_TRUE(reverted) << reverted.error().Text();
  // The trailing % also takes in the shadow tables that FTS5 keeps beside each virtual table.
  auto n = store_->QueryInt(
      "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'vq_chunks_fts%' OR name LIKE "
      "'vq_documents_fts%'");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The chunk table still takes rows without the triggers.
  Parents();
  // A trigger left behind under another name would still write to a dropped table and make this
  // insert fail.
  InsertChunk("chunkddddddddd1", 0, "plain");
}

}  // namespace
}  // namespace tallowfen::migrations::testing
