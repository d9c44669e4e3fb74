/*
 * Exercises the metadata repository on a migrated app's store, for one workspace and one document
 * that the fixture creates: upsert, lookup, delete and listing, the argument errors, and the
 * helpers that write reserved keys. Lookups answer on two levels, an error or an optional row, and
 * the tests rely on that difference. Values are stored as text beside a type name, so numbers and
 * dates are compared as strings. The last test needs no store and covers the conversion from JSON
 * and the values carried in a context.
 */
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/migrated_app.h"
#include "framework/app.h"

namespace tallowfen::metadata {
namespace {

using nlohmann::json;
const base::Context kCtx = base::Context::Background();

// Drops the value and keeps the error, so calls with different result types fit into one table of
// statuses.
template <class T>
base::Status AsStatus(const base::Result<T>& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

class MetadataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string account = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account}}).Id();
    doc_ = t_.Put("vq_documents", {{"workspace_id", ws_},
                                   {"account", account},
                                   {"name", "d"},
                                   {"path", "d"},
                                   {"status", "pending"}})
               .Id();
  }
  std::string Value(const std::string& key) {
    auto v = repo_.GetDocumentMetadataValue(kCtx, doc_, key);
    EXPECT_TRUE(v) << v.error().Text();
    // The outer check is for an error, the inner one for the row. A failed lookup also yields
    // "<absent>", but the expectation above has then already failed.
    return v && *v ? **v : "<absent>";
  }

  // Declared before repo_, whose initializer uses it. Inside tallowfen, `testing` names the
  // project's own namespace, which is why gtest's is written ::testing.
  testing::MigratedApp t_;
  MetadataRepository repo_{t_.app()};
  std::string ws_, doc_;
};

TEST_F(MetadataTest, UpsertChangesTheRowInPlaceAndDeleteRemovesIt) {
  ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "color", "red", "string"));
  auto first = *repo_.GetDocumentMetadata(kCtx, doc_, "color");
  ASSERT_TRUE(first);
  ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "color", "blue", "json"));
  // Reads the whole table: a second row for the same key would show up here.
  auto rows = t_.store().FindAllRecords("vq_document_metadata");
  ASSERT_EQ(rows->size(), 1u);
  auto second = *repo_.GetDocumentMetadata(kCtx, doc_, "color");
  EXPECT_EQ(second->value, "blue");
  EXPECT_EQ(second->value_type, "json");
  // Not strictly greater, since both writes can fall into the same clock tick.
  EXPECT_GE(second->updated, first->updated);
  EXPECT_EQ(second->created, first->created);

  auto missing = repo_.GetDocumentMetadata(kCtx, doc_, "nope");
  ASSERT_TRUE(missing);
  // A missing key is a success with an empty optional, and deleting one succeeds too.
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(repo_.DeleteDocumentMetadata(kCtx, doc_, "nope"));
  ASSERT_TRUE(repo_.DeleteDocumentMetadata(kCtx, doc_, "color"));
  EXPECT_EQ(Value("color"), "<absent>");

  ASSERT_TRUE(repo_.UpsertWorkspaceMetadata(kCtx, ws_, "owner", "x", "string"));
  EXPECT_EQ((*repo_.GetWorkspaceMetadata(kCtx, ws_, "owner"))->value, "x");
  ASSERT_TRUE(repo_.DeleteWorkspaceMetadata(kCtx, ws_, "owner"));
  EXPECT_FALSE(*repo_.GetWorkspaceMetadata(kCtx, ws_, "owner"));
}

