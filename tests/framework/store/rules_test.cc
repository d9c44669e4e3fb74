/*
 * Tests how a store applies per-collection access rules to list, view, create, update and delete
 * calls. A shared fixture builds two accounts, one signed-in user tied to the first, and one doc
 * per account, so a correct rule answer shows up as "mine", "theirs", both or neither. Callers are
 * described by an Access value that points at JSON for the signed-in record, query and body, and
 * tests vary those pointers rather than the stored rows. Further tests repeat calls to check that
 * reused compiled rules don't leak one caller's answer to another, and watch when passwords are
 * hashed during a create.
 */
#include <gtest/gtest.h>

#include "framework/store/fixture.h"
#include "framework/store/ids.h"

namespace tallowfen::framework::store {
namespace {

using nlohmann::json;
using testing::StoreTest;

// Matches a row only when the caller is signed in and the account on the caller's record equals
// the row's own account field.
constexpr const char* kAccountRule = "@request.auth.id != '' && @request.auth.account = account";

// Collections are created in dependency order: accounts before the relations in users and docs
// that point to it, and docs before pages. Relations name their target by id, which is "tfc_"
// followed by the collection name here.
class RulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Create(R"J({"name": "accounts", "fields": [{"name": "name", "type": "text"}]})J"));
    // This is a copy of the stored collection, so the added field takes effect only through the
    // SaveCollection call below.
    Collection users = **store_->FindCollection("users");
    ASSERT_TRUE(users.AddFieldJson(
        R"J({"name": "account", "type": "relation", "collectionId": "tfc_accounts"})J"));
    ASSERT_TRUE(store_->SaveCollection(users));
    // The update rule adds a condition on the body: account must be absent or equal to the stored
    // one, so a caller can edit a doc but not hand it to another account. The null delete rule
    // leaves deletion to superusers.
    json docs = {
        {"name", "docs"},
        {"fields", json::array({{{"name", "account"},
                                 {"type", "relation"},
                                 {"collectionId", "tfc_accounts"},
                                 {"required", true}},
                                {{"name", "title"}, {"type", "text"}},
                                {{"name", "secret"}, {"type", "text"}, {"hidden", true}}})},
        {"listRule", kAccountRule},
        {"viewRule", kAccountRule},
        {"createRule", kAccountRule},
        {"updateRule", std::string(kAccountRule) +
                           " && (@request.body.account = null || @request.body.account "
                           "= account)"},
        {"deleteRule", nullptr}};
    ASSERT_TRUE(Create(docs.dump()));
    // Only a create rule is given, and it reaches through the doc relation to that doc's account.
    // The other rules stay null, which the list test relies on to get a superusers-only refusal.
    json pages = {{"name", "pages"},
                  {"fields", json::array({{{"name", "doc"},
                                           {"type", "relation"},
                                           {"collectionId", "tfc_docs"},
                                           {"required", true}}})},
                  {"createRule", "@request.auth.id != '' && @request.auth.account = doc.account"}};
    ASSERT_TRUE(Create(pages.dump()));
    a1_ = Put("accounts", {{"name", "a1"}}).Id();
    a2_ = Put("accounts", {{"name", "a2"}}).Id();
    Record u = New("users", {{"email", "u@example.com"}, {"account", a1_}});
    u.SetPassword("long password here");
    ASSERT_TRUE(store_->Save(u));
    // A JSON snapshot of the user, taken after the save. Rules see this snapshot as @request.auth,
    // so tests can change a copy of it without touching the stored record.
    auth_ = u.ToJson(true);
    mine_ = Put("docs", {{"account", a1_}, {"title", "mine"}, {"secret", "s1"}}).Id();
    theirs_ = Put("docs", {{"account", a2_}, {"title", "theirs"}}).Id();
  }
  // The result holds pointers, not copies: auth_ lives as long as the fixture, but the caller must
  // keep body alive for as long as the Access is used.
  Access User(const json* body = nullptr) {
    Access a;
    a.request.auth = &auth_;
    a.request.body = body;
    return a;
  }
  // Uses EXPECT rather than ASSERT because ASSERT needs a function returning void. A failed list
  // is therefore reported and yields an empty vector, so a test expecting no rows can't pass by
  // way of an error.
  std::vector<std::string> Titles(const ListOptions& o) {
    auto rows = store_->List("docs", o);
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.GetString("title"));
    }
    return out;
  }

  std::string a1_, a2_, mine_, theirs_;
  json auth_;
};

