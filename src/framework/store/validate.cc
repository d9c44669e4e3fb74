// Validation of a record before it is saved: fields, limits, patterns, relations and files.
#include "framework/store/store.h"

#include <re2/re2.h>

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "framework/db/sql.h"
#include "framework/db/timestamp.h"
#include "framework/store/ids.h"
#include "framework/store/internal.h"

namespace tallowfen::framework::store {

using nlohmann::json;
using A = StoreAccess;

size_t JsonFieldSize(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace).size();
}

// Checks only files waiting to be stored; names of files the record already holds are counted in
// Validate. Both return the same kind of failure, but here a later bad file of a field overwrites
// the message of an earlier one.
base::Status SaveOps::CheckFiles(const Entry& e, Record& r) {
  ValidationErrors errs;
  for (const auto& p : A::Pending(r)) {
    const Field* f = e.collection->FieldByName(p.field);
    if (!f || f->type != FieldType::kFile) continue;
    if (p.file.size > f->EffectiveMaxSize()) {
      // Size is tested before type, so a file that breaks both limits is reported for its size. An
      // empty mime_types list allows every type; otherwise the match is exact, character for
      // character.
      errs.fields[f->name] = {
          "validation_file_size_limit",
          fmt::format("The file \"{}\" exceeds the maximum size of {} bytes.",
                      p.file.original_name.empty() ? p.file.name : p.file.original_name,
                      f->EffectiveMaxSize())};
    } else if (!f->mime_types.empty() && std::find(f->mime_types.begin(), f->mime_types.end(),
                                                   p.file.mime_type) == f->mime_types.end()) {
      errs.fields[f->name] = {
          "validation_invalid_mime_type",
          fmt::format("The type \"{}\" of the file is not allowed.", p.file.mime_type)};
    }
  }
  if (!errs.fields.empty()) return base::Fail(ValidationFailure(errs));
  return base::Ok();
}

