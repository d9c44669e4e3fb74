// document_tool beyond the case table: concurrent edits of one document, the document locks,
// titles cut on code-point boundaries, the line model's edges and the image warning; and the
// registration of the built-in tools.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/log_capture.h"
#include "base/strings.h"
#include "tools/builtin/stack.h"
#include "tools/edit/document_tool.h"
#include "tools/edit/lines.h"
#include "tools/edit/locks.h"
#include "tools/workspace/workspace_tool.h"

namespace tallowfen::builtin_testing {
namespace {

using nlohmann::json;
using tools::edit::DocumentLockTable;

// Six threads each make five edits of the same document, the third of them a rename, so 24
// appended lines must survive. If two edits could read the same old text and write it back in
// turn, the later one would drop the other's line.
TEST(DocumentToolConcurrency, ConcurrentEditsOfOneDocumentKeepEveryChange) {
  Stack s;
  auto tool = s.registry().GetTool("document_tool");
  ASSERT_TRUE(tool);
  // Shared by all threads through a pointer; it outlives them because they are joined in this
  // scope.
  const auth::CallerInfo caller = s.CallerA();
  const std::string doc = s.Var("doc5");
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        json args = {{"action", "append"},
                     {"document_id", doc},
                     {"content", fmt::format("line {}-{}", t, i)}};
        if (i == 2) {
          // A rename between the appends rewrites the whole record as well.
          args = {{"action", "rename"},
                  {"document_id", doc},
                  {"new_name", fmt::format("renamed {}", t)}};
        }
        auto r = (*tool)->Execute(base::Context::Background(), args, &caller, {});
        // Failures are counted and checked after the join, as an ASSERT here would only leave the
        // lambda.
        if (!r || !r->succeeded) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::string text = s.t().Get("vq_documents", doc).GetString("text_content");
  std::set<std::string> lines;
  // Order between threads is not fixed, so the lines go into a set and only their presence is
  // checked.
  for (std::string_view l : base::Split(text, "\n")) lines.emplace(l);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // This turn was the rename, which added no line.
      if (i == 2) continue;
      EXPECT_TRUE(lines.contains(fmt::format("line {}-{}", t, i))) << "lost line " << t << "-" << i;
    }
  }
  // The seeded text must still stand unchanged before everything appended.
  EXPECT_TRUE(text.starts_with(std::string(kFiveLines)));
  EXPECT_EQ(s.t().Get("vq_documents", doc).GetString("status"), "pending");
}

// Holds the lock of "d1" through three attempts on it: one ends by its maximum wait, one by
// cancellation, and the last succeeds after the release.
TEST(DocumentLocks, SerialisesOneDocumentAndGivesUpWithTheContext) {
  DocumentLockTable locks;
  auto first = locks.Acquire(base::Context::Background(), "d1");
  ASSERT_TRUE(first);
  // Another document is not held up.
  EXPECT_TRUE(locks.Acquire(base::Context::Background(), "d2"));
  // The same document waits, and gives up after its longest wait or with its context.
  auto timed_out = locks.Acquire(base::Context::Background(), "d1", std::chrono::milliseconds(20));
  // The 20 ms passed above are the longest wait; the context itself never ends, so only that limit
  // can end the attempt.
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(), "timed out waiting for the lock of document d1");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from another thread because the test's own thread is blocked in Acquire.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  // No short wait is given, and "d1" is still held, so it is the cancellation that ends this
  // attempt; the error must be recognisable as such.
  auto cancelled = locks.Acquire(ctx, "d1");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled()));
  // A waiter gets the lock once the holder lets go.
  std::atomic<bool> got{false};
  // `held` is local to the thread, so the lock is let go again when the lambda returns.
  std::thread waiter([&] {
    auto held = locks.Acquire(base::Context::Background(), "d1");
    got = held.has_value();
  });
  // Gives the waiter time to take the lock wrongly. The check after it also holds if the thread
  // has not reached Acquire yet, so a slow machine cannot fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  { auto released = std::move(*first); }
  // The lock was moved into the small scope above and released at its end; without that this join
  // would wait on a lock the test itself holds.
  waiter.join();
  EXPECT_TRUE(got.load());
}

