// The progress titles of document_tool, before and after a call.
#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "tools/common/common.h"
#include "tools/edit/document_tool.h"

namespace tallowfen::tools::edit {

namespace {

using common::NumberOr;
using common::ShortName;
using common::StringOr;
using nlohmann::json;

// Starts with a space so that titles can append it directly; an empty name adds nothing.
std::string Suffix(std::string_view name) {
  if (name.empty()) return {};
  return fmt::format(" in '{}'", ShortName(name));
}

// "L3, L7" from a list of line numbers (other entries skipped).
std::string LineLabels(const json& data) {
  // Empty when the list is absent or not an array, which makes the caller drop the " at " part.
  // The list [3, "x", 7.0] gives "L3, L7".
  auto it = data.find("line_numbers");
  if (it == data.end() || !it->is_array()) return {};
  std::vector<std::string> labels;
  for (const json& n : *it) {
    if (n.is_number_integer()) {
      labels.push_back(fmt::format("L{}", n.get<int64_t>()));
    } else if (n.is_number_float()) {
      labels.push_back(fmt::format("L{:.0f}", n.get<double>()));
    }
  }
  return base::Join(labels, ", ");
}

}  // namespace

// Returns an empty name when there is no editor or the fetch fails. The failure only goes to the
// debug log, and the title is then built without a name.
std::string DocumentTool::GetDocumentName(const auth::CallerInfo& caller,
                                          const std::string& document_id) const {
  if (!d_.editor) return {};
  auto doc = d_.editor->GetDocument(base::Context::Background(), caller, document_id);
  if (!doc) {
    log::Debug()
        .Err(doc.error())
        .Str("document_id", document_id)
        .Msg("Failed to get document name for notification");
    return {};
  }
  return doc->name;
}

// Works from the arguments, apart from one fetch for the document's name. Arguments that are not
// an object, an empty action and an unknown one give an empty string.
std::string DocumentTool::BuildPreExecutionNotification(
    const ToolCallNotificationRequest& request) const {
  const json& args = request.arguments;
  if (!args.is_object()) return {};
  std::string action = StringOr(args, "action");
  if (action.empty()) return {};
  std::string suffix;
  std::string document_id = StringOr(args, "document_id");
  // GetDocumentName takes the caller by reference, so a null pointer must be caught here; the
  // title then names no document.
  if (!document_id.empty() && request.caller != nullptr)
    suffix = Suffix(GetDocumentName(*request.caller, document_id));
  // The branches below treat line numbers under 1 as not given.
  const int64_t f = NumberOr(args, "from_line");
  const int64_t t = NumberOr(args, "to_line");
  const std::string p = ShortName(StringOr(args, "content"));
  const std::string n = ShortName(StringOr(args, "new_name"));
  const std::string q = ShortName(StringOr(args, "title"));

  if (action == "find") return "Finding documents (database lookup)";
  if (action == "info") return fmt::format("Getting document info{}", suffix);
  if (action == "read") {
    if (f < 1) return fmt::format("Reading document{}", suffix);
    // A single line is shown once: 4 with no end, or 4 to 4, reads "Reading L4", while 4 to 6
    // reads "Reading L4-L6".
    if (t < 1 || t == f) return fmt::format("Reading L{}{}", f, suffix);
    return fmt::format("Reading L{}-L{}{}", f, t, suffix);
  }
  if (action == "replace") {
    // Both ends are required here, unlike in read, and equal ends are not folded: 4 to 4 gives
    // "Editing L4-L4".
    if (f < 1 || t < 1) return fmt::format("Editing document{}", suffix);
    if (!p.empty()) return fmt::format("Editing L{}-L{}: {}{}", f, t, p, suffix);
    return fmt::format("Editing L{}-L{}{}", f, t, suffix);
  }
  if (action == "insert") {
    if (f < 1) return fmt::format("Inserting content{}", suffix);
    if (!p.empty()) return fmt::format("Inserting at L{}: {}{}", f, p, suffix);
    return fmt::format("Inserting at L{}{}", f, suffix);
  }
  if (action == "locate") {
    if (!p.empty()) return fmt::format("Locating '{}'{}", p, suffix);
    return fmt::format("Locating text{}", suffix);
  }
  // Shows the new name and leaves the suffix out, as create does with its title.
  if (action == "rename") {
    if (n.empty()) return "Renaming document";
    return fmt::format("Renaming to '{}'", n);
  }
  if (action == "append") {
    if (!p.empty()) return fmt::format("Appending: {}{}", p, suffix);
    return fmt::format("Appending content{}", suffix);
  }
  if (action == "create") {
    if (q.empty()) return "Creating document";
    return fmt::format("Creating document '{}'", q);
  }
  if (action == "delete") {
    // Follows read: only the start is required, and a missing or equal end gives a single label.
    if (f < 1) return fmt::format("Deleting content{}", suffix);
    if (t < 1 || t == f) return fmt::format("Deleting L{}{}", f, suffix);
    return fmt::format("Deleting L{}-L{}{}", f, t, suffix);
  }
  return {};
}

// Works from the result data, with the arguments serving only as a fallback for the action. The
// document's name is in the data too, so nothing is fetched here.
std::string DocumentTool::BuildPostExecutionNotification(
    const ToolResult& result, const ToolCallNotificationRequest& request) const {
  const json& data = result.data;
  if (!data.is_object() || !request.arguments.is_object()) return {};
  // The contains() test must come first: `data` is const, and operator[] on a const json object
  // requires the key to exist. An action that is not a string also falls back to the arguments.
  std::string action = data.contains("action") && data["action"].is_string()
                           ? data["action"].get<std::string>()
                           : StringOr(request.arguments, "action");
  if (action.empty()) return {};
  const std::string name = StringOr(data, "name");
  const std::string suffix = Suffix(name);
  const int64_t f = NumberOr(data, "from_line");
  const int64_t t = NumberOr(data, "to_line");
  const std::string c = ShortName(StringOr(data, "content"));
  const std::string n = ShortName(StringOr(data, "new_name"));
  const std::string m = ShortName(name);

  if (action == "find") {
    // The count may be an integer or a float, and 3 and 3.0 both print as 3. Without a number the
    // title gives no count.
    auto it = data.find("found_count");
    if (it != data.end() && it->is_number_integer())
      return fmt::format("Find returned {} document(s)", it->get<int64_t>());
    if (it != data.end() && it->is_number_float())
      return fmt::format("Find returned {:.0f} document(s)", it->get<double>());
    return "Find completed";
  }
  if (action == "info") return fmt::format("Retrieved document info{}", suffix);
  if (action == "read") {
    if (f < 1) return fmt::format("Read document{}", suffix);
    if (t < 1 || t == f) return fmt::format("Read L{}{}", f, suffix);
    return fmt::format("Read L{}-L{}{}", f, t, suffix);
  }
  if (action == "replace") {
    if (f < 1 || t < 1) return fmt::format("Edited document{}", suffix);
    return fmt::format("Edited L{}-L{} with new content{}", f, t, suffix);
  }
  if (action == "append") return fmt::format("Appended content{}", suffix);
  if (action == "create") {
    // The name is part of the title itself here, so the suffix is not added as well.
    if (m.empty()) return "Created document";
    return fmt::format("Created document '{}'", m);
  }
  if (action == "delete") {
    if (f < 1) return fmt::format("Deleted content{}", suffix);
    if (t < 1 || t == f) return fmt::format("Deleted L{}{}", f, suffix);
    return fmt::format("Deleted L{}-L{}{}", f, t, suffix);
  }
  if (action == "insert") {
    if (f < 1) return fmt::format("Inserted content{}", suffix);
    return fmt::format("Inserted content at L{}{}", f, suffix);
  }
  if (action == "locate") {
    if (c.empty()) return fmt::format("Located text{}", suffix);
    // Line numbers 3 and 7 give " at L3, L7"; with no usable number the title keeps the text and
    // drops the position.
    std::string labels = LineLabels(data);
    if (!labels.empty()) return fmt::format("Found '{}' at {}{}", c, labels, suffix);
    return fmt::format("Found '{}'{}", c, suffix);
  }
  if (action == "rename") {
    if (n.empty()) return "Renamed document";
    return fmt::format("Renamed to '{}'", n);
  }
  // An action not handled above gives no title, as before the call.
  return {};
}

}  // namespace tallowfen::tools::edit