TEST_F(RulesTest, ListRuleFiltersRowsPerCaller) {
  Access user = User();
  Access nobody;
  Access superuser;
  // Being a superuser is a flag of its own and needs no auth record; the default Access next to it
  // is a guest.
  superuser.superuser = true;
  ListOptions o;
  // Titles are compared as ordered vectors, so the sort is needed wherever two rows may come back.
  o.sort = "title";
  o.access = &user;
  EXPECT_EQ(Titles(o), (std::vector<std::string>{"mine"}));
  o.access = &nobody;
  EXPECT_TRUE(Titles(o).empty());
  o.access = &superuser;
  EXPECT_EQ(Titles(o), (std::vector<std::string>{"mine", "theirs"}));
  o.access = &user;
  // Both "mine" and "theirs" contain an i, so the filter alone would keep two rows. The single
  // result shows that the rule is applied together with the filter, and Count must agree with
  // List.
  o.filter = "title ~ 'i'";
  o.client = true;
  EXPECT_EQ(Titles(o), (std::vector<std::string>{"mine"}));
  EXPECT_EQ(*store_->Count("docs", o), 1);
  // Hidden fields: refused in client filters, usable by server code.
  o.filter = "secret = 's1'";
  EXPECT_FALSE(store_->List("docs", o));
  o.client = false;
  // With no Access at all, no rule narrows the rows, so the one match comes from the filter: only
  // "mine" was stored with the secret s1.
  o.access = nullptr;
  EXPECT_EQ(Titles(o), (std::vector<std::string>{"mine"}));
  // A null list rule admits superusers only.
  ListOptions pages;
  pages.access = &user;
  auto refused = store_->List("pages", pages);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSuperusersOnly()));
}

// Compiled rules are reused across calls: the answer must still follow the caller, the
// caller's own record and every change of the collection's rules or fields.
TEST_F(RulesTest, ReusedRulesFollowTheCallerAndTheCollection) {
  Record other = New("users", {{"email", "o@example.com"}, {"account", a2_}});
  other.SetPassword("long password here");
  ASSERT_TRUE(store_->Save(other));
  json other_auth = other.ToJson(true);
  Access user = User();
  Access them;
  them.request.auth = &other_auth;
  Access guest;
  // Defined before the local alias Titles, which hides the fixture method of that name; below the
  // alias, Titles(o) would name the vector type instead.
  auto titles = [&](const Access& a) {
    ListOptions o;
    o.sort = "title";
    o.access = &a;
    return Titles(o);
  };
  using Titles = std::vector<std::string>;
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    SCOPED_TRACE(round);
    EXPECT_EQ(titles(user), Titles{"mine"});
    EXPECT_EQ(titles(them), Titles{"theirs"});
    EXPECT_TRUE(titles(guest).empty());
  }
  // The same caller with a changed record.
  json moved = auth_;
  // The id stays the same and only the account differs, so an answer remembered by caller id alone
  // would wrongly give "mine" here. The original caller is then asked again to check the switch
  // back.
  moved["account"] = a2_;
  Access moved_user;
  moved_user.request.auth = &moved;
  EXPECT_EQ(titles(moved_user), Titles{"theirs"});
  EXPECT_EQ(titles(user), Titles{"mine"});

  // An empty rule string lets everyone in, while an absent rule means superusers only; the
  // optional keeps the two apart. The last entry restores the starting rule text, so results must
  // become per-caller again after the looser rules.
  struct Change {
    std::string name;
    std::optional<std::string> rule;
    Titles user, them, guest;
  } changes[] = {
      {"everyone", "", {"mine", "theirs"}, {"mine", "theirs"}, {"mine", "theirs"}},
      {"by title", "title = 'theirs'", {"theirs"}, {"theirs"}, {"theirs"}},
      {"signed in", "@request.auth.id != ''", {"mine", "theirs"}, {"mine", "theirs"}, {}},
      {"back to the account", kAccountRule, {"mine"}, {"theirs"}, {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Collection docs = **store_->FindCollection("docs");
    docs.list_rule = c.rule;
    ASSERT_TRUE(store_->SaveCollection(docs));
    EXPECT_EQ(titles(user), c.user);
    EXPECT_EQ(titles(them), c.them);
    EXPECT_EQ(titles(guest), c.guest);
  }
  // A null rule admits superusers only, even right after the same rule text was reused.
  Collection docs = **store_->FindCollection("docs");
  docs.list_rule = std::nullopt;
  ASSERT_TRUE(store_->SaveCollection(docs));
  ListOptions o;
  o.access = &user;
  auto refused = store_->List("docs", o);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSuperusersOnly()));
}

