// One description of the configuration's keys, made from the key tables of config/keys.h, used to
// decode the YAML tree, to walk every text value for "file:" / "env:" resolution and to fill the
// defaults.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace tallowfen::config::internal {

struct Field;
using Fields = std::vector<Field>;
using OAuthProviders = std::map<std::string, OAuthProviderSection>;

struct Field {
  std::string_view key;
  std::variant<std::string*, int64_t*, std::optional<bool>*, StringMap*, OAuthProviders*, Fields>
      target;
  // The key's default, of the target's type; none for maps, sections and keys without one.
  std::variant<std::monostate, std::string_view, int64_t, bool> fallback;
  bool secret = false;
};

// The keys of the whole file, pointing into `config`, in the order of the sections.
Fields Describe(RuntimeConfig& config);
// The keys of one OAuth provider entry.
Fields Describe(OAuthProviderSection& provider);

// Fills the default of every key of `fields` (and of the sections within) that is empty, 0 or
// unset.
void ApplyFieldDefaults(const Fields& fields);

// Adds the dotted path (below `prefix`) of every secret key of `fields` to `out`.
void CollectSecretPaths(std::string_view prefix, const Fields& fields,
                        std::set<std::string, std::less<>>& out);

}  // namespace tallowfen::config::internal

#include "config/tree.h"

namespace tallowfen::config::internal {

// Decodes a parsed tree into `config` (which should be freshly made). Unknown keys are ignored.
base::Status DecodeInto(const Node& root, RuntimeConfig& config);

}  // namespace tallowfen::config::internal