TEST_F(MetadataTest, RequiredArgumentsAreReportedWithTheirTexts) {
  MetadataRepository detached;
  // The calls run while the table is built, each breaking one requirement. The texts differ by
  // operation: upserts and provenance give the bare message, while get, list and delete put
  // "metadata repository: " before it.
  struct Case {
    std::string name;
    base::Status status;
    std::string text;
  } cases[] = {
      {"no app", detached.UpsertDocumentMetadata(kCtx, doc_, "k", "v", "string"),
       "app is required"},
      {"no app get", AsStatus(detached.GetDocumentMetadata(kCtx, doc_, "k")),
       "metadata repository: app is required"},
      {"no parent", repo_.UpsertDocumentMetadata(kCtx, "", "k", "v", "string"),
       "document_id is required"},
      {"no key", repo_.UpsertWorkspaceMetadata(kCtx, ws_, "", "v", "string"),
       "metadata key is required"},
      {"no type", repo_.UpsertDocumentMetadata(kCtx, doc_, "k", "v", ""),
       "metadata value_type is required"},
      {"get without parent", AsStatus(repo_.GetWorkspaceMetadata(kCtx, "", "k")),
       "metadata repository: workspace_id is required"},
      {"list without parent", AsStatus(repo_.ListDocumentMetadata(kCtx, "", {})),
       "metadata repository: document_id is required"},
      {"delete without key", repo_.DeleteDocumentMetadata(kCtx, doc_, ""),
       "metadata repository: metadata key is required"},
      {"provenance without creator", repo_.SetDocumentProvenance(kCtx, doc_, "user", ""),
       "created_by and creator_id are required"},
      {"provenance without parent", repo_.SetWorkspaceProvenance(kCtx, "", "user", "u"),
       "workspace_id is required"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.name;
    EXPECT_EQ(c.status.error().Text(), c.text) << c.name;
  }
  // A failed save names its step and keeps the store's reason.
  auto too_long = repo_.UpsertDocumentMetadata(kCtx, doc_, std::string(101, 'k'), "v", "string");
  ASSERT_FALSE(too_long);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(too_long.error().Text().rfind("save metadata row: ", 0), 0u) << too_long.error().Text();
}

TEST_F(MetadataTest, ListsNewestFirstWithLimitsAndACaseInsensitiveContainsMatch) {
  for (int i = 0; i < 205; ++i) {
    ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "k" + std::to_string(i), "v", "string"));
  }
  // Limit 0 means 50, and 500 is cut to 200; the 205 rows are just enough to make that cap
  // visible.
  EXPECT_EQ(repo_.ListDocumentMetadata(kCtx, doc_, {"", 0})->size(), 50u);
  EXPECT_EQ(repo_.ListDocumentMetadata(kCtx, doc_, {"", 500})->size(), 200u);
  EXPECT_EQ(repo_.ListDocumentMetadata(kCtx, doc_, {"", 7})->size(), 7u);

  ASSERT_TRUE(repo_.SetDocumentProvenance(kCtx, doc_, "user", "u1"));
  ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "x.meta.y", "v", "string"));
  ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "metaz", "v", "string"));
  // The key exists already, so this adds no row but renews its update time, which puts it first in
  // the listing below.
  ASSERT_TRUE(repo_.UpsertDocumentMetadata(kCtx, doc_, "k100", "newest", "string"));
  auto keys = [&](const std::string& prefix) {
    std::vector<std::string> out;
    auto listed = repo_.ListDocumentMetadata(kCtx, doc_, {prefix, 0});
    EXPECT_TRUE(listed);
    for (const auto& e : *listed) out.push_back(e.key);
    // Sorted by name, so the checks below do not depend on the listing order.
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> meta = {"meta.created_by", "meta.creator_id", "x.meta.y"};
  // The text may stand anywhere in the key, hence x.meta.y, while metaz lacks the dot.
  EXPECT_EQ(keys("meta."), meta);
  EXPECT_EQ(keys("META."), meta);
  EXPECT_EQ(keys("%"), std::vector<std::string>{});  // a % in the prefix is a literal
  auto all = *repo_.ListDocumentMetadata(kCtx, doc_, {"", 200});
  EXPECT_EQ(all.front().key, "k100");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].updated, all[i].updated);
}

