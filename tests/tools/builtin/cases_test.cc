// The table of tool calls in cases/*.json, each run on a fresh Stack through the tool registry
// (so the access guard runs first). A case is
//
//   {"name": "...", "tool": "document_tool", "caller": "A",
//    "context": {"workflow_execution_id": "...", "workflow_direct": true},   (optional)
//    "before": [{"tool": "...", "args": {...}}],                             (optional)
//    "args": {...}, "references": [{"type": "document_id", "value": "${doc5}"}],
//    "expect": {...}}
//
// "caller" is "A", "B", "workflow_A" (a system caller of account A without a user) or "none".
// Texts may name the seeded records as "${doc5}", "${ws_a}", "${A.user}", ...; texts of "expect"
// may also name the result's data as "${data.document_id}". "expect" holds any of:
//   "error"                   the call fails with an error whose text contains this
//   "text", "instruction"     the result's text and error, exactly
//   "text_contains", "instruction_contains"
//   "succeeded", "has_result" the two flags
//   "data"                    a subset of the result's data (null: the key is absent)
//   "actions"                 the names of the post-execute actions, in order
//   "stored"                  [{"document", "text", "status", "name"}]: the stored record
//   "metadata"                [{"document" or "workspace", "key", "value" (null: no row)}]
//   "pre_title", "post_title" the tool's own progress titles
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "log/log.h"
#include "tools/builtin/stack.h"

namespace tallowfen::builtin_testing {
namespace {

using nlohmann::json;

// One row of the table: the name of the file it came from, used in the test's name, and the case's
// JSON before any substitution.
struct ToolCase {
  std::string file;
  json spec;
};

std::vector<ToolCase> LoadCases() {
  std::vector<ToolCase> out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(TOOL_CASES_DIR)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // A directory is listed in no fixed order; sorting keeps the case indexes, and so the test
  // names, the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value, which is not an array
    // and so takes the branch below.
    json cases = json::parse(text.str(), nullptr, false);
    if (!cases.is_array()) {
      out.push_back({path.filename().string(), json{{"name", "unreadable"}}});
      continue;
    }
    for (const json& c : cases) out.push_back({path.stem().string(), c});
  }
  return out;
}

// Builds a name googletest accepts, which may hold only letters, digits and underscores. Case
// "cut-tail" of file "edit" at index 3 becomes "edit_cut_tail_3"; the index keeps names apart that
// are equal or become equal once their other characters are replaced.
std::string TestName(const ::testing::TestParamInfo<ToolCase>& info) {
  std::string name = info.param.file + "_" + info.param.spec.value("name", "unnamed");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

// Every "${name}" of every text replaced by `lookup(name)`.
json Substitute(const json& value,
                const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  // In "id ${doc5}!" the opening is at 3 and the brace at 9, so the name is the 4 characters from
  // 5 on, "doc5". Scanning resumes after the brace, so a replacement is not itself searched for
  // names.
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t open = s.find("${", i);
      if (open == std::string::npos) {
        out += s.substr(i);
        break;
      }
      size_t close = s.find('}', open);
      // An opening without its closing brace is plain text, copied through to the end.
      if (close == std::string::npos) {
        out += s.substr(i);
        break;
      }
      out += s.substr(i, open - i);
      std::string name = s.substr(open + 2, close - open - 2);
      auto v = lookup(name);
      if (v) {
        out += *v;
      } else {
        // An unknown name stays as written. Run depends on this: its first pass leaves
        // "${data.document_id}" alone, and the second pass, after the call, fills it in.
        out += s.substr(open, close - open + 1);
      }
      i = close + 1;
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& v : value) out.push_back(Substitute(v, lookup));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    // Only the values are substituted; keys keep their text.
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = Substitute(*it, lookup);
    return out;
  }
  return value;
}

