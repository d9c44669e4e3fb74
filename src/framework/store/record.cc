/*
 * Holds one row's values as JSON, one slot per collection field in the same order, and converts
 * input to the field's type. Field setters call Touch() before writing, which copies the loaded
 * state into persisted_ the first time, so that Original(), Changed() and IsAsStored() have
 * something to compare with. Values loaded as text stay undecoded until Value() or DecodeAll()
 * reaches them, so code that reads values_ directly must decode first. AppendJson() writes text
 * straight to a buffer and gives up on values that ToOrderedJson() has to repair.
 */
#include "framework/store/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "framework/db/timestamp.h"
#include "framework/store/ids.h"

namespace tallowfen::framework::store {

using nlohmann::json;

namespace {

// Get() returns a reference, so an unknown field needs a null that outlives the call.
const json& NullJson() {
  static const json v;
  return v;
}

std::string FormatNumber(double d) {
  // Below 2^53 a double holds whole numbers exactly, so the cast loses nothing: 3.0 prints as "3",
  // while 2.5 and larger values take the general format.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
    return std::to_string(static_cast<int64_t>(d));
  }
  return fmt::format("{}", d);
}

std::string JsonToText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return FormatNumber(v.get<double>());
  // Arrays and objects become compact JSON. The replace handler matters because dump() throws on
  // invalid UTF-8 by default.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Utf8(std::string_view s) {
  for (char c : s) {
    // The first non-ASCII byte hands the whole string to the full check, so plain ASCII text costs
    // one pass.
    if (static_cast<unsigned char>(c) >= 0x80) return base::ValidUtf8(s);
  }
  return true;
}

// Appends `s` as a JSON string the way the JSON library writes it (without escaping non-ASCII):
// quote, backslash and control characters escaped, \u00xx in lower case. False when `s` is not
// valid UTF-8 (`out` then holds part of it).
bool AppendJsonText(std::string& out, std::string_view s) {
  out += '"';
  bool checked = false;
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // One check covers the whole string, so later non-ASCII bytes skip it and stay in the
      // pending run.
      if (!checked && !base::ValidUtf8(s)) return false;
      checked = true;
      continue;
    }
    if (!base::NeedsJsonEscape(c)) continue;
    // Copies the plain bytes before the escaped one in one go. For a"b the quote at index 1
    // flushes "a", run becomes 2, and the final append after the loop adds "b".
    out.append(s.data() + run, i - run);
    run = i + 1;
    base::AppendJsonEscape(out, c);
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

// True when dumping `v` could fail (text that is not UTF-8) or is not a plain JSON value.
bool NeedsRoundTrip(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return !Utf8(v.get_ref<const std::string&>());
    case json::value_t::array:
      for (const json& item : v) {
        if (NeedsRoundTrip(item)) return true;
      }
      return false;
    case json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!Utf8(it.key()) || NeedsRoundTrip(it.value())) return true;
      }
      return false;
    case json::value_t::binary:
    case json::value_t::discarded:
      return true;
    default:
      return false;
  }
}

// `v` as ordered_json, equal to parsing its dump: non-negative integers read back unsigned,
// numbers that are not finite as null, object keys in their (sorted) order.
nlohmann::ordered_json ToOrdered(const json& v) {
  using ordered_json = nlohmann::ordered_json;
  // Strings are copied without a UTF-8 check, so callers rule out bad text with NeedsRoundTrip()
  // first.
  switch (v.type()) {
    case json::value_t::null:
      return nullptr;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer: {
      int64_t i = v.get<int64_t>();
      // The parser reads 5 as unsigned and -5 as signed, so the type is switched here to match a
      // real parse.
      if (i >= 0) return static_cast<uint64_t>(i);
      return i;
    }
    case json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      out.get_ref<ordered_json::array_t&>().reserve(v.size());
      for (const json& item : v) out.push_back(ToOrdered(item));
      return out;
    }
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      auto& obj = out.get_ref<ordered_json::object_t&>();
      obj.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) obj.emplace(it.key(), ToOrdered(it.value()));
      return out;
    }
    default:
      return ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

std::optional<double> ParseNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Blank text counts as zero, so an emptied form input gives 0 and not an invalid number.
  if (s.empty()) return 0.0;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be used up: "12" and " 12 " give 12, but "12px" stops at the "p" and gives
  // nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Whole values are stored as integers, so that 3 and 3.0 both serialize as 3; fractions and values
