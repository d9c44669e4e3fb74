// The texts inside a pack: the manifest, agent items and document front matter. The first byte
// picks the reader. A manifest that reads is written and reads back the same; an agent item the
// same; a document item written with a title, name and role read from the input reads back with
// them and its body trimmed.
#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "pack/manifest.h"

namespace tallowfen::fuzz::pack_manifest_target {
namespace {

using namespace tallowfen::pack;

bool SameManifest(const Manifest& a, const Manifest& b) {
  return ManifestToJson(a) == ManifestToJson(b);
}

}  // namespace
}  // namespace tallowfen::fuzz::pack_manifest_target

TALLOWFEN_FUZZ_TARGET(pack_manifest) {
  using namespace tallowfen;
  using namespace tallowfen::pack;
  using tallowfen::fuzz::pack_manifest_target::SameManifest;
  fuzz::Input in(data);
  uint8_t mode = in.Byte() % 3;
  if (mode == 0) {
    std::string_view text = in.Rest();
    auto manifest = ParseManifest(text);
    (void)YAMLDocumentName(text);
    if (!manifest) return;
    (void)TopologicalSort(manifest->items);
    std::string written = WriteManifest(*manifest);
    auto again = ParseManifest(written);
    FUZZ_CHECK(again.has_value(), "a written manifest does not read: {}: {}",
               fuzz::Printable(written), again.error().Text());
    // An empty web card is written as an empty key, which reads as none (exports write no card).
    Manifest expected = *manifest;
    if (expected.web_card && expected.web_card->og_image.empty() &&
        expected.web_card->canonical_url.empty())
      expected.web_card.reset();
    FUZZ_CHECK(SameManifest(*again, expected), "manifest {} reads back as another",
               fuzz::Printable(written));
  } else if (mode == 1) {
    auto payload = ParseAgentPayload(in.Rest());
    if (!payload) return;
    std::string written = WriteAgentPayload(*payload);
    auto again = ParseAgentPayload(written);
    FUZZ_CHECK(again.has_value(), "a written agent item does not read: {}",
               fuzz::Printable(written));
    FUZZ_CHECK(again->name == payload->name && again->system_prompt == payload->system_prompt &&
                   again->llm_provider == payload->llm_provider &&
                   again->llm_model == payload->llm_model &&
                   again->tool_config == payload->tool_config,
               "agent item {} reads back as another", fuzz::Printable(written));
  } else {
    std::string title(in.Until('\n'));
    std::string name(in.Until('\n'));
    std::string role(in.Until('\n'));
    std::string_view body = in.Rest();
    DocumentItem parsed = ParseDocumentMarkdown(body);
    (void)parsed;
    if (!base::ValidUtf8(title) || !base::ValidUtf8(name) || !base::ValidUtf8(role)) return;
    std::string written = WriteDocumentMarkdown(title, name, role, body);
    DocumentItem again = ParseDocumentMarkdown(written);
    FUZZ_CHECK(again.title == title && again.name == name && again.role == role,
               "document item {} reads back with other front matter", fuzz::Printable(written));
  }
}
