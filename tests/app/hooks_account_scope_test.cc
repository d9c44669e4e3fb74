// References between records stay inside one account, for every relation field of the
// migrated schema (the cases are read from the schema, so new collections are covered).
#include "app/hooks_account_scope.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/migrated_app.h"

namespace tallowfen::app {
namespace {

namespace store = framework::store;
using nlohmann::json;

bool HasAccountRelation(store::Store& s, const store::Collection& c) {
  const store::Field* f = c.FieldByName("account");
  if (!f || f->type != store::FieldType::kRelation) return false;
  auto target = s.FindCollection(f->collection_id);
  return target && (*target)->name == "accounts";
}

bool Scoped(store::Store& s, const store::Collection& c) {
  return c.name == "accounts" || HasAccountRelation(s, c);
}

TEST(AccountScope, EveryRelationFieldRefusesARecordOfAnotherAccount) {
  testing::MigratedApp m;
  store::Store& s = m.store();
  store::Record mine = m.Account("mine", "owner-a");
  store::Record theirs = m.Account("theirs", "owner-b");

  // A record of `target` that belongs to `account` (one per pair: some collections keep
  // their empty values unique).
  std::map<std::string, std::string> made;
  auto target_in = [&](const store::Collection& target, const store::Record& account) {
    if (target.name == "accounts") return account.Id();
    std::string& id = made[target.name + "/" + account.Id()];
    if (!id.empty()) return id;
    auto r = s.NewRecord(target.name);
    EXPECT_TRUE(r);
    r->Set("account", account.Id());
    for (const store::Field& f : target.fields) {
      if (f.type == store::FieldType::kText && f.name != "id")
        r->Set(f.name, f.name + "-" + std::to_string(made.size()));
    }
    auto st = s.SaveNoValidate(*r);
    EXPECT_TRUE(st) << target.name << ": " << st.error().Text();
    id = r->Id();
    return id;
  };

  int checked = 0;
  for (const auto& c : s.Collections()) {
    if (!Scoped(s, *c)) continue;
    for (const store::Field& f : c->fields) {
      if (f.type != store::FieldType::kRelation || f.name == "account") continue;
      auto target = s.FindCollection(f.collection_id);
      ASSERT_TRUE(target);
      if (!Scoped(s, **target)) continue;
      SCOPED_TRACE(c->name + "." + f.name + " -> " + (*target)->name);
      ++checked;
      for (bool foreign : {true, false}) {
        std::string ref = target_in(**target, foreign ? theirs : mine);
        json value = f.IsMultiple() ? json::array({ref}) : json(ref);
        if (c->name == "accounts") {
          // An account refers to its own records: checked on update.
          store::Record r = m.Get("accounts", mine.Id());
          r.Set(f.name, value);
          auto st = CheckReferencesStayInAccount(s, r, false);
          EXPECT_EQ(st.has_value(), !foreign);
        } else {
          auto r = s.NewRecord(c->name);
          ASSERT_TRUE(r);
          r->Set("account", mine.Id());
          r->Set(f.name, value);
          auto st = CheckReferencesStayInAccount(s, *r, true);
          EXPECT_EQ(st.has_value(), !foreign);
          if (!st) {
            EXPECT_NE(st.error().Text().find(kForeignReferenceMessage), std::string::npos)
                << st.error().Text();
          }
        }
      }
    }
  }
  // The schema has such fields (agents' provider, chats' references, default agents ...).
  EXPECT_GT(checked, 0);
}

TEST(AccountScope, SystemRecordsAndUnchangedFieldsPass) {
  testing::MigratedApp m;
  store::Store& s = m.store();
  store::Record mine = m.Account("mine", "owner-a");
  store::Record theirs = m.Account("theirs", "owner-b");
  // A provider without an account is the system's: any account may use it.
  store::Record system_provider = m.Put("llm_providers", {{"name", "system"}});
  store::Record foreign_provider =
      m.Put("llm_providers", {{"name", "theirs"}, {"account", theirs.Id()}});
  auto agent = s.NewRecord("agents");
  ASSERT_TRUE(agent);
  agent->Set("account", mine.Id());
  agent->Set("llm_provider", system_provider.Id());
  EXPECT_TRUE(CheckReferencesStayInAccount(s, *agent, true));

  // A stored record whose reference field is not touched by an update is not re-checked.
  store::Record stored =
      m.Put("agents", {{"account", mine.Id()}, {"llm_provider", foreign_provider.Id()}});
  store::Record again = m.Get("agents", stored.Id());
  again.Set("name", "renamed");
  EXPECT_TRUE(CheckReferencesStayInAccount(s, again, false));
  again.Set("llm_provider", foreign_provider.Id());
  again.Set("account", mine.Id());
  EXPECT_TRUE(CheckReferencesStayInAccount(s, again, false));
}

}  // namespace
}  // namespace tallowfen::app
