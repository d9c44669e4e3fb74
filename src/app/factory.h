// Building the services of the process in their fixed order and keeping them in the registry.
//
// Phase 1 (CreateAllServices) runs during initialisation and needs only the framework instance
// and the service configuration. Phase 2 (CreateFilesystemDependentServices) runs in the serve
// hook, after the file storage is open. Every step is one function below; a service whose
// package is not part of this build yet has a slot there, named in a comment, and the step
// registers what exists so far. Later steps look their collaborators up in the registry, so a
// slot left empty makes dependent steps skip (with a debug log) rather than fail.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/background.h"
#include "app/registry.h"
#include "base/error.h"

namespace tallowfen::config {
struct Config;
}
namespace tallowfen::framework {
class App;
namespace files {
class Filesystem;
}
}  // namespace tallowfen::framework
namespace tallowfen::llm {
struct Config;
class Provider;
class LLMService;
}  // namespace tallowfen::llm

namespace tallowfen::app {

// The token bucket of one pipeline stage: rate in tokens per second and burst (it starts full).
struct StageRateLimit {
  double rate = 1.0;
  int burst = 3;
};
StageRateLimit RateLimitForStage(std::string_view stage);

class ServiceFactory {
 public:
  // `app` may be null in tests that build only what needs no framework instance.
  ServiceFactory(std::shared_ptr<ServiceRegistry> registry, BackgroundServiceManager& background,
                 framework::App* app, std::shared_ptr<const config::Config> config);
  ~ServiceFactory();
  ServiceFactory(const ServiceFactory&) = delete;
  ServiceFactory& operator=(const ServiceFactory&) = delete;

  // ---- Phase 1: the eleven steps, in order; the first failure ends it.
  base::Status CreateAllServices();

  // ---- Phase 2
  // Opens a file-storage handle of the framework (once); "failed to create filesystem: %w".
  base::Status InitializeFilesystem();
  // The six steps; fails at once without file storage.
  base::Status CreateFilesystemDependentServices();
  framework::files::Filesystem* Filesystem() const { return filesystem_.get(); }
  // Closes the file storage, if open.
  base::Status Close();

  // ---- The default language-model service
  // One provider service by exact name: "openai", "bedrock", anything else Ollama.
  base::Result<std::shared_ptr<llm::Provider>> CreateProviderService(const std::string& name,
                                                                     bool embedding) const;
  llm::Config BuildProviderConfig(const std::string& name, bool embedding) const;

 private:
  base::Status RegisterCoreServices();
  // Phase 1 steps.
  base::Status CreateLLMService();
  base::Status CreateVectorService();
  base::Status CreateMetadataRepository();
  base::Status CreateAuthServices();
  base::Status CreateDocumentService();
  base::Status CreateChunkFetcher();
  base::Status CreateSearchService();
  base::Status CreateToolRegistry();
  base::Status CreateAgentService();
  base::Status CreateMentionService();
  base::Status CreateMCPService();
  // Phase 2 steps.
  base::Status CreatePipelineService();
  base::Status CreateWorkspaceService();
  base::Status RegisterBuiltinTools();
  base::Status CreateEditableDocumentProcessor();
  base::Status CreateWorkflowServices();
  base::Status RegisterWorkflowTools();

  // True when every key is registered; otherwise logs at debug which are missing for `what`.
  bool Available(std::string_view what, std::initializer_list<std::string_view> keys) const;
  base::Status Register(const ServiceName& name, ServiceRef service);

  std::shared_ptr<ServiceRegistry> registry_;
  BackgroundServiceManager& background_;
  framework::App* app_;
  std::shared_ptr<const config::Config> config_;
  std::unique_ptr<framework::files::Filesystem> filesystem_;
};

}  // namespace tallowfen::app
