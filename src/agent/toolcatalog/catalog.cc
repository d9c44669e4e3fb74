/*
 * Holds the fixed list of built-in tools and answers questions about it: lookup by name, the
 * sub-action a call selects, the policy text for excluded sub-actions, and the JSON form. The list
 * is assembled once, on first use, from two tables joined by tool name: the base items, and the
 * hints on what changes data. Lookups then read that one constant list, while the catalog call
 * returns a copy of it.
 */
#include "agent/toolcatalog/catalog.h"

#include "base/strings.h"

namespace tallowfen::agent::toolcatalog {

namespace {

// Items are filled by position: name, title, description, axis, values, value descriptions.
// Reordering the struct's members would break this table. Summary, changing values and the
// changes-data flag keep their defaults until the hints are merged in. The keys of the
// descriptions have to repeat the values exactly, since they are matched by text.
std::vector<CatalogItem> BaseItems() {
  return {
      {"document_tool",
       "Document Tool",
       "",
       std::string(kAxisAction),
       {"read", "info", "locate", "find", "insert", "append", "replace", "delete", "rename",
        "create"},
       {{"read", "Document body for a line range."},
        {"info", "Metadata only (no body)."},
        {"locate", "Line numbers for a substring (no body)."},
        {"find", "DB field match (not vector search)."},
        {"insert", "Insert before a line (editable docs)."},
        {"append", "Add at end of document."},
        {"replace", "Replace line range; needs document_id, from_line, to_line, content."},
        {"delete", "Remove a line range."},
        {"rename", "Change title/name."},
        {"create", "New document in a workspace."}}},
      {"email_sender_tool",
       "Email Sender Tool",
       "Send a plain-text notification email to your own account email only (subject and body "
       "required).",
       "",
       {},
       {}},
      {"metadata_tool",
       "Metadata Tool",
       "",
       std::string(kAxisAction),
       {"add", "view", "list", "find", "remove"},
       {{"add", "Set a metadata key on a document or workspace."},
        {"view", "Read one metadata key."},
        {"list", "List metadata keys (optional prefix, limit)."},
        {"find", "Find documents by field or meta key (document scope only)."},
        {"remove", "Delete a metadata key."}}},
      {"search_tool",
       "Search Tool",
       "",
       std::string(kAxisScope),
       {"current_document", "current_workspace", "selected_documents", "multiple_workspaces"},
       {{"current_document", "Open document; no IDs in call."},
        {"current_workspace", "Current workspace; no workspace_ids."},
        {"selected_documents", "Explicit document_ids."},
        {"multiple_workspaces", "Explicit workspace_ids."}}},
      {"workspace_tool",
       "Workspace Tool",
       "",
       std::string(kAxisAction),
       {"info", "list", "find", "create"},
       {{"info", "Workspace details and children."},
        {"list", "Document IDs and names in workspace."},
        {"find", "Match workspace name (optional parent scope)."},
        {"create", "New workspace (optional parent by name or ID)."}}},
      {"workflow_tool",
       "Workflow Tool",
       "",
       std::string(kAxisAction),
       {"read_definition", "info", "validate_yaml"},
       {{"read_definition", "Full stored YAML (no validation)."},
        {"info", "Stored workflow summary."},
        {"validate_yaml", "Validate yaml without saving."}}},
  };
}

// What people read beside each tool, and what of it changes data.
struct ToolPolicyHints {
  std::string_view tool_name;
  std::string_view summary;
  // A subset of the item's values, spelled the same way and in the same order. Nothing checks this
  // when the tables are joined.
  std::vector<std::string> changing_values;
  // Set only for a tool without sub-actions, such as email_sender_tool. document_tool can delete
  // text yet has false here, because its changing values already say so.
  bool changes_data;
};

// The static local is initialized once, even when several threads make the first call together.
// The list never changes afterwards, so references and pointers into it need no lock.
const std::vector<CatalogItem>& Items() {
  static const std::vector<CatalogItem> kItems = [] {
    const ToolPolicyHints hints[] = {
        {"document_tool",
         "Reads your documents and can edit, rename, create or delete their text.",
         {"insert", "append", "replace", "delete", "rename", "create"},
         false},
        {"email_sender_tool", "Sends an e-mail to your own address.", {}, true},
        {"metadata_tool",
         "Reads and sets the metadata keys of documents and workspaces.",
         {"add", "remove"},
         false},
        {"search_tool", "Searches your documents for passages that match a question.", {}, false},
        {"workspace_tool",
         "Lists your workspaces and their documents, and can create workspaces.",
         {"create"},
         false},
        {"workflow_tool",
         "Reads and checks your workflow definitions; it changes nothing.",
         {},
         false},
    };
    std::vector<CatalogItem> items = BaseItems();
    for (CatalogItem& item : items) {
      // Joins by exact tool name. An item without a hint would keep an empty summary and count as
      // changing nothing, so a new tool needs an entry in both tables. For example, workspace_tool
      // gets the changing values {"create"} and the flag false.
      for (const ToolPolicyHints& h : hints) {
        if (h.tool_name != item.tool_name) continue;
        item.summary = std::string(h.summary);
        item.changing_values = h.changing_values;
        item.changes_data = h.changes_data;
      }
    }
    return items;
  }();
  return kItems;
}

}  // namespace

std::string_view PolicyPluralLabel(std::string_view axis) {
  if (axis == kAxisAction) return "actions";
  if (axis == kAxisScope) return "scopes";
  return "options";
}

// Builds text to append to a tool's description, hence the leading blank line. For the axis
// "action" and the list {"delete", "rename"} it ends in "actions are EXCLUDED and MUST NOT be
// used: delete, rename". The names are not checked against the catalog.
std::string PolicyExclusionSuffix(std::string_view axis, const std::vector<std::string>& excluded) {
  if (axis.empty() || excluded.empty()) return "";
  return "\n\nUser Policy: The following " + std::string(PolicyPluralLabel(axis)) +
         " are EXCLUDED and MUST NOT be used: " + base::Join(excluded, ", ");
}

// The JSON library finds this function by its name and argument types. The ordered JSON type keeps
// keys in the order they are assigned, so the order of these statements is the order of the
// output. email_sender_tool, for instance, comes out with tool_name, title, description, summary
// and changes_data.
void to_json(nlohmann::ordered_json& j, const CatalogItem& item) {
  j = nlohmann::ordered_json::object();
  j["tool_name"] = item.tool_name;
  j["title"] = item.title;
  if (!item.description.empty()) j["description"] = item.description;
  if (!item.axis.empty()) j["axis"] = item.axis;
  if (!item.values.empty()) j["values"] = item.values;
  if (!item.value_descriptions.empty()) {
    // In the order of the values, then any others.
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    // The descriptions sit in a map sorted by key, which for document_tool would start with
    // append, create, delete. Walking the values instead gives read, info, locate, and a value
    // without a description is skipped.
    for (const std::string& v : item.values) {
      auto it = item.value_descriptions.find(v);
      if (it != item.value_descriptions.end()) d[v] = it->second;
    }
    // Adds descriptions whose key is not among the values, in key order, without touching those
    // already written.
    for (const auto& [k, v] : item.value_descriptions)
      if (!d.contains(k)) d[k] = v;
    j["value_descriptions"] = std::move(d);
  }
  if (!item.summary.empty()) j["summary"] = item.summary;
  if (!item.changing_values.empty()) j["changing_values"] = item.changing_values;
  // Written only when true, so a reader has to take a missing key as false.
  if (item.changes_data) j["changes_data"] = true;
}

std::vector<CatalogItem> InternalCatalog() { return Items(); }

// The match is exact and case-sensitive. The pointer refers to the static list, so the caller must
// not free it and may keep it.
const CatalogItem* FindCatalogItem(std::string_view tool_name) {
  for (const CatalogItem& item : Items())
    if (item.tool_name == tool_name) return &item;
  return nullptr;
}

// For document_tool, the arguments {"action": " delete "} give "delete". The text is neither
// matched against the tool's values nor changed in case, so "Delete" stays "Delete" and an unknown
// action is returned as it is.
std::string ExtractToolSubAction(std::string_view tool_name, const nlohmann::json& arguments) {
  if (!arguments.is_object()) return "";
  const CatalogItem* item = FindCatalogItem(tool_name);
  if (item == nullptr) return "";
  std::string_view key;
  if (item->axis == kAxisScope) {
    key = kAxisScope;
  } else if (item->axis == kAxisAction) {
    key = kAxisAction;
  } else {
    // Reached by tools without an axis, such as email_sender_tool, even if the call carries an
    // "action" argument.
    return "";
  }
  auto it = arguments.find(std::string(key));
  // The type check has to come before the string access below, which throws for a value that isn't
  // a string.
  if (it == arguments.end() || !it->is_string()) return "";
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

}  // namespace tallowfen::agent::toolcatalog
