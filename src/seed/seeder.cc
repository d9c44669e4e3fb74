/*
 * Applies one seed file to the application's database. The loaded file first has its references
 * replaced by ids, then its collections run in file order through one transaction callback. Each
 * item becomes a set of named parameters, with tokens and nested data turned into plain values,
 * and these feed the collection's count query, its insert when the count is zero, and its optional
 * update. The first error leaves the loops and is returned with the item, collection or field it
 * concerns.
 */
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "framework/app.h"
#include "framework/db/value.h"
#include "framework/security/random.h"
#include "framework/store/store.h"
#include "seed/internal.h"
#include "seed/seed.h"

namespace tallowfen::seed {

using framework::db::Params;
using framework::db::Value;
using nlohmann::json;

namespace {

// A non-finite number anywhere inside a list or mapping cannot be written as JSON.
base::Status CheckSerializable(const json& v) {
  // Writing NaN or an infinity with dump() would silently yield null, so such a number is refused
  // here instead. Numbers that stand directly in a field don't come this way, since only lists and
  // mappings are written as JSON.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    double d = v.get<double>();
    return base::Failf("json: unsupported value: {}", std::isnan(d) ? "NaN"
                                                      : d > 0       ? "+Inf"
                                                                    : "-Inf");
  }
  if (v.is_structured()) {
    for (const auto& child : v) {
      if (auto st = CheckSerializable(child); !st) return st;
    }
  }
  return base::Ok();
}

// JSON text with sorted keys and <, > and & escaped (the same text once decoded).
std::string JsonText(const json& v) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Gives the secret for a text such as "__::secrets::API_KEY::__", which splits into four parts
// with the name third. Text that has the prefix but not this exact form comes back unchanged and
// is stored literally, with matched false. A secret that is absent or empty is an error.
base::Result<std::string> SecretToken(const std::string& value, const StringMap& secrets,
                                      const SeedOptions& options, bool* matched) {
  auto parts = internal::SplitToken(value);
  *matched = parts.size() == 4 && parts[0] == "__" && parts[1] == "secrets" && parts[3] == "__";
  if (!*matched) return value;
  const std::string& name = parts[2];
  auto it = secrets.find(name);
  if (it == secrets.end() || it->second.empty())
    return base::Failf("required secret '{}' is not set in config", name);
  // Progress names the secret but doesn't print its value.
  internal::Progress(options, fmt::format("Using secret {} from config", name));
  return it->second;
}

// Gives the value for an environment token. "__::env::PORT::8080::__" has five parts, so it falls
// back to "8080"; without the default it has four, and an unset variable is an error. A default
// that itself contains "::" makes more than five parts, so the whole text is kept as a literal.
base::Result<std::string> EnvToken(const std::string& value, const std::string& default_hash,
                                   const SeedOptions& options) {
  auto parts = internal::SplitToken(value);
  bool form = (parts.size() == 4 || parts.size() == 5) && parts[0] == "__" && parts[1] == "env" &&
              parts.back() == "__";
  if (!form) return value;
  const std::string& name = parts[2];
  const char* env = std::getenv(name.c_str());
  // A variable set to an empty string counts as unset, so the default or the error applies.
  if (env && *env) {
    internal::Progress(options, fmt::format("Using {} from environment", name));
    return std::string(env);
  }
  if (parts.size() == 4) return base::Failf("required environment variable '{}' is not set", name);
  return parts[3] == "default_password_hash" ? default_hash : parts[3];
}

// Turns one item into SQL parameters keyed by field name, choosing the conversion by the JSON
// type. Reference tokens aren't recognised here and would be bound as ordinary text, so
// ResolveReferences has to run first.
base::Result<Params> ProcessItemValues(const json& item, const std::string& default_hash,
                                       const StringMap& secrets, const SeedOptions& options) {
  Params out;
  for (const auto& [key, v] : item.items()) {
    if (v.is_null()) {
      out[key] = nullptr;
    } else if (v.is_structured()) {
      // Checked before JsonText, which has no way to report an error.
      if (auto st = CheckSerializable(v); !st)
        return base::Fail(base::Wrapf(st.error(), "failed to serialize field '{}' to JSON", key));
      out[key] = JsonText(v);
    } else if (v.is_string()) {
      const std::string& text = v.get_ref<const std::string&>();
      if (text.starts_with(internal::kSecretPrefix)) {
        bool matched = false;
        auto s = SecretToken(text, secrets, options, &matched);
        if (!s)
          return base::Fail(
              base::Wrapf(s.error(), "failed to process secret token for field '{}'", key));
        out[key] = *s;
      } else if (text.starts_with(internal::kEnvPrefix)) {
        auto s = EnvToken(text, default_hash, options);
        if (!s)
          return base::Fail(base::Wrapf(
              s.error(), "failed to process environment variable token for field '{}'", key));
        // The result is bound as text, even when the variable holds digits.
        out[key] = *s;
      } else if (text == internal::kTokenKeyToken) {
        // The token must be the field's entire text; inside a longer text it stays as it is. Each
        // occurrence draws its own key.
        auto key_text = framework::security::RandomString(50);
        if (!key_text) return base::Fail(key_text.error());
        out[key] = *key_text;
      } else {
        out[key] = text;
      }
    } else if (v.is_boolean()) {
      // Flags are stored as the integers 1 and 0.
      out[key] = int64_t{v.get<bool>() ? 1 : 0};
    } else if (v.is_number_integer()) {
      out[key] =
          v.is_number_unsigned() ? static_cast<int64_t>(v.get<uint64_t>()) : v.get<int64_t>();
    } else if (v.is_number_float()) {
      out[key] = v.get<double>();
    }
  }
  return out;
}

// The id for messages. Text is taken directly because dump() would add quotes; the number 7
// becomes "7".
std::string ValueText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

struct InsertShape {
  std::string table;
  std::vector<std::string> columns;
  bool has_columns = false;
};

// Reads table and columns from the insert's text without parsing SQL fully. "INSERT INTO users
// (id, name) VALUES ..." gives the table users and the columns id and name.
InsertShape ParseInsert(const std::string& sql) {
  InsertShape shape;
  static const RE2 kTable(R"((?i)INSERT\s+INTO\s+([^\s(]+))");
  // Whitespace is required between the table and the parenthesis; without it has_columns stays
  // false and SeedCollection rejects the insert.
  static const RE2 kColumns(R"((?i)INSERT\s+INTO\s+[^\s(]+\s+\(([^)]*)\))");
  RE2::PartialMatch(sql, kTable, &shape.table);
  std::string list;
  if (RE2::PartialMatch(sql, kColumns, &list)) {
    shape.has_columns = true;
    // Splitting "id, name" leaves a space before the second name, which must go because the names
    // are looked up as parameter keys.
    for (std::string_view name : base::Split(list, ",")) {
      shape.columns.emplace_back(base::TrimSpace(name));
    }
  }
  return shape;
}

// Counts the "{:" markers, so "{:id}, {:name}, {:id}" gives 3: a repeated name counts each time.
size_t CountPlaceholders(std::string_view sql) {
  size_t n = 0;
  for (size_t at = sql.find("{:"); at != std::string_view::npos; at = sql.find("{:", at + 2)) ++n;
  return n;
}

// Applies one collection item by item, using the transaction's store for each statement.
base::Status SeedCollection(framework::store::Store& tx, const CollectionConfig& c,
                            const std::string& default_hash, const StringMap& secrets,
                            const SeedOptions& options) {
  internal::Progress(options, fmt::format("Seeding collection: {}", c.name));
  for (size_t i = 0; i < c.items.size(); ++i) {
    const json& item = c.items[i];
    // Built before the existence check, because the count query needs the converted id and the
    // update needs the parameters for existing rows too. A missing required secret therefore fails
    // the run even if the row is already there.
    auto params = ProcessItemValues(item, default_hash, secrets, options);
    if (!params) {
      return base::Fail(
          base::Wrapf(params.error(), "failed to process item {} in collection {}", i, c.name));
    }
    // Taken from the raw item, so messages show an id token as written while the queries use its
    // value.
    std::string id = ValueText(item.at("id"));
    Params select_params{{"id", (*params)["id"]}};
    auto count = tx.QueryInt(c.select, select_params);
    if (!count) {
      return base::Fail(base::Wrapf(count.error(), "failed to check if item exists in {}", c.name));
    }
    // A non-zero count skips only the insert; the update below still runs.
    if (*count != 0) {
      internal::Progress(options,
                         fmt::format("Skipping existing item {} in collection {}", id, c.name));
    } else {
      // An insert is demanded only once an item is new, so a collection whose rows all exist can
      // do without one.
      if (c.insert.empty())
        return base::Failf("collection {} has no insert statement for new items", c.name);
      InsertShape shape = ParseInsert(c.insert);
      auto shape_error = [&](base::Error cause) {
        return base::Fail(
            base::Wrapf(cause, "failed to extract values for item {} in {}", id, c.name));
      };
      if (!shape.has_columns)
        return shape_error(base::Error("failed to extract column names from insert statement"));
      // Checking the columns before running the insert lets the error name the absent field. A
      // field that is present but null passes.
      for (const std::string& column : shape.columns) {
        if (!params->contains(column))
          return shape_error(base::Error(fmt::format("missing value for field {}", column)));
      }
      if (auto st = tx.Exec(c.insert, *params); !st) {
        // SQLite's own message is all there is to tell a column-count mismatch by.
        const std::string& msg = st.error().Text();
        // Both fragments must occur, as in "3 values for 2 columns"; other failures keep the
        // general message below.
        if (msg.find("values for") != std::string::npos &&
            msg.find("columns") != std::string::npos) {
          return base::Failf(
              "column count mismatch for table {}: statement expects {} columns but {} values "
              "provided\nSQL: {}\nValues count: {}\nPlease check your insert statement and "
              "ensure it matches the item fields",
              shape.table, CountPlaceholders(c.insert), shape.columns.size(), c.insert,
              shape.columns.size());
        }
        return base::Fail(base::Wrapf(st.error(), "failed to insert item {} in {}", id, c.name));
      }
      // Printed while the transaction is still open, so a later failure can follow this line.
      internal::Progress(options, fmt::format("Inserted item {} in collection {}", id, c.name));
    }
    // Runs for rows just inserted as well as for those found.
    if (!c.update.empty()) {
      if (auto st = tx.Exec(c.update, *params); !st)
        return base::Fail(base::Wrapf(st.error(), "failed to update item {} in {}", id, c.name));
      internal::Progress(options, fmt::format("Updated item {} in collection {}", id, c.name));
    }
  }
  return base::Ok();
}

}  // namespace

