// Client filters and sorts that follow a relation join only the rows the caller may view.
#include <gtest/gtest.h>

#include "framework/store/fixture.h"

namespace tallowfen::framework::store {
namespace {

using nlohmann::json;
using testing::StoreTest;
using Notes = std::vector<std::string>;

constexpr const char* kSameAccount = "account = @request.auth.account";

json Relation(const std::string& name, const std::string& target, int max_select = 1) {
  return {{"name", name},
          {"type", "relation"},
          {"collectionId", "tfc_" + target},
          {"maxSelect", max_select}};
}
json Text(const std::string& name) { return {{"name", name}, {"type", "text"}}; }

// Two accounts. folders and docs may be viewed inside their account only (a folder's rule
// follows its cover back to docs); locked may be viewed by superusers only; notes may be listed
// by everyone, under a list rule that itself reads locked.
class JoinRulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Create(R"J({"name": "accounts", "fields": [{"name": "name", "type": "text"}]})J"));
    Collection users = **store_->FindCollection("users");
    ASSERT_TRUE(users.AddFieldJson(Relation("account", "accounts").dump()));
    ASSERT_TRUE(store_->SaveCollection(users));
    ASSERT_TRUE(Create(json({{"name", "folders"},
                             {"fields", {Relation("account", "accounts"), Text("label")}},
                             {"listRule", kSameAccount},
                             {"viewRule", kSameAccount}})
                           .dump()));
    ASSERT_TRUE(Create(
        json({{"name", "docs"},
              {"fields",
               {Relation("account", "accounts"), Relation("folder", "folders"), Text("title")}},
              {"listRule", kSameAccount},
              {"viewRule", kSameAccount}})
            .dump()));
    Collection folders = **store_->FindCollection("folders");
    ASSERT_TRUE(folders.AddFieldJson(Relation("cover", "docs").dump()));
    folders.view_rule =
        std::string(kSameAccount) + " && (cover = '' || cover.account = @request.auth.account)";
    ASSERT_TRUE(store_->SaveCollection(folders));
    ASSERT_TRUE(Create(json({{"name", "locked"}, {"fields", {Text("name")}}}).dump()));
    ASSERT_TRUE(Create(json({{"name", "notes"},
                             {"fields",
                              {Relation("doc", "docs"), Relation("docs", "docs", 5),
                               Relation("lock", "locked"), Text("text")}},
                             {"listRule", "lock = '' || lock.name = 'closed'"},
                             {"viewRule", ""}})
                           .dump()));

    std::string a = Put("accounts", {{"name", "a"}}).Id();
    std::string b = Put("accounts", {{"name", "b"}}).Id();
    auth_a_ = SignUp("a@example.com", a);
    auth_b_ = SignUp("b@example.com", b);
    Record fa = Put("folders", {{"account", a}, {"label", "fa-label"}});
    std::string fb = Put("folders", {{"account", b}, {"label", "fb-label"}}).Id();
    // A's title sorts between B's two, so a sort that read it would move A's note.
    std::string da = Put("docs", {{"account", a}, {"folder", fa.Id()}, {"title", "m secret"}}).Id();
    std::string db = Put("docs", {{"account", b}, {"folder", fb}, {"title", "bravo"}}).Id();
    // Written by server code: B's document in A's folder.
    std::string dx = Put("docs", {{"account", b}, {"folder", fa.Id()}, {"title", "cross"}}).Id();
    fa.Set("cover", da);
    ASSERT_TRUE(store_->Save(fa));
    std::string lock = Put("locked", {{"name", "closed"}}).Id();
    Put("notes", {{"doc", da}, {"docs", {da, db}}, {"lock", lock}, {"text", "na"}});
    Put("notes", {{"doc", db}, {"docs", {db}}, {"text", "nb"}});
    Put("notes", {{"doc", dx}, {"text", "nx"}});
    caller_a_.request.auth = &auth_a_;
    caller_b_.request.auth = &auth_b_;
    superuser_.superuser = true;
  }
  json SignUp(const std::string& email, const std::string& account) {
    Record u = New("users", {{"email", email}, {"account", account}});
    u.SetPassword("long password here");
    EXPECT_TRUE(store_->Save(u));
    return u.ToJson(true);
  }
  base::Result<Notes> List(const Access& access, const std::string& filter,
                           const std::string& sort = "", bool client = true) {
    ListOptions o;
    o.filter = filter;
    o.sort = sort;
    o.client = client;
    o.access = &access;
    auto rows = store_->List("notes", o);
    if (!rows) return std::unexpected(rows.error());
    auto n = store_->Count("notes", o);
    if (!n) return std::unexpected(n.error());
    Notes out;
    for (const auto& r : *rows) out.push_back(r.GetString("text"));
    EXPECT_EQ(*n, static_cast<int64_t>(out.size())) << filter;
    return out;
  }

  json auth_a_, auth_b_;
  Access caller_a_, caller_b_, superuser_, guest_;
};

