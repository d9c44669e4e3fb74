#include "app/factory.h"

#include <chrono>

#include <fmt/format.h>

#include "app/llm_factory.h"
#include "auth/auth.h"
#include "config/config.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/settings/settings.h"
#include "importer/provider.h"
#include "importer/validator.h"
#include "llm/bedrock/bedrock.h"
#include "llm/ollama/ollama.h"
#include "llm/openai/openai.h"
#include "llm/service.h"
#include "llm/tracked.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "pipeline/orchestrator.h"
#include "realtime/realtime.h"
#include "tools/caller.h"
#include "tools/registry.h"
#include "vector/service.h"
#include "workspace/repository.h"
#include "workspace/runner.h"
#include "workspace/service.h"
#include "workspace/tracker.h"

namespace tallowfen::app {
namespace {

// Runs one step and wraps its failure as the step's creation error.
base::Status Step(std::string_view label, base::Status st) {
  if (st) return st;
  return base::Fail(NewServiceCreationError(std::string(label), st.error()));
}

llm::AWSConfig ToLlmAws(const config::AwsConfig& a) {
  llm::AWSConfig out;
  out.region = a.region;
  out.aws_profile = a.aws_profile;
  out.access_key_id = a.access_key_id;
  out.secret_access_key = a.secret_access_key;
  out.endpoint = a.endpoint;
  out.role_arn = a.role_arn;
  out.enable_debug_logging = a.enable_debug_logging;
  return out;
}

int Seconds(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

StageRateLimit RateLimitForStage(std::string_view stage) {
  struct Entry {
    std::string_view name;
    StageRateLimit limit;
  };
  static constexpr Entry kTable[] = {
      {"preprocessing", {5.0, 10}},
      {"content_extraction", {2.0, 5}},
      {"chunking", {3.0, 8}},
      {"embedding_generation", {0.5, 2}},
      {"indexing", {1.5, 4}},
      {"quality_validation", {2.5, 6}},
      {"metadata_enrichment", {4.0, 12}},
      {"vector_storage", {1.0, 3}},
  };
  for (const Entry& e : kTable) {
    if (e.name == stage) return e.limit;
  }
  return {1.0, 3};
}

ServiceFactory::ServiceFactory(std::shared_ptr<ServiceRegistry> registry,
                               BackgroundServiceManager& background, framework::App* app,
                               std::shared_ptr<const config::Config> config)
    : registry_(std::move(registry)),
      background_(background),
      app_(app),
      config_(std::move(config)) {}

ServiceFactory::~ServiceFactory() { (void)Close(); }

bool ServiceFactory::Available(std::string_view what,
                               std::initializer_list<std::string_view> keys) const {
  std::string missing;
  for (std::string_view k : keys) {
    if (registry_->IsServiceRegistered(std::string(k))) continue;
    if (!missing.empty()) missing += ", ";
    missing += k;
  }
  if (missing.empty()) return true;
  log::Debug().Str("skipped", what).Str("missing", missing).Msg("Service not built in this build");
  return false;
}

base::Status ServiceFactory::Register(const ServiceName& name, ServiceRef service) {
  return registry_->RegisterService(name, std::move(service));
}

// ---- Phase 1

base::Status ServiceFactory::CreateAllServices() { return RegisterCoreServices(); }

base::Status ServiceFactory::RegisterCoreServices() {
  struct Entry {
    std::string_view label;
    base::Status (ServiceFactory::*run)();
  };
  static constexpr Entry kSteps[] = {
      {"llm", &ServiceFactory::CreateLLMService},
      {"vector", &ServiceFactory::CreateVectorService},
      {"metadata_repository", &ServiceFactory::CreateMetadataRepository},
      {"auth", &ServiceFactory::CreateAuthServices},
      {"document", &ServiceFactory::CreateDocumentService},
      {"chunk_fetcher", &ServiceFactory::CreateChunkFetcher},
      {"search", &ServiceFactory::CreateSearchService},
      {"tool_registry", &ServiceFactory::CreateToolRegistry},
      {"agent", &ServiceFactory::CreateAgentService},
      {"mention", &ServiceFactory::CreateMentionService},
      {"mcp", &ServiceFactory::CreateMCPService},
  };
  for (const Entry& s : kSteps) {
    if (auto st = Step(s.label, (this->*s.run)()); !st) return st;
  }
  return base::Ok();
}

llm::Config ServiceFactory::BuildProviderConfig(const std::string& name, bool embedding) const {
  const config::LlmConfig& l = config_->llm;
  llm::Config c;
  c.api_key = name == "bedrock" ? std::string() : l.api_key;
  c.url = l.url;
  c.fallback_urls = l.fallback_urls;
  c.model = l.model;
  c.embedding_model = l.embedding_model;
  c.vector_dimensions = config_->vector.vector_dimensions;
  c.timeout = Seconds(l.timeout);
  c.max_retries = l.max_retries;
  c.health_check_interval = Seconds(l.health_check_interval);
  c.embedding_provider = l.embedding_provider;
  c.enable_prompt_cache = l.enable_prompt_cache;
  c.provider = name;
  const std::optional<config::AwsConfig>* aws = &l.aws;
  if (embedding && name == "bedrock" && config_->embedding_llm_aws)
    aws = &config_->embedding_llm_aws;
  if (*aws) c.aws = ToLlmAws(**aws);
  return c;
}

base::Result<std::shared_ptr<llm::Provider>> ServiceFactory::CreateProviderService(
    const std::string& name, bool embedding) const {
  llm::Config c = BuildProviderConfig(name, embedding);
  base::Result<std::unique_ptr<llm::Provider>> made = base::Fail("no provider");
  if (name == "openai") {
    made = llm::openai::NewOpenAIService(c);
  } else if (name == "bedrock") {
    made = llm::bedrock::NewBedrockService(&c);
  } else {
    made = llm::ollama::NewOllamaService(c);
  }
  if (!made) return base::Fail(made.error());
  return std::shared_ptr<llm::Provider>(std::move(*made));
}

// Step 1: "llm", "provider_fetcher", "provider_resolver", "llm_service_factory",
// "llm_service_locator".
base::Status ServiceFactory::CreateLLMService() {
  std::string chat = config_->llm.provider.empty() ? "ollama" : config_->llm.provider;
  std::string embed =
      config_->llm.embedding_provider.empty() ? chat : config_->llm.embedding_provider;
  std::shared_ptr<llm::LLMService> service;
  if (chat == embed) {
    auto one = CreateProviderService(chat, false);
    if (!one) return base::Fail(NewServiceCreationError("llm", one.error()));
    service = *one;
  } else {
    auto embedding = CreateProviderService(embed, true);
    if (!embedding) return base::Fail(NewServiceCreationError("llm", embedding.error()));
    auto chat_service = CreateProviderService(chat, false);
    if (!chat_service) return base::Fail(NewServiceCreationError("llm", chat_service.error()));
    // Embedding requests go to the first, everything else to the second.
    service = llm::NewCompositeLLMService(*embedding, *chat_service);
  }
  // The usage tracker writes through the store once the framework is bootstrapped.
  framework::App* app = app_;
  LLMLayer layer =
      BuildLLMLayer([app] { return app->StorePtr(); }, std::move(service),
                    BuildProviderConfig(chat, false), config_->vector.vector_dimensions,
                    DefaultProviderConstructors(), [app] { return app->EncryptionKey(); });
  return RegisterLLMLayer(*registry_, layer);
}

// Step 2: "vector".
base::Status ServiceFactory::CreateVectorService() {
  if (config_->vector.provider != config::kVectorProviderSqliteVec) {
    return base::Fail(NewServiceCreationError(
        "vector", base::Error(fmt::format(
                      "unsupported vector provider \"{}\" for Personal edition (use sqlite-vec)",
                      config_->vector.provider))));
  }
  // Slot: NewSQLiteVecProvider (vector settings, framework instance) is registered as "vector";
  // its schema is ensured by the serve hook.
  return base::Ok();
}

// Step 3: "metadata_repository".
base::Status ServiceFactory::CreateMetadataRepository() {
  auto repository = std::make_shared<metadata::MetadataRepository>(*app_);
  if (auto st = Register("metadata_repository", repository); !st)
    return base::Fail(NewServiceRegistrationError("metadata_repository", st.error()));
  return base::Ok();
}

// Step 4: "auth", "resource_authorizer".
base::Status ServiceFactory::CreateAuthServices() {
  if (auto st = Register("auth", std::make_shared<auth::AuthorizationService>(*app_)); !st)
    return st;
  return Register("resource_authorizer", std::make_shared<auth::ResourceAuthorizerImpl>(*app_));
}

// Step 5: "document".
base::Status ServiceFactory::CreateDocumentService() {
  if (!Available("document", {"metadata_repository", "resource_authorizer"})) return base::Ok();
  // Slot: NewDocumentService (framework instance, metadata repository, resource authorizer).
  return base::Ok();
}

// Step 6: "chunk_fetcher".
base::Status ServiceFactory::CreateChunkFetcher() {
  // Slot: the chunk fetcher over the framework instance.
  return base::Ok();
}

// Step 7: "workspace_repository", "search", "search_realtime_publisher".
base::Status ServiceFactory::CreateSearchService() {
  // The workspace repository serves the workspace service as well, so it is built even when
  // the search service cannot be.
  if (app_ != nullptr) {
    auto repository = workspace::NewWorkspaceRepository(app_);
    if (!repository)
      return base::Fail(NewServiceCreationError("workspace_repository", repository.error()));
    if (auto st = Register("workspace_repository", *repository); !st) return st;
    auto read_back =
        GetTypedService<workspace::WorkspaceRepository>(*registry_, "workspace_repository");
    if (!read_back)
      return base::Fail(NewServiceAvailabilityError("workspace_repository", read_back.error()));
  }
  if (Available("search", {"vector", "llm_service_locator", "provider_resolver", "document",
                           "chunk_fetcher", "workspace_repository"})) {
    // Slot: the scope resolver (workspace::NewWorkspaceScopeResolver over the
    // "workspace_repository" built above), the keyword searcher and the search service
    // ("search").
  }
  if (app_ == nullptr) return base::Ok();
  return Register("search_realtime_publisher",
                  std::make_shared<realtime::FrameworkPublisher>(app_->Realtime()));
}

// Step 8: "tool_registry".
base::Status ServiceFactory::CreateToolRegistry() {
  if (!Available("tool_registry", {"resource_authorizer"})) return base::Ok();
  auto authorizer = GetTypedService<tools::ResourceAuthorizer>(*registry_, "resource_authorizer");
  if (!authorizer)
    return base::Fail(NewServiceAvailabilityError("resource_authorizer", authorizer.error()));
  std::shared_ptr<tools::ToolRegistry> tool_registry = tools::NewToolRegistry(*authorizer);
  return Register("tool_registry", tool_registry);
}

// Step 9: "agent_chat_manager", "agent_provider", "agent"; lifecycle "agent_session_manager".
base::Status ServiceFactory::CreateAgentService() {
  if (!Available("agent", {"llm", "search", "provider_resolver", "llm_service_factory",
                           "llm_service_locator", "tool_registry", "resource_authorizer"}))
    return base::Ok();
  // Slot: the chat manager, the agent provider, the streaming-session manager, the agent
  // service and its session-manager lifecycle adapter.
  return base::Ok();
}

// Step 10: "mention".
base::Status ServiceFactory::CreateMentionService() {
  // Slot: the mention adapter over the framework instance and the name-based mention searcher.
  return base::Ok();
}

// Step 11: "mcp_manager", "mcp" (also a lifecycle service), "mcp_reconciler",
// "mcp_oauth_token_repository", "mcp_oauth_token_service", "mcp_registry".
base::Status ServiceFactory::CreateMCPService() {
  if (!Available("mcp", {"tool_registry", "resource_authorizer"})) return base::Ok();
  // Slot: the server configuration provider, the OAuth token repository and service, the client
  // manager and its lifecycle adapter, and the tools reconciler.
  return base::Ok();
}

// ---- Phase 2

base::Status ServiceFactory::InitializeFilesystem() {
  if (filesystem_) return base::Ok();
  if (app_ == nullptr) return base::Fail("failed to create filesystem: no framework instance");
  framework::files::StorageOptions options;
  options.data_dir = app_->DataDir();
  options.settings = &app_->Settings();
  auto fs = framework::files::NewFilesystem(options);
  if (!fs) return base::Fail(base::Wrap("failed to create filesystem", fs.error()));
  filesystem_ = std::move(*fs);
  return base::Ok();
}

base::Status ServiceFactory::Close() {
  if (!filesystem_) return base::Ok();
  auto st = filesystem_->Close();
  filesystem_.reset();
  return st;
}

base::Status ServiceFactory::CreateFilesystemDependentServices() {
  if (!filesystem_)
    return base::Fail(
        "filesystem must be initialized before creating filesystem-dependent services");
  if (auto st = Step("pipeline", CreatePipelineService()); !st) return st;
  if (auto st = Step("workspace", CreateWorkspaceService()); !st) return st;
  if (auto st = RegisterBuiltinTools(); !st) return st;
  if (auto st = Step("editable_document_processor", CreateEditableDocumentProcessor()); !st)
    return st;
  if (auto st = Step("workflow_trigger_handler", CreateWorkflowServices()); !st) return st;
  return RegisterWorkflowTools();
}

// Step 1: "task_repository", "stage_result_cache", "pipeline" (also a lifecycle service), the
// conversion-service check, then the three stage pollers.
base::Status ServiceFactory::CreatePipelineService() {
  // Slot: the task repository, the stage-result cache (framework instance, file storage), the
  // completion callback and the orchestrator ("pipeline", registered in the registry and as
  // the lifecycle service "pipeline").
  const config::ImporterConfig& imp = config_->importer;
  if (imp.provider != importer::Provider::kDocling) {
    return base::Fail(
        fmt::format("personal edition supports only VQ_IMPORTER_PROVIDER={} (got \"{}\")",
                    importer::ProviderName(importer::Provider::kDocling),
                    importer::ProviderName(imp.provider)));
  }
  // The server does not start while no address of the conversion service answers.
  importer::DoclingValidator validator(importer::Endpoints{imp.url, imp.fallback_urls});
  if (auto st = validator.Validate(base::Context::Background()); !st) return st;
  // Slot: the content-extraction, chunking and embedding stages with their buckets
  // (RateLimitForStage "content_extraction", "chunking", "embedding_generation") and pollers,
  // registered as "content_extraction_polling", "chunking_polling" and "embedding_polling"
  // and as polling services of the same names.
  return base::Ok();
}

// Step 2: "workspace", "workspace_reprocess_runner"; lifecycle "reprocess_tracker" and
// "workspace_reprocess_runner".
base::Status ServiceFactory::CreateWorkspaceService() {
  if (!Available("workspace", {"pipeline", "metadata_repository", "workspace_repository"}))
    return base::Ok();
  auto task_creator = GetTypedService<pipeline::TaskCreator>(*registry_, "pipeline");
  if (!task_creator)
    return base::Fail(NewServiceAvailabilityError("pipeline", task_creator.error()));
  // Without a vector store a reprocess with index recreation only logs that it kept the vectors.
  std::shared_ptr<vector::VectorService> vectors;
  if (registry_->IsServiceRegistered("vector")) {
    auto v = GetTypedService<vector::VectorService>(*registry_, "vector");
    if (!v) return base::Fail(NewServiceAvailabilityError("vector", v.error()));
    vectors = *v;
  }
  auto metadata = GetTypedService<metadata::MetadataRepository>(*registry_, "metadata_repository");
  if (!metadata)
    return base::Fail(NewServiceAvailabilityError("metadata_repository", metadata.error()));
  auto repository =
      GetTypedService<workspace::WorkspaceRepository>(*registry_, "workspace_repository");
  if (!repository)
    return base::Fail(NewServiceAvailabilityError("workspace_repository", repository.error()));

  std::shared_ptr<workspace::ReprocessTrackerImpl> tracker = workspace::NewReprocessTracker();
  workspace::WorkspaceServiceDeps deps;
  deps.app = app_;
  deps.repository = *repository;
  deps.task_creator = *task_creator;
  deps.vector_service = vectors;
  deps.tracker = tracker;
  deps.metadata = *metadata;
  auto service = workspace::NewWorkspaceService(std::move(deps));
  if (!service) return base::Fail(service.error());
  // The tracker holds the service weakly: the service already holds the tracker.
  std::weak_ptr<workspace::WorkspaceService> weak = *service;
  tracker->SetProgressCheckerCallback(
      [weak](const base::Context& ctx, const workspace::ReprocessOperationPtr& op) {
        auto s = weak.lock();
        if (!s) return base::Status(base::Ok());
        return s->CheckReprocessProgress(ctx, op);
      });
  // Both background parts stop (cancelled and joined) at shut-down, before the services go.
  auto runner = std::make_shared<workspace::ReprocessRunner>();
  if (auto st = background_.RegisterLifecycleService("reprocess_tracker", tracker); !st) return st;
  if (auto st = background_.RegisterLifecycleService("workspace_reprocess_runner", runner); !st)
    return st;
  if (auto st = Register("workspace_reprocess_runner", runner); !st) return st;
  return Register("workspace", *service);
}

// Step 3: the built-in tools in the tool registry.
base::Status ServiceFactory::RegisterBuiltinTools() {
  if (!Available("built-in tools", {"tool_registry", "search", "document", "workspace"}))
    return base::Ok();
  // Slot: the search, document, workspace and metadata tools ("failed to register built-in
  // tools: %w" on a refusal).
  return base::Ok();
}

// Step 4: "editable_document_processor" (also a lifecycle service).
base::Status ServiceFactory::CreateEditableDocumentProcessor() {
  if (!Available("editable_document_processor", {"workspace"})) return base::Ok();
  // Slot: the processing starter over the workspace service, the edited-documents finder and
  // the re-processor (5 minutes interval and idle threshold, batch size 10).
  return base::Ok();
}

// Step 5: the workflow engine, "workflow_schema_loader" ... "workflow_step_runner".
base::Status ServiceFactory::CreateWorkflowServices() {
  if (!Available("workflow engine",
                 {"resource_authorizer", "tool_registry", "agent", "agent_provider"}))
    return base::Ok();
  // Slot: schema loader, resource validator, definition loader, facet service, repositories,
  // step initializer, expression parser and resolver, output mapper, execution service,
  // trigger handler, cron scheduler (lifecycle), step task factory and executor, step runner
  // (polling, every workflow.step_runner_polling_interval_seconds).
  return base::Ok();
}

// Step 6: the workflow tool in the tool registry.
base::Status ServiceFactory::RegisterWorkflowTools() {
  if (!Available("workflow_tool", {"tool_registry", "workflow_schema_loader"})) return base::Ok();
  // Slot: a second schema loader and the workflow tool ("failed to register workflow_tool: %w").
  return base::Ok();
}

}  // namespace tallowfen::app
