// The workspace repository and the search-scope resolver over a migrated database.
#include "workspace/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "workspace/fixture.h"
#include "workspace/scope.h"

namespace tallowfen::workspace {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Runs the repository and the scope resolver against small workspace trees and compares the ids,
// names and error texts they return. Trees are normally saved through the hooks, which derive the
// paths; RawWorkspace adds rows that break those rules, so that the queries are tested on their
// own. Account A is usually the one asking, and rows of account B are planted to show that they
// stay out of the answers. The listing helpers turn results into plain names for the matchers.
class RepositoryTest : public testing::WorkspaceFixture {
 protected:
  // A row written with SQL, past the record hooks (as a damaged or hand-made tree would be).
  void RawWorkspace(const std::string& id, const std::string& account, const std::string& parent,
                    const std::string& path, const std::string& name = "raw") {
    // Id and path are stored exactly as given, and created and updated share one fixed time, so
    // nothing in the row is derived.
    auto st = t_.store().Exec(
        "INSERT INTO vq_workspaces (id, name, account, parent, path, created, updated) "
        "VALUES ({:id}, {:name}, {:account}, {:parent}, {:path}, {:ts}, {:ts})",
        {{"id", id},
         {"name", name},
         {"account", account},
         {"parent", parent},
         {"path", path},
         {"ts", "2024-01-01 00:00:00.000Z"}});
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A failed result is reported here and then reads as an empty list, so callers can pass a Result
  // straight to a matcher. The error text is evaluated only when the check fails.
  std::vector<std::string> Names(const base::Result<std::vector<Workspace>>& r) {
    EXPECT_TRUE(r) << r.error().Text();
    std::vector<std::string> out;
    if (r)
      for (const auto& w : *r) out.push_back(w.name);
    return out;
  }
  // Searches account A by name. A limit of 0 leaves the page size to the repository.
  base::Result<std::vector<Workspace>> Find(const std::string& match, const std::string& value,
                                            int limit = 0, const std::string& parent = "") {
    WorkspaceFindRequest req;
    req.parent_workspace_id = parent;
    req.where = {"name", match, value};
    req.limit = limit;
    return repo_->Find(ctx_, a_, req);
  }
};

TEST_F(RepositoryTest, NameMatchesTakeTheValueLiterally) {
  // The names come in near pairs: one holds the special character, the other would match as well
  // if that character were a wildcard or got lost.
  for (const char* name : {"report_2024", "reportX2024", "REPORT_2024 draft", "100% done",
                           "1000 done", "back\\slash", "backslash"})
    Ws(name, a_);
  // The same name in account B: the exact search below expects a single hit, so this row must not
  // appear.
  Ws("report_2024", b_);
  // Read as a pattern, "t_2" would also hit "reportX2024" and "0%" would also hit "1000 done". The
  // value k\s must find "back\slash" but not "backslash", which shows that the backslash is
  // neither dropped nor taken as an escape.
  struct Case {
    std::string match, value;
    std::vector<std::string> names;
  } cases[] = {
      // "_" is not a wildcard, and LIKE ignores the letter case of ASCII letters.
      {"contains", "t_2", {"report_2024", "REPORT_2024 draft"}},
      {"begins_with", "report_", {"report_2024", "REPORT_2024 draft"}},
      {"contains", "0%", {"100% done"}},
      {"contains", "k\\s", {"back\\slash"}},
      // Exact is case-sensitive.
      {"exact", "Report_2024", {}},
      {"exact", "report_2024", {"report_2024"}},
  };
  for (const Case& c : cases) {
    // Order is left open but the set must be exact; the empty list for "Report_2024" therefore
    // demands no hits.
    EXPECT_THAT(Names(Find(c.match, c.value)), UnorderedElementsAreArray(c.names))
        << c.match << " " << c.value;
  }
}

TEST_F(RepositoryTest, FindChecksItsRequestAndBoundsTheLimit) {
  // Each row breaks one rule. A value of two spaces counts as missing, and the match word is
  // case-sensitive, so "Exact" is refused.
  struct Case {
    std::string field, match, value, error;
  } cases[] = {
      {"name", "exact", "  ", "workspace repository: where.value is required"},
      {"title", "exact", "x",
       "workspace repository: workspace find only supports name in this iteration"},
      {"name", "Exact", "x",
       "workspace repository: where.match must be one of: exact, contains, begins_with"},
  };
  for (const Case& c : cases) {
    WorkspaceFindRequest req;
    req.where = {c.field, c.match, c.value};
    auto r = repo_->Find(ctx_, a_, req);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // The request has a blank field too, yet the missing account is what gets reported.
  EXPECT_EQ(repo_->Find(ctx_, "", WorkspaceFindRequest{{}, {"", "exact", "x"}, 0}).error().Text(),
            "workspace repository: account ID is required");

  // More rows than the largest page, so an answer of 50 shows the cap and not a lack of data.
  for (int i = 0; i < 55; ++i) Ws("many " + std::to_string(i), a_);
  // A limit of 0 becomes 10, 80 is cut to 50, and 3 is taken as it is.
  EXPECT_EQ(Names(Find("begins_with", "many", 0)).size(), 10u);
  EXPECT_EQ(Names(Find("begins_with", "many", 80)).size(), 50u);
  EXPECT_EQ(Names(Find("begins_with", "many", 3)).size(), 3u);
}

TEST_F(RepositoryTest, FindByNameAndParentLooksAtOneLevel) {
  // Three levels share one name and differ only by parent, so a search that ignored the level
  // would return more than one.
  std::string root = Ws("same", a_);
  std::string child = Ws("same", a_, root);
  Ws("same", a_, child);
  // An empty parent means "at the root", not "under any parent".
  auto at_root = repo_->FindByNameAndParent(ctx_, a_, "same", "");
  ASSERT_TRUE(at_root);
  ASSERT_EQ(at_root->size(), 1u);
  EXPECT_EQ(at_root->front().id, root);
  EXPECT_EQ(at_root->front().path, "/" + root + "/");
  auto below = repo_->FindByNameAndParent(ctx_, a_, "same", root);
  ASSERT_TRUE(below);
  ASSERT_EQ(below->size(), 1u);
  EXPECT_EQ(below->front().id, child);
  // Finding nothing is a success with an empty list, not an error.
  EXPECT_TRUE(repo_->FindByNameAndParent(ctx_, b_, "same", "")->empty());
}

TEST_F(RepositoryTest, LookupsByIdAreScopedUnlessUnscoped) {
  std::string wb = Ws("b's", b_);
  // A foreign workspace is an error for GetByID but a plain false for ExistsInAccount, whose
  // lookup itself succeeds.
  EXPECT_FALSE(repo_->GetByID(ctx_, a_, wb));
  EXPECT_FALSE(*repo_->ExistsInAccount(ctx_, a_, wb));
  EXPECT_TRUE(*repo_->ExistsInAccount(ctx_, b_, wb));
  EXPECT_FALSE(repo_->GetByID(ctx_, a_, ""));
  auto unscoped = repo_->GetByIDUnscoped(ctx_, wb);
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->account_id, b_);
  auto missing = repo_->GetByIDUnscoped(ctx_, "nosuchworkspace");
  ASSERT_FALSE(missing);
  // The error keeps its not-found kind under the added prefix, so callers can test the kind
  // instead of the text. With start position 0, rfind can match only at the beginning, which makes
  // the next check a "starts with".
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotFound()));
  EXPECT_EQ(missing.error().Text().rfind("workspace repository: ", 0), 0u);