// A reused rule is told apart by the request values it reads (fields of the body, the query and
// the signed-in record, present or not), whatever else the request holds.
TEST_F(RulesTest, ReusedRulesFollowTheRequestValuesTheyRead) {
  Collection docs = **store_->FindCollection("docs");
  // Each branch reads a different part of the request. The last one tests no field of the row, so
  // when it holds, both docs are listed.
  docs.list_rule =
      "title = @request.query.t || (@request.body.title:isset = true && title = 'mine') || "
      "(@request.auth.email = 'u@example.com' && @request.query.all = 'yes')";
  auto saved = store_->SaveCollection(docs);
  ASSERT_TRUE(saved) << saved.error().Text();
  // Some cases differ only slightly on purpose. A body title of null still counts as set and gives
  // "mine", while a body field called titles sets nothing. A query that is an array behaves as one
  // without fields. Extra fields such as x leave the answer unchanged.
  struct Case {
    std::string name;
    json query, body;
    bool signed_in;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing", json::object(), json::object(), false, {}},
      {"query t", {{"t", "theirs"}}, json::object(), false, {"theirs"}},
      {"query t other", {{"t", "mine"}}, json::object(), false, {"mine"}},
      {"unread query field", {{"t", "mine"}, {"x", "1"}}, json::object(), false, {"mine"}},
      {"body title set", json::object(), {{"title", nullptr}}, false, {"mine"}},
      {"unread body field", json::object(), {{"titles", "x"}}, false, {}},
      {"auth without all", {{"all", "no"}}, json::object(), true, {}},
      {"auth with all", {{"all", "yes"}}, json::object(), true, {"mine", "theirs"}},
      {"guest with all", {{"all", "yes"}}, json::object(), false, {}},
      {"query not an object", json::array({"t"}), json::object(), false, {}},
  };
  for (int round = 0; round < 2; ++round) {  // the second round is answered from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (round ? " (again)" : ""));
      Access a;
      a.request.query = &c.query;
      a.request.body = &c.body;
      if (c.signed_in) a.request.auth = &auth_;
      ListOptions o;
      o.sort = "title";
      o.access = &a;
      EXPECT_EQ(this->Titles(o), c.want);
    }
  }
}

TEST_F(RulesTest, ViewUpdateAndDeleteCheckTheStoredRecord) {
  json move = {{"account", a2_}};
  json same = {{"account", a1_}, {"title", "x"}};
  Access superuser;
  superuser.superuser = true;
  // want holds the address of a shared error object, and each Access may point at move or same,
  // which is why those are declared first. An unknown id must give not-found, distinct from a rule
  // refusal on a row that exists.
  struct Case {
    std::string id;
    RuleOp op;
    Access access;
    const base::Error* want;  // nullptr = allowed
  } cases[] = {
      {mine_, RuleOp::kView, User(), nullptr},
      {theirs_, RuleOp::kView, User(), &ErrRuleRefused()},
      {"missingmissing1", RuleOp::kView, User(), &base::ErrNotFound()},
      {mine_, RuleOp::kUpdate, User(&same), nullptr},
      {mine_, RuleOp::kUpdate, User(&move), &ErrRuleRefused()},
      {mine_, RuleOp::kDelete, User(), &ErrSuperusersOnly()},
      {mine_, RuleOp::kDelete, superuser, nullptr},
      {theirs_, RuleOp::kUpdate, Access{}, &ErrRuleRefused()},
  };
  for (const auto& c : cases) {
    auto st = store_->CheckRule("docs", c.id, c.op, c.access);
    if (!c.want) {
      EXPECT_TRUE(st) << RuleOpName(c.op) << " " << c.id << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << RuleOpName(c.op) << " " << c.id;
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Text();
    }
  }
}

