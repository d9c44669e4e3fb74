/*
 * Looks for record ids in a workflow definition's input defaults, step configs and step inputs,
 * and reports those that fail the access check for the definition's own account.
 * ValidateDefinition hands these values one at a time to a single Walk, which descends through
 * objects and arrays while carrying the key that tells what kind of record an id stands for.
 * Strings at the bottom are searched for ids, the authorizer is asked about each distinct key and
 * id, and failures are added to the list that Walk shares with ValidateDefinition.
 */
#include "workflow/resource_validator.h"

#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "ids/ids.h"
#include "log/log.h"

namespace tallowfen::workflow {
namespace {

enum class Check { kNone, kAgent, kDocument, kWorkflow, kWorkspace, kMCPServer, kLLMProvider };

// Matches the whole key, case included. kNone means that the key does not refer to a record, so
// ids under it are not looked up on its account.
Check CheckFor(std::string_view key) {
  struct Entry {
    std::string_view key;
    Check check;
  };
  static constexpr Entry kTable[] = {
      {"agent_id", Check::kAgent},
      {"document_id", Check::kDocument},
      {"document_ids", Check::kDocument},
      {"memory_doc_id", Check::kDocument},
      {"memory_log_doc_id", Check::kDocument},
      {"workflow_id", Check::kWorkflow},
      {"workspace_id", Check::kWorkspace},
      {"workspace_ids", Check::kWorkspace},
      {"scope_id", Check::kWorkspace},
      {"memory_workspace_id", Check::kWorkspace},
      {"skills_workspace_id", Check::kWorkspace},
      {"mcp_server_id", Check::kMCPServer},
      {"llm_provider_id", Check::kLLMProvider},
      {"provider_id", Check::kLLMProvider},
  };
  for (const Entry& e : kTable) {
    if (e.key == key) return e.check;
  }
  return Check::kNone;
}

// Used only for the text of a finding. Verify returns early for kNone, so the empty result does
// not reach a message.
std::string_view CollectionOf(Check check) {
  switch (check) {
    case Check::kAgent:
      return "agents";
    case Check::kDocument:
      return "vq_documents";
    case Check::kWorkflow:
      return "wf_workflow_definitions";
    case Check::kWorkspace:
      return "vq_workspaces";
    case Check::kMCPServer:
      return "mcp_servers";
    case Check::kLLMProvider:
      return "llm_providers";
    case Check::kNone:
      break;
  }
  return "";
}

// A refusal or a missing record, by the kind the access check failed with.
bool IsMissingOrRefused(const base::Error& err) {
  const base::ErrorKind kind = base::KindOf(err);
  return kind == base::ErrorKind::kNotFound || kind == base::ErrorKind::kRefused;
}

// Tests the shape alone: the exact length, then lowercase ASCII letters and digits. Whether such a
// record exists is for the authorizer to say.
bool IsRecordID(std::string_view s) {
  if (s.size() != ids::kRecordIDLength) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Value InputsValue(const std::vector<std::optional<StepInputDefinition>>& inputs) {
  Value out = Value::array();
  for (const auto& in : inputs) {
    if (!in) {
      // A null keeps the place of an absent input, so the positions in finding paths still match
      // the definition: the second input stays "inputs[1]" when the first is absent.
      out.push_back(nullptr);
      continue;
    }
    Value v = {{"name", in->name},
               {"type", in->type},
               {"value_source", in->value_source},
               {"expression", in->expression},
               {"description", in->description}};
    if (!in->default_value.is_null()) v["default"] = in->default_value;
    out.push_back(std::move(v));
  }
  return out;
}

// Keeps references to the context, authorizer, caller and list, so all four must outlive it.
class Walk {
 public:
  Walk(const base::Context& ctx, const auth::ResourceAuthorizer& authorizer,
       const auth::CallerInfo& caller, ValidationErrors& out)
      : ctx_(ctx), authorizer_(authorizer), caller_(caller), out_(out) {}

  // Walks one value; ids are checked once per value walked.
  void Source(const std::string& source, const Value& value) {
    // Clearing here makes an id that fails in two steps show up under both, while a repeat within
    // one value is reported once.
    checked_.clear();
    Visit(source, value, "");
  }

 private:
  void Visit(const std::string& path, const Value& v, const std::string& key) {
    if (v.is_object()) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        // An unknown key resets the inherited one, so in {"agent_id": {"note": "..."}} the text
        // under "note" is not taken for an agent id.
        std::string child_key = CheckFor(it.key()) == Check::kNone ? std::string() : it.key();
        Visit(path + "." + it.key(), it.value(), child_key);
      }
    } else if (v.is_array()) {
      // Entries inherit the array's key: the second string of "document_ids" in the first step is
      // checked as a document, at "steps[0].config.document_ids[1]".
      for (size_t i = 0; i < v.size(); ++i) Visit(fmt::format("{}[{}]", path, i), v[i], key);
    } else if (v.is_string()) {
      Text(path, v.get_ref<const std::string&>(), key);
    }
  }

