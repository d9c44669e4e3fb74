// Building the services of the process in their fixed order and keeping them in the registry.
//
// Phase 1 (CreateAllServices) runs during initialisation and needs only the framework instance
// and the service configuration. Phase 2 (CreateFilesystemDependentServices) runs in the serve
// hook, after the file storage is open. Every step is one function below. Each service is kept
// in its typed member of Services and, by the same registration, under its name in the registry
// (the named view the record hooks read). Later steps take their collaborators from the members;
// a collaborator that is not built yet ends the step with an availability error naming it, so
// nothing is ever built halfway.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/background.h"
#include "app/registry.h"
#include "app/services.h"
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
namespace tallowfen::pipeline {
class RunningTasks;
}

namespace tallowfen::app {

// The token bucket of one pipeline stage: rate in tokens per second and burst (it starts full).
struct StageRateLimit {
  double rate = 1.0;
  int burst = 3;
};
StageRateLimit RateLimitForStage(std::string_view stage);

// The environment variable that makes the construction of one named service fail (for the
// tests of start-up failures): its value is the service's registry key.
inline constexpr std::string_view kFailConstructionVariable = "TALLOWFEN_TEST_FAIL_CONSTRUCTION";
// Tests only: pack installations hold after this many items (see PackServiceDeps).
inline constexpr std::string_view kPackInstallHoldVariable =
    "TALLOWFEN_TEST_PACK_INSTALL_HOLD_AFTER";

// The registry keys of phase 1 and of phase 2, each in the order the factory registers them.
// Every one goes through the factory's one registration, which the test switch reaches.
inline constexpr std::string_view kPhaseOneServices[] = {
    "llm",
    "provider_fetcher",
    "provider_resolver",
    "llm_service_factory",
    "llm_service_locator",
    "llm_status",
    "vector",
    "metadata_repository",
    "auth",
    "resource_authorizer",
    "document",
    "chunk_fetcher",
    "workspace_repository",
    "search",
    "search_realtime_publisher",
    "search_answer_streamer",
    "tool_registry",
    "agent_chat_manager",
    "agent_provider",
    "agent",
    "mention",
    "mcp_manager",
    "mcp",
    "mcp_reconciler",
    "mcp_oauth_token_repository",
    "mcp_oauth_token_service",
    "mcp_registry",
};
inline constexpr std::string_view kPhaseTwoServices[] = {
    "task_repository",
    "stage_result_cache",
    "pipeline",
    "content_extraction_polling",
    "chunking_polling",
    "embedding_polling",
    "workspace_reprocess_runner",
    "workspace",
    "editable_document_processor",
    "workflow_schema_loader",
    "workflow_resource_validator",
    "workflow_definition_loader",
    "workflow_definition_facet_service",
    "workflow_execution_repository",
    "trigger_instance_repository",
    "workflow_execution_step_repository",
    "workflow_execution_step_initializer",
    "expression_parser",
    "expression_resolver",
    "output_mapper",
    "workflow_execution_service",
    "workflow_trigger_handler",
    "workflow_cron_scheduler",
    "step_input_validator",
    "prompt_template_interpolator",
    "step_task_factory",
    "step_task_executor",
    "workflow_step_runner",
};
// Whether `name` is one of the keys above.
bool IsServiceName(std::string_view name);

// The classes the registry hands a service out as, besides its own (see ServiceRef).
template <class... Interfaces>
struct HandedOutAs {};

class ServiceFactory {
 public:
  // `app` may be null in tests that build only what needs no framework instance.
  ServiceFactory(std::shared_ptr<ServiceRegistry> registry, BackgroundServiceManager& background,
                 framework::App* app, std::shared_ptr<const config::Config> config);
  ~ServiceFactory();
  ServiceFactory(const ServiceFactory&) = delete;
  ServiceFactory& operator=(const ServiceFactory&) = delete;

  // The registration of `service` fails from now on, as a failed construction of it would
  // (start-up tests; see kFailConstructionVariable). `service` is one of the keys above.
  void FailConstructionOf(std::string service);

  // ---- Phase 1: the eleven steps, in order; the first failure ends it.
  base::Status CreateAllServices();

  // The services built so far.
  const Services& services() const { return services_; }

  // ---- Phase 2
  // Opens a file-storage handle of the framework (once); "failed to create filesystem: %w".
  base::Status InitializeFilesystem();
  // The six steps; fails at once without file storage.
  base::Status CreateFilesystemDependentServices();
  framework::files::Filesystem* Filesystem() const { return filesystem_.get(); }
  // Closes the file storage, if open.
  base::Status Close();

  // The tasks whose stage runs now (shared by the pollers, the workspace service and the
  // document hooks).
  std::shared_ptr<pipeline::RunningTasks> running_tasks() const { return running_tasks_; }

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

  struct Needed {
    std::string_view name;
    const void* service;  // the member's object, null while it is not built
  };
  // An availability error naming the first of `needed` that is not built yet.
  static base::Status Require(std::initializer_list<Needed> needed);
  // "no framework instance" when the factory was made without one.
  base::Status NeedApp() const;
  // The one registration of every service: `object` goes under `name` into the registry, handed
  // out as its own class and as each of Interfaces, and into `member`. The test switch makes it
  // fail for the service it names.
  template <class Member, class Impl, class... Interfaces>
  base::Status Register(const ServiceName& name, std::shared_ptr<Member>& member,
                        std::shared_ptr<Impl> object, HandedOutAs<Interfaces...> = {}) {
    if (auto st = RegisterNamed(name, ServiceRef::WithInterfaces<Interfaces...>(object)); !st)
      return st;
    member = std::move(object);
    return base::Ok();
  }
  // The registry half of Register (and the whole of it for the language-model layer, whose
  // members are set from the layer at once).
  base::Status RegisterNamed(const ServiceName& name, ServiceRef service);

  std::shared_ptr<ServiceRegistry> registry_;
  Services services_;
  BackgroundServiceManager& background_;
  framework::App* app_;
  std::shared_ptr<const config::Config> config_;
  std::unique_ptr<framework::files::Filesystem> filesystem_;
  // The tasks whose stage runs now: the pollers register them, the workspace service cancels.
  std::shared_ptr<pipeline::RunningTasks> running_tasks_;
  std::string fail_construction_of_;
};

}  // namespace tallowfen::app
