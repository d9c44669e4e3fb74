// A small YAML writer for the pack's own documents (manifest, agent items, document front
// matter). Texts are written plain only when they cannot read back as anything else, as literal
// blocks when they span lines and a literal block can hold them exactly, and double-quoted
// otherwise, so every text reads back unchanged.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tallowfen::pack {

// The text in YAML double quotes: a double quote and a backslash are escaped, a line feed is \n
// and a tab \t, other control characters and bytes that are not valid UTF-8 are \xNN, other
// code points that are not printable \uNNNN or \UNNNNNNNN; printable ones stay as they are.
std::string QuoteYAML(std::string_view text);

// Builds a block-style YAML document. Not thread-safe; one writer per document.
class YAMLWriter {
 public:
  // "key: <text>" at the current depth.
  void Text(std::string_view key, std::string_view value);
  // "key: <value>" for any JSON value (objects and arrays as nested blocks; an empty one as
  // {} or []).
  void Value(std::string_view key, const nlohmann::ordered_json& value);
  // "key:" followed by the items of a list of texts.
  void TextList(std::string_view key, const std::vector<std::string>& values);
  // "key:" and a nested mapping; pair with EndMapping.
  void BeginMapping(std::string_view key);
  void EndMapping();
  // "key:" and a list of mappings: BeginListItem starts each one; pair with EndList.
  void BeginList(std::string_view key);
  void BeginListItem();
  void EndList();

  const std::string& str() const { return out_; }

 private:
  void Key(std::string_view key);
  void WriteText(std::string_view value, size_t indent);
  void WriteValue(const nlohmann::ordered_json& value, size_t indent);

  std::string out_;
  size_t indent_ = 0;
  // The next key continues a "- " line of a list item.
  bool item_open_ = false;
};

}  // namespace tallowfen::pack
