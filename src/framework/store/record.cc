#include "framework/store/record.h"

#include <charconv>
#include <cmath>

#include "framework/db/timestamp.h"
#include "framework/store/ids.h"

namespace tallowfen::framework::store {

using nlohmann::json;

namespace {

const json& NullJson() {
  static const json v;
  return v;
}

std::string FormatNumber(double d) {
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
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<double> ParseNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  if (s.empty()) return 0.0;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

json NumberJson(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.007199254740992e15) {
    return static_cast<int64_t>(d);
  }
  return d;
}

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

json NormalizeValue(const Field& f, json v) {
  if (f.IsMultiple()) {
    json out = json::array();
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
        try {
          json parsed = json::parse(s);
          if (parsed.is_array()) {
            for (const auto& item : parsed) add(item);
            return out;
          }
        } catch (const std::exception&) {
        }
      }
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

Record::Record(std::shared_ptr<const Collection> collection) : collection_(std::move(collection)) {
  values_.reserve(collection_->fields.size());
  for (const auto& f : collection_->fields) values_.push_back(ZeroValue(f));
}

const json& Record::Value(size_t i) const {
  if (i < lazy_.size() && lazy_[i]) {
    lazy_[i] = 0;
    const Field& f = collection_->fields[i];
    std::string text = values_[i].get<std::string>();
    if (f.IsMultiple()) {
      values_[i] = NormalizeValue(f, std::move(text));
    } else {
      try {
        values_[i] = json::parse(text);
      } catch (const std::exception&) {
        values_[i] = std::move(text);
      }
    }
  }
  return values_[i];
}

void Record::DecodeAll() const {
  for (size_t i = 0; i < lazy_.size(); ++i) (void)Value(i);
  lazy_.clear();
}

void Record::Touch() {
  if (!clean_) return;
  DecodeAll();
  persisted_ = values_;
  clean_ = false;
}

const std::vector<json>& Record::PersistedValues() const {
  if (clean_) {
    DecodeAll();
    persisted_ = values_;
    clean_ = false;
  }
  return persisted_;
}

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
  Touch();
  try {
    values_[static_cast<size_t>(i)] =
        NormalizeValue(collection_->fields[static_cast<size_t>(i)], json::parse(text));
  } catch (const std::exception& e) {
    return base::Failf("invalid JSON for field \"{}\": {}", field, e.what());
  }
  return base::Ok();
}

bool Record::Clear(std::string_view field) {
  int i = Index(field);
  if (i < 0) return false;
  Touch();
  values_[static_cast<size_t>(i)] = ZeroValue(collection_->fields[static_cast<size_t>(i)]);
  return true;
}

void Record::SetPassword(std::string plain) { plain_password_ = std::move(plain); }

bool Record::ValidatePassword(std::string_view plain) const {
  return CheckPassword(plain, GetString("password"));
}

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
  std::erase_if(pending_files_, [&](const PendingFile& p) { return p.field == field; });
  values_[static_cast<size_t>(i)] = f.IsMultiple() ? json::array({file.name}) : json(file.name);
  pending_files_.push_back({std::string(field), std::move(file)});
}

void Record::AddFile(std::string_view field, File file) {
  int i = Index(field);
  if (i < 0) return;
  const Field& f = collection_->fields[static_cast<size_t>(i)];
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
  std::erase_if(pending_files_,
                [&](const PendingFile& p) { return p.field == field && p.file.name == name; });
}

std::string Record::BaseFilesPath() const { return collection_->id + "/" + Id(); }

Record Record::Original() const {
  Record r(collection_);
  const auto& src = !original_.empty() ? original_ : PersistedValues();
  if (!src.empty()) r.values_ = src;
  r.persisted_ = r.values_;
  r.is_new_ = is_new_ && original_.empty();
  return r;
}

bool Record::Changed(std::string_view field) const {
  int i = Index(field);
  if (i < 0) return false;
  const auto& src = !original_.empty() ? original_ : PersistedValues();
  const json& v = Value(static_cast<size_t>(i));
  if (src.empty()) return v != ZeroValue(collection_->fields[static_cast<size_t>(i)]);
  return v != src[static_cast<size_t>(i)];
}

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
    out[f.name] = nlohmann::ordered_json::parse(values_[i].dump());
  }
  return out;
}

void Record::Rebind(std::shared_ptr<const Collection> collection) {
  if (collection == collection_) return;
  (void)PersistedValues();
  DecodeAll();
  auto remap = [&](const std::vector<json>& old) {
    std::vector<json> out;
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
  collection_ = std::move(collection);
}

}  // namespace tallowfen::framework::store