// of 2^53 or more stay doubles.
json NumberJson(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
    return static_cast<int64_t>(d);
  }
  return d;
}

// The match is exact: "TRUE" counts, but "YES" or " true" reads as false.
bool TextTruthy(std::string_view s) {
  return s == "true" || s == "1" || s == "on" || s == "yes" || s == "TRUE" || s == "True";
}

}  // namespace

json ZeroValue(const Field& f) {
  if (f.IsMultiple()) return json::array();
  switch (f.type) {
    case FieldType::kNumber:
      return 0;
    case FieldType::kBool:
      return false;
    case FieldType::kJson:
      return nullptr;
    default:
      return "";
  }
}

// Converts without reporting errors: a number or date that can't be parsed comes back as it was,
// for validation to reject. Multiple fields always end up as an array of distinct, non-empty
// texts.
json NormalizeValue(const Field& f, json v) {
  if (f.IsMultiple()) {
    json out = json::array();
    // Keeps the first of equal entries and their order, comparing them as text: ["a", "", "a", 3]
    // becomes ["a", "3"]. Since out holds strings alone, get_ref can't throw here.
    auto add = [&](const json& item) {
      std::string s = JsonToText(item);
      if (s.empty()) return;
      for (const auto& e : out) {
        if (e.get_ref<const std::string&>() == s) return;
      }
      out.push_back(std::move(s));
    };
    if (v.is_array()) {
      for (const auto& item : v) add(item);
    } else if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      // A JSON list in text form (as stored, or from a form field).
      if (!s.empty() && s.front() == '[') {
        if (auto parsed = base::ParseJson(s, kMaxJsonTextDepth); parsed && parsed->is_array()) {
          for (const auto& item : *parsed) add(item);
          return out;
        }
      }
      // Text that doesn't parse as a list counts as a single entry, so "[draft" becomes
      // ["[draft"].
      add(v);
    } else if (!v.is_null()) {
      add(v);
    }
    return out;
  }
  switch (f.type) {
    case FieldType::kNumber: {
      if (v.is_number()) return NumberJson(v.get<double>());
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_null()) return 0;
      if (v.is_string()) {
        auto d = ParseNumber(v.get_ref<const std::string&>());
        if (d) return NumberJson(*d);
      }
      return v;  // refused by validation
    }
    case FieldType::kBool:
      if (v.is_boolean()) return v;
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string()) return TextTruthy(v.get_ref<const std::string&>());
      return false;
    case FieldType::kJson:
      return v;
    case FieldType::kDate:
    case FieldType::kAutodate: {
      std::string s = JsonToText(v);
      if (s.empty()) return "";
      auto t = db::ParseTimestamp(s);
      if (!t) return s;  // refused by validation
      return db::FormatTimestamp(*t);
    }
    case FieldType::kSelect:
    case FieldType::kRelation:
    case FieldType::kFile:
      if (v.is_array()) {
        // Searches from the end for the last non-empty entry: ["a", "b", ""] gives "b".
        for (auto it = v.rbegin(); it != v.rend(); ++it) {
          std::string s = JsonToText(*it);
          if (!s.empty()) return s;
        }
        return "";
      }
      return JsonToText(v);
    default:
      return JsonToText(v);
  }
}

// Fills one slot per field, which is what lets a field index address values_ directly. persisted_
// stays empty and clean_ false, the mark of a record with no stored state.
Record::Record(std::shared_ptr<const Collection> collection) : collection_(std::move(collection)) {
  values_.reserve(collection_->fields.size());
  for (const auto& f : collection_->fields) values_.push_back(ZeroValue(f));
}

// A slot flagged in lazy_ must hold a string, the stored text. It is replaced by its decoded form
// on first use, so this const method can write to the record.
const json& Record::Value(size_t i) const {
  if (i < lazy_.size() && lazy_[i]) {
    lazy_[i] = 0;
    const Field& f = collection_->fields[i];
    std::string text = values_[i].get<std::string>();
    if (f.IsMultiple()) {
      // Lists go through NormalizeValue() so that stored text follows the same rules as new input,
      // with blanks and duplicates dropped.
      values_[i] = NormalizeValue(f, std::move(text));
    } else {
      try {
        values_[i] = json::parse(text);
      } catch (const std::exception&) {
        // Text that isn't valid JSON is kept as a plain string, so reading a bad stored value
        // doesn't throw.
        values_[i] = std::move(text);
      }
    }
  }
  return values_[i];
}

