// Saving and deleting records: the write path with its hooks, cascades and stored files.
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

// Uses the hash made ahead just when it belongs to the password the record holds now; a password
// changed in between is hashed afresh. Without a plain password the empty string is hashed, so
// callers check for one first.
base::Result<std::string> Store::Impl::PasswordHashOf(Record& r) {
  const auto& plain = StoreAccess::PlainPassword(r);
  const auto& ahead = StoreAccess::PasswordHash(r);
  if (plain && ahead && ahead->first == *plain) return ahead->second;
  return hash_password(plain ? std::string_view(*plain) : std::string_view());
}

// Lets a caller do the hashing before it takes the writer; the save then picks the result up
// through PasswordHashOf. Records of other types and absent or empty passwords are passed over
// without an error, and a second call with the same password does no work.
base::Status Store::Impl::HashPasswordAhead(Record& r) {
  const auto& plain = StoreAccess::PlainPassword(r);
  if (!r.collection().IsAuth() || !plain || plain->empty()) return base::Ok();
  auto& ahead = StoreAccess::PasswordHash(r);
  if (ahead && ahead->first == *plain) return base::Ok();
  auto hash = hash_password(*plain);
  if (!hash) return base::Fail(hash.error());
  // The plain text is kept beside its hash so that a later change of password can be noticed.
  ahead.emplace(*plain, std::move(*hash));
  return base::Ok();
}

using nlohmann::json;
using A = StoreAccess;