  std::string wa = Ws("a's", a_);
  // Foreign and unknown ids are dropped without an error; a caller that must refuse them has to
  // compare the result with its request.
  EXPECT_THAT(Names(repo_->GetByIDsInAccount(ctx_, a_, {wa, wb, "nosuch"})), ElementsAre("a's"));
  EXPECT_THAT(Names(repo_->GetByIDsUnscoped(ctx_, {wa, wb})), UnorderedElementsAre("a's", "b's"));
  // An empty id list yields nothing; it does not mean the whole account.
  EXPECT_TRUE(repo_->GetByIDsInAccount(ctx_, a_, {})->empty());
}

TEST_F(RepositoryTest, ListingsAndCountsStayInsideTheParentsAccount) {
  std::string root = Ws("root", a_);
  // Saved in this order because the listings below are expected newest first.
  std::string older = Ws("older", a_, root);
  std::string newer = Ws("newer", a_, root);
  Ws("elsewhere", b_);
  // A row of account B that names A's workspace as its parent (the hooks refuse this; SQL
  // does not).
  RawWorkspace("intruder0000001", b_, root, "/" + root + "/intruder0000001/", "intruder");

  auto roots = repo_->ListRootSummariesBase(ctx_, a_);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->front().id, root);
  // A workspace saved without a provider reads as having no value.
  EXPECT_FALSE(roots->front().llm_provider_id);

  // The call names no account, so the parent's own account has to decide: the intruder has the
  // right parent but belongs to B and is left out here and in the count, which is 2 and not 3.
  auto children = repo_->ListChildSummariesBase(ctx_, root);
  ASSERT_TRUE(children);
  std::vector<std::string> ids;
  for (const auto& c : *children) ids.push_back(c.id);
  EXPECT_THAT(ids, ElementsAre(newer, older));
  EXPECT_EQ(*repo_->CountDirectChildren(ctx_, root), 2);
  EXPECT_THAT(Names(repo_->ListChildren(ctx_, a_, root)), ElementsAre("newer", "older"));

  auto info = repo_->GetInfoBase(ctx_, a_, older);
  // Two layers to check: the query worked, and it found a row.
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->parent_name, "root");
  // A foreign workspace gives a successful but empty answer here, whereas GetSummaryBase below
  // reports a missing one as a not-found error.
  EXPECT_FALSE(*repo_->GetInfoBase(ctx_, b_, older));

  auto summary = repo_->GetSummaryBase(ctx_, "nosuchworkspace");
  ASSERT_FALSE(summary);
  EXPECT_TRUE(base::Is(summary.error(), base::ErrNotFound()));
}