void Record::DecodeAll() const {
  // A decoded record is only read here, so that const use of one shared by threads is safe.
  if (lazy_.empty()) return;
  // Value() decodes and keeps the value; only that side effect is wanted here.
  for (size_t i = 0; i < lazy_.size(); ++i) (void)Value(i);
  // An empty lazy_ is the sign that all is decoded; later calls return at once and write nothing.
  lazy_.clear();
}

// Must run before values_ is changed, since the copy has to show the state before the change.
// Later calls do nothing, so persisted_ keeps the stored state through a series of edits.
void Record::Touch() {
  if (!clean_) return;
  DecodeAll();
  persisted_ = values_;
  clean_ = false;
}

// Ends the clean_ state even though nothing has changed yet, because from here on persisted_ is a
// real copy. StoredValues() reads the same state without that cost.
const std::vector<json>& Record::PersistedValues() const {
  if (clean_) {
    DecodeAll();
    persisted_ = values_;
    clean_ = false;
  }
  return persisted_;
}

// The reference points into the record, so a later change to the field shows through it; copy the
// value to keep it.
const json& Record::Get(std::string_view field) const {
  int i = Index(field);
  return i < 0 ? NullJson() : Value(static_cast<size_t>(i));
}

std::string Record::GetString(std::string_view field) const { return JsonToText(Get(field)); }

bool Record::GetBool(std::string_view field) const {
  const json& v = Get(field);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return TextTruthy(v.get_ref<const std::string&>());
  return false;
}

double Record::GetFloat(std::string_view field) const {
  const json& v = Get(field);
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return ParseNumber(v.get_ref<const std::string&>()).value_or(0);
  return 0;
}

int64_t Record::GetInt(std::string_view field) const {
  const json& v = Get(field);
  // Integers skip the double conversion, which would round values beyond 2^53. Anything else goes
  // through GetFloat() and is cut toward zero, so 2.9 gives 2.
  if (v.is_number_integer()) return v.get<int64_t>();
  return static_cast<int64_t>(GetFloat(field));
}

std::optional<base::Time> Record::GetDateTime(std::string_view field) const {
  std::string s = GetString(field);
  if (s.empty()) return std::nullopt;
  auto t = db::ParseTimestamp(s);
  if (!t) return std::nullopt;
  return *t;
}