namespace {

// The unique-violation message names "table.column" pairs.
base::Error UniqueFailure(const base::Error& err, const Collection& c) {
  ValidationErrors errs;
  std::string text = err.Text();
  // For the text "UNIQUE constraint failed: users.email, users.name" the list is what follows the
  // first colon, and the loop turns it into the fields email and name.
  size_t colon = text.find(':');
  std::string list = colon == std::string::npos ? "" : text.substr(colon + 1);
  for (size_t pos = 0; pos < list.size();) {
    size_t comma = list.find(',', pos);
    std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dot = item.rfind('.');
    std::string col = dot == std::string::npos ? item : item.substr(dot + 1);
    while (!col.empty() && col.front() == ' ') col.erase(col.begin());
    // Parts that are not fields of the collection are dropped, so the payload names just fields
    // the client knows.
    if (c.FieldByName(col)) errs.fields[col] = {"validation_not_unique", "Value must be unique."};
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  // When no part could be matched the error is put on id, so that a validation error never goes
  // out without a field.
  if (errs.fields.empty()) {
    errs.fields["id"] = {"validation_not_unique", "Value must be unique."};
  }
  return ValidationFailure(errs, text);
}

// Collects the stored names of all file fields, from lists and single values alike. `values` must
// line up with c.fields by index; an empty vector, as a record without a persisted state has,
// gives no names.
std::vector<std::string> FileNames(const Collection& c, const std::vector<json>& values) {
  std::vector<std::string> out;
  if (values.empty()) return out;
  for (size_t i = 0; i < c.fields.size(); ++i) {
    if (c.fields[i].type != FieldType::kFile) continue;
    const json& v = values[i];
    if (v.is_array()) {
      for (const auto& x : v) out.push_back(x.get<std::string>());
    } else if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      out.push_back(v.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// Fills in generated values and uploads files first, then validates and writes inside a
// transaction, and leaves the deletion of dropped files and the after handlers until the commit.
// Each early exit has to call restore(), and after the first upload discard_uploads() as well, or
// the record and the storage would show a save that did not happen.
base::Status SaveOps::Save(Record& r, bool validate) {
  auto cat = impl.Current(db);
  const Entry* e = cat->ById(r.collection().id);
  if (!e) return base::Fail(CollectionMissing(r.collection().name));
  const Collection& c = *e->collection;
  if (c.IsView()) return base::Failf("records of the view \"{}\" cannot be saved", c.name);
  // From here on, values and c.fields are walked by the same index, so the record must use the
  // current definition of its collection.
  A::Rebind(r, e->collection);

  const bool creating = r.IsNew();
  // Tells whether this call opens the transaction itself. That decides below whether the after
  // handlers can work on `r` or need a copy.
  const bool outer = !db.InTransaction();
  auto prev_original = A::Original(r);
  auto prev_persisted = A::Persisted(r);
  std::string persisted_id;
  int id_index = c.FieldIndex("id");
  if (!creating && !prev_persisted.empty()) {
    persisted_id = prev_persisted[static_cast<size_t>(id_index)].get<std::string>();
  }
  // The state before this save, as the hooks see it.
  if (creating) {
    // A new record has no earlier state, so handlers compare against the zero values of each
    // field.
    Record zero(e->collection);
    A::Original(r) = A::Values(zero);
  } else {
    A::Original(r) = prev_persisted;
  }
  auto restore = [&] {
    A::Original(r) = prev_original;
    A::Persisted(r) = prev_persisted;
    A::IsNew(r) = creating;
  };

  // Ids, autodates, generated texts, token keys and password hashes.
  auto& values = A::Values(r);
  if (creating) {
    // An id given by the caller is kept; just an empty one is generated, from the id field's own
    // pattern if it has one.
    if (values[static_cast<size_t>(id_index)].get_ref<const std::string&>().empty()) {
      const Field& idf = c.fields[static_cast<size_t>(id_index)];
      auto id = idf.autogenerate_pattern.empty() ? NewRecordId()
                                                 : GenerateFromPattern(idf.autogenerate_pattern);
      if (!id) {
        restore();
        return base::Fail(id.error());
      }
      values[static_cast<size_t>(id_index)] = *id;
    }
  } else if (r.Id() != persisted_id) {
    restore();
    return base::Fail("the id of a stored record cannot be changed");
  }
  // Read once, so that all autodate fields of a save carry the same time and a new record's
  // creation and update dates are equal.
  std::string now = db::FormatTimestamp(impl.clock->Now());
  for (size_t i = 0; i < c.fields.size(); ++i) {
    const Field& f = c.fields[i];
    if (f.type == FieldType::kAutodate) {
      // Creating counts as an update too: a field with just on_update set is also filled on the
      // first save.
      if ((creating && (f.on_create || f.on_update)) || (!creating && f.on_update)) values[i] = now;
    } else if (f.type == FieldType::kText && f.name != "id" && !f.autogenerate_pattern.empty() &&
               values[i].get_ref<const std::string&>().empty() &&
               (creating || f.name == "tokenKey")) {
      // Fills empty texts on creation; on an update just an empty tokenKey is filled, so a text
      // the user has cleared stays empty. A pattern that fails leaves the field empty without
      // ending the save.
      if (auto g = GenerateFromPattern(f.autogenerate_pattern)) values[i] = *g;
    }
  }
  if (c.IsAuth() && A::PlainPassword(r)) {
    // An empty password changes nothing (validation reports a missing one).
    if (!A::PlainPassword(r)->empty()) {
      auto hash = impl.PasswordHashOf(r);
      if (!hash) {
        restore();
        return base::Fail(hash.error());
      }
      r.Set("password", *hash);
      // A new password on a stored record also brings a new token key. For a new record the loop
      // above has just handled that field.
      if (!creating) r.RefreshTokenKey();
    }
  }

  // Files: metadata checks, then the upload, before the write lock is taken.
  std::vector<std::string> uploaded;
  auto discard_uploads = [&] {
    if (!files) return;
    // Best effort: the save already failed and reports why; a file left behind is only an
    // orphan in storage, never a record pointing at nothing.
    for (const auto& key : uploaded) (void)files->Delete(base::Context::Background(), key);
  };
  if (validate) {
    if (auto st = CheckFiles(*e, r); !st) {
      restore();
      return st;
    }
  }
  if (!A::Pending(r).empty()) {
    if (!files) {
      restore();
      return base::Fail("no file storage is configured for record files");
    }
    for (const auto& p : A::Pending(r)) {
      std::string key = r.BaseFilesPath() + "/" + p.file.name;
      if (auto st = files->Put(base::Context::Background(), key, p.file); !st) {
        // Files uploaded before the failing one are removed again; the failing one is not in the
        // list yet.
        discard_uploads();
        restore();
        return base::Fail(base::Wrapf(st.error(), "failed to store file \"{}\"", p.file.name));
      }
      uploaded.push_back(key);
    }
  }
  // Names that were stored before and are gone now: with a.png and b.png before and b.png and
  // c.png after, a.png is listed. They are deleted after the commit, since a rollback would bring
  // the old row and its names back.
  std::vector<std::string> removed_files;
  {
    auto before = FileNames(c, prev_persisted);
    auto after = FileNames(c, values);
    for (const auto& n : before) {
      if (std::find(after.begin(), after.end(), n) == after.end()) {
        removed_files.push_back(c.id + "/" + persisted_id + "/" + n);
      }
    }
  }

  // Carries the result of the after handlers out of the transaction. It is declared outside
  // because the commit callback writes to it.
  base::Status hook_status;
  auto st = db.RunInTransaction([&]() -> base::Status {
    if (validate) {
      if (auto v = Validate(*e, r, creating); !v) return v;
    }
    // The execute handlers run right before the write and may change what is written.
    RecordEvent ev{&store, &r};
    Hook<RecordEvent>& execute = creating ? create_execute : update_execute;
    const std::string id_before = r.Id();
    auto written = execute.Trigger(ev, {c.id, c.name}, [&](RecordEvent&) -> base::Status {
      // The id was checked, and the uploads were stored, before the transaction began, so a
      // handler may change other values but not this one.
      if (r.Id() != id_before) {
        return base::Fail("the id of a record cannot be changed while it is saved");
      }
      db::Params params;
      for (size_t i = 0; i < c.fields.size(); ++i) {
        // Parameters are named by field position, c0, c1 and so on, and the prepared statements of
        // the entry rely on that numbering. `values` is a reference into the record, so changes
        // made by the execute handlers are written too.
        params["c" + std::to_string(i)] = ToDbValue(c.fields[i], values[i]);
      }
      auto w = db.Exec(creating ? e->insert_sql : e->update_sql, params);
      if (!w) {
        const db::SqlError* se = base::As<db::SqlError>(w.error());
        // A unique violation becomes a validation error on the fields concerned; other database
        // errors go back as they are.
        if (se && se->IsUniqueViolation()) return base::Fail(UniqueFailure(w.error(), c));
        return base::Fail(w.error());
      }
      // An update that touches no row means that the record was deleted in the meantime.
      if (!creating && *w == 0) return base::Fail(base::ErrNotFound());
      return base::Ok();
    });
    if (!written) return written;
    // The record takes on its stored state here, before the commit, so that the after handlers see
    // it. If the transaction still fails, restore() puts these back.
    A::Persisted(r) = values;
    A::IsNew(r) = false;
    A::Pending(r).clear();
    A::PlainPassword(r).reset();
    A::PasswordHash(r).reset();
    FileStorage* fs = files;
    Store* owner = &store;
    Hook<RecordEvent>* hook = creating ? &after_create : &after_update;
    // Captures by value, because in a nested save it runs when the outer transaction commits, long
    // after this method has returned.
    auto after = [owner, hook, fs, removed_files](Record& rec) -> base::Status {
      if (fs) {
        // Best effort after commit: the record no longer names these files, so a failed
        // delete leaves an orphan in storage, not a broken record.
        for (const auto& key : removed_files) (void)fs->Delete(base::Context::Background(), key);
      }
      return Fire(owner, hook, rec);
    };
    if (outer) {
      // The commit happens before RunInTransaction returns, so the references to r and hook_status
      // are still good. The callback returns Ok and passes the handler's error on through
      // hook_status, since the row is already stored.
      db.AfterCommit([&r, &hook_status, after]() -> base::Status {
        hook_status = after(r);
        return base::Ok();
      });
    } else {
      // Inside a caller's transaction the record may be gone by the time of the commit, so the
      // handlers get a copy of its present state. What they change in it does not reach the
      // caller's object.
      auto copy = std::make_shared<Record>(r);
      db.AfterCommit([copy, after]() -> base::Status { return after(*copy); });
    }
    return base::Ok();
  });
  if (!st) {
    discard_uploads();
    restore();
    return st;
  }
  // While A::Saving(r) is not zero, the original from before this call is put back for whoever is
  // still using it; otherwise it is no longer needed.
  if (A::Saving(r) == 0) {
    A::Original(r).clear();
  } else {
    A::Original(r) = prev_original;
  }
  // An error here comes from an after handler: the record is saved all the same.
  return hook_status;
}

base::Result<Record> Store::NewRecord(std::string_view collection) {
  auto c = FindCollection(collection);
  if (!c) return base::Fail(c.error());
  return Record(*c);
}

base::Status Store::Save(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  return ops.Save(record, true);
}

// Skips the file checks and the field validation. Generated values, uploads, the execute and after
// handlers and the unique check of the database still apply.
base::Status Store::SaveNoValidate(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  return ops.Save(record, false);
}

// Runs the checks of a save without writing. Ids, dates and generated texts are not filled in
// here, so an empty field is judged as it stands.
base::Status Store::Validate(Record& record) {
  SaveOps ops{*this,         db_,           *impl_,          files_,
              after_create_, after_update_, create_execute_, update_execute_};
  auto cat = impl_->Current(db_);
  const Entry* e = cat->ById(record.collection().id);
  if (!e) return base::Fail(CollectionMissing(record.collection().name));
  A::Rebind(record, e->collection);
  if (auto st = ops.CheckFiles(*e, record); !st) return st;
  return db_.RunInTransaction([&] { return ops.Validate(*e, record, record.IsNew()); });
}

// ---------------------------------------------------------------------------------------------
// Records: deleting

namespace {

// State of one delete with all its cascades. `visiting` holds "collection id/record id" for each
// record reached so far and is shared by the recursive calls; entries are not taken out, which is
// what ends cycles of relations.
struct DeleteOps {
  Store& store;
  db::Database& db;
  Store::Impl& impl;
  FileStorage* files;
  Hook<RecordEvent>& execute;
  Hook<RecordEvent>& after;
  std::set<std::string> visiting;

  base::Status Delete(Record& r);
};

base::Status DeleteOps::Delete(Record& r) {
  const Collection& c = r.collection();
  std::string key = c.id + "/" + r.Id();
  // A record reached a second time counts as done, since the first visit is removing it.
  if (!visiting.insert(key).second) return base::Ok();
  RecordEvent ev{&store, &r};
  return execute.Trigger(ev, {c.id, c.name}, [&](RecordEvent&) -> base::Status {
    auto cat = impl.Current(db);
    const std::string id = r.Id();
    // Referencing fields grouped by collection, so that each referencing record is changed
    // once.
    std::vector<std::pair<const Entry*, std::vector<size_t>>> groups;
    for (const auto& ref : cat->ReferencesTo(c.id)) {
      // A collection that refers here through the two fields author and editors gets one group
      // with both indexes, and so one query and one save per record.
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == ref.entry; });
      if (it == groups.end()) {
        groups.push_back({ref.entry, {ref.field}});
      } else {
        it->second.push_back(ref.field);
      }
    }
    for (const auto& [entry, fields] : groups) {
      const Collection& rc = *entry->collection;
      std::string where;
      for (size_t fi : fields) {
        const Field& f = rc.fields[fi];
        std::string col = "t." + db::QuoteIdent(f.name);
        // With author as a single and editors as a multiple relation this gives t."author" = {:id}
        // OR EXISTS (SELECT 1 FROM json_each(t."editors") WHERE value = {:id}), because lists are
        // stored as JSON text.
        if (!where.empty()) where += " OR ";
        where += f.IsMultiple()
                     ? "EXISTS (SELECT 1 FROM json_each(" + col + ") WHERE value = {:id})"
                     : col + " = {:id}";
      }
      auto refs = LoadRecords(db, *entry, "SELECT t.* FROM " + entry->table + " t WHERE " + where,
                              {{"id", id}});
      if (!refs) return base::Fail(refs.error());
      for (Record& other : *refs) {
        // A reference from the record to itself goes away with its row.
        if (rc.id == c.id && other.Id() == id) continue;
        // A record that this delete is already removing (it cascaded to us, possibly through
        // a cycle of relations) neither keeps us alive nor needs its reference cleared.
        if (visiting.contains(rc.id + "/" + other.Id())) continue;
        bool cascade = false, changed = false;
        for (size_t fi : fields) {
          const Field& f = rc.fields[fi];
          auto values = other.GetStringList(f.name);
          // The query matches if one field of the group holds the id, so the others have to be
          // tested again here.
          if (std::find(values.begin(), values.end(), id) == values.end()) continue;
          // One cascading field is enough to delete the referring record, so references already
          // cleared in memory do not matter and are not saved.
          if (f.cascade_delete) {
            cascade = true;
            break;
          }
          std::vector<std::string> rest;
          for (const auto& v : values) {
            if (v != id) rest.push_back(v);
          }
          // A required list of a and b may lose a, as b remains; a list of just a would become
          // empty, so the delete is refused and the transaction takes back what was already done.
          if (f.required && rest.empty()) {
            return base::Failf(
                "the record cannot be deleted: the required field \"{}\" of the {} record "
                "\"{}\" refers to it",
                f.name, rc.name, other.Id());
          }
          other.Set(f.name, rest);
          changed = true;
        }
        if (cascade) {
          // Recurses with the same `visiting` set, and removes the referring record before the row
          // it points to.
          if (auto st = Delete(other); !st) return st;
        } else if (changed) {
          // Saved without validation, so that an unrelated field which no longer meets its rules
          // cannot block the delete.
          if (auto st = store.SaveNoValidate(other); !st) return st;
        }
      }
    }
    auto d =
        db.Exec("DELETE FROM " + db::QuoteIdent(c.name) + " WHERE \"id\" = {:id}", {{"id", id}});
    if (!d) return base::Fail(d.error());
    // The row has gone since the record was loaded. The error also undoes the changes made to
    // referring records above.
    if (*d == 0) return base::Fail(base::ErrNotFound());
    // A cascaded record lives in the local `refs` vector, which is gone by the time of the commit,
    // so the callback owns a copy.
    auto copy = std::make_shared<Record>(r);
    auto names = FileNames(c, A::Values(r));
    FileStorage* fs = files;
    Hook<RecordEvent>* hook = &after;
    Store* s = &store;
    db.AfterCommit([copy, names, fs, hook, s]() -> base::Status {
      if (fs) {
        for (const auto& n : names)
          // Best effort after commit: the row is gone, a file left behind is only an orphan.
          (void)fs->Delete(base::Context::Background(), copy->BaseFilesPath() + "/" + n);
      }
      RecordEvent after_ev{s, copy.get()};
      return hook->Trigger(after_ev, {copy->collection().id, copy->collection().name});
    });
    return base::Ok();
  });
}

}  // namespace

// One transaction covers the record, its cascades and the cleared references, so either all of
// them take effect or none does.
base::Status Store::Delete(Record& record) {
  auto cat = impl_->Current(db_);
  const Entry* e = cat->ById(record.collection().id);
  if (!e) return base::Fail(CollectionMissing(record.collection().name));
  if (e->collection->IsView()) {
    return base::Failf("records of the view \"{}\" cannot be deleted", e->collection->name);
  }
  // A record that was not saved has no row to delete.
  if (record.IsNew()) return base::Fail(base::ErrNotFound());
  A::Rebind(record, e->collection);
  DeleteOps ops{*this, db_, *impl_, files_, delete_execute_, after_delete_, {}};
  auto st = db_.RunInTransaction([&] { return ops.Delete(record); });
  return st;
}

}  // namespace tallowfen::framework::store
