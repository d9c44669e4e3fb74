// One account's slow documents on the real binary: while account A's conversions hang in the
// conversion service, account B's small document is still processed, about as fast as alone.
// A's documents hold no more than their account's share of the stage's slots, and after a
// restart each of them is taken up again once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "e2e/owner_fixture.h"
#include "fakes/ollama_fake.h"
#include "testing/wait.h"

namespace tallowfen::e2e {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kConvertPath = "/v1/convert/file/async";
// Status polls a held conversion answers "pending" (at 100 ms a poll, far past the test's end).
constexpr int kHeldPolls = 1'000'000;
constexpr auto kFairPatience = std::chrono::seconds(90);

class PipelineFairnessTest : public OwnerServerTest {
 protected:
  void SetUp() override {
    OwnerServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ollama_.SetEmbeddingWidth(768);
    ServerOptions o;
    o.config.llm_url = ollama_.url();
    o.config.extra_yaml = std::string(kQuickPipelineYaml);
    ASSERT_NO_FATAL_FAILURE(StartWithOwner(std::move(o)));
    a_ = owner_;
    Session admin = SignIn(*server_, "_superusers", kOwnerEmail, kOwnerPassword);
    ASSERT_FALSE(admin.token.empty()) << admin.record.dump();
    b_ = AddUserInNewAccount(*server_, admin, "bob@example.com", kOwnerPassword, "B");
    ASSERT_FALSE(b_.token.empty()) << b_.record.dump();
    ws_a_ = Workspace(a_, "slow");
    ws_b_ = Workspace(b_, "quick");
    ASSERT_FALSE(ws_a_.empty());
    ASSERT_FALSE(ws_b_.empty());
  }

  static std::string AccountOf(const Session& who) { return who.record.value("account", ""); }
  std::string Workspace(const Session& who, const std::string& name) {
    HttpReply r = HttpJson("POST", Records("vq_workspaces"),
                           {{"name", name}, {"account", AccountOf(who)}}, who.Auth());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json().value("id", "");
  }
  // Uploads a note into the workspace and starts its processing; the document's id.
  std::string UploadAndStart(const Session& who, const std::string& ws, const std::string& name) {
    const std::string checksum = fmt::format("{:064}", ++uploads_);
    UploadedDocument up = UploadDocumentFile(
        *server_, who,
        {.workspace_id = ws,
         .account = AccountOf(who),
         .filename = name,
         .bytes = fmt::format("# {}\n\nA short note of {} lines.\n", name, uploads_),
         .checksum = checksum,
         .with_size = false});
    EXPECT_EQ(up.file.status, 200) << up.file.body;
    EXPECT_EQ(up.Count(), 1) << up.documents.dump();
    std::string doc = up.DocumentId();
    HttpReply start = StartDocumentProcessing(*server_, who, ws, doc);
    EXPECT_EQ(start.status, 200) << start.body;
    return doc;
  }
  std::string Status(const Session& who, const std::string& doc) {
    return Http("GET", Records("vq_documents", doc), who.Auth()).Json().value("status", "");
  }
  static bool WaitFor(const std::function<bool()>& probe, std::chrono::seconds timeout) {
    return testing::WaitFor(probe, timeout, std::chrono::milliseconds(50));
  }
  // How long B's new note takes from its start to "processed"; nullopt when it did not finish.
  std::optional<std::chrono::milliseconds> TimeBNote(const std::string& name) {
    auto began = SteadyClock::now();
    std::string doc = UploadAndStart(b_, ws_b_, name);
    if (!WaitFor([&] { return Status(b_, doc) == "processed"; }, kFairPatience))
      return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - began);
  }

  fakes::OllamaFake ollama_;
  Session a_, b_;
  std::string ws_a_, ws_b_;
  int uploads_ = 0;
};

TEST_F(PipelineFairnessTest, AnotherAccountsDocumentIsProcessedBesideOneAccountsSlowOnes) {
  auto alone = TimeBNote("alone.md");
  ASSERT_TRUE(alone) << server_->Stderr().substr(0, 4000);

  // A's four conversions hang in the conversion service.
  const size_t before_a = convert_.CountRequests(kConvertPath);
  convert_.SetPendingPolls(kHeldPolls);
  std::vector<std::string> slow;
  for (int i = 1; i <= 4; ++i)
    slow.push_back(UploadAndStart(a_, ws_a_, fmt::format("slow{}.md", i)));
  ASSERT_TRUE(WaitFor([&] { return convert_.CountRequests(kConvertPath) > before_a; },
                      std::chrono::seconds(30)));
  // Where the stage runs several at once, A's share of them (three of the four slots) is
  // submitted together; let them all be submitted before conversions are quick again.
  WaitFor([&] { return convert_.CountRequests(kConvertPath) >= before_a + 3; },
          std::chrono::seconds(10));
  const size_t held = convert_.CountRequests(kConvertPath) - before_a;
  convert_.SetPendingPolls(0);

  auto behind = TimeBNote("behind.md");
  std::printf(
      "[ timing ] B's note alone: %lld ms; behind A's four held documents: %s "
      "(stage poll interval 200 ms)\n",
      static_cast<long long>(alone->count()),
      behind ? fmt::format("{} ms", behind->count()).c_str() : "not processed");
  ASSERT_TRUE(behind) << "B's note waited behind A's held conversions";
  // A's conversions are all still held, and A's fourth never started: its account had its share.
  for (const std::string& doc : slow) EXPECT_EQ(Status(a_, doc), "processing") << doc;
  EXPECT_EQ(held, 3u);
  EXPECT_EQ(convert_.CountRequests(kConvertPath) - before_a, held + 1);

  // Shut-down ends the held conversions' waits and leaves their tasks pending; after a restart
  // each of A's documents is converted once more and processed.
  ASSERT_EQ(server_->Stop(), 0) << server_->Stderr().substr(0, 4000);
  const size_t before_restart = convert_.CountRequests(kConvertPath);
  ASSERT_TRUE(server_->Start()) << server_->Stderr();
  for (const std::string& doc : slow) {
    EXPECT_TRUE(WaitFor([&] { return Status(a_, doc) == "processed"; }, kFairPatience))
        << doc << " " << Status(a_, doc);
  }
  EXPECT_EQ(convert_.CountRequests(kConvertPath) - before_restart, slow.size());
}

}  // namespace
}  // namespace tallowfen::e2e