// A single value comes back as a list of one, and an empty or null one as an empty list, so
// callers can treat both kinds of field alike.
std::vector<std::string> Record::GetStringList(std::string_view field) const {
  const json& v = Get(field);
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(JsonToText(e));
  } else {
    std::string s = JsonToText(v);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

std::string Record::GetJsonRaw(std::string_view field) const {
  return Get(field).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool Record::Set(std::string_view field, json value) {
  int i = Index(field);
  if (i < 0) return false;
  const Field& f = collection_->fields[static_cast<size_t>(i)];
  // Touch() comes after the lookup, so an unknown field name leaves the record clean.
  Touch();
  values_[static_cast<size_t>(i)] = NormalizeValue(f, std::move(value));
  return true;
}

bool Record::SetDateTime(std::string_view field, base::Time t) {
  return Set(field, db::FormatTimestamp(t));
}

base::Status Record::SetJsonRaw(std::string_view field, std::string_view text) {
  int i = Index(field);
  if (i < 0) return base::Failf("unknown field \"{}\"", field);
  auto parsed = base::ParseJson(text, kMaxJsonTextDepth);
  if (!parsed)
    return base::Failf("invalid JSON for field \"{}\": {}", field, parsed.error().Text());
  // Reached only once the text has parsed; a failed call changes neither the value nor the clean
  // state.
  Touch();
  values_[static_cast<size_t>(i)] =
      NormalizeValue(collection_->fields[static_cast<size_t>(i)], std::move(*parsed));
  return base::Ok();
}

bool Record::Clear(std::string_view field) {
  int i = Index(field);
  if (i < 0) return false;
  Touch();
  values_[static_cast<size_t>(i)] = ZeroValue(collection_->fields[static_cast<size_t>(i)]);
  return true;
}

// Keeps the plain text aside and leaves the password field alone, so ValidatePassword() still
// checks against the old value, while IsAsStored() turns false.
void Record::SetPassword(std::string plain) { plain_password_ = std::move(plain); }

bool Record::ValidatePassword(std::string_view plain) const {
  return CheckPassword(plain, GetString("password"));
}

// Does nothing in a collection without a tokenKey field, and keeps the current key when generation
// fails.
void Record::RefreshTokenKey() {
  const Field* f = collection_->FieldByName("tokenKey");
  if (!f) return;
  auto key = GenerateFromPattern(f->autogenerate_pattern.empty() ? "[a-zA-Z0-9]{50}"
                                                                 : f->autogenerate_pattern);
  if (key) Set("tokenKey", *key);
}

void Record::SetFile(std::string_view field, File file) {
  int i = Index(field);
  if (i < 0) return;
  const Field& f = collection_->fields[static_cast<size_t>(i)];
  Touch();
  // Drops uploads queued earlier for this field, since the value set below no longer names them.
  std::erase_if(pending_files_, [&](const PendingFile& p) { return p.field == field; });
  // The name is copied into the value before the file is moved into the queue on the next line;
  // swapping the two would read a moved-from name.
  values_[static_cast<size_t>(i)] = f.IsMultiple() ? json::array({file.name}) : json(file.name);
  pending_files_.push_back({std::string(field), std::move(file)});
}

void Record::AddFile(std::string_view field, File file) {
  int i = Index(field);
  if (i < 0) return;
  const Field& f = collection_->fields[static_cast<size_t>(i)];
  // A single field can't hold a second name, so adding replaces the current file.
  if (!f.IsMultiple()) {
    SetFile(field, std::move(file));
    return;
  }
  Touch();
  values_[static_cast<size_t>(i)].push_back(file.name);
  pending_files_.push_back({std::string(field), std::move(file)});
}

void Record::RemoveFile(std::string_view field, std::string_view name) {
  int i = Index(field);
  if (i < 0) return;
  Touch();
  json& v = values_[static_cast<size_t>(i)];
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) {
      if (e != name) out.push_back(e);
    }
    v = std::move(out);
  } else if (v == name) {
    v = "";
  }
  // Also cancels an upload of that name still waiting for the save.
  std::erase_if(pending_files_,
                [&](const PendingFile& p) { return p.field == field && p.file.name == name; });
}

std::string Record::BaseFilesPath() const { return collection_->id + "/" + Id(); }

bool Record::IsAsStored() const {
  if (is_new_ || !pending_files_.empty() || plain_password_) return false;
  // After an edit the values are compared, so setting a field and then restoring its old value
  // counts as stored again.
  return clean_ || values_ == persisted_;
}

const std::vector<json>& Record::StoredValues() const {
  if (!clean_) return persisted_;
  DecodeAll();
  return values_;
}

Record Record::Original() const {
  Record r(collection_);
  // original_ wins when it is filled; otherwise the stored state is used. If both are empty, the
  // zero values from the constructor remain.
  const auto& src = !original_.empty() ? original_ : StoredValues();
  if (!src.empty()) r.values_ = src;
  r.persisted_ = r.values_;
  r.is_new_ = is_new_ && original_.empty();
  return r;
}

bool Record::Changed(std::string_view field) const {
  int i = Index(field);
  if (i < 0) return false;
  const auto& src = !original_.empty() ? original_ : StoredValues();
  const json& v = Value(static_cast<size_t>(i));
  // Without a stored state the baseline is the zero value, so on a new record a field counts as
  // changed once it holds something else.
  if (src.empty()) return v != ZeroValue(collection_->fields[static_cast<size_t>(i)]);
  return v != src[static_cast<size_t>(i)];
}

// The result sorts its keys by name; ToOrderedJson() keeps the collection's field order.
json Record::ToJson(bool include_hidden) const {
  DecodeAll();
  json out = json::object();
  out["collectionId"] = collection_->id;
  out["collectionName"] = collection_->name;
  for (size_t i = 0; i < collection_->fields.size(); ++i) {
    const Field& f = collection_->fields[i];
    if (f.type == FieldType::kPassword) continue;
    if (f.hidden && !include_hidden) continue;
    out[f.name] = values_[i];
  }
  return out;
}

