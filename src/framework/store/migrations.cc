/*
 * Keeps lists of named migrations and runs them against a store, recording each applied name in
 * the table `_migrations`. A MigrationRunner pairs one store with one list. Up and Down compare
 * the sorted list with the table, call the migration's function and then add or delete its row
 * within the same transaction, so the schema and the record of it change together. Applied and
 * Pending answer from the same comparison without running a migration. The system list holds one
 * migration, which creates the parameter table and saves the two auth collections.
 */
#include "framework/store/migrations.h"

#include <algorithm>
#include <set>

#include "framework/db/timestamp.h"
#include "framework/store/store.h"

namespace tallowfen::framework::store {

void MigrationList::Register(std::string name, MigrationFunc up, MigrationFunc down) {
  items_.push_back(Migration{std::move(name), std::move(up), std::move(down)});
}

std::vector<Migration> MigrationList::Sorted() const {
  // Sorts a copy, so items_ keeps the registration order that decides between equal names. Bytes
  // are compared, not numbers: "10_b" comes before "9_a".
  std::vector<Migration> out = items_;
  std::stable_sort(out.begin(), out.end(),
                   [](const Migration& a, const Migration& b) { return a.name < b.name; });
  return out;
}

MigrationList& AppMigrations() {
  // A local static is built on the first call, so registrations made by static initialisers of
  // other source files find the list already constructed.
  static MigrationList list;
  return list;
}

namespace {

constexpr const char* kVerificationBody =
    "<p>Hello,</p>\n<p>Thank you for joining us at {APP_NAME}.</p>\n"
    "<p>Click on the button below to verify your email address.</p>\n"
    "<p>\n  <a class=\"btn\" href=\"{APP_URL}/confirm-email?t={TOKEN}\" target=\"_blank\" "
    "rel=\"noopener\">Verify</a>\n</p>\n<p>\n  Cheers,<br/>\n  {APP_NAME} team\n</p>";
constexpr const char* kResetBody =
    "<p>Hello,</p>\n<p>Click on the button below to reset your password.</p>\n"
    "<p>\n  <a class=\"btn\" href=\"{APP_URL}/confirm-password-reset?t={TOKEN}\" "
    "target=\"_blank\" rel=\"noopener\">Reset password</a>\n</p>\n"
    "<p><i>If you didn't ask to reset your password, you can ignore this email.</i></p>\n"
    "<p>\n  Cheers,<br/>\n  {APP_NAME} team\n</p>";

base::Status InitSystem(Store& tx) {
  auto params = tx.Exec(
      "CREATE TABLE IF NOT EXISTS _params (id TEXT PRIMARY KEY NOT NULL, value JSON NOT NULL "
      "DEFAULT 'null', created TEXT NOT NULL DEFAULT '', updated TEXT NOT NULL DEFAULT '')");
  if (!params) return base::Fail(params.error());

  auto superusers = Collection::FromJson(R"({
    "name": "_superusers", "type": "auth", "system": true,
    "fields": [
      {"id": "created_column", "name": "created", "type": "autodate", "system": true, "onCreate": true},
      {"id": "updated_column", "name": "updated", "type": "autodate", "system": true, "onCreate": true, "onUpdate": true}
    ],
    "listRule": null, "viewRule": null, "createRule": null, "updateRule": null, "deleteRule": null
  })");
  if (!superusers) return base::Fail(superusers.error());
  if (auto st = tx.SaveCollection(*superusers); !st) return st;

  // The view and update rules match only the record whose id is the caller's own.
  auto users = Collection::FromJson(R"({
    "name": "users", "type": "auth",
    "fields": [
      {"id": "name_column", "name": "name", "type": "text", "max": 255},
      {"id": "avatar_column", "name": "avatar", "type": "file", "maxSelect": 1,
       "mimeTypes": ["image/jpeg", "image/png", "image/svg+xml", "image/gif", "image/webp"]},
      {"id": "created_column", "name": "created", "type": "autodate", "system": true, "onCreate": true},
      {"id": "updated_column", "name": "updated", "type": "autodate", "system": true, "onCreate": true, "onUpdate": true}
    ],
    "listRule": null, "viewRule": "id = @request.auth.id", "createRule": "",
    "updateRule": "id = @request.auth.id", "deleteRule": null
  })");
  if (!users) return base::Fail(users.error());
  // The bodies live in constants outside the JSON, so they are set on the parsed collection before
  // it is saved. {APP_NAME}, {APP_URL} and {TOKEN} go into the saved text as placeholders.
  users->auth.verification_template = {"Verify your {APP_NAME} email", kVerificationBody};
  users->auth.reset_password_template = {"Reset your {APP_NAME} password", kResetBody};
  return tx.SaveCollection(*users);
}

}  // namespace