// A sign-up's password is hashed before its transaction takes the writer: hashed under it, a
// bcrypt would hold up every other write for its whole length.
TEST_F(RulesTest, ASignUpHashesItsPasswordBeforeTakingTheWriter) {
  // Gets one entry per hash, recording whether the writer was held at that moment, so its length
  // checks the number of hashes and its values check their timing.
  std::vector<bool> writer_held;
  options_.hash_password = [&](std::string_view plain) {
    writer_held.push_back(db_->HoldsWriter());
    return HashPassword(plain, 4);
  };
  // The hook is put into the options first, so that the reopened store hashes through it. The
  // fixture's own user was saved earlier and adds no entry.
  Reopen();
  Record u = New("users", {{"email", "new@example.com"}});
  u.SetPassword("another long password");
  ASSERT_TRUE(store_->CreateWithRule(u, Access{.superuser = true}));
  EXPECT_EQ(writer_held, std::vector<bool>{false}) << "hashed once, without the writer";
  auto found = store_->FindAuthRecordByEmail("users", "new@example.com");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->ValidatePassword("another long password"));
  EXPECT_FALSE(found->ValidatePassword("another long passwort"));

  // A password changed after a refused create is hashed anew.
  Record v = New("users", {{"email", "u@example.com"}});  // taken
  v.SetPassword("first password 123");
  EXPECT_FALSE(store_->CreateWithRule(v, Access{.superuser = true}));
  v.Set("email", "v@example.com");
  v.SetPassword("second password 123");
  ASSERT_TRUE(store_->CreateWithRule(v, Access{.superuser = true}));
  EXPECT_TRUE(store_->FindAuthRecordByEmail("users", "v@example.com")
                  ->ValidatePassword("second password 123"));
  // One entry each for the first sign-up, the refused create and the retry.
  EXPECT_EQ(writer_held, (std::vector<bool>{false, false, false}));
}

TEST_F(RulesTest, CreateRuleIsCheckedAgainstTheCandidate) {
  int created = 0;
  // Counts successful creates only. Returning next() passes control along the chain of handlers.
  store_->OnRecordAfterCreateSuccess().Bind([&](RecordEvent&, const Next& next) {
    ++created;
    return next();
  });
  // The caller belongs to a1_ and the candidate names a2_. A refusal must leave no trace: the
  // record is still new, the two fixture docs are the only rows, and the success hook has not run.
  Record other = New("docs", {{"account", a2_}, {"title", "sneaky"}});
  auto st = store_->CreateWithRule(other, User());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRuleRefused()));
  EXPECT_TRUE(other.IsNew());
  EXPECT_EQ(Count("docs"), 2);
  EXPECT_EQ(created, 0);

  Record own = New("docs", {{"account", a1_}, {"title", "fine"}});
  ASSERT_TRUE(store_->CreateWithRule(own, User()));
  EXPECT_FALSE(own.IsNew());
  EXPECT_EQ(created, 1);

  // The rule follows the candidate's relations.
  Record page = New("pages", {{"doc", theirs_}});
  EXPECT_FALSE(store_->CreateWithRule(page, User()));
  EXPECT_EQ(Count("pages"), 0);
  Record good = New("pages", {{"doc", mine_}});
  EXPECT_TRUE(store_->CreateWithRule(good, User()));
  // Validation still applies, and a null create rule admits superusers only.
  Record invalid = New("pages", {{"doc", ""}});
  EXPECT_FALSE(store_->CreateWithRule(invalid, User()));
  // The accounts collection was created without any rules, so even a signed-in caller gets the
  // superusers-only error rather than a plain refusal.
  Record acc = New("accounts", {{"name", "x"}});
  auto su_only = store_->CreateWithRule(acc, User());
  ASSERT_FALSE(su_only);
  EXPECT_TRUE(base::Is(su_only.error(), ErrSuperusersOnly()));
}

}  // namespace
}  // namespace tallowfen::framework::store
