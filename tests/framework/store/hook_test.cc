/*
 * Checks how a hook orders, filters, replaces and stops its handlers, and how handlers bound to a
 * store take part in saving a record. A handler hands on control by calling next(), which runs the
 * rest of the chain and then the final step; if it returns without that call, the chain ends there
 * and its status is the result. The first test drives Hook alone with an event that logs names.
 * The SaveExecuteTest cases bind handlers on store_, save records and compare the raw rows with
 * what the handlers did.
 */
#include "framework/store/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/store/fixture.h"

namespace tallowfen::framework::store {
namespace {

struct Event {
  std::vector<std::string> seen;
};

TEST(HookTest, ChainOrderTagsReplacementAndStops) {
  Hook<Event> hook;
  // Binds a handler that logs its name and carries on, and returns the id of the binding. The name
  // is captured by value because the handler outlives this call.
  auto add = [&](std::string name, std::vector<std::string> tags, int priority,
                 std::string id = "") {
    return hook.Bind({[name](Event& e, const Next& next) {
                        e.seen.push_back(name);
                        return next();
                      },
                      std::move(tags), priority, std::move(id)});
  };
  add("late", {}, 10);
  add("users only", {"users"}, 0);
  add("first", {}, -5);
  std::string replaced = add("old", {}, 0, "same");
  add("second", {}, 0);
  EXPECT_EQ(add("new", {}, 0, "same"), replaced);  // replaced in place

  Event e;
  auto st = hook.Trigger(e, {"tfc_docs", "docs"}, [](Event& ev) {
    ev.seen.push_back("final");
    return base::Status();
  });
  ASSERT_TRUE(st);
  // Lower priorities run first (-5, 0, 0, 10), and equal ones in the order they were bound. "new"
  // took over the place of "old", so it still comes before "second". "users only" is left out
  // because none of its tags is among those of the trigger.
  EXPECT_EQ(e.seen, (std::vector<std::string>{"first", "new", "second", "late", "final"}));
  Event u;
  // The final step is optional; without one the chain just ends after its last handler.
  ASSERT_TRUE(hook.Trigger(u, {"tfc_users", "users"}));
  EXPECT_EQ(u.seen, (std::vector<std::string>{"first", "users only", "new", "second", "late"}));

  // A handler that fails stops the chain and its error is the result.
  hook.Bind({[](Event& ev, const Next&) -> base::Status { return base::Fail("refused"); },
             {},
             1,
             "stop"});
  Event r;
  bool final_ran = false;
  auto refused = hook.Trigger(r, {"docs"}, [&](Event&) {
    final_ran = true;
    return base::Status();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "refused");
  EXPECT_FALSE(final_ran);
  // "stop" has priority 1, so the handlers at -5 and 0 ran before it, while "late" at 10 did not.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"first", "new", "second"}));
  EXPECT_TRUE(hook.Unbind("stop"));
  EXPECT_FALSE(hook.Unbind("stop"));
}

// The execute hooks of a save, over a real store.
class SaveExecuteTest : public testing::StoreTest {
 protected:
  // The base set-up has to come first, since it opens the store that Create saves into.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Create(R"J({"name": "notes", "fields": [
      {"name": "title", "type": "text", "required": true},
      {"name": "body", "type": "json"}]})J"));
  }
  // The stored row as the database holds it.
  db::Row Raw(const std::string& id) {
    // Reads by SQL instead of through Record, so the tests see the stored text itself.
    auto row = store_->QueryOne("SELECT * FROM notes WHERE id = {:id}", {{"id", id}});
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : db::Row();
  }
};