TEST_F(JoinRulesTest, RelationPathsJoinOnlyViewableRows) {
  struct Case {
    std::string filter;
    std::string sort;
    Notes a, b, superuser, guest;
  } cases[] = {
      // Contains and equality (the IN-chain form) on a related field.
      {"doc.title ~ 'secret'", "", {"na"}, {}, {"na"}, {}},
      {"doc.title = 'm secret'", "", {"na"}, {}, {"na"}, {}},
      // A row that may not be viewed reads as an empty relation.
      {"doc.title = null", "", {"nb", "nx"}, {"na"}, {}, {"na", "nb", "nx"}},
      {"doc.id != ''", "", {"na"}, {"nb", "nx"}, {"na", "nb", "nx"}, {}},
      // Every hop is checked: nx's document is B's, its folder A's.
      {"doc.folder.label ~ 'fa'", "", {"na"}, {}, {"na", "nx"}, {}},
      {"doc.folder.label = 'fa-label'", "", {"na"}, {}, {"na", "nx"}, {}},
      {"doc.folder.label = 'fb-label'", "", {}, {"nb"}, {"nb"}, {}},
      // Through the folder's cover, whose view rule follows the cover back to docs.
      {"doc.folder.cover.title ~ 'secret'", "", {"na"}, {}, {"na", "nx"}, {}},
      // Multiple relations drop the rows that may not be viewed.
      {"docs.title ?~ 'secret'", "", {"na"}, {}, {"na"}, {}},
      {"docs.title ?= 'bravo'", "", {}, {"na", "nb"}, {"na", "nb"}, {}},
      // A null view rule joins nothing, though the list rule reads the same row.
      {"lock.name = 'closed'", "", {}, {}, {"na"}, {}},
      {"lock.id != ''", "", {}, {}, {"na"}, {}},
      // Sorts: a row that may not be viewed sorts as null (first, then storage order).
      {"",
       "doc.title",
       {"nb", "nx", "na"},
       {"na", "nb", "nx"},
       {"nb", "nx", "na"},
       {"na", "nb", "nx"}},
      {"",
       "-doc.title",
       {"na", "nb", "nx"},
       {"nx", "nb", "na"},
       {"na", "nx", "nb"},
       {"na", "nb", "nx"}},
      {"",
       "-doc.folder.label,text",
       {"na", "nb", "nx"},
       {"nb", "na", "nx"},
       {"nb", "na", "nx"},
       {"na", "nb", "nx"}},
      // Both at once, their values bound side by side.
      {"doc.folder.label != 'zz'",
       "-doc.title",
       {"na", "nb", "nx"},
       {"nx", "nb", "na"},
       {"na", "nx", "nb"},
       {"na", "nb", "nx"}},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reuses the compiled rules
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter + " | " + c.sort + " | round " + std::to_string(round));
      struct {
        const Access* access;
        const Notes* want;
      } callers[] = {
          {&caller_a_, &c.a}, {&caller_b_, &c.b}, {&superuser_, &c.superuser}, {&guest_, &c.guest}};
      for (size_t i = 0; i < std::size(callers); ++i) {
        auto got = List(*callers[i].access, c.filter, c.sort);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, *callers[i].want) << "caller " << i;
      }
    }
  }
}

TEST_F(JoinRulesTest, ServerFiltersAndRulesJoinFreely) {
  // Server code with a caller's list rule still reads every related row.
  auto got = List(caller_b_, "doc.title ~ 'secret' && lock.name = 'closed'", "", false);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Notes{"na"});
}

}  // namespace
}  // namespace tallowfen::framework::store