// Compares recursively, with `path` naming the place in each message. A failed ASSERT leaves only
// the current level of the recursion, so sibling keys are still compared.
void ExpectSubset(const json& expected, const json& actual, const std::string& path) {
  if (expected.is_object()) {
    ASSERT_TRUE(actual.is_object()) << path << ": " << actual.dump();
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      if (it->is_null()) {
        EXPECT_FALSE(actual.contains(it.key())) << path << "." << it.key();
        continue;
      }
      // Must come before the access below, because operator[] on a const json requires the key to
      // exist.
      ASSERT_TRUE(actual.contains(it.key())) << path << "." << it.key() << " in " << actual.dump();
      ExpectSubset(*it, actual[it.key()], path + "." + it.key());
    }
  } else if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << path << ": " << actual.dump();
    // Arrays must agree in length and order; only objects, including those inside arrays, may hold
    // more than was expected.
    ASSERT_EQ(expected.size(), actual.size()) << path << ": " << actual.dump();
    for (size_t i = 0; i < expected.size(); ++i)
      ExpectSubset(expected[i], actual[i], path + "[" + std::to_string(i) + "]");
  } else if (expected.is_number() && actual.is_number()) {
    // Allows for rounding: an expected 0.3 matches a computed 0.1 + 0.2.
    EXPECT_DOUBLE_EQ(expected.get<double>(), actual.get<double>()) << path;
  } else {
    EXPECT_EQ(expected, actual) << path;
  }
}

class ToolCases : public ::testing::TestWithParam<ToolCase> {
 protected:
  // Turns a case's "caller" into the identity the tool sees. Every text other than the three
  // tested here means account A's user, which is also the default in Run.
  std::optional<auth::CallerInfo> CallerFor(const std::string& who) {
    if (who == "none") return std::nullopt;
    if (who == "B") return auth::CallerInfo{s_.Var("B.account"), s_.Var("B.user"), false};
    if (who == "workflow_A") return auth::CallerInfo{s_.Var("A.account"), "", true};
    return s_.CallerA();
  }

  // Looks the tool up and executes it. A failed lookup comes back as the call's own error, so a
  // case can expect it under "error" like any refusal by the tool.
  base::Result<tools::ToolResult> Call(const base::Context& ctx, const std::string& tool,
                                       const json& args, const json& references,
                                       const auth::CallerInfo* caller) {
    auto found = s_.registry().GetTool(tool);
    if (!found) return base::Fail(found.error());
    std::vector<tools::Reference> refs;
    // Absent references arrive as null and give an empty list.
    if (references.is_array()) {
      for (const json& r : references) refs.push_back(r.get<tools::Reference>());
    }
    return (*found)->Execute(ctx, args, caller, refs);
  }

  // googletest builds a new fixture for each test, so records changed by one case cannot reach
  // another.
  Stack s_;
};

