// Schema migrations registered in code and applied in name order.
//
// Names sort by their bytes (stable: equal names keep their registration order). The table
// `_migrations` records every applied name. Up applies all pending migrations of a list in one
// transaction (a failure rolls back the whole run and names the failing migration); Down reverts
// the most recently applied migrations of the list in reverse order, also in one transaction.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tallowfen::framework::store {

class Store;

using MigrationFunc = std::function<base::Status(Store& tx)>;

struct Migration {
  std::string name;
  MigrationFunc up;
  MigrationFunc down;
};

class MigrationList {
 public:
  void Register(std::string name, MigrationFunc up, MigrationFunc down = nullptr);
  // Sorted by name (byte order, stable).
  std::vector<Migration> Sorted() const;
  size_t size() const { return items_.size(); }

 private:
  std::vector<Migration> items_;
};

// The application's migrations, registered while the process initialises.
MigrationList& AppMigrations();
// The framework's own: the `users` and `_superusers` auth collections and the `_params` table.
const MigrationList& SystemMigrations();

class MigrationRunner {
 public:
  MigrationRunner(Store& store, const MigrationList& list) : store_(store), list_(list) {}

  // Applies every pending migration; returns the names applied, in order.
  base::Result<std::vector<std::string>> Up();
  // Reverts the `count` most recently applied migrations of the list; returns their names.
  base::Result<std::vector<std::string>> Down(int count = 1);
  // Names of the list's migrations that are applied / pending, in order.
  base::Result<std::vector<std::string>> Applied();
  base::Result<std::vector<std::string>> Pending();

 private:
  base::Status EnsureTable();
  Store& store_;
  const MigrationList& list_;
};

}  // namespace tallowfen::framework::store
