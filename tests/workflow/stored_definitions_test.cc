// Stored definitions on a migrated database: loading and resolving them, the sub-workflow
// reference check with its cycle search, and the facets of an account.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "app/migrated_app.h"
#include "workflow/definition_loader.h"
#include "workflow/facets.h"
#include "workflow/save_checks.h"

namespace tallowfen::workflow {
namespace {

using nlohmann::json;

// Stores workflow definitions for two accounts and checks how they are loaded, resolved by id or
// name, tested for bad references and summarised as facets. The helpers build YAML whose own name
// differs from the record's, which shows where a loaded name comes from. Since a definition's id
// exists only once it is stored, circular references are made by storing plain definitions first
// and rewriting their YAML afterwards. The reference checks then take a definition that is parsed
// but not saved and follow its targets through the loader.
std::string Definition(bool enabled, const std::string& steps_yaml) {
  return fmt::format(R"(name: as written in the document
version: 1.0.0
scope: account
enabled: {}
trigger: {{kind: manual, contexts: [manual]}}
error_handling: {{mode: fail}}
steps:
{})",
                     enabled ? "true" : "false", steps_yaml);
}

std::string Approval() { return "  - {name: ok, kind: human_approval, on_error: fail}\n"; }

// The key is workflow_id or workflow_name, and the target must be of the same kind. In the format
// string, the first two of the three braces print one brace and the third opens the placeholder
// for the key.
std::string SubStep(const std::string& key, const std::string& target) {
  return fmt::format(
      "  - {{name: child, kind: subworkflow, on_error: fail, config: {{{}: \"{}\"}}}}\n", key,
      target);
}

class StoredDefinitionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = db_.Account("acme", "owner0000000001").Id();
    other_ = db_.Account("other", "owner0000000002").Id();
    // The loader gets a function that reaches the store through this fixture, so it must not be
    // used after db_ is gone.
    loader_ = std::make_shared<DefinitionLoader>([this] { return &db_.store(); }, schema_);
  }

  // An empty account means the first one, acme. The extra values are merged last, so they can add
  // fields such as tags or replace the defaults.
  std::string Put(const std::string& name, const std::string& yaml, const std::string& account = "",
                  json extra = json::object()) {
    json values = {
        {"name", name}, {"account", account.empty() ? account_ : account}, {"yaml", yaml}};
    values.update(extra);
    return db_.Put("wf_workflow_definitions", values).Id();
  }
  // Saves without validation, which lets a test store an empty yaml or point definitions at each
  // other after their ids are known.
  void SetYaml(const std::string& id, const std::string& yaml) {
    auto r = db_.store().FindRecordById(kDefinitionsCollection, id);
    ASSERT_TRUE(r);
    r->Set("yaml", yaml);
    ASSERT_TRUE(db_.store().SaveNoValidate(*r));
  }
  // Plays a definition submitted for saving: id and account are not taken from the YAML but set by
  // hand. An empty id stands for one that is not stored yet. If the YAML does not load, the test
  // is marked as failed and an empty result is returned.
  ValidationErrors Check(const std::string& yaml, const std::string& id = "") {
    auto def = schema_->LoadWorkflow(yaml);
    EXPECT_TRUE(def) << def.error().Text();
    if (!def) return {};
    def->id = id;
    def->account_id = account_;
    return ValidateSubworkflowReferences(base::Context::Background(), &*def, loader_.get());
  }

  tallowfen::testing::MigratedApp db_;
  std::shared_ptr<SchemaLoader> schema_ = NewSchemaLoader();
  std::shared_ptr<DefinitionLoader> loader_;
  std::string account_, other_;
};