// Runs one case: fills in the seeded names, sets up caller and context, makes the "before" calls,
// makes the call under test, then compares the result and finally the stored state.
TEST_P(ToolCases, Run) {
  const json& raw = GetParam().spec;
  ASSERT_TRUE(raw.contains("expect")) << raw.dump();
  auto vars = [this](const std::string& name) -> std::optional<std::string> {
    auto it = s_.vars().find(name);
    if (it == s_.vars().end()) return std::nullopt;
    return it->second;
  };
  // Covers the whole case, "expect" included; names starting with "data." are left for the second
  // pass below.
  json spec = Substitute(raw, vars);
  const std::string tool = spec.value("tool", "");
  std::optional<auth::CallerInfo> caller = CallerFor(spec.value("caller", "A"));
  // Points into `caller`, which lives until the end of the test; null stands for "none".
  const auth::CallerInfo* who = caller ? &*caller : nullptr;

  base::Context ctx = base::Context::Background();
  // The caller travels both in the context and as an argument, and the metadata reads at the end
  // use this same context.
  if (caller) ctx = auth::WithCaller(ctx, *caller);
  const json context = spec.value("context", json::object());
  if (context.contains("workflow_execution_id"))
    ctx = ctx.WithValue(log::WorkflowExecutionIdKey(),
                        context["workflow_execution_id"].get<std::string>());
  if (context.value("workflow_direct", false)) ctx = metadata::WithWorkflowDirectToolCall(ctx);

  // The preparing calls share the context and caller of the main one and default to its tool. Each
  // needs its own "args". One that fails ends the test, since the main call would then start from
  // the wrong state.
  for (const json& step : spec.value("before", json::array())) {
    auto r =
        Call(ctx, step.value("tool", tool), step["args"], step.value("references", json()), who);
    ASSERT_TRUE(r) << "before: " << r.error().Text();
    ASSERT_TRUE(r->succeeded) << "before: " << r->text << ": " << r->error;
  }

  const json args = spec.value("args", json());
  auto result = Call(ctx, tool, args, spec.value("references", json()), who);
  // An error, or data that is no object, leaves this empty; "${data...}" texts then stay
  // unreplaced and a comparison with them fails visibly.
  json data = result && result->data.is_object() ? result->data : json::object();
  json expect =
      Substitute(spec["expect"], [&](const std::string& name) -> std::optional<std::string> {
        if (name.starts_with("data.")) {
          auto it = data.find(name.substr(5));
          // Only string values can be inserted; a number or object in the data leaves the
          // placeholder in place.
          if (it != data.end() && it->is_string()) return it->get<std::string>();
          return std::nullopt;
        }
        return vars(name);
      });

  if (expect.contains("error")) {
    // Once an error is expected, the result checks of the other branch do not run, but "stored"
    // and "metadata" below still do, so a case can show what a refused call left behind.
    ASSERT_FALSE(result) << "a result: " << json(*result).dump();
    EXPECT_NE(result.error().Text().find(expect["error"].get<std::string>()), std::string::npos)
        << result.error().Text();
  } else {
    ASSERT_TRUE(result) << result.error().Text();
    const tools::ToolResult& r = *result;
    if (expect.contains("text")) {
      EXPECT_EQ(r.text, expect["text"].get<std::string>());
    }
    if (expect.contains("instruction")) {
      EXPECT_EQ(r.error, expect["instruction"].get<std::string>());
    }
    if (expect.contains("text_contains")) {
      EXPECT_NE(r.text.find(expect["text_contains"].get<std::string>()), std::string::npos)
          << r.text;
    }
    if (expect.contains("instruction_contains")) {
      EXPECT_NE(r.error.find(expect["instruction_contains"].get<std::string>()), std::string::npos)
          << r.error;
    }
    if (expect.contains("succeeded")) {
      EXPECT_EQ(r.succeeded, expect["succeeded"].get<bool>());
    }
    if (expect.contains("has_result")) {
      EXPECT_EQ(r.has_result, expect["has_result"].get<bool>());
    }
    if (expect.contains("data")) ExpectSubset(expect["data"], r.data, "data");
    if (expect.contains("actions")) {
      std::vector<std::string> names;
      for (const auto& a : r.post_execute_actions) names.push_back(a.name);
      // Compares the full list, so an expected [] demands that no action was returned.
      EXPECT_EQ(json(names), expect["actions"]);
    }
    tools::ToolCallNotificationRequest request{tool, args, nullptr, who};
    const tools::ToolNotificationBuilder* titles = s_.Titles(tool);
    if (expect.contains("pre_title")) {
      // A tool without a title builder gives null here, so this must stop the test before the
      // pointer is used.
      ASSERT_NE(titles, nullptr) << tool << " has no titles";
      EXPECT_EQ(titles->BuildPreExecutionNotification(request), expect["pre_title"]);
    }
    if (expect.contains("post_title")) {
      ASSERT_NE(titles, nullptr) << tool << " has no titles";
      EXPECT_EQ(titles->BuildPostExecutionNotification(r, request), expect["post_title"]);
    }
  }

  for (const json& want : expect.value("stored", json::array())) {
    // Reads the record from the store rather than from the tool's answer, so a change that was
    // reported but not written is noticed.
    framework::store::Record doc = s_.t().Get("vq_documents", want["document"].get<std::string>());
    if (want.contains("text")) {
      EXPECT_EQ(doc.GetString("text_content"), want["text"]);
    }
    if (want.contains("status")) {
      EXPECT_EQ(doc.GetString("status"), want["status"]);
    }
    if (want.contains("name")) {
      EXPECT_EQ(doc.GetString("name"), want["name"]);
    }
  }
  metadata::MetadataRepository repo(s_.app());
  for (const json& want : expect.value("metadata", json::array())) {
    std::string key = want["key"].get<std::string>();
    // "workspace" decides which lookup is used; without it the entry must have "document".
    auto entry = want.contains("workspace")
                     ? repo.GetWorkspaceMetadata(ctx, want["workspace"].get<std::string>(), key)
                     : repo.GetDocumentMetadata(ctx, want["document"].get<std::string>(), key);
    // A failed read and an absent row are different: the read must succeed, and only then may the
    // optional be empty.
    ASSERT_TRUE(entry) << entry.error().Text();
    if (want["value"].is_null()) {
      EXPECT_FALSE(entry->has_value()) << key << " = " << (*entry)->value;
    } else {
      ASSERT_TRUE(entry->has_value()) << key;
      EXPECT_EQ((*entry)->value, want["value"].get<std::string>()) << key;
    }
  }
}

// Makes one test of every loaded case, so each can be run by name and fails alone.
INSTANTIATE_TEST_SUITE_P(Table, ToolCases, ::testing::ValuesIn(LoadCases()), TestName);

}  // namespace
}  // namespace tallowfen::builtin_testing