// An editor that knows documents only by their names.
class NamedDocuments : public document::DocumentEditor {
 public:
  explicit NamedDocuments(std::map<std::string, std::string> names) : names_(std::move(names)) {}
  base::Result<document::Document> GetDocument(const base::Context&, const auth::CallerInfo&,
                                               std::string_view id) override {
    auto it = names_.find(std::string(id));
    // An unknown id fails with the same text as base::ErrNotFound, so the titles meet a document
    // whose name cannot be found.
    if (it == names_.end()) return base::Fail("sql: no rows in result set");
    document::Document d;
    d.id = id;
    d.name = it->second;
    return d;
  }
  // Building titles needs names only, so this and the updates below simply fail.
  base::Result<document::Document> CreateDocument(const base::Context&, std::string_view,
                                                  std::string_view, std::string_view,
                                                  std::string_view, std::string_view) override {
    return base::Fail("not used");
  }
  base::Status UpdateDocumentContent(const base::Context&, const auth::CallerInfo&,
                                     std::string_view, std::string_view) override {
    return base::Fail("not used");
  }
  base::Status UpdateDocumentName(const base::Context&, const auth::CallerInfo&, std::string_view,
                                  std::string_view) override {
    return base::Fail("not used");
  }
  base::Status UpdateDocumentStatus(const base::Context&, const auth::CallerInfo&, std::string_view,
                                    std::string_view) override {
    return base::Fail("not used");
  }

 private:
  std::map<std::string, std::string> names_;
};

// Names and previews longer than 30 bytes are cut to at most 27 and followed by "...". The texts
// probe both sides of that limit and a cut that would split a character.
TEST(DocumentToolTitles, NamesAndPreviewsAreCutOnCodePoints) {
  // 40 bytes must be shortened to 27 and three dots; the 30 bytes of the next string just fit and
  // stay whole.
  const std::string forty(40, 'n');
  const std::string thirty(30, 't');
  // 26 bytes, then a three-byte euro sign across the 27-byte cut.
  const std::string euro = std::string(26, 'e') + "\xE2\x82\xAC" + "tail";
  tools::edit::DocumentToolDeps deps;
  deps.editor = std::make_shared<NamedDocuments>(
      std::map<std::string, std::string>{{"d40", forty}, {"d30", thirty}, {"deuro", euro}});
  auto tool = tools::edit::NewDocumentTool(deps);
  auth::CallerInfo caller{"acct", "user", false};
  auto pre = [&](json args) {
    return tool->BuildPreExecutionNotification(
        {"document_tool", std::move(args), nullptr, &caller});
  };
  // A range of one line is written "L4", not "L4-L4"; the next check gets the same form without
  // "to_line".
  EXPECT_EQ(pre({{"action", "read"}, {"document_id", "d40"}, {"from_line", 4}, {"to_line", 4}}),
            "Reading L4 in '" + std::string(27, 'n') + "...'");
  EXPECT_EQ(pre({{"action", "read"}, {"document_id", "d30"}, {"from_line", 4}}),
            "Reading L4 in '" + thirty + "'");
  // The cut at 27 would keep one byte of the three-byte sign, so it moves back to 26.
  EXPECT_EQ(pre({{"action", "info"}, {"document_id", "deuro"}}),
            "Getting document info in '" + std::string(26, 'e') + "...'");
  // No document has this id, so the title leaves out the "in '...'" part instead of failing.
  EXPECT_EQ(pre({{"action", "append"}, {"document_id", "nope"}, {"content", euro}}),
            "Appending: " + std::string(26, 'e') + "...");
  // Preview and name are shortened separately: the 40-byte content is cut while the 30-byte name
  // stays whole.
  EXPECT_EQ(pre({{"action", "replace"},
                 {"document_id", "d30"},
                 {"from_line", 5},
                 {"to_line", 9},
                 {"content", forty}}),
            "Editing L5-L9: " + std::string(27, 'n') + "... in '" + thirty + "'");
  // Line numbers that are not numbers count as 0; an unknown action has no title.
  EXPECT_EQ(pre({{"action", "delete"}, {"from_line", "3"}}), "Deleting content");
  EXPECT_EQ(pre({{"action", "shred"}}), "");
  // Looks only at the encoding: whatever the wording, the cut must not leave half a character.
  EXPECT_TRUE(base::ValidUtf8(pre({{"action", "create"}, {"title", euro}})));

  tools::ToolResult done;
  // The arguments are empty in the call below, so the title can only come from this data, and it
  // must use "new_name" rather than "name".
  done.data = {{"action", "rename"}, {"new_name", euro}, {"name", "old"}};
  EXPECT_EQ(tool->BuildPostExecutionNotification(
                done, {"document_tool", json::object(), nullptr, &caller}),
            "Renamed to '" + std::string(26, 'e') + "...'");
  // A result without data gives no title.
  EXPECT_EQ(tool->BuildPostExecutionNotification(
                tools::ToolResult{}, {"document_tool", json::object(), nullptr, &caller}),
            "");

  // Built without its collaborators, so making this title must not use them.
  auto workspaces = tools::workspace::NewWorkspaceTool(nullptr, nullptr);
  // The leading space is trimmed before the cut. Otherwise the first 27 bytes would be the space
  // and 26 letters, and the space would show inside the quotes.
  EXPECT_EQ(workspaces->BuildPreExecutionNotification(
                {"workspace_tool", {{"action", "create"}, {"name", " " + euro}}, nullptr, &caller}),
            "Creating workspace '" + std::string(26, 'e') + "...'");
}