TEST_F(StoredDefinitionsTest, LoadTakesIdentityFromTheRecord) {
  // The YAML calls itself "as written in the document", so Daily can only come from the record.
  std::string id = Put("Daily", Definition(true, Approval()), "", {{"description", "from record"}});
  auto def = loader_->LoadDefinition(base::Context::Background(), id);
  ASSERT_TRUE(def) << def.error().Text();
  EXPECT_EQ((*def)->id, id);
  EXPECT_EQ((*def)->name, "Daily");
  EXPECT_EQ((*def)->description, "from record");
  EXPECT_EQ((*def)->account_id, account_);
  ASSERT_TRUE((*def)->updated_at);
  EXPECT_LT(std::chrono::system_clock::now() - *(*def)->updated_at, std::chrono::minutes(5));

  auto missing = loader_->LoadDefinition(base::Context::Background(), "nosuchrecord123");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("workflow definition loader: "));
  EXPECT_NE(missing.error().Text().find("no rows"), std::string::npos);

  // The bracket is never closed, so nothing can be read from the text; the error takes the
  // workflow's name from the record.
  std::string broken = Put("Broken", "version: [", "");
  auto invalid = loader_->LoadDefinition(base::Context::Background(), broken);
  ASSERT_FALSE(invalid);
  const auto* v = base::As<WorkflowValidationError>(invalid.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->workflow_name, "Broken");
  EXPECT_TRUE(invalid.error().Text().starts_with("workflow 'Broken' validation failed: "));

  std::string empty = Put("Empty", "x");
  SetYaml(empty, "");
  auto no_yaml = loader_->LoadDefinition(base::Context::Background(), empty);
  ASSERT_FALSE(no_yaml);
  EXPECT_EQ(no_yaml.error().Text(),
            fmt::format("workflow definition loader: workflow {} has no yaml", empty));
}

TEST_F(StoredDefinitionsTest, ResolveByIdOrName) {
  std::string enabled = Put("Enabled", Definition(true, Approval()));
  std::string disabled = Put("Disabled", Definition(false, Approval()));
  std::string foreign = Put("Foreign", Definition(true, Approval()), other_);
  const base::Context& ctx = base::Context::Background();
  struct Case {
    std::string account, id, name;
    std::string want;  // the resolved id, or the error text
  };
  // A given id decides, and the name is then ignored. Names are trimmed but compared with their
  // case, and a blank id with a blank name counts as neither given. Another account's definition
  // is answered as not found, whereas a disabled one of the same account is named as disabled.
  const Case cases[] = {
      {account_, enabled, "", enabled},
      {account_, enabled, "Disabled", enabled},  // the id wins over the name
      {"", foreign, "", foreign},                // no account: no comparison
      {account_, foreign, "", fmt::format("sub-workflow with id \"{}\" not found", foreign)},
      {account_, disabled, "", "sub-workflow \"Disabled\" is disabled"},
      {account_, "", "Enabled", enabled},
      {account_, "", " Enabled ", enabled},
      {account_, "", "Disabled", "sub-workflow \"Disabled\" is disabled"},
      {account_, "", "Foreign", "sub-workflow with name \"Foreign\" not found"},
      {account_, "", "enabled", "sub-workflow with name \"enabled\" not found"},
      {account_, " ", " ", "workflow definition loader: workflow_id or workflow_name is required"},
  };
  for (const Case& c : cases) {
    auto def = loader_->ResolveDefinition(ctx, c.account, c.id, c.name);
    // Folds success and failure into one text, so a row can expect either an id or an error
    // message.
    std::string got = def ? (*def)->id : def.error().Text();
    EXPECT_EQ(got, c.want) << c.id << "/" << c.name;
  }
  auto not_found = loader_->ResolveDefinition(ctx, account_, foreign, "");
  ASSERT_FALSE(not_found);
  EXPECT_NE(base::As<SubworkflowNotFoundError>(not_found.error()), nullptr);
}