TEST_F(RepositoryTest, SubtreeIdsFollowTheStoredPathWithItsCharactersTakenLiterally) {
  std::string root = Ws("root", a_);
  std::string child = Ws("child", a_, root);
  std::string grandchild = Ws("grandchild", a_, child);
  std::string other = Ws("other", a_);
  // The subtree includes the workspace it starts from; for a leaf that is the whole answer.
  EXPECT_THAT(*repo_->ListIDsInSubtree(ctx_, a_, root, Path(root)),
              UnorderedElementsAre(root, child, grandchild));
  EXPECT_THAT(*repo_->ListIDsInSubtree(ctx_, a_, grandchild, Path(grandchild)),
              ElementsAre(grandchild));
  EXPECT_THAT(*repo_->ListIDsByAccount(ctx_, a_),
              UnorderedElementsAre(root, child, grandchild, other));
  // Another account's rows never appear, and a "_" in a stored path is not a wildcard.
  RawWorkspace("foreign00000001", b_, "", Path(root) + "foreign00000001/");
  RawWorkspace("wild_card000001", a_, "", "/ab_d/");
  RawWorkspace("abcd00000000001", a_, "", "/abcd/x/");
  EXPECT_THAT(*repo_->ListIDsInSubtree(ctx_, a_, root, Path(root)),
              UnorderedElementsAre(root, child, grandchild));
  // As a LIKE pattern "/ab_d/%" would also match "/abcd/x/", because "_" stands for the "c". Only
  // the row with the literal path may come back.
  EXPECT_THAT(*repo_->ListIDsInSubtree(ctx_, a_, "wild_card000001", "/ab_d/"),
              ElementsAre("wild_card000001"));
}

TEST_F(RepositoryTest, CreateStoresTheRecordAndTheHooksGiveItsPath) {
  // The id starts out empty and Create writes the new one back into w, which the child needs as
  // its parent.
  Workspace w{"", a_, "made", "described", "", ""};
  ASSERT_TRUE(repo_->Create(ctx_, w));
  ASSERT_FALSE(w.id.empty());
  EXPECT_EQ(Path(w.id), "/" + w.id + "/");
  Workspace child{"", a_, "kid", "", w.id, ""};
  ASSERT_TRUE(repo_->Create(ctx_, child));
  // A child's path is its parent's path followed by its own id and a slash.
  EXPECT_EQ(Path(child.id), "/" + w.id + "/" + child.id + "/");
  EXPECT_EQ(NewWorkspaceRepository(nullptr).error().Text(),
            "workspace repository: app is required");
}

// ---- The search scope

TEST_F(RepositoryTest, ScopeExpandsRequestedWorkspacesToTheirSubtrees) {
  auto resolver = NewWorkspaceScopeResolver(repo_);
  std::string root = Ws("root", a_);
  std::string child = Ws("child", a_, root);
  std::string grandchild = Ws("grandchild", a_, child);
  std::string lone = Ws("lone", a_);
  std::string foreign = Ws("foreign", b_);
  // With no path there is no prefix to search by, so this row tests how the resolver treats a
  // workspace whose subtree cannot be looked up.
  RawWorkspace("nopath000000001", a_, "", "");

  // An empty request means the whole account, rows without a path included; B's workspace stays
  // out.
  EXPECT_THAT(*resolver->ResolveWorkspaceIDs(ctx_, a_, {}),
              UnorderedElementsAre(root, child, grandchild, lone, "nopath000000001"));
  // A root and its grandchild: every id once, first seen first.
  auto both = resolver->ResolveWorkspaceIDs(ctx_, a_, {grandchild, "", root});
  // The grandchild is named directly and found again under the root, yet the result has three ids,
  // not four. The blank entry is skipped.
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 3u);
  EXPECT_EQ(both->front(), grandchild);
  EXPECT_THAT(*both, UnorderedElementsAre(root, child, grandchild));
  // Without a stored path the scope shrinks to the workspace itself.
  EXPECT_THAT(*resolver->ResolveWorkspaceIDs(ctx_, a_, {"nopath000000001"}),
              ElementsAre("nopath000000001"));
  // A list of blanks is not an empty list: it resolves to nothing, not to the whole account.
  EXPECT_TRUE(resolver->ResolveWorkspaceIDs(ctx_, a_, {"", ""})->empty());

  // One foreign id fails the whole request, although the other is the account's own; dropping it
  // would quietly narrow the search.
  auto denied = resolver->ResolveWorkspaceIDs(ctx_, a_, {lone, foreign});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "workspace " + foreign + " does not belong to account");
  auto unknown = resolver->ResolveWorkspaceIDs(ctx_, a_, {"nosuchworkspace"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text().rfind("find workspace nosuchworkspace: ", 0), 0u);
  // The account is checked even when no workspace is named, the case that would otherwise widen to
  // everything in it.
  EXPECT_EQ(resolver->ResolveWorkspaceIDs(ctx_, "", {}).error().Text(), "account ID is required");
}

}  // namespace
}  // namespace tallowfen::workspace