const MigrationList& SystemMigrations() {
  static const MigrationList list = [] {
    MigrationList l;
    // The name is what `_migrations` stores: under a different name, a database that already ran
    // this would see it as pending and run InitSystem again. There is no down function, so Down
    // would delete only the row and leave the tables in place.
    l.Register("1700000000_tf_system_init", InitSystem, nullptr);
    return l;
  }();
  return list;
}

base::Status MigrationRunner::EnsureTable() {
  // This must stay an ordinary rowid table, because Down uses rowid to order rows with equal
  // `applied` values.
  auto r = store_.Exec(
      "CREATE TABLE IF NOT EXISTS _migrations (file TEXT PRIMARY KEY NOT NULL, applied INTEGER "
      "NOT NULL DEFAULT 0)");
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::vector<std::string>> MigrationRunner::Applied() {
  if (auto st = EnsureTable(); !st) return base::Fail(st.error());
  auto rows = store_.Query("SELECT file FROM _migrations");
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> applied;
  for (const auto& r : *rows) applied.insert(r.Text(size_t{0}));
  std::vector<std::string> out;
  // Walks the list rather than the rows, so the result has list order and leaves out names that
  // the table holds but this list does not.
  for (const auto& m : list_.Sorted()) {
    if (applied.count(m.name)) out.push_back(m.name);
  }
  return out;
}

base::Result<std::vector<std::string>> MigrationRunner::Pending() {
  // Applied creates the table when it is missing, so on a new database this returns the names of
  // the whole list.
  auto applied = Applied();
  if (!applied) return base::Fail(applied.error());
  std::vector<std::string> out;
  for (const auto& m : list_.Sorted()) {
    if (std::find(applied->begin(), applied->end(), m.name) == applied->end()) {
      out.push_back(m.name);
    }
  }
  return out;
}

base::Result<std::vector<std::string>> MigrationRunner::Up() {
  std::vector<std::string> done;
  auto st = store_.RunInTransaction([&](Store& tx) -> base::Status {
    if (auto e = EnsureTable(); !e) return e;
    auto rows = tx.Query("SELECT file FROM _migrations");
    if (!rows) return base::Fail(rows.error());
    std::set<std::string> applied;
    for (const auto& r : *rows) applied.insert(r.Text(size_t{0}));
    // Microseconds since the epoch, raised by one for each migration so that the rows of one run
    // differ: three migrations store T, T+1 and T+2, and Down, reading `applied` in descending
    // order, meets them in reverse.
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    for (const auto& m : list_.Sorted()) {
      if (applied.count(m.name)) continue;
      // A migration without an up function still counts as applied: its row is written with no
      // other work.
      base::Status r = m.up ? m.up(tx) : base::Ok();
      if (!r) return base::Fail(base::Wrapf(r.error(), "failed to apply migration {}", m.name));
      auto ins = tx.Exec("INSERT INTO _migrations (file, applied) VALUES ({:f}, {:t})",
                         {{"f", m.name}, {"t", int64_t{now++}}});
      if (!ins) return base::Fail(ins.error());
      // A later migration of the same name in this run is then skipped instead of running and
      // failing on the primary key `file`.
      applied.insert(m.name);
      done.push_back(m.name);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return done;
}

base::Result<std::vector<std::string>> MigrationRunner::Down(int count) {
  std::vector<std::string> done;
  auto st = store_.RunInTransaction([&](Store& tx) -> base::Status {
    if (auto e = EnsureTable(); !e) return e;
    auto rows = tx.Query("SELECT file FROM _migrations ORDER BY applied DESC, rowid DESC");
    if (!rows) return base::Fail(rows.error());
    auto sorted = list_.Sorted();
    for (const auto& row : *rows) {
      // Counts reverted migrations, not rows, since names outside this list are passed over below.
      // With count 2 and rows c, x, b, a, where x is not in the list, c and b are reverted. A
      // count of zero or less reverts nothing.
      if (static_cast<int>(done.size()) >= count) break;
      std::string name = row.Text(size_t{0});
      auto it = std::find_if(sorted.begin(), sorted.end(),
                             [&](const Migration& m) { return m.name == name; });
      if (it == sorted.end()) continue;
      base::Status r = it->down ? it->down(tx) : base::Ok();
      if (!r) return base::Fail(base::Wrapf(r.error(), "failed to revert migration {}", name));
      auto del = tx.Exec("DELETE FROM _migrations WHERE file = {:f}", {{"f", name}});
      if (!del) return base::Fail(del.error());
      done.push_back(name);
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return done;
}

}  // namespace tallowfen::framework::store