TEST_F(StoredDefinitionsTest, ReferenceCheckFindsSelfMissingDisabledAndCycles) {
  std::string self = Put("Self", Definition(true, Approval()));
  std::string disabled = Put("Off", Definition(false, Approval()));
  // Loops: "Loopy" targets itself by name.
  std::string loopy = Put("Loopy", Definition(true, SubStep("workflow_name", "Loopy")));
  // a -> b -> c -> a, by ids.
  std::string a = Put("A", Definition(true, Approval()));
  // a and b get a plain step first, because each has to name an id that does not exist yet; c can
  // name its target at once. The two rewrites then close the circle.
  std::string b = Put("B", Definition(true, Approval()));
  std::string c = Put("C", Definition(true, SubStep("workflow_id", a)));
  SetYaml(b, Definition(true, SubStep("workflow_id", c)));
  SetYaml(a, Definition(true, SubStep("workflow_id", b)));

  struct Case {
    std::string label;
    std::string steps;
    std::string id;  // the submitted definition's id (empty: not stored yet)
    std::vector<std::string> want;
  };
  // A circular row names the submitted definition, not the place where the circle lies. Submitting
  // a, which calls b, gives the id of a; the child that calls itself is reported with an empty
  // name, because the definition submitted there has no id yet. In the last row the blank
  // workflow_id counts as absent, so the name x is looked up.
  const Case cases[] = {
      {"fine", SubStep("workflow_name", "Self"), "", {}},
      {"own id",
       SubStep("workflow_id", self),
       self,
       {"steps[0].config: subworkflow step cannot target the same workflow"}},
      {"own name",
       SubStep("workflow_name", "Self"),
       self,
       {"steps[0].config: subworkflow step cannot target the same workflow"}},
      {"unknown",
       SubStep("workflow_name", "Nobody"),
       "",
       {"steps[0].config: sub-workflow with name \"Nobody\" not found"}},
      {"disabled",
       SubStep("workflow_id", disabled),
       "",
       {"steps[0].config: sub-workflow \"Off\" is disabled"}},
      {"child loops on itself",
       SubStep("workflow_id", loopy),
       "",
       {"steps[0].config: circular sub-workflow reference involving workflow \"\""}},
      {"back to the submitted one",
       SubStep("workflow_id", b),
       a,
       {fmt::format("steps[0].config: circular sub-workflow reference involving workflow \"{}\"",
                    a)}},
      {"no target",
       "  - {name: l, kind: loop, on_error: fail, config: {mode: times, count: 1, "
       "workflow_id: \"  \", workflow_name: x}}\n",
       "",
       {"steps[0].config: sub-workflow with name \"x\" not found"}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.label);
    std::vector<std::string> got;
    for (const ValidationError& e : Check(Definition(true, cs.steps), cs.id).errors)
      got.push_back(e.Text());
    EXPECT_EQ(got, cs.want);
  }
  EXPECT_FALSE(ValidateSubworkflowReferences(base::Context::Background(), nullptr, loader_.get())
                   .HasErrors());
}

// What pack installation runs before it stores a definition: resources, then references.
TEST_F(StoredDefinitionsTest, SaveChecksRunResourcesThenReferences) {
  // Reports one error for whatever it is given and puts the account in the text, which shows that
  // the definition arrives with its account set.
  class RefuseAll : public WorkflowResourceValidator {
   public:
    ValidationErrors ValidateDefinition(const base::Context&,
                                        const WorkflowDefinition& d) const override {
      ValidationErrors e;
      e.Add("steps[0].config.agent_id", "refused for " + d.account_id);
      return e;
    }
  } refuse;
  auto def = schema_->LoadWorkflow(Definition(true, SubStep("workflow_name", "Nobody")));
  ASSERT_TRUE(def);
  def->account_id = account_;
  ValidationErrors errors =
      ValidateDefinitionForSave(base::Context::Background(), *def, &refuse, loader_.get());
  // A resource error does not stop the reference check: both are collected, resources first.
  ASSERT_EQ(errors.errors.size(), 2u);
  EXPECT_EQ(errors.errors[0].Text(), "steps[0].config.agent_id: refused for " + account_);
  EXPECT_EQ(errors.errors[1].Text(),
            "steps[0].config: sub-workflow with name \"Nobody\" not found");
  // Without a validator and a loader both checks are skipped, so the unknown name goes unreported.
  EXPECT_EQ(
      ValidateDefinitionForSave(base::Context::Background(), *def, nullptr, nullptr).errors.size(),
      0u);
}