// Collects failures from all fields before returning, so one save reports them together. Values
// must already have the JSON shape of their field type: get_ref on a text, date or e-mail value
// that is not a string throws instead of adding a field error.
base::Status SaveOps::Validate(const Entry& e, Record& r, bool creating) {
  const Collection& c = *e.collection;
  const auto& values = A::Values(r);
  ValidationErrors errs;
  // The first failure of a field wins; later ones for the same name are dropped.
  auto fail = [&](const Field& f, std::string code, std::string message) {
    if (!errs.fields.count(f.name)) errs.fields[f.name] = {std::move(code), std::move(message)};
  };
  auto required = [&](const Field& f) { fail(f, "validation_required", "Cannot be blank."); };
  // Values are matched to fields by position, so the record's values must be in the order of the
  // collection's fields.
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    const json& v = values[i];
    switch (f.type) {
      case FieldType::kText: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          // A new record's empty id is generated when it is saved.
          bool generated = creating && f.primary_key && !f.autogenerate_pattern.empty();
          if (f.required && !generated) required(f);
          break;
        }
        // Reached only by non-empty text: an optional field with min_length 5 accepts "" but
        // refuses "abc".
        size_t n = RuneCount(s);
        if (f.min_length > 0 && n < static_cast<size_t>(f.min_length)) {
          fail(f, "validation_min_text_constraint",
               fmt::format("Must be at least {} character(s).", f.min_length));
        } else if (n > static_cast<size_t>(f.EffectiveMaxLength())) {
          fail(f, "validation_max_text_constraint",
               fmt::format("Must be no more than {} character(s).", f.EffectiveMaxLength()));
        } else if (!f.pattern.empty()) {
          const RE2* re = impl.Regex(f.pattern);
          // PartialMatch accepts a match anywhere in the text, so [a-z]+ passes "12ab"; a pattern
          // has to carry ^ and $ to bind the whole value. A pattern that does not compile refuses
          // every non-empty value.
          if (!re->ok() || !RE2::PartialMatch(s, *re)) {
            fail(f, "validation_invalid_format", "Invalid value format.");
          }
        }
        break;
      }
      case FieldType::kNumber: {
        if (!v.is_number()) {
          fail(f, "validation_invalid_number", "Must be a number.");
          break;
        }
        double d = v.get<double>();
        // Must come before the range tests: every ordered comparison with NaN is false, so NaN
        // would pass both min and max.
        if (!std::isfinite(d)) {
          // Zero counts as blank for a required number. An optional zero goes on to the limits, so
          // 0 with a minimum of 1 is refused.
          fail(f, "validation_invalid_number", "Must be a finite number.");
        } else if (f.required && d == 0) {
          required(f);
        } else if (f.only_int && d != std::floor(d)) {
          fail(f, "validation_only_int_constraint", "Must be an integer.");
        } else if (f.min_value && d < *f.min_value) {
          fail(f, "validation_min_number_constraint",
               fmt::format("Must be larger than or equal to {}.", FormatLimit(*f.min_value)));
        } else if (f.max_value && d > *f.max_value) {
          fail(f, "validation_max_number_constraint",
               fmt::format("Must be less than or equal to {}.", FormatLimit(*f.max_value)));
        }
        break;
      }
      case FieldType::kDate: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          if (f.required) required(f);
        } else if (!db::ParseTimestamp(s)) {
          fail(f, "validation_invalid_date", "Must be a valid date.");
        }
        break;
      }
      case FieldType::kSelect:
      case FieldType::kRelation:
      case FieldType::kFile: {
        // A single value is a plain string and a multiple one an array; both become a list here so
        // that the count checks serve all three types. An empty string gives an empty list.
        std::vector<std::string> items;
        if (v.is_array()) {
          for (const auto& x : v) items.push_back(x.get<std::string>());
        } else if (!v.get_ref<const std::string&>().empty()) {
          items.push_back(v.get<std::string>());
        }
        if (items.empty()) {
          if (f.required) required(f);
          break;
        }
        // A field that is not multiple holds one value whatever its max_select says. Breaking off
        // here also means an overlong relation list never reaches the query below.
        int64_t max = f.IsMultiple() ? f.max_select : 1;
        if (static_cast<int64_t>(items.size()) > max) {
          fail(f, "validation_too_many_values", fmt::format("Select no more than {}.", max));
          break;
        }
        // The minimum applies once something is chosen: with min_select 2, an optional field
        // accepts no items but refuses one.
        if (f.min_select > 0 && static_cast<int64_t>(items.size()) < f.min_select) {
          fail(f, "validation_not_enough_values", fmt::format("Select at least {}.", f.min_select));
          break;
        }
        if (f.type == FieldType::kSelect) {
          for (const auto& item : items) {
            if (std::find(f.values.begin(), f.values.end(), item) == f.values.end()) {
              fail(f, "validation_invalid_value", fmt::format("Invalid value \"{}\".", item));
              break;
            }
          }
        } else if (f.type == FieldType::kRelation) {
          const Catalog* cat = nullptr;
          // Keeps the catalog alive while cat and target point into it, so it must stay in scope
          // until the query has been built.
          auto current = impl.Current(db);
          cat = current.get();
          const Entry* target = cat->ById(f.collection_id);
          if (!target) {
            fail(f, "validation_missing_rel_records", "The related collection does not exist.");
            break;
          }
          db::Params params;
          std::string in = db::InList("r", items, params);
          auto n = db.QueryInt(
              "SELECT COUNT(*) FROM " + target->table + " WHERE \"id\" IN (" + in + ")", params);
          // A failed query says nothing about the ids, so its own error is returned at once, and
          // field errors gathered so far are dropped.
          if (!n) return base::Fail(n.error());
          // Compares rows found with ids given. Each id matches at most one row, so a missing id
          // leaves the count short, and so does a repeated one: ids a, a, b find 2 rows for 3
          // items.
          if (*n != static_cast<int64_t>(items.size())) {
            fail(f, "validation_missing_rel_records",
                 "Failed to find all relation records with the provided ids.");
          }
        }
        break;
      }
      case FieldType::kJson: {
        // Null, "", [] and {} count as blank; false and 0 do not, so they satisfy a required JSON
        // field.
        bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                     (v.is_array() && v.empty()) || (v.is_object() && v.empty());
        if (empty) {
          if (f.required) required(f);
          break;
        }
        if (static_cast<int64_t>(JsonFieldSize(v)) > f.EffectiveMaxSize()) {
          fail(f, "validation_json_size_limit",
               fmt::format("The maximum allowed JSON size is {} bytes.", f.EffectiveMaxSize()));
        }
        break;
      }
      case FieldType::kEmail: {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty()) {
          if (f.required) required(f);
        } else if (!ValidEmail(s)) {
          fail(f, "validation_is_email", "Must be a valid email address.");
        }
        break;
      }
      case FieldType::kPassword: {
        // A newly set plain password is checked by itself, so setting it to "" fails a required
        // field even if a value is already held. Without one, only the presence of the held value
        // matters, since the length limits are meant for the plain text.
        const auto& plain = A::PlainPassword(r);
        if (plain) {
          if (plain->empty()) {
            if (f.required) required(f);
          } else if (f.min_length > 0 && static_cast<int64_t>(plain->size()) < f.min_length) {
            fail(f, "validation_min_text_constraint",
                 fmt::format("Must be at least {} character(s).", f.min_length));
          } else if (f.max_length > 0 && static_cast<int64_t>(plain->size()) > f.max_length) {
            fail(f, "validation_max_text_constraint",
                 fmt::format("Must be no more than {} character(s).", f.max_length));
          }
        } else if (f.required && v.get_ref<const std::string&>().empty()) {
          required(f);
        }
        break;
      }
      // Field types without a case above are accepted as they are, even when marked required.
      default:
        break;
    }
  }
  if (!errs.fields.empty()) return base::Fail(ValidationFailure(errs));
  return base::Ok();
}

}  // namespace tallowfen::framework::store
