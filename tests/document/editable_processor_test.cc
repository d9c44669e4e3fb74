// The re-processor of edited documents: which documents qualify, how a pass sends them to
// processing, and its start and stop.
#include "document/editable_processor.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/migrated_app.h"
#include "framework/db/timestamp.h"
#include "framework/store/store.h"
#include "testing/wait.h"

namespace tallowfen::document {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
// Sets up documents of chosen ages in the migrated app's store and checks which of them the
// processor asks to have processed. Doc() fixes how long ago a document was edited and processed,
// the finder picks from the store, and the processor hands each pick to a starter that only writes
// it down. The tests then compare that list, order included. One fake clock both dates the rows
// and drives the processor, so ages near a limit come out the same on every run.
const base::Context kBackgroundCtx = base::Context::Background();

// An id is listed before it is accepted or turned down, so the list shows attempts, not successes.
// The mutex is there because, after Start(), a pass can add to the list while the test thread
// reads it.
class RecordingStarter : public DocumentProcessingStarter {
 public:
  base::Result<ProcessingStarted> StartDocProcessing(const base::Context&,
                                                     std::string_view document_id,
                                                     const ProcessingOptions& options) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(options, ProcessingOptions{});  // the defaults
    started_.emplace_back(document_id);
    if (document_id == refuse_as_processing_) return base::Fail(ErrAlreadyProcessing());
    if (document_id == fail_) return base::Fail("workspace service down");
    return ProcessingStarted{.document_id = std::string(document_id)};
  }
  // Returns a copy made under the lock, so the caller can go through it while a pass adds more.
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::string refuse_as_processing_, fail_;

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
};

class EditableProcessorTest : public ::testing::Test {
 protected:
  // The order matters: the workspace carries the account's id, and the file carries both.
  void SetUp() override {
    account_ = t_.Account("A", "placeholder0001").Id();
    ws_ = t_.Put("vq_workspaces", {{"name", "w"}, {"account", account_}}).Id();
    file_ = t_.Put("vq_document_files",
                   {{"workspace_id", ws_}, {"account", account_}, {"original_filename", "f"}})
                .Id();
  }
  // A document whose `updated` lies `age` before the clock's time.
  std::string Doc(base::Duration age, json values) {
    // These defaults already make a document that qualifies once it is old enough; the batch test
    // relies on that and passes no changes.
    json v = {{"workspace_id", ws_}, {"account", account_},   {"name", "d"},
              {"path", "d"},         {"status", "processed"}, {"text_content", "# text"}};
    // The age is a setting of this helper, in seconds, and not a column, so it is taken out before
    // the other values override the defaults and are saved.
    json last_age = values.value("last_processed_age", json());
    values.erase("last_processed_age");
    v.update(values);
    std::string id = t_.Put("vq_documents", v).Id();
    SetTimes(id, clock_.Now() - age, last_age);
    return id;
  }
  // Sets both stamps by SQL after the save, so the row holds exactly the ages asked for. Without a
  // numeric age, last_processed becomes an empty string, which counts as never processed.
  void SetTimes(const std::string& id, base::Time updated, const json& last_processed_age) {
    std::string last;
    if (last_processed_age.is_number())
      last = framework::db::FormatTimestamp(clock_.Now() -
                                            std::chrono::seconds(last_processed_age.get<int>()));
    ASSERT_TRUE(t_.store().Exec(
        "UPDATE vq_documents SET updated = {:updated}, last_processed = {:last} WHERE id = {:id}",
        {{"updated", framework::db::FormatTimestamp(updated)}, {"last", last}, {"id", id}}));
  }

  testing::MigratedApp t_;
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<RecordingStarter> starter_ = std::make_shared<RecordingStarter>();
  std::string account_, ws_, file_;
};

TEST_F(EditableProcessorTest, OnlyIdleEditedTextDocumentsQualify) {
  std::string never_processed = Doc(6min, {{"status", "pending"}});
  // Processed 7 minutes ago and edited 6 minutes ago: the edit is one minute newer.
  std::string edited_after = Doc(6min, {{"last_processed_age", 7 * 60}});
  std::string failed = Doc(10min, {{"status", "failed"}});
  Doc(4min, {{"status", "pending"}});                        // edited too recently
  Doc(6min, {{"document_file_id", file_}});                  // an upload
  Doc(6min, {{"text_content", ""}, {"status", "pending"}});  // no text
  Doc(6min, {{"status", "processing"}});                     // being processed
  // Both stamps come to the clock's time less 6 minutes; an edit has to be later than the
  // processing, not equal to it.
  Doc(6min, {{"last_processed_age", 6 * 60}});               // not edited since

  EditableDocumentProcessor processor(NewAppEditableDocumentsFinder(t_.app()), starter_,
                                      {.clock = &clock_});
  processor.RunPass(kBackgroundCtx);
  // Longest idle first.
  EXPECT_EQ(starter_->Started(), (std::vector<std::string>{failed, never_processed, edited_after}));
}

TEST_F(EditableProcessorTest, APassTakesABatchAndCarriesOnPastFailures) {
  std::vector<std::string> docs;
  // Ages run from 30 minutes for docs[0] down to 16 for docs[14], so all are idle long enough and
  // docs[0] comes first.
  for (int i = 0; i < 15; ++i) docs.push_back(Doc(std::chrono::minutes(30 - i), json::object()));
  starter_->refuse_as_processing_ = docs[0];
  starter_->fail_ = docs[1];
  EditableDocumentProcessor processor(NewAppEditableDocumentsFinder(t_.app()), starter_,
                                      {.clock = &clock_});
  processor.RunPass(kBackgroundCtx);
  auto started = starter_->Started();
  // The two documents turned down use up places in the batch of ten: the list ends at docs[9], not
  // docs[11].
  ASSERT_EQ(started.size(), 10u);
  EXPECT_EQ(started.front(), docs[0]);
  EXPECT_EQ(started.back(), docs[9]);
}

TEST_F(EditableProcessorTest, StartsOnceRunsAtOnceAndStopsIdempotently) {
  std::string doc = Doc(6min, {{"status", "pending"}});
  // The starter leaves the document pending, so a second pass would list it again; the hour
  // between passes keeps the list at one entry.
  EditableDocumentProcessor processor(NewAppEditableDocumentsFinder(t_.app()), starter_,
                                      {.processing_interval = 1h, .clock = &clock_});
  ASSERT_TRUE(processor.Start(kBackgroundCtx));
  EXPECT_TRUE(processor.IsRunning());
  auto again = processor.Start(kBackgroundCtx);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "editable document processor is already running");
  // The first pass runs right away, not one interval later.
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] { return !starter_->Started().empty(); }));
  EXPECT_EQ(starter_->Started(), std::vector<std::string>{doc});
  EXPECT_TRUE(processor.Stop(kBackgroundCtx));
  EXPECT_FALSE(processor.IsRunning());
  EXPECT_TRUE(processor.Stop(kBackgroundCtx));
}

}  // namespace
}  // namespace tallowfen::document