  void Text(const std::string& path, const std::string& text, const std::string& key) {
    std::string_view trimmed = base::TrimSpace(text);
    // A string that is nothing but an id, apart from outer whitespace, is settled by its key
    // alone; other text is scanned for ids within it.
    if (!key.empty() && IsRecordID(trimmed)) {
      Verify(key, std::string(trimmed), path);
      return;
    }
    for (const ids::IDOccurrence& occ : ids::ScanText(path, text)) {
      if (ids::IsRefPlaceholder(occ.id)) continue;
      // A field found next to the id in the text wins over the surrounding key. If that field is
      // not in the table, Verify drops the id without falling back to the key.
      if (!occ.field.empty()) {
        Verify(occ.field, occ.id, ids::FormatValidationPath(path, occ.field, ""));
      } else if (!key.empty()) {
        Verify(key, occ.id, path);
      }
    }
  }

  void Verify(const std::string& key, const std::string& id, const std::string& path) {
    Check check = CheckFor(key);
    // The id is recorded before the check runs, so only the first place it occurs gets a finding.
    // The key is part of the entry, so the same id under "document_id" and "memory_doc_id" is
    // checked twice.
    if (check == Check::kNone || !checked_.insert(key + "\n" + id).second) return;
    base::Status st;
    switch (check) {
      case Check::kAgent:
        st = authorizer_.AssertAgentAccessible(ctx_, &caller_, id);
        break;
      case Check::kDocument:
        st = authorizer_.AssertDocumentAccessible(ctx_, &caller_, id);
        break;
      case Check::kWorkflow:
        st = authorizer_.AssertWorkflowAccessible(ctx_, &caller_, id);
        break;
      case Check::kWorkspace:
        st = authorizer_.AssertWorkspaceAccessible(ctx_, &caller_, id);
        break;
      case Check::kMCPServer:
        st = authorizer_.AssertMCPServerAccessible(ctx_, &caller_, id);
        break;
      case Check::kLLMProvider:
        st = authorizer_.AssertLLMProviderAccessible(ctx_, &caller_, id);
        break;
      case Check::kNone:
        return;
    }
    if (st) return;
    // Another account's record reads exactly as one that does not exist: the finding must not
    // tell them apart.
    if (IsMissingOrRefused(st.error())) {
      out_.Add(path, fmt::format("resource_not_found: Resource not found: {}/{}",
                                 CollectionOf(check), id));
    } else {
      // Other failures keep their own text, so a check that could not be completed is not reported
      // as a missing record.
      out_.Add(path, st.error().Text());
    }
  }

  const base::Context& ctx_;
  const auth::ResourceAuthorizer& authorizer_;
  const auth::CallerInfo& caller_;
  ValidationErrors& out_;
  std::set<std::string> checked_;
};

}  // namespace

ResourceValidator::ResourceValidator(std::shared_ptr<const auth::ResourceAuthorizer> authorizer)
    : authorizer_(std::move(authorizer)) {}

std::shared_ptr<ResourceValidator> NewWorkflowResourceValidator(
    std::shared_ptr<const auth::ResourceAuthorizer> authorizer) {
  if (!authorizer) {
    log::Fatal().Msg("ResourceAuthorizer is required for WorkflowResourceValidator");
    return nullptr;
  }
  return std::make_shared<ResourceValidator>(std::move(authorizer));
}

ValidationErrors ResourceValidator::ValidateDefinition(const base::Context& ctx,
                                                       const WorkflowDefinition& d) const {
  ValidationErrors out;
  std::string account(base::TrimSpace(d.account_id));
  // Access is judged for the account in the definition; with a blank one there is nobody to check
  // for, and the result is empty.
  if (account.empty() || !authorizer_) return out;
  auth::CallerInfo caller{account, "", true};
  Walk walk(ctx, *authorizer_, caller, out);
  for (size_t i = 0; i < d.workflow_inputs.size(); ++i) {
    const auto& in = d.workflow_inputs[i];
    if (in && !in->default_value.is_null()) {
      walk.Source(fmt::format("workflow_inputs[{}].default", i), in->default_value);
    }
  }
  for (size_t i = 0; i < d.steps.size(); ++i) {
    const auto& s = d.steps[i];
    if (!s) continue;
    walk.Source(fmt::format("steps[{}].config", i), s->config);
    if (!s->inputs.empty()) walk.Source(fmt::format("steps[{}].inputs", i), InputsValue(s->inputs));
  }
  return out;
}

}  // namespace tallowfen::workflow
