/*
 * Turns the constant key tables into a tree of fields that point at the members of one live
 * configuration object, then walks that tree. SectionFields binds each key of a table to the
 * section it is given, and Describe nests the results under their YAML names. Both walkers recurse
 * through nested Fields: one writes defaults through the pointers, the other gathers the dotted
 * paths of secret keys. The fields hold raw pointers, so the described object must stay in place
 * for as long as the tree is used.
 */
#include "config/fields.h"

#include <fmt/format.h>

#include "config/keys.h"

namespace tallowfen::config::internal {
namespace {

// The fields of one section, pointing into `section`, in the order of its table.
template <class S, size_t N>
Fields SectionFields(S& section, const Key<S> (&keys)[N]) {
  Fields out;
  out.reserve(N);
  for (const Key<S>& k : keys) {
    if (k.text != nullptr) {
      Field f{k.name, &(section.*k.text)};
      // Without a table default the fallback stays monostate, which ApplyFieldDefaults passes by.
      if (!k.text_default.empty()) f.fallback = k.text_default;
      f.secret = k.secret;
      out.push_back(std::move(f));
    } else if (k.integer != nullptr) {
      Field f{k.name, &(section.*k.integer)};
      if (k.int_default != 0) f.fallback = k.int_default;
      out.push_back(std::move(f));
    } else {
      Field f{k.name, &(section.*k.flag)};
      // Tests whether a default is present, not its value, so a table default of false would be
      // stored as well.
      if (k.flag_default) f.fallback = *k.flag_default;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The fields of a section followed by its own sections and maps.
template <class S, size_t N>
Fields SectionFields(S& section, const Key<S> (&keys)[N], std::initializer_list<Field> nested) {
  Fields out = SectionFields(section, keys);
  out.insert(out.end(), nested);
  return out;
}

}  // namespace

Fields Describe(OAuthProviderSection& p) { return SectionFields(p, kOAuthProviderKeys); }

Fields Describe(RuntimeConfig& c) {
  // One table can serve several objects: "aws" and "embedding_aws" both use kLlmAwsKeys, each
  // bound to its own section. "auth" has no keys of its own, so it is a bare list holding "oauth".
  return SectionFields(
      c, kRootKeys,
      {
          {"server", SectionFields(c.server, kServerKeys)},
          {"app", SectionFields(c.app, kAppKeys)},
          {"database", SectionFields(c.database, kDatabaseKeys)},
          {"logging", SectionFields(c.logging, kLoggingKeys)},
          {"smtp", SectionFields(c.smtp, kSmtpKeys)},
          {"s3",
           SectionFields(c.s3, kS3Keys, {{"backup", SectionFields(c.s3.backup, kS3BackupKeys)}})},
          {"vector", SectionFields(c.vector, kVectorKeys)},
          {"llm",
           SectionFields(c.llm, kLlmKeys,
                         {
                             {"aws", SectionFields(c.llm.aws, kLlmAwsKeys)},
                             {"embedding_aws", SectionFields(c.llm.embedding_aws, kLlmAwsKeys)},
                         })},
          {"search", SectionFields(c.search, kSearchKeys)},
          {"agent", SectionFields(c.agent, kAgentKeys)},
          {"importer", SectionFields(c.importer, kImporterKeys)},
          {"pipeline", SectionFields(c.pipeline, kPipelineKeys)},
          {"workflow", SectionFields(c.workflow, kWorkflowKeys)},
          {"aws", SectionFields(c.aws, kAwsKeys)},
          {"sqs", SectionFields(c.sqs, kSqsKeys)},
          {"s3_results", SectionFields(c.s3_results, kS3ResultsKeys)},
          {"auth", Fields{{"oauth", SectionFields(c.auth.oauth, kOAuthKeys,
                                                  {{"providers", &c.auth.oauth.providers}})}}},
          {"features", SectionFields(c.features, kFeaturesKeys)},
          {"trusted_proxy", SectionFields(c.trusted_proxy, kTrustedProxyKeys)},
          {"rate_limits", SectionFields(c.rate_limits, kRateLimitsKeys)},
          {"backups", SectionFields(c.backups, kBackupsKeys)},
          {"variables", &c.variables},
          {"secrets", &c.secrets},
      });
}

// Maps such as "variables" carry no fallback and are not Fields, so they match no branch and stay
// as decoded.
void ApplyFieldDefaults(const Fields& fields) {
  for (const Field& field : fields) {
    if (const Fields* nested = std::get_if<Fields>(&field.target)) {
      ApplyFieldDefaults(*nested);
    } else if (const auto* text = std::get_if<std::string_view>(&field.fallback)) {
      // std::get throws if the target is of another type than the fallback; SectionFields sets the
      // two together, which keeps them matched.
      std::string& value = *std::get<std::string*>(field.target);
      if (value.empty()) value = *text;
    } else if (const auto* number = std::get_if<int64_t>(&field.fallback)) {
      int64_t& value = *std::get<int64_t*>(field.target);
      // 0 means unset, so "port: 0" under smtp becomes 587, while a negative number is kept.
      if (value == 0) value = *number;
    } else if (const auto* on = std::get_if<bool>(&field.fallback)) {
      std::optional<bool>& value = *std::get<std::optional<bool>*>(field.target);
      // The optional tells an explicit false from a missing key: "tls: false" under smtp stays off
      // although its default is true.
      if (!value) value = *on;
    }
  }
}

void CollectSecretPaths(std::string_view prefix, const Fields& fields,
                        std::set<std::string, std::less<>>& out) {
  for (const Field& field : fields) {
    // At the top level the prefix is empty and no dot is added. Going down through "s3" and
    // "backup" to "secret" gives "s3.backup.secret".
    std::string path =
        prefix.empty() ? std::string(field.key) : fmt::format("{}.{}", prefix, field.key);
    if (const Fields* nested = std::get_if<Fields>(&field.target)) {
      CollectSecretPaths(path, *nested, out);
    } else if (field.secret) {
      out.insert(std::move(path));
    }
  }
}

}  // namespace tallowfen::config::internal
