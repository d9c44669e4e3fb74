// Decoding the YAML tree into RuntimeConfig, and the "file:" / "env:" value indirection.
#include <charconv>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/fields.h"
#include "config/files.h"

namespace tallowfen::config {
namespace internal {
namespace {

// An empty path yields the bare key, so top-level keys get no leading dot: "server" and
// "listen_address" give "server.listen_address", while "" and "server" give "server". Error
// messages show these paths.
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string DescribeValue(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kScalar:
      return base::Quote(n.text);
    case Node::Kind::kSequence:
      return "a list";
    case Node::Kind::kMap:
      return "a mapping";
  }
  return "";
}

// Returns the unexpected value itself, so each decoder can return it directly as its failed
// status. Lists and mappings are named by kind only; a scalar is quoted in full.
std::unexpected<base::Error> Mismatch(const Node& n, std::string_view path, std::string_view as) {
  return base::Failf("line {}: {}: cannot decode {} as {}", n.line, path, DescribeValue(n), as);
}

// YAML 1.2 core integers: decimal with an optional sign, 0x, 0o and 0b forms.
std::optional<int64_t> ParseInt(std::string_view text) {
  // The sign comes off before the base prefix is looked at, so "-0x10" is read as base 16 with
  // magnitude 16 and gives -16.
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only when something follows it. A bare "0x" stays in base 10, stops at the "x"
  // and is rejected below. A leading zero alone does not change the base: "010" is 10.
  if (digits.size() > 2 && digits[0] == '0') {
    char p = digits[1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  // Parsing into an unsigned type leaves room for the magnitude of INT64_MIN and makes from_chars
  // refuse a second sign, as in "+-5" or "0x-5".
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // The whole text must be consumed, so "10s" and "1.5" fail instead of being cut to 10 and 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive one. That last magnitude does not
    // fit in int64_t, so it is returned as INT64_MIN rather than cast and negated.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// Only these exact spellings match; "tRUE", "1" and "0" give nullopt, which the caller turns into
// an error.
std::optional<bool> ParseBool(std::string_view text) {
  static const std::set<std::string_view> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                                   "on",   "On",   "ON",   "y",   "Y"};
  static const std::set<std::string_view> kFalse = {"false", "False", "FALSE", "no", "No", "NO",
                                                    "off",   "Off",   "OFF",   "n",  "N"};
  if (kTrue.contains(text)) return true;
  if (kFalse.contains(text)) return false;
  return std::nullopt;
}

// Takes any scalar as written, quoted or not, so an unquoted 123 is valid text. Null leaves `out`
// untouched, which makes "key:" without a value equal to an absent key.
base::Status DecodeText(const Node& n, std::string_view path, std::string& out) {
  if (n.kind == Node::Kind::kNull) return base::Ok();
  if (n.kind != Node::Kind::kScalar) return Mismatch(n, path, "text");
  out = n.text;
  return base::Ok();
}

// Declared ahead because FieldDecoder and DecodeFields call each other for nested sections.
base::Status DecodeFields(const Node& n, std::string_view path, const Fields& fields);

// Visitor over Field::target, with one overload per kind of target. The pointers lead into the
// configuration being filled, so a successful overload writes its value straight there.
struct FieldDecoder {
  const Node& n;
  std::string path;

  base::Status operator()(std::string* out) const { return DecodeText(n, path, *out); }
  base::Status operator()(int64_t* out) const {
    if (n.kind == Node::Kind::kNull) return base::Ok();
    // A quoted scalar is text, so "8080" in quotes is refused here although its digits would
    // parse.
    if (n.kind != Node::Kind::kScalar || n.quoted) return Mismatch(n, path, "an integer");
    std::optional<int64_t> v = ParseInt(n.text);
    if (!v) return Mismatch(n, path, "an integer");
    *out = *v;
    return base::Ok();
  }
  base::Status operator()(std::optional<bool>* out) const {
    if (n.kind == Node::Kind::kNull) return base::Ok();
    if (n.kind != Node::Kind::kScalar || n.quoted) return Mismatch(n, path, "a boolean");
    std::optional<bool> v = ParseBool(n.text);
    if (!v) return Mismatch(n, path, "a boolean");
    *out = *v;
    return base::Ok();
  }
  base::Status operator()(StringMap* out) const {
    if (n.kind == Node::Kind::kNull) return base::Ok();
    if (n.kind != Node::Kind::kMap) return Mismatch(n, path, "a mapping");
    // Unlike a null section key, a null entry is kept: its text stays empty and the key is still
    // added to the map.
    for (const auto& [key, value] : n.entries) {
      std::string text;
      if (base::Status st = DecodeText(value, Join(path, key), text); !st) return st;
      (*out)[key] = std::move(text);
    }
    return base::Ok();
  }
  base::Status operator()(OAuthProviders* out) const {
    if (n.kind == Node::Kind::kNull) return base::Ok();
    if (n.kind != Node::Kind::kMap) return Mismatch(n, path, "a mapping");
    for (const auto& [key, value] : n.entries) {
      // The entry is created before its fields are decoded, so a provider with a null body still
      // exists with everything unset. Describe then points into the map element itself.
      OAuthProviderSection& provider = (*out)[key];
      if (base::Status st = DecodeFields(value, Join(path, key), Describe(provider)); !st) {
        return st;
      }
    }
    return base::Ok();
  }
  base::Status operator()(const Fields& fields) const { return DecodeFields(n, path, fields); }
};

// Walks the field table, not the node's entries. Keys of the file that the table lacks are
// therefore passed over without an error, and the failure reported is the first in table order.
base::Status DecodeFields(const Node& n, std::string_view path, const Fields& fields) {
  if (n.kind == Node::Kind::kNull) return base::Ok();
  if (n.kind != Node::Kind::kMap) return Mismatch(n, path.empty() ? "<root>" : path, "a mapping");
  for (const Field& field : fields) {
    const Node* value = n.Find(field.key);
    if (value == nullptr) continue;
    base::Status st = std::visit(FieldDecoder{*value, Join(path, field.key)}, field.target);
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

// Describe hands out pointers into `config`, which is filled in place; after a failure it may hold
// part of the values, and Decode then discards it.
base::Status DecodeInto(const Node& root, RuntimeConfig& config) {
  return DecodeFields(root, "", Describe(config));
}

}  // namespace internal

base::Result<RuntimeConfig> Decode(std::string_view yaml, std::string_view source) {
  base::Result<internal::Node> tree = internal::ParseYaml(yaml);
  if (!tree) return base::Fail(base::Wrapf(tree.error(), "parse config {}", source));
  RuntimeConfig config;
  if (base::Status st = internal::DecodeInto(*tree, config); !st) {
    return base::Fail(base::Wrap("decode config", st.error()));
  }
  return config;
}

// ---- Value indirection --------------------------------------------------------------------

bool IsSecretKey(std::string_view key_path) {
  // The keys the tables mark; the entries of the OAuth providers map by their suffix.
  static const std::set<std::string, std::less<>> kSecretKeys = [] {
    // Runs once, on the first call. The scratch configuration only supplies paths; the set owns
    // its strings, so nothing refers to it afterwards.
    std::set<std::string, std::less<>> out;
    RuntimeConfig scratch;
    internal::CollectSecretPaths("", internal::Describe(scratch), out);
    return out;
  }();
  // The scratch configuration has no OAuth providers, so their paths cannot be in the set and the
  // suffix test has to catch them.
  return kSecretKeys.contains(key_path) || key_path.ends_with(".client_secret");
}

namespace {

// Copies the value at once, since the buffer getenv returns may change when the environment is
// modified.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Holds references to the caller's warnings and lookup, so it must not outlive the
// ResolveIndirections call that builds it.
struct Resolver {
  bool warn;
  std::vector<std::string>& warnings;
  const EnvLookup& env;

  // Resolves one level only: text read from a file or variable is not examined again, so a file
  // containing "env:NAME" yields that literal text. Values with neither prefix stay as they are.
  base::Status Value(const std::string& path, std::string& value) const {
    if (value.starts_with("file:")) {
      std::string file(base::TrimSpace(std::string_view(value).substr(5)));
      if (file.empty()) {
        return base::Fail(base::Error(
            fmt::format("{}: {}: empty file path", ErrInvalidValueIndirection().Text(), path),
            ErrInvalidValueIndirection()));
      }
      base::Result<std::string> content = internal::ReadFile(file);
      if (!content) {
        return base::Fail(
            base::Error(fmt::format("{} at {} ({}): {}", ErrSecretFileUnreadable().Text(), path,
                                    file, content.error().Text()),
                        ErrSecretFileUnreadable()));
      }
      // Trimming drops the newline that usually ends a text file, which would otherwise become
      // part of a key or password.
      value = std::string(base::TrimSpace(*content));
      return base::Ok();
    }
    if (value.starts_with("env:")) {
      std::string name(base::TrimSpace(std::string_view(value).substr(4)));
      if (name.empty()) {
        return base::Fail(base::Error(
            fmt::format("{}: {}: empty env name", ErrInvalidValueIndirection().Text(), path),
            ErrInvalidValueIndirection()));
      }
      // Recorded before the lookup, so the warning is present even when the variable turns out to
      // be unset. It names the variable, not its value.
      if (warn && IsSecretKey(path)) {
        warnings.push_back(
            fmt::format("{} uses env:{}; prefer file: for secrets in production", path, name));
      }
      std::optional<std::string> v = env ? env(name) : ProcessEnv(name);
      // An empty variable counts as unset. A value that is found is used untrimmed, unlike file
      // content.
      if (!v || v->empty()) {
        return base::Fail(
            base::Error(fmt::format("{}: {} (env:{})", ErrRequiredEnvNotSet().Text(), path, name),
                        ErrRequiredEnvNotSet()));
      }
      value = std::move(*v);
      return base::Ok();
    }
    return base::Ok();
  }

  // Visits the same tables as decoding, building dotted paths in the form IsSecretKey expects.
  // Values are replaced in place and the first failure ends the walk, leaving earlier fields
  // already resolved.
  base::Status Fields(const std::string& path, const internal::Fields& fields) const {
    for (const internal::Field& field : fields) {
      std::string child =
          path.empty() ? std::string(field.key) : fmt::format("{}.{}", path, field.key);
      base::Status st = std::visit(
          [&](auto&& target) -> base::Status {
            using T = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string*>) {
              return Value(child, *target);
            } else if constexpr (std::is_same_v<T, StringMap*>) {
              for (auto& [key, v] : *target) {
                if (base::Status s = Value(fmt::format("{}.{}", child, key), v); !s) return s;
              }
              return base::Ok();
            } else if constexpr (std::is_same_v<T, internal::OAuthProviders*>) {
              for (auto& [key, provider] : *target) {
                base::Status s =
                    Fields(fmt::format("{}.{}", child, key), internal::Describe(provider));
                if (!s) return s;
              }
              return base::Ok();
            } else if constexpr (std::is_same_v<T, internal::Fields>) {
              return Fields(child, target);
            } else {
              // This branch also takes in any target type added later, so a new one that holds
              // text needs its own case above or its prefixes stay unresolved.
              return base::Ok();  // integers and switches hold no text
            }
          },
          field.target);
      if (!st) return st;
    }
    return base::Ok();
  }
};

}  // namespace

base::Status ResolveIndirections(RuntimeConfig& config, bool warn_on_env_secrets,
                                 std::vector<std::string>& warnings, const EnvLookup& env) {
  Resolver resolver{warn_on_env_secrets, warnings, env};
  return resolver.Fields("", internal::Describe(config));
}

}  // namespace tallowfen::config