base::Status SeedDatabaseFromYAML(framework::App& app, const std::filesystem::path& path,
                                  const StringMap& variables, const StringMap& secrets,
                                  const SeedOptions& options) {
  auto config = LoadSeedConfig(path, options);
  if (!config) return base::Fail(config.error());
  if (auto st = ResolveReferences(*config); !st)
    return base::Fail(base::Wrap("failed to resolve references", st.error()));
  framework::store::Store* store = app.StorePtr();
  if (!store) return base::Fail("the database is not open");
  // The statements must go through tx, not store, to belong to the transaction. The lambda borrows
  // config and the arguments by reference.
  return store->RunInTransaction([&](framework::store::Store& tx) -> base::Status {
    for (const auto& c : config->collections) {
      if (auto st = SeedCollection(tx, c, config->default_password_hash, secrets, options); !st)
        return st;
    }
    return base::Ok();
  });
}

base::Status RunSeedFromYAML(framework::App& app, const std::filesystem::path& path,
                             const StringMap& variables, const StringMap& secrets,
                             const SeedOptions& options) {
  std::filesystem::path file = path;
  if (file.empty()) {
    std::error_code ec;
    // The error_code overload reports a failure as a status instead of throwing.
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return base::Fail(base::Wrap("failed to get current directory", base::Error(ec.message())));
    }
    file = cwd / "data" / "seed" / "sample-v0.1.yaml";
  }
  if (auto st = SeedDatabaseFromYAML(app, file, variables, secrets, options); !st)
    return base::Fail(base::Wrap("failed to seed database", st.error()));
  // Reached only after the transaction has returned without error.
  internal::Progress(options, "Database seeded successfully from YAML configuration!");
  return base::Ok();
}

}  // namespace tallowfen::seed
