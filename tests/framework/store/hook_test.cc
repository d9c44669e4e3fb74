#include "framework/store/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowfen::framework::store {
namespace {

struct Event {
  std::vector<std::string> seen;
};

TEST(HookTest, ChainOrderTagsReplacementAndStops) {
  Hook<Event> hook;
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
  EXPECT_EQ(e.seen, (std::vector<std::string>{"first", "new", "second", "late", "final"}));
  Event u;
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
  EXPECT_EQ(r.seen, (std::vector<std::string>{"first", "new", "second"}));
  EXPECT_TRUE(hook.Unbind("stop"));
  EXPECT_FALSE(hook.Unbind("stop"));
}

}  // namespace
}  // namespace tallowfen::framework::store