TEST(DocumentLines, SplitJoinAndEditsAtTheEdges) {
  using tools::edit::Lines;
  // An empty text is one empty line, not zero lines.
  EXPECT_EQ(tools::edit::SplitIntoLines(""), Lines{""});
  // Splitting is at "\n" only: the carriage return stays with its line, and a final newline yields
  // a last empty line. That is what lets the join below restore the text byte for byte.
  EXPECT_EQ(tools::edit::SplitIntoLines("a\r\nb\n"), (Lines{"a\r", "b", ""}));
  EXPECT_EQ(tools::edit::JoinLines(tools::edit::SplitIntoLines("a\r\nb\n")), "a\r\nb\n");
  // Appending to an empty text keeps its one empty line.
  Lines appended = tools::edit::SplitIntoLines("");
  appended.push_back("x");
  EXPECT_EQ(tools::edit::JoinLines(appended), "\nx");
  // A replace that removes the last lines puts the content after what is left.
  auto replaced = tools::edit::ReplaceLines({"a", "b", "c"}, 3, 9, "X");
  ASSERT_TRUE(replaced);
  // The range 3 to 9 runs past the three lines and is cut to the end, so only "c" is replaced.
  EXPECT_EQ(*replaced, (Lines{"a", "b", "X"}));
  // A range whose start lies after its end is an error, not an empty edit.
  auto inverted = tools::edit::DeleteLines({"a", "b"}, 2, 1);
  ASSERT_FALSE(inverted);
  EXPECT_TRUE(
      tools::edit::IsDocumentToolError(inverted.error(), tools::edit::ErrInvalidLineRange()));
  // The wrapped error must answer to both: its own kind, update failed, and the cause it was built
  // from, not found.
  auto update = tools::edit::NewDocumentUpdateFailedError("d1", base::ErrNotFound());
  EXPECT_EQ(update.Text(), "failed to update document: d1: sql: no rows in result set");
  EXPECT_TRUE(tools::edit::IsDocumentToolError(update, tools::edit::ErrDocumentUpdateFailed()));
  EXPECT_TRUE(base::Is(update, base::ErrNotFound()));
  // The first line alone is 40000 bytes long, and the answer is 0 rather than a line number.
  EXPECT_EQ(tools::edit::CalculateSuggestedToLine({std::string(40000, 'x'), "y"}, 1), 0);
}

