// A definition text through the schema loader: YAML, decoding, the definition's own checks, the
// structural check against the generated JSON Schema and the semantic check. A text is either
// a definition without findings or a list of findings, each with a message; a loaded definition
// validates again without findings.
#include "fuzz/fuzz.h"
#include "workflow/schema_loader.h"

TALLOWFEN_FUZZ_TARGET(workflow_definition) {
  using namespace tallowfen;
  using namespace tallowfen::workflow;
  static const std::shared_ptr<SchemaLoader> loader = NewSchemaLoader();
  auto loaded = loader->LoadWorkflow(data);
  if (!loaded) {
    FUZZ_CHECK(loaded.error().HasErrors(), "a refused definition without findings");
    for (const auto& e : loaded.error().errors) {
      FUZZ_CHECK(!e.message.empty(), "a finding without a message at {}", e.path);
    }
    return;
  }
  WorkflowDefinition copy = *loaded;
  ValidationErrors findings = loader->ValidateWorkflow(copy);
  FUZZ_CHECK(!findings.HasErrors(), "a loaded definition fails validation: {}", findings.Text());
}
