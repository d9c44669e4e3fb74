// The configuration file: YAML decoded into the runtime configuration, the defaults filled, the
// structural and edition checks, and the service configuration built from it. Never a crash;
// decoding is deterministic.
#include "config/config.h"
#include "fuzz/fuzz.h"

TALLOWFEN_FUZZ_TARGET(config) {
  using namespace tallowfen;
  auto decoded = config::Decode(data, "fuzz.yaml");
  if (!decoded) {
    auto again = config::Decode(data, "fuzz.yaml");
    FUZZ_CHECK(!again && again.error().Text() == decoded.error().Text(), "decoding twice differs");
    return;
  }
  config::RuntimeConfig runtime = *decoded;
  config::ApplyDefaults(runtime);
  (void)config::ValidateStructural(runtime);
  config::RuntimeConfig edition = runtime;
  config::ApplyEditionConfigDefaults(edition);
  (void)config::ValidateEditionConfig(edition);
  (void)config::ConfigFromRuntime(runtime);
}