// Separates image data from ordinary text, using runs of base64 characters and data URLs as the
// signs.
TEST(DocumentImages, Base64RunsAndDataUrls) {
  const std::string run120(120, 'A');
  struct Case {
    std::string text;
    bool detected;
    std::string reason;
  };
  // Two lines of 120 characters count together as 240 and are reported, while one such line alone
  // is not; a single run of 500 is enough by itself. The data URL must be found in any letter
  // case, and the bare "[Image]" marker must not count.
  const std::vector<Case> cases = {
      {"L1: " + run120 + "\nL2: text\nL3: " + run120, true,
       "contains base64-encoded image data (2 image line(s) detected, 240 total base64 chars)"},
      {"L1: " + run120, false, ""},
      {"L1: " + std::string(500, 'Q'), true,
       "contains base64-encoded image data (1 image line(s) detected, 500 total base64 chars)"},
      {"L7: see ![x](DATA:Image/PNG;base64,iVBOR)", true,
       "contains embedded image data (data:image/*;base64,...)"},
      {"L1: ![Image]\nL2: plain words only", false, ""},
  };
  for (const Case& c : cases) {
    auto d = tools::edit::DetectImageContent(c.text);
    // The texts run to hundreds of characters, so a failure prints just the start.
    EXPECT_EQ(d.detected, c.detected) << c.text.substr(0, 40);
    EXPECT_EQ(d.reason, c.reason);
  }
}

// A tool that takes a built-in tool's id.
class Impostor : public tools::Tool, public tools::AccountAccessPolicy {
 public:
  std::string Description() const override { return ""; }
  base::Result<tools::ToolResult> Execute(const base::Context&, const json&,
                                          const auth::CallerInfo*,
                                          const std::vector<tools::Reference>&) const override {
    return tools::ToolResult{};
  }
  // The clash the test below relies on: the registry refuses a second tool with this id.
  std::string ID() const override { return "document_tool"; }
  json InputSchema() const override { return nullptr; }
  std::string Name() const override { return "document_tool"; }
  std::string Namespace() const override { return "user"; }
  std::string Package() const override { return "x"; }
  std::string Title() const override { return ""; }
  tools::CallerRequirement RequiredCaller() const override {
    return tools::CallerRequirement::kAccount;
  }
  std::vector<tools::ResourceBinding> ResourceBindings() const override { return {}; }
};

// With the impostor registered first, the initializer is refused at document_tool. The error must
// reach the caller, tools registered before that point stay, and those after it are not tried.
TEST(BuiltinRegistration, StopsAtTheFirstRefusal) {
  Stack s;
  auto registry = tools::NewToolRegistry(std::make_shared<auth::ResourceAuthorizerImpl>(s.app()));
  ASSERT_TRUE(registry->RegisterTool(std::make_shared<Impostor>()));
  // Set up before RegisterTools so that the warning logged during it is captured.
  app::testing::LogCapture logs;
  auto st = tools::builtin::NewToolsInitializer(s.search(), s.documents(), s.workspaces())
                ->RegisterTools(*registry);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("duplicate tool id: document_tool"), std::string::npos)
      << st.error().Text();
  // search_tool comes before document_tool in the initializer's order and is not taken back after
  // the refusal; the two checked next come after it.
  EXPECT_TRUE(registry->GetTool("search_tool"));
  EXPECT_FALSE(registry->GetTool("workspace_tool"));
  EXPECT_FALSE(registry->GetTool("metadata_tool"));
  bool logged = false;
  // Other entries may have been logged too, so this looks for one with both the message and the
  // level.
  for (const json& e : logs.Entries()) {
    if (e.value("message", "") == "Failed to register document_tool" &&
        e.value("level", "") == "warn")
      logged = true;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tallowfen::builtin_testing