TEST_F(MetadataTest, ReservedKeysLineCountFileDatesAndProvenance) {
  ASSERT_TRUE(repo_.SetDocumentLineCount(kCtx, doc_, 12));
  auto lines = *repo_.GetDocumentMetadata(kCtx, doc_, "file_line_count");
  EXPECT_EQ(lines->value, "12");
  EXPECT_EQ(lines->value_type, "integer");

  // 5 March 2024, 14:30:00 UTC.
  base::Time created{std::chrono::seconds(1709649000)};
  ASSERT_TRUE(repo_.SetDocumentFileTimestamps(kCtx, doc_, created, base::Time{}));
  auto fc = *repo_.GetDocumentMetadata(kCtx, doc_, "file_created");
  EXPECT_EQ(fc->value, "2024-03-05T14:30:00Z");
  EXPECT_EQ(fc->value_type, "utc_timestamp");
  EXPECT_EQ(Value("file_updated"), "<absent>");  // the zero time counts as absent

  json body = {{"file_created", "not a date"}, {"file_updated", "2024-03-06"}, {"other", 1}};
  ASSERT_TRUE(repo_.SetDocumentFileTimestampsFromRequest(kCtx, doc_, body));
  // An unreadable date is skipped without an error, and the earlier value stays. A date alone, as
  // for file_updated, becomes midnight UTC.
  EXPECT_EQ(Value("file_created"), "2024-03-05T14:30:00Z");
  EXPECT_EQ(Value("file_updated"), "2024-03-06T00:00:00Z");
  // The date with a space and milliseconds is stored in the same form as the others; a value that
  // is not a string does not fail the call.
  ASSERT_TRUE(repo_.SetDocumentFileTimestampsFromRequest(
      kCtx, doc_, {{"file_created", "2024-03-07 08:00:00.000Z"}, {"file_updated", 5}}));
  EXPECT_EQ(Value("file_created"), "2024-03-07T08:00:00Z");
  // Unlike an upsert, this call accepts an empty document id and reports success.
  EXPECT_TRUE(repo_.SetDocumentFileTimestampsFromRequest(kCtx, "", body));

  ASSERT_TRUE(repo_.SetDocumentProvenance(kCtx, doc_, "user", "first"));
  ASSERT_TRUE(repo_.SetDocumentProvenance(kCtx, doc_, "agent", "second"));
  // The second call succeeded but changed nothing: the first creator is kept.
  EXPECT_EQ(Value("meta.created_by"), "user");
  EXPECT_EQ(Value("meta.creator_id"), "first");
  ASSERT_TRUE(repo_.SetWorkspaceProvenance(kCtx, ws_, "user", "w1"));
  EXPECT_EQ((*repo_.GetWorkspaceMetadata(kCtx, ws_, "meta.creator_id"))->value, "w1");
}

TEST(MetadataHelpersTest, CoreMetadataAndContextValues) {
  EXPECT_FALSE(FromMap(json(nullptr)));
  // The input uses other names than the result: ws_id and chnk_idx become workspace_id and
  // chunk_index. 3.9 is cut to 3, and the numeric chnk_id reads as empty, which also leaves it out
  // of the JSON below.
  auto m = FromMap({{"doc_id", "d1"}, {"ws_id", "w1"}, {"chnk_idx", 3.9}, {"chnk_id", 7}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->doc_id, "d1");
  EXPECT_EQ(m->workspace_id, "w1");
  EXPECT_EQ(m->chunk_index, 3);
  EXPECT_EQ(m->chunk_id, "");
  EXPECT_EQ(json(*m).dump(), R"({"chunk_index":3,"doc_id":"d1","workspace_id":"w1"})");
  EXPECT_EQ(FromMap({{"chnk_idx", 4}})->chunk_index, 4);

  auto bg = base::Context::Background();
  // Provenance with an empty creator id counts as none.
  EXPECT_FALSE(CreateProvenanceFromContext(WithCreateProvenance(bg, "user", "")));
  auto p = CreateProvenanceFromContext(WithCreateProvenance(bg, "user", "u1"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->created_by, "user");
  EXPECT_EQ(p->creator_id, "u1");

  EXPECT_EQ(WorkflowExecutionIDFromContext(
                bg.WithValue(log::WorkflowExecutionIdKey(), std::string("exec1"))),
            "exec1");
  // A separate key object: a value of the same type under a fitting name does not make it the key
  // that is looked up.
  static const base::ContextKey<std::string> plain("workflow_execution_id");
  EXPECT_EQ(WorkflowExecutionIDFromContext(bg.WithValue(plain, std::string("exec1"))), "");
  EXPECT_FALSE(IsWorkflowDirectToolCall(bg));
  EXPECT_TRUE(IsWorkflowDirectToolCall(WithWorkflowDirectToolCall(bg)));
}

}  // namespace
}  // namespace tallowfen::metadata
