// Defaults, the structural checks and the personal edition's rules.
#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/fields.h"

namespace tallowfen::config {
namespace {

// Tests for the empty string only, so a value of blanks counts as set and is kept.
// ApplyEditionConfigDefaults trims before it tests and so replaces blanks too.
void Text(std::string& value, std::string_view fallback) {
  if (value.empty()) value = fallback;
}

}  // namespace

// The derived defaults read what the tables have just filled. With nothing configured,
// llm.provider is already "ollama" and workflow.max_unfinished_runs already 200 when the code
// below looks at them.
void ApplyDefaults(RuntimeConfig& c) {
  // The defaults of the key tables, then those derived from other keys.
  internal::ApplyFieldDefaults(internal::Describe(c));

  LlmSection& llm = c.llm;
  Text(llm.embedding_provider, llm.provider);
  if (llm.provider == "openai") {
    Text(llm.url, "https://api.openai.com/v1");
    Text(llm.model, "gpt-4o-mini");
    Text(llm.embedding_model, "text-embedding-3-small");
  } else {
    // Taken for every provider other than the exact text "openai". Only this branch gives a chat
    // title model; with openai that key stays empty unless configured.
    Text(llm.url, "http://localhost:11434");
    Text(llm.model, "qwen3:4b");
    Text(llm.embedding_model, "embeddinggemma:latest");
    Text(llm.chat_title_generator_model, "qwen3:0.6b");
  }

  // One account's share of the server's places: a quarter, so that one account cannot fill them.
  if (c.workflow.max_unfinished_runs_per_account == 0) {
    // With the default total of 200 the share is 50. A total of 3 divides to 0, which max raises
    // to 1. A total still at or below 0 after the table defaults was set negative, and the share
    // is then -1.
    c.workflow.max_unfinished_runs_per_account =
        c.workflow.max_unfinished_runs > 0
            ? std::max<int64_t>(1, c.workflow.max_unfinished_runs / 4)
            : -1;
  }
}

// Stops at the first problem. Load calls it last, so it sees defaults and resolved values, not the
// raw text of the file.
base::Status ValidateStructural(const RuntimeConfig& c) {
  // A version left out has become 1 through kRootKeys by now, so only a differing version written
  // in the file fails.
  if (c.version != 1) {
    return base::Fail(base::Error(
        fmt::format("{}: got {} want {}", ErrUnsupportedConfigVersion().Text(), c.version, 1),
        ErrUnsupportedConfigVersion()));
  }
  // The key has no default in its table, so leaving it out keeps 0 and fails here.
  if (c.vector.dimensions <= 0) return base::Fail("vector.dimensions must be a positive integer");
  if (c.server.listen_address.empty()) return base::Fail("server.listen_address is required");
  if (c.server.encryption_key.empty()) return base::Fail("server.encryption_key is required");
  if (base::TrimSpace(base::ToLower(c.importer.provider)) == "quillmere-sqs") {
    if (c.sqs.task_queue_url.empty()) {
      return base::Fail("sqs.task_queue_url is required when importer.provider is quillmere-sqs");
    }
    if (c.sqs.results_queue_url.empty()) {
      return base::Fail(
          "sqs.results_queue_url is required when importer.provider is quillmere-sqs");
    }
    if (c.s3_results.bucket.empty()) {
      return base::Fail("s3_results.bucket is required when importer.provider is quillmere-sqs");
    }
  }
  return base::Ok();
}

void ApplyEditionConfigDefaults(RuntimeConfig& c) {
  auto blank_to = [](std::string& value, std::string_view fallback) {
    if (base::TrimSpace(value).empty()) value = fallback;
  };
  blank_to(c.app.name, kEditionAppName);
  blank_to(c.app.url, kEditionAppUrl);
  blank_to(c.app.sender_name, kEditionSenderName);
  blank_to(c.app.sender_address, kEditionSenderAddress);
}

base::Status ValidateEditionConfig(const RuntimeConfig& c) {
  if (c.vector.type != kVectorProviderSqliteVec) {
    return base::Failf("personal edition supports only vector.type=sqlite-vec (got {})",
                       base::Quote(c.vector.type));
  }
  base::Result<importer::Provider> provider = importer::ParseProvider(c.importer.provider);
  // The failed parse is tested before the result is dereferenced. An unknown name and a known but
  // unsupported one give the same message.
  if (!provider || *provider != importer::Provider::kDocling) {
    return base::Failf("personal edition supports only importer.provider=docling (got {})",
                       base::Quote(c.importer.provider));
  }
  return base::Ok();
}

}  // namespace tallowfen::config