nlohmann::ordered_json Record::ToOrderedJson(bool include_hidden) const {
  DecodeAll();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["collectionId"] = collection_->id;
  out["collectionName"] = collection_->name;
  for (size_t i = 0; i < collection_->fields.size(); ++i) {
    const Field& f = collection_->fields[i];
    if (f.type == FieldType::kPassword) continue;
    if (f.hidden && !include_hidden) continue;
    const json& v = values_[i];
    // Text that is not UTF-8 (stored before it was refused on the way in) is written replaced.
    out[f.name] =
        NeedsRoundTrip(v)
            ? nlohmann::ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace))
            : ToOrdered(v);
  }
  return out;
}

// Works directly on the caller's buffer and cuts it back to its starting length on refusal, so the
// caller can fall back to ToOrderedJson().
bool Record::AppendJson(std::string& out, bool include_hidden) const {
  DecodeAll();
  const size_t start = out.size();
  auto refuse = [&] {
    out.resize(start);
    return false;
  };
  // Values other than text go through the library's serializer, made when first needed.
  using Serializer = nlohmann::detail::serializer<json>;
  std::optional<Serializer> serializer;
  auto dump = [&](const json& v) {
    if (!serializer) {
      serializer.emplace(nlohmann::detail::output_adapter<char>(out), ' ',
                         json::error_handler_t::replace);
    }
    serializer->dump(v, false, false, 0);
  };
  // Names and ids: text that is not UTF-8 is replaced, as in a dump of the whole reply.
  auto key = [&](std::string_view name) {
    size_t at = out.size();
    if (!AppendJsonText(out, name)) {
      // Removes the partly written string before the serializer writes the name again with bad
      // bytes replaced.
      out.resize(at);
      dump(json(name));
    }
  };
  out += '{';
  key("collectionId");
  out += ':';
  key(collection_->id);
  out += ',';
  key("collectionName");
  out += ':';
  key(collection_->name);
  const auto& fields = collection_->fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    if (f.type == FieldType::kPassword || (f.hidden && !include_hidden)) continue;
    // A field under one of the two leading keys would replace that key's value in place.
    if (f.name == std::string_view("collectionId") || f.name == std::string_view("collectionName"))
      return refuse();
    out += ',';
    key(f.name);
    out += ':';
    // Values ToOrderedJson refuses (text that is not UTF-8) are left to it.
    const json& v = values_[i];
    if (v.is_string()) {
      if (!AppendJsonText(out, v.get_ref<const std::string&>())) return refuse();
    } else {
      if (NeedsRoundTrip(v)) return refuse();
      dump(v);
    }
  }
  out += '}';
  return true;
}

bool AppendJsonList(std::string& out, const std::vector<Record>& records, bool include_hidden) {
  const size_t start = out.size();
  // 256 bytes per record is only a starting size to limit regrowth; longer records still fit.
  out.reserve(start + records.size() * 256);
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    if (!records[i].AppendJson(out, include_hidden)) {
      // One refusal discards the records already written too, so the caller never gets a partial
      // list.
      out.resize(start);
      return false;
    }
  }
  return true;
}

// Matches fields by name, so positions may shift: going from (id, a) to (b, id), id moves to slot
// 1, a is dropped and b starts at its zero value.
void Record::Rebind(std::shared_ptr<const Collection> collection) {
  if (collection == collection_) return;
  // Decode under the old collection before switching: only the side effect is wanted.
  (void)PersistedValues();
  DecodeAll();
  auto remap = [&](const std::vector<json>& old) {
    std::vector<json> out;
    // An empty list has a meaning of its own (no separate state), so it must not be filled with
    // zero values.
    if (old.empty()) return out;
    for (const auto& f : collection->fields) {
      int i = collection_->FieldIndex(f.name);
      out.push_back(i < 0 ? ZeroValue(f) : NormalizeValue(f, old[static_cast<size_t>(i)]));
    }
    return out;
  };
  values_ = remap(values_);
  persisted_ = remap(persisted_);
  original_ = remap(original_);
  // Comes last because remap looks up the old positions through collection_.
  collection_ = std::move(collection);
}

}  // namespace tallowfen::framework::store