TEST_F(SaveExecuteTest, HandlerChangesAreWhatIsWrittenOnEveryKindOfSave) {
  std::vector<std::string> seen;
  // Builds a handler that logs how many rows already have the record's title and then wraps the
  // body. Both happen before next(), which leads to the write, so the count shows the old state
  // and the changed body is what gets stored.
  auto wrap = [&](std::string kind) {
    return [&seen, kind](RecordEvent& e, const Next& next) -> base::Status {
      // Inside the save's transaction, the row is not written yet.
      auto n = e.store->QueryInt("SELECT COUNT(*) FROM notes WHERE title = {:t}",
                                 {{"t", e.record->GetString("title")}});
      seen.push_back(kind + " " + std::to_string(*n));
      e.record->Set("body", nlohmann::json{{"wrapped", e.record->Get("body")}});
      return next();
    };
  };
  store_->OnRecordCreateExecute().Bind(wrap("create"), {"notes"});
  store_->OnRecordUpdateExecute().Bind(wrap("update"), {"notes"});

  for (bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "Save" : "SaveNoValidate");
    seen.clear();
    // Each round needs its own title: a row left from the first round would turn the second
    // round's "create 0" into "create 1".
    std::string title = validate ? "checked" : "plain";
    Record r = New("notes", {{"title", title}, {"body", {{"k", 1}}}});
    auto save = [&] { return validate ? store_->Save(r) : store_->SaveNoValidate(r); };
    ASSERT_TRUE(save());
    EXPECT_EQ(nlohmann::json::parse(Raw(r.Id()).Text("body")),
              (nlohmann::json{{"wrapped", {{"k", 1}}}}));
    // Replaces the body that the first save had wrapped, so the result has one level of wrapping
    // and not two. The title stays the same, which is why the update handler counts 1.
    r.Set("body", "second");
    ASSERT_TRUE(save());
    EXPECT_EQ(nlohmann::json::parse(Raw(r.Id()).Text("body")),
              (nlohmann::json{{"wrapped", "second"}}));
    EXPECT_EQ(seen, (std::vector<std::string>{"create 0", "update 1"}));
  }

  // A save that fails validation never reaches the handlers.
  seen.clear();
  // Lacks the required title.
  Record invalid = New("notes", {{"body", 1}});
  EXPECT_FALSE(store_->Save(invalid));
  EXPECT_TRUE(seen.empty());
}

TEST_F(SaveExecuteTest, FailingHandlerFailsTheSaveAndWritesNothing) {
  // Saved before the refusing handlers are bound, so this save goes through and gives the update
  // below a row to work on.
  Record kept = Put("notes", {{"title", "kept"}, {"body", "old"}});
  int after = 0;
  // The two success handlers count completed saves. They are bound after the first Put, so the
  // count has to stay at 0.
  store_->OnRecordAfterCreateSuccess().Bind([&](RecordEvent&, const Next& next) {
    ++after;
    return next();
  });
  store_->OnRecordAfterUpdateSuccess().Bind([&](RecordEvent&, const Next& next) {
    ++after;
    return next();
  });
  auto refuse = [](RecordEvent& e, const Next&) -> base::Status {
    // A write the handler made joins the save's transaction and goes with it.
    (void)e.store->Exec("UPDATE notes SET title = 'touched'");
    return base::Fail("sealing failed");
  };
  store_->OnRecordCreateExecute().Bind(refuse);
  store_->OnRecordUpdateExecute().Bind(refuse);

  Record fresh = New("notes", {{"title", "new"}});
  auto created = store_->Save(fresh);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "sealing failed");
  // A refused create leaves the record marked as new, because no row exists for it.
  EXPECT_TRUE(fresh.IsNew());

  kept.Set("body", "changed");
  // Skipping validation does not skip the execute handlers, so this save is refused as well.
  auto updated = store_->SaveNoValidate(kept);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().Text(), "sealing failed");

  EXPECT_EQ(Count("notes"), 1);
  db::Row row = Raw(kept.Id());
  // The handler's own UPDATE had set every title to 'touched'. Reading "kept" shows that it was
  // rolled back together with the save.
  EXPECT_EQ(row.Text("title"), "kept");
  // A JSON field is stored as JSON text, so a string has quotes around it in the column and needs
  // parsing before the comparison.
  EXPECT_EQ(nlohmann::json::parse(row.Text("body")), "old");
  EXPECT_EQ(after, 0);
}

}  // namespace
}  // namespace tallowfen::framework::store