// The save checks resolve references as they will stand after the save: a rename that closes a
// cycle through a definition naming the new name is found, and one that opens a cycle (leaving
// a name another definition used) is not reported.
TEST_F(StoredDefinitionsTest, ARenameIsCheckedAsItWillStand) {
  // Checks the stored YAML under a proposed name and writes nothing. The record keeps its old
  // name, so the check itself has to put the new one in its place while it follows references.
  auto save_check = [&](const std::string& id, const std::string& name) {
    auto r = db_.store().FindRecordById(kDefinitionsCollection, id);
    EXPECT_TRUE(r);
    auto def = schema_->LoadWorkflow(r->GetString("yaml"));
    EXPECT_TRUE(def);
    def->id = id;
    def->name = name;
    def->account_id = account_;
    std::vector<std::string> got;
    for (const auto& e :
         ValidateDefinitionForSave(base::Context::Background(), *def, nullptr, loader_.get())
             .errors) {
      got.push_back(e.Text());
    }
    return got;
  };
  // A calls "B" by name; C calls A. Deleting B and renaming C to "B" would close A -> C -> A.
  std::string a = Put("A", Definition(true, SubStep("workflow_name", "B")));
  std::string b = Put("B", Definition(true, Approval()));
  std::string c = Put("C", Definition(true, SubStep("workflow_id", a)));
  auto gone = db_.store().FindRecordById(kDefinitionsCollection, b);
  ASSERT_TRUE(gone);
  ASSERT_TRUE(db_.store().Delete(*gone));
  // C would now answer to the name B: C calls A by id, and A calls B, which is C again. Under the
  // name C there is no circle, and the missing target of A is not held against C.
  EXPECT_EQ(save_check(c, "B"),
            (std::vector<std::string>{fmt::format(
                "steps[0].config: circular sub-workflow reference involving workflow \"{}\"", c)}));
  EXPECT_TRUE(save_check(c, "C").empty());
  // A rename to the name it calls itself by is a reference to itself.
  EXPECT_EQ(save_check(a, "B"),
            (std::vector<std::string>{"steps[0].config: subworkflow step cannot target the same "
                                      "workflow"}));

  // X (stored as "Old") calls Y, which calls "Old": renaming X to "New" ends the cycle.
  std::string x = Put("Old", Definition(true, Approval()));
  std::string y = Put("Y", Definition(true, SubStep("workflow_name", "Old")));
  SetYaml(x, Definition(true, SubStep("workflow_id", y)));
  EXPECT_EQ(save_check(x, "Old").size(), 1u);
  // The record is still called Old, but the check must no longer find X under that name when it
  // follows Y.
  EXPECT_TRUE(save_check(x, "New").empty());
}

TEST_F(StoredDefinitionsTest, CycleSearchStaysSmallOnSharedChildren) {
  // Twenty levels of two definitions that each call both of the next level: a search without
  // memory would walk a million paths.
  std::string next_a = Put("L20a", Definition(true, Approval()));
  std::string next_b = Put("L20b", Definition(true, Approval()));
  for (int level = 19; level >= 0; --level) {
    // The text is built before next_a and next_b change, so both definitions of a level call the
    // two of the level below. Going from the bottom up means that those ids already exist.
    std::string steps = fmt::format(
        "  - {{name: x, kind: subworkflow, on_error: fail, config: {{workflow_id: {}}}}}\n"
        "  - {{name: y, kind: subworkflow, on_error: fail, config: {{workflow_id: {}}}}}\n",
        next_a, next_b);
    next_a = Put(fmt::format("L{}a", level), Definition(true, steps));
    next_b = Put(fmt::format("L{}b", level), Definition(true, steps));
  }
  auto start = std::chrono::steady_clock::now();
  // From one definition at level 0 there are two choices at each of 20 steps down, so 2^20 =
  // 1,048,576 paths run over just 42 stored definitions. The search has to remember which ones it
  // has finished.
  EXPECT_FALSE(Check(Definition(true, SubStep("workflow_id", next_a))).HasErrors());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(StoredDefinitionsTest, FacetsOfAnAccount) {
  DefinitionFacetService facets([this] { return &db_.store(); });
  const base::Context& ctx = base::Context::Background();
  auto empty = facets.GetDefinitionFacets(ctx, account_);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->ToJson().dump(), R"({"categories":[],"tags":[]})");

  std::string yaml = Definition(true, Approval());
  // Values are trimmed, and the empty tag and the number 5 are dropped.
  Put("one", yaml, "", {{"category", " Reports "}, {"tags", {"b", " a ", "", 5}}});
  Put("two", yaml, "", {{"category", "Reports"}, {"tags", {"a", "c"}}});
  // A blank category counts as none. The nested braces make tags an object here, not a list, so it
  // adds no tags.
  Put("three", yaml, "", {{"category", "  "}, {"tags", {{"k", "v"}}}});
  // Tags of the wrong kind do not cost the record its category.
  Put("four", yaml, "", {{"category", "Alerts"}, {"tags", "not a list"}});
  Put("five", yaml, other_, {{"category", "Elsewhere"}, {"tags", {"zzz"}}});
  auto got = facets.GetDefinitionFacets(ctx, account_);
  ASSERT_TRUE(got) << got.error().Text();
  // Each value appears once and in sorted order, although Reports was stored twice and before
  // Alerts.
  EXPECT_EQ(got->categories, (std::vector<std::string>{"Alerts", "Reports"}));
  EXPECT_EQ(got->tags, (std::vector<std::string>{"a", "b", "c"}));

  // A blank account is refused, whereas an existing account without definitions gets two empty
  // lists.
  auto blank = facets.GetDefinitionFacets(ctx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "account ID is required");
}

}  // namespace
}  // namespace tallowfen::workflow
