/*
 * Builds the server's services in two phases and puts them in a registry; those with background
 * work also go to a background manager. Phase one makes model access, storage, search, agent chat
 * and MCP. Phase two needs the filesystem opened first and adds the document pipeline, workspaces,
 * tools and the workflow engine. Steps pass objects on through the shared services_ struct: each
 * reads what earlier steps left there and fills in its own members, so the order of steps is the
 * order of dependencies. The first error ends a phase, and what was registered before it stays
 * registered.
 */
#include "app/factory.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/agent_provider.h"
#include "agent/chat_store.h"
#include "agent/service.h"
#include "agent/sessions.h"
#include "app/hooks_documents.h"
#include "app/llm_factory.h"
#include "auth/auth.h"
#include "auth/caller.h"
#include "chunking/chunk_fetcher.h"
#include "chunking/chunking.h"
#include "config/config.h"
#include "config/keys.h"
#include "document/document.h"
#include "document/editable_processor.h"
#include "document/service.h"
#include "embedding/embedding.h"
#include "extractor/extractor.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/httpclient/httpclient.h"
#include "framework/settings/settings.h"
#include "importer/docling.h"
#include "importer/provider.h"
#include "importer/validator.h"
#include "llm/bedrock/bedrock.h"
#include "llm/ollama/ollama.h"
#include "llm/openai/openai.h"
#include "llm/provider.h"
#include "llm/reachability.h"
#include "llm/service.h"
#include "llm/tracked.h"
#include "log/log.h"
#include "mcp/bridge.h"
#include "mcp/config.h"
#include "mcp/manager.h"
#include "mcp/reconciler.h"
#include "mcp/tokens.h"
#include "mention/mention.h"
#include "metadata/metadata.h"
#include "pipeline/orchestrator.h"
#include "pipeline/poller.h"
#include "pipeline/result_cache.h"
#include "pipeline/running.h"
#include "pipeline/task.h"
#include "realtime/realtime.h"
#include "search/routes.h"
#include "search/service_impl.h"
#include "tools/builtin/tools_initializer.h"
#include "tools/registry.h"
#include "tools/workflow/workflow_tool.h"
#include "vector/service.h"
#include "vector/sqlite_vec.h"
#include "workflow/cron_scheduler.h"
#include "workflow/definition_loader.h"
#include "workflow/execution.h"
#include "workflow/execution_locks.h"
#include "workflow/execution_service.h"
#include "workflow/expression.h"
#include "workflow/facets.h"
#include "workflow/ports.h"
#include "workflow/resource_validator.h"
#include "workflow/schema_loader.h"
#include "workflow/step_factory.h"
#include "workflow/step_io.h"
#include "workflow/step_runner.h"
#include "workflow/step_task.h"
#include "workflow/subworkflow.h"
#include "workflow/trigger.h"
#include "workspace/repository.h"
#include "workspace/runner.h"
#include "workspace/scope.h"
#include "workspace/service.h"
#include "workspace/tracker.h"

namespace tallowfen::app {
namespace {

// Runs one step and wraps its failure as the step's creation error.
base::Status Step(std::string_view label, base::Status st) {
  // A status converts to true on success, so a good result passes through untouched. On failure
  // the original error is kept as the cause inside a creation error that carries the label.
  if (st) return st;
  return base::Fail(NewServiceCreationError(std::string(label), st.error()));
}

// Copies the AWS settings field by field, since the configuration and the model layer each have
// their own struct. A field added to both structs reaches the providers only when it is also
// copied here.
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

// The cast cuts toward zero, so 1500 ms becomes 1 and 900 ms becomes 0. A configured duration
// below one second therefore reaches the model providers as 0.
int Seconds(base::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The search service over its collaborators (registered as "search"); every one is built.
base::Result<std::shared_ptr<search::SearchService>> BuildSearchService(
    const Services& services, framework::App& app, const config::Config& config) {
  // One scope resolver for the keyword searcher and the service.
  std::shared_ptr<workspace::WorkspaceScopeResolver> scope =
      workspace::NewWorkspaceScopeResolver(services.workspace_repository);
  // Everything taken from services here must already be filled in. CreateSearchService checks most
  // of it with Require, and registers the workspace repository itself just before calling this
  // function.
  search::SearchServiceDeps deps;
  deps.vector_searcher = services.vector;
  deps.llm_locator = services.llm_service_locator;
  deps.provider_resolver = services.provider_resolver;
  deps.document_fetcher = services.document;
  deps.chunk_fetcher = services.chunk_fetcher;
  deps.keyword_searcher = std::make_shared<search::DBKeywordSearcher>(app, scope);
  deps.scope_resolver = scope;
  deps.config.rag_context_limit = config.search.rag_context_limit;
  deps.config.rrf_constant = config.search.rrf_constant;
  return search::NewSearchService(std::move(deps));
}

// A duration from the configuration, or `fallback` when it is not set.
base::Duration OrDefault(base::Duration configured, base::Duration fallback) {
  // Zero and negative durations both count as not set: with a fallback of 5 s, a configured 0
  // gives 5 s and a configured 2 s stays 2 s. An interval of zero can therefore not be asked for
  // through the configuration.
  return configured > base::Duration::zero() ? configured : fallback;
}

// The file reader of content extraction: the uploaded file of a document.
class DocumentFileReader final : public extractor::FileReader {
 public:
  // Only a reference is kept, so the framework instance has to outlive the reader and the
  // extraction stage that holds it.
  explicit DocumentFileReader(framework::App& app) : app_(app) {}
  base::Result<std::string> ReadFile(const base::Context& ctx, std::string_view document_id,
                                     std::string_view path) override {
    (void)ctx;
    (void)path;  // the file is found through the document record, not its path
    return ReadDocumentFile(app_, document_id);
  }

 private:
  framework::App& app_;
};

// The agent chat as the workflow engine's agent step sees it.
class WorkflowAgentAdapter final : public workflow::AgentStepService {
 public:
  // Shares ownership of both agent services: the provider answers lookups of agents and the
  // service runs the chat turns.
  WorkflowAgentAdapter(std::shared_ptr<agent::AgentService> service,
                       std::shared_ptr<agent::AgentProvider> provider)
      : service_(std::move(service)), provider_(std::move(provider)) {}

  base::Result<std::string> GetAgent(const base::Context& ctx, std::string_view agent_id,
                                     const auth::CallerInfo* caller) override {
    // The caller is passed on with the lookup, so the provider decides with the caller's identity
    // at hand. Only the id leaves this method; the rest of the agent record stays on the agent
    // side.
    auto agent = provider_->GetAgent(ctx, agent_id, caller);
    if (!agent) return base::Fail(agent.error());
    return agent->id;
  }

  base::Result<workflow::AgentTurnReply> SendMessage(const base::Context& ctx,
                                                     const workflow::AgentTurnRequest& request,
                                                     const auth::CallerInfo* caller) override {
    // Translates the engine's request into an agent request. The turn is not streamed, because the
    // agent step wants the finished reply as a return value and has no stream to listen to.
    agent::SendAgentRequest send;
    send.chat_id = request.chat_id;
    send.content = request.content;
    send.stream = false;
    agent::AgentRequestOptions options;
    options.agent_id = request.agent_id;
    options.system_prompt = request.system_prompt;
    options.llm_provider_id = request.provider_id;
    options.llm_model = request.llm_model;
    // A scope is set only when there is an id for it. A request with a scope type but an empty id
    // is sent without a scope, rather than with one that points at nothing.
    if (!request.scope_id.empty())
      options.scope = agent::ChatScope{request.scope_type, request.scope_id};
    send.options = std::move(options);
    auto reply = service_->SendMessage(ctx, send, caller);
    if (!reply) return base::Fail(reply.error());
    workflow::AgentTurnReply out;
    out.chat_id = reply->chat_id;
    const agent::ChatMessage& m = reply->message;
    // The message stays unset when the reply has neither an id nor content, so the engine can tell
    // "no message" from an empty one. An id with empty content still counts as a message. The
    // usage figures travel inside the message and are left out along with it.
    if (!m.id.empty() || !m.content.empty()) {
      out.message = workflow::AgentReplyMessage{m.id,
                                                m.chat_id,
                                                m.content,
                                                m.usage_input_tokens,
                                                m.usage_output_tokens,
                                                m.usage_duration_ms};
    }
    return out;
  }

 private:
  std::shared_ptr<agent::AgentService> service_;
  std::shared_ptr<agent::AgentProvider> provider_;
};

// The MCP client manager as the workflow engine's MCP tool executor.
class WorkflowMCPAdapter final : public workflow::MCPToolExecutor {
 public:
  // The engine and the MCP code each declare an interface called MCPToolExecutor. This class
  // implements the engine's and holds the MCP one, which keeps the engine from depending on the
  // MCP types.
  explicit WorkflowMCPAdapter(std::shared_ptr<mcp::MCPToolExecutor> manager)
      : manager_(std::move(manager)) {}
  base::Result<tools::ToolResult> ExecuteTool(const base::Context& ctx,
                                              const auth::CallerInfo* caller,
                                              std::string_view server_id,
                                              std::string_view remote_name,
                                              const nlohmann::json& arguments) override {
    return manager_->ExecuteTool(ctx, caller, server_id, remote_name, arguments);
  }

 private:
  std::shared_ptr<mcp::MCPToolExecutor> manager_;
};

// The embedding model server as the reasons of failed documents name it: its address without
// user information or query, or the Bedrock region.
std::string EmbeddingServerForUsers(const config::Config& c) {
  // The embedding provider wins, then the chat provider, then "ollama", which is the same order
  // CreateLLMService uses to pick the provider for embeddings. With chat "openai" and no embedding
  // provider the result is "openai".
  std::string provider = !c.llm.embedding_provider.empty() ? c.llm.embedding_provider
                         : !c.llm.provider.empty()         ? c.llm.provider
                                                           : "ollama";
  if (provider == "bedrock") {
    // The embedding block is taken as a whole when it is present. If it has no region, the text is
    // plain "AWS Bedrock"; the region of the general block is not used to fill the gap.
    const std::optional<config::AwsConfig>& aws =
        c.embedding_llm_aws ? c.embedding_llm_aws : c.llm.aws;
    return aws && !aws->region.empty() ? "AWS Bedrock (" + aws->region + ")" : "AWS Bedrock";
  }
  // This text ends up in failure reasons that users read, so the address is redacted before it
  // leaves the configuration.
  return config::RedactUrl(c.llm.url);
}

// Each call makes a new bucket, so the stages do not draw on each other's tokens: a busy chunking
// stage leaves the embedding stage's allowance alone.
std::shared_ptr<pipeline::RateLimiter> BucketForStage(std::string_view stage) {
  StageRateLimit limit = RateLimitForStage(stage);
  return std::make_shared<pipeline::TokenBucket>(limit.rate, limit.burst);
}

}  // namespace

// The name has to equal an entry in the list of either phase. Each search returns the end of its
// own list when nothing matches, so both results are compared with their own end.
bool IsServiceName(std::string_view name) {
  return std::ranges::find(kPhaseOneServices, name) != std::end(kPhaseOneServices) ||
         std::ranges::find(kPhaseTwoServices, name) != std::end(kPhaseTwoServices);
}

// The first number of a limit is the rate and the second the burst, as BucketForStage passes them
// to the token bucket. "chunking" gives a rate of 3.0 and a burst of 8; a stage name that is not
// in the table gets 1.0 and 3 instead of an error.
StageRateLimit RateLimitForStage(std::string_view stage) {
  struct Entry {
    std::string_view name;
    StageRateLimit limit;
  };
  // Built at compile time and searched in order. The names are views of string literals, which
  // live as long as the program.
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
  // An unknown or misspelt stage ends here and is still limited, though with these general figures
  // rather than its own.
  return {1.0, 3};
}

// The background manager is held by reference and the framework instance by plain pointer, so both
// must outlive the factory. The instance may be null; steps that cannot work without it call
// NeedApp. The set of running tasks is made here because the stage pollers and the workspace
// service, built in different steps, must share one.
ServiceFactory::ServiceFactory(std::shared_ptr<ServiceRegistry> registry,
                               BackgroundServiceManager& background, framework::App* app,
                               std::shared_ptr<const config::Config> config)
    : registry_(std::move(registry)),
      background_(background),
      app_(app),
      config_(std::move(config)),
      running_tasks_(std::make_shared<pipeline::RunningTasks>()) {}

// Names the service whose registration RegisterNamed will then refuse, which lets a start-up
// failure at a chosen point be tried out. An empty name switches this off.
void ServiceFactory::FailConstructionOf(std::string service) {
  fail_construction_of_ = std::move(service);
}

// Shutdown closes the factory and logs a failure; this only catches a factory never shut down.
ServiceFactory::~ServiceFactory() { (void)Close(); }

// Goes through the list in order and reports the first null pointer, so a step with two missing
// services names only the earlier one. The pointers are looked at during the call and not kept.
base::Status ServiceFactory::Require(std::initializer_list<Needed> needed) {
  for (const Needed& n : needed) {
    if (n.service != nullptr) continue;
    return base::Fail(NewServiceAvailabilityError(
        std::string(n.name), base::Error(fmt::format("service {} not found", n.name))));
  }
  return base::Ok();
}

// For the steps that dereference app_ right away. It turns a missing instance into an ordinary
// error, which the caller wraps with the name of the step.
base::Status ServiceFactory::NeedApp() const {
  if (app_ != nullptr) return base::Ok();
  return base::Fail("no framework instance");
}

// The requested failure is produced at registration, so the service object has already been built
// and the registry is left untouched. The error text names the setting, which tells a deliberate
// failure from a real one.
base::Status ServiceFactory::RegisterNamed(const ServiceName& name, ServiceRef service) {
  if (!fail_construction_of_.empty() && name == fail_construction_of_) {
    return base::Fail(base::Error(fmt::format("the construction of {} was made to fail ({} is set)",
                                              name, kFailConstructionVariable)));
  }
  return registry_->RegisterService(name, std::move(service));
}

// ---- Phase 1

namespace {

// One GET of the server's address, five seconds at most.
llm::ModelServerMonitor::Probe ModelServerProbe(std::string url) {
  // The address is moved into the returned function, so the probe does not depend on the
  // configuration staying alive.
  return [url = std::move(url)](const base::Context& ctx) -> base::Status {
    framework::httpclient::Request req;
    req.url = url;
    req.timeout = std::chrono::seconds(5);
    // At most 65,536 bytes of the answer are accepted. The body is never looked at, so a server
    // that sends a large page should not cost memory on each probe.
    req.max_response_bytes = 64 * 1024;
    // One client serves all probes. As a static local it is made on the first probe, and the
    // language guarantees that this happens once even when two threads arrive together.
    static const framework::httpclient::Client http;
    auto reply = http.Do(ctx, req);
    if (!reply) return base::Fail(reply.error());
    return base::Ok();  // any answer, whatever its status, is an answer
  };
}

}  // namespace

// Runs phase one only. Phase two is started separately by InitializeFilesystem and then
// CreateFilesystemDependentServices.
base::Status ServiceFactory::CreateAllServices() { return RegisterCoreServices(); }

// Runs the steps of phase one from a table of labels and member functions. A new step has to go
// after the steps whose services it requires, or its Require call fails at start.
base::Status ServiceFactory::RegisterCoreServices() {
  struct Entry {
    std::string_view label;
    base::Status (ServiceFactory::*run)();
  };
  // The order matters: search requires the model locator, the vector store, documents and the
  // chunk fetcher; agent chat requires the tool registry; MCP requires the tool registry and the
  // authorizer made under "auth".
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
    // The label wraps whatever the step returns. A step that already made a creation error of its
    // own therefore shows up with two layers, the outer one naming the step and the inner one the
    // service.
    if (auto st = Step(s.label, (this->*s.run)()); !st) return st;
  }
  return base::Ok();
}

// Merges the model and vector settings into the one struct the providers take. The embedding flag
// changes the result only for Bedrock, where embeddings may use their own AWS block.
llm::Config ServiceFactory::BuildProviderConfig(const std::string& name, bool embedding) const {
  const config::LlmConfig& l = config_->llm;
  llm::Config c;
  // Bedrock gets no API key, since its credentials come from the AWS block set at the end of this
  // method.
  c.api_key = name == "bedrock" ? std::string() : l.api_key;
  c.url = l.url;
  c.fallback_urls = l.fallback_urls;
  c.model = l.model;
  c.embedding_model = l.embedding_model;
  // The width is read from the vector settings and not from the model settings, so the provider
  // and the vector store are configured with the same number.
  c.vector_dimensions = config_->vector.vector_dimensions;
  c.timeout = Seconds(l.timeout);
  c.max_retries = l.max_retries;
  c.health_check_interval = Seconds(l.health_check_interval);
  c.embedding_provider = l.embedding_provider;
  c.enable_prompt_cache = l.enable_prompt_cache;
  c.provider = name;
  // Points at one of the two optional blocks to avoid copying it. For an embedding provider named
  // "bedrock" the separate block is used if it is configured; in the other cases the general one
  // is, and if that is absent too, c.aws stays unset.
  const std::optional<config::AwsConfig>* aws = &l.aws;
  if (embedding && name == "bedrock" && config_->embedding_llm_aws)
    aws = &config_->embedding_llm_aws;
  if (*aws) c.aws = ToLlmAws(**aws);
  return c;
}

// Makes a provider by name. A name other than "openai" or "bedrock" leads to Ollama, so a misspelt
// name is not reported here.
base::Result<std::shared_ptr<llm::Provider>> ServiceFactory::CreateProviderService(
    const std::string& name, bool embedding) const {
  llm::Config c = BuildProviderConfig(name, embedding);
  // The result type needs a starting value. This error is overwritten in each of the three
  // branches below and so does not reach the caller.
  base::Result<std::unique_ptr<llm::Provider>> made = base::Fail("no provider");
  if (name == "openai") {
    made = llm::openai::NewOpenAIService(c);
  } else if (name == "bedrock") {
    made = llm::bedrock::NewBedrockService(&c);
  } else {
    made = llm::ollama::NewOllamaService(c);
  }
  if (!made) return base::Fail(made.error());
  // The constructors hand over sole ownership. It becomes shared here because several parts of the
  // model layer keep the same provider.
  return std::shared_ptr<llm::Provider>(std::move(*made));
}

// Step 1: "llm", "provider_fetcher", "provider_resolver", "llm_service_factory",
// "llm_service_locator".
base::Status ServiceFactory::CreateLLMService() {
  // An empty chat provider means "ollama", and an empty embedding provider means the same as chat.
  // With nothing set both are "ollama"; with only chat set to "openai" both are "openai".
  std::string chat = config_->llm.provider.empty() ? "ollama" : config_->llm.provider;
  std::string embed =
      config_->llm.embedding_provider.empty() ? chat : config_->llm.embedding_provider;
  std::shared_ptr<llm::LLMService> service;
  // Equal names share a single provider object. Different names lead to two providers, with the
  // embedding one made first, so its error is the one reported when both would fail.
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
  // The store and the encryption key are passed as functions and read when they are needed,
  // because this step runs before the framework is bootstrapped. The configuration built here is
  // the one for the chat provider.
  LLMLayer layer =
      BuildLLMLayer([app] { return app->StorePtr(); }, std::move(service),
                    BuildProviderConfig(chat, false), config_->vector.vector_dimensions,
                    DefaultProviderConstructors(), [app] { return app->EncryptionKey(); });
  // The layer registers several names itself, so it is given RegisterNamed as a callback. That way
  // a failure requested through FailConstructionOf also works for these names.
  if (auto st =
          RegisterLLMLayer([this](const ServiceName& name,
                                  ServiceRef ref) { return RegisterNamed(name, std::move(ref)); },
                           layer);
      !st)
    return st;
  // The members are filled only after the whole layer has been registered. Later steps find the
  // model services through them, and Require reports them as missing if this step did not finish.
  services_.llm = layer.default_service;
  services_.provider_fetcher = layer.fetcher;
  services_.provider_resolver = layer.resolver;
  services_.llm_service_factory = layer.factory;
  services_.llm_service_locator = layer.locator;
  // Whether the model server answers, for the log at start and for signed-in users; Bedrock
  // has no address of its own to ask.
  std::string model_url = embed == "bedrock" ? std::string() : config_->llm.url;
  // The choice depends on the embedding provider alone: with chat on "openai" and embeddings on
  // "bedrock" the address is empty. The monitor and its probe get the same string, so what is
  // shown and what is asked cannot differ.
  auto monitor = std::make_shared<llm::ModelServerMonitor>(model_url, ModelServerProbe(model_url));
  return Register("llm_status", services_.llm_status, std::move(monitor));
}

// Step 2: "vector".
base::Status ServiceFactory::CreateVectorService() {
  // Checked before anything is built, so an unsupported provider stops the start with a message
  // that names the value found.
  if (config_->vector.provider != config::kVectorProviderSqliteVec) {
    return base::Fail(NewServiceCreationError(
        "vector", base::Error(fmt::format(
                      "unsupported vector provider \"{}\" for Personal edition (use sqlite-vec)",
                      config_->vector.provider))));
  }
  // The store reaches the framework's database once it is bootstrapped; its schema is ensured
  // by the serve hook.
  const config::VectorConfig& v = config_->vector;
  // Only the provider name and the width are copied over. The database itself comes from the
  // framework instance passed beside this struct.
  vector::Config vc;
  vc.provider = v.provider;
  vc.vector_dimensions = v.vector_dimensions;
  auto store = vector::NewSQLiteVecProvider(vc, app_);
  if (!store) return base::Fail(NewServiceCreationError("vector", store.error()));
  return Register("vector", services_.vector,
                  std::shared_ptr<vector::SQLiteVecProvider>(std::move(*store)),
                  HandedOutAs<vector::VectorService, vector::VectorSearcher>{});
}

// Step 3: "metadata_repository".
base::Status ServiceFactory::CreateMetadataRepository() {
  if (auto st = NeedApp(); !st) return st;
  auto repository = std::make_shared<metadata::MetadataRepository>(*app_);
  // The failure is wrapped as a registration error here and as a creation error in
  // RegisterCoreServices, so the log shows both which step failed and at what point.
  if (auto st = Register("metadata_repository", services_.metadata_repository, repository); !st)
    return base::Fail(NewServiceRegistrationError("metadata_repository", st.error()));
  return base::Ok();
}

// Step 4: "auth", "resource_authorizer".
base::Status ServiceFactory::CreateAuthServices() {
  if (auto st = NeedApp(); !st) return st;
  // The authorizer registered after this one is the part that other steps depend on: documents,
  // the tool registry, agent chat, MCP and the workflow engine all require it.
  if (auto st =
          Register("auth", services_.auth, std::make_shared<auth::AuthorizationService>(*app_));
      !st)
    return st;
  return Register("resource_authorizer", services_.resource_authorizer,
                  std::make_shared<auth::ResourceAuthorizerImpl>(*app_),
                  HandedOutAs<auth::ResourceAuthorizer>{});
}

// Step 5: "document".
base::Status ServiceFactory::CreateDocumentService() {
  if (auto st = NeedApp(); !st) return st;
  if (auto st = Require({{"metadata_repository", services_.metadata_repository.get()},
                         {"resource_authorizer", services_.resource_authorizer.get()}});
      !st)
    return st;
  // The document service shares the repository and the authorizer of the earlier steps. The same
  // object later serves search, the pipeline and the built-in tools, so changing its place in the
  // order affects them all.
  return Register("document", services_.document,
                  document::NewDocumentService(*app_, services_.metadata_repository,
                                               services_.resource_authorizer),
                  HandedOutAs<document::DocumentFetcher, document::DocumentProvider,
                              document::DocumentStatusUpdater>{});
}

// Step 6: "chunk_fetcher".
base::Status ServiceFactory::CreateChunkFetcher() {
  if (auto st = NeedApp(); !st) return st;
  return Register("chunk_fetcher", services_.chunk_fetcher, chunking::NewChunkFetcher(*app_));
}

// Step 7: "workspace_repository", "search", "search_realtime_publisher".
base::Status ServiceFactory::CreateSearchService() {
  if (auto st = NeedApp(); !st) return st;
  // The workspace repository serves the workspace service as well.
  auto repository = workspace::NewWorkspaceRepository(app_);
  if (!repository)
    return base::Fail(NewServiceCreationError("workspace_repository", repository.error()));
  // Registered before the check below because it depends on the framework alone.
  // BuildSearchService reads it from services_, so this line has to stay ahead of that call.
  if (auto st = Register("workspace_repository", services_.workspace_repository, *repository); !st)
    return st;
  if (auto st = Require({{"vector", services_.vector.get()},
                         {"llm_service_locator", services_.llm_service_locator.get()},
                         {"provider_resolver", services_.provider_resolver.get()},
                         {"document", services_.document.get()},
                         {"chunk_fetcher", services_.chunk_fetcher.get()}});
      !st)
    return st;
  auto search = BuildSearchService(services_, *app_, *config_);
  if (!search) return base::Fail(search.error());
  if (auto st =
          Register("search", services_.search, *search, HandedOutAs<search::BasicSearchExecutor>{});
      !st)
    return st;
  // One publisher goes both to the registry and to the answer streamer below.
  auto publisher = std::make_shared<realtime::FrameworkPublisher>(app_->Realtime());
  if (auto st = Register("search_realtime_publisher", services_.search_realtime_publisher,
                         publisher, HandedOutAs<realtime::RealtimePublisher>{});
      !st)
    return st;
  // Streamed answers run on the streamer's tasks, which shut-down cancels and joins.
  search::AnswerStreamerOptions answers;
  // Three limits apply to answers streamed at the same time: per user, for the whole server and
  // per account. They are passed on as configured, without a default being put in here.
  answers.max_streams_per_user = config_->search.max_streams_per_user;
  answers.max_streams = config_->search.max_streams;
  answers.max_streams_per_account = config_->search.max_streams_per_account;
  // Reads the search service from services_, which the registration above has just filled. Moved
  // ahead of that registration, the streamer would be built with a null service.
  auto streamer = std::make_shared<search::AnswerStreamer>(services_.search, publisher, answers);
  if (auto st = Register("search_answer_streamer", services_.search_answer_streamer, streamer); !st)
    return st;
  // Registering with the background manager comes on top of the registry entry: the registry lets
  // others find the streamer, the manager starts and stops it.
  return background_.RegisterLifecycleService("search_answer_streamer", streamer);
}

// Step 8: "tool_registry".
base::Status ServiceFactory::CreateToolRegistry() {
  if (auto st = Require({{"resource_authorizer", services_.resource_authorizer.get()}}); !st)
    return st;
  // The registry starts without the tools of this file. RegisterBuiltinTools and
  // RegisterWorkflowTools add theirs in phase two, and the MCP objects receive the same registry.
  std::shared_ptr<tools::ToolRegistry> tool_registry =
      tools::NewToolRegistry(services_.resource_authorizer);
  return Register("tool_registry", services_.tool_registry, tool_registry);
}

// Step 9: "agent_chat_manager", "agent_provider", "agent"; lifecycle "agent_session_manager".
base::Status ServiceFactory::CreateAgentService() {
  // The agent chat reaches search only through the search tool of the tool registry.
  if (auto st = NeedApp(); !st) return st;
  if (auto st = Require({{"llm", services_.llm.get()},
                         {"provider_resolver", services_.provider_resolver.get()},
                         {"llm_service_factory", services_.llm_service_factory.get()},
                         {"llm_service_locator", services_.llm_service_locator.get()},
                         {"tool_registry", services_.tool_registry.get()},
                         {"resource_authorizer", services_.resource_authorizer.get()}});
      !st)
    return st;

  framework::App* app = app_;
  // One source function is shared by the chat manager, the agent provider and the store of pending
  // tool calls. It asks for the store at each use, so these objects can be made before the store
  // exists.
  framework::store::StoreSource store = [app] { return app->StorePtr(); };
  if (auto st = Register("agent_chat_manager", services_.agent_chat_manager,
                         std::make_shared<agent::StoreChatManager>(store));
      !st)
    return st;
  if (auto st =
          Register("agent_provider", services_.agent_provider,
                   std::make_shared<agent::AgentProviderImpl>(store, services_.resource_authorizer),
                   HandedOutAs<agent::AgentProvider>{});
      !st)
    return st;
  // The session manager also expires, when it starts, the calls left waiting by an earlier run.
  auto sessions = std::make_shared<agent::StreamingSessionManager>(
      agent::StreamLimits{config_->agent.max_streams_per_user, config_->agent.max_streams,
                          config_->agent.max_streams_per_account},
      std::make_shared<agent::PendingToolStore>(store));
  // Gathers the collaborators that the service takes beyond its positional arguments. It is moved
  // into the constructor below and must not be used after that.
  agent::AgentServiceBundle bundle;
  bundle.locator = services_.llm_service_locator;
  bundle.default_title_model = config_->llm.chat_title_generator_model;
  bundle.authorizer = services_.resource_authorizer;
  bundle.publisher = std::make_shared<realtime::FrameworkPublisher>(app_->Realtime());
  // The session manager given to the service is the same object that goes to the background
  // manager below. Stopping it at shut-down therefore reaches the streams that the service opened.
  auto service = agent::NewAgentServiceWithDependencies(
      store, services_.llm, services_.tool_registry, sessions, services_.provider_resolver,
      services_.llm_service_factory, std::move(bundle));
  if (auto st = Register("agent", services_.agent, service); !st) return st;
  return background_.RegisterLifecycleService("agent_session_manager", sessions);
}

// Step 10: "mention".
base::Status ServiceFactory::CreateMentionService() {
  if (auto st = NeedApp(); !st) return st;
  return Register(
      "mention", services_.mention,
      std::make_shared<mention::NameMentionSearcher>(mention::NewStoreMentionRecords(*app_)),
      HandedOutAs<mention::MentionSearcher>{});
}

// Step 11: "mcp_manager", "mcp" (also a lifecycle service), "mcp_reconciler",
// "mcp_oauth_token_repository", "mcp_oauth_token_service", "mcp_registry".
base::Status ServiceFactory::CreateMCPService() {
  // This step does not call NeedApp. The sources below check the pointer themselves when they are
  // called, so the MCP objects can be built without touching the framework.
  framework::App* app = app_;
  framework::store::StoreSource store = [app]() -> framework::store::Store* {
    return app ? app->StorePtr() : nullptr;
  };
  mcp::KeySource key = [app] { return app ? app->EncryptionKey() : std::string(); };
  auto provider = std::make_shared<mcp::ProviderImpl>(store, key);
  auto repository = mcp::NewMcpOAuthTokenRepository(store, key);
  if (!repository)
    return base::Fail(NewServiceCreationError("mcp_oauth_token_repository", repository.error()));
  // One token service is shared by the client manager and the reconciler, and it is also
  // registered further down. A token refreshed through one of them is thus kept by the object the
  // others use.
  std::shared_ptr<mcp::McpOAuthTokenService> tokens = mcp::NewMcpOAuthTokenService(*repository);
  // The check comes after the provider and the token objects because those need no other service.
  // Nothing has been registered yet at this point, so a failure here leaves no part of MCP in the
  // registry.
  if (auto st = Require({{"tool_registry", services_.tool_registry.get()},
                         {"resource_authorizer", services_.resource_authorizer.get()}});
      !st)
    return st;
  auto adapter = std::make_shared<const mcp::ToolAdapterImpl>();
  // The manager and the reconciler get the same adapter, provider, tool registry and tokens. They
  // work on one set of tools, and giving either its own copy would let the two views drift apart.
  auto manager = std::make_shared<mcp::MCPClientManager>(provider, adapter, services_.tool_registry,
                                                         services_.resource_authorizer, tokens);
  if (auto st = Register("mcp_manager", services_.mcp_manager, manager,
                         HandedOutAs<mcp::MCPToolExecutor>{});
      !st)
    return st;
  // Wraps the manager so that it can be started and stopped. The key "mcp" is used twice, in the
  // registry and in the background manager, for the same object.
  auto lifecycle = std::make_shared<mcp::MCPServiceLifecycle>(manager);
  if (auto st = Register("mcp", services_.mcp, lifecycle); !st) return st;
  if (auto st = background_.RegisterLifecycleService("mcp", lifecycle); !st) return st;
  auto reconciler = std::make_shared<mcp::ToolsReconcilerImpl>(adapter, services_.tool_registry,
                                                               provider, manager, tokens);
  if (auto st = Register("mcp_reconciler", services_.mcp_reconciler, reconciler,
                         HandedOutAs<mcp::MCPToolsReconciler>{});
      !st)
    return st;
  if (auto st =
          Register("mcp_oauth_token_repository", services_.mcp_oauth_token_repository, *repository);
      !st)
    return st;
  if (auto st = Register("mcp_oauth_token_service", services_.mcp_oauth_token_service, tokens); !st)
    return st;
  // The provider that was made first in this step is registered last, under "mcp_registry". The
  // manager and the reconciler already hold it by then.
  return Register("mcp_registry", services_.mcp_registry, provider,
                  HandedOutAs<mcp::MCPServerConfigBuilder>{});
}

// ---- Phase 2

base::Status ServiceFactory::InitializeFilesystem() {
  // A second call does nothing, so the open filesystem is not replaced under the services that use
  // it.
  if (filesystem_) return base::Ok();
  if (app_ == nullptr) return base::Fail("failed to create filesystem: no framework instance");
  // The settings are passed by pointer into the framework instance, while the directory and the S3
  // credentials are assigned as values. The member is set only after the filesystem was made, so a
  // failed attempt can be repeated.
  framework::files::StorageOptions options;
  options.data_dir = app_->DataDir();
  options.settings = &app_->Settings();
  options.s3_credentials = app_->S3Credentials();
  auto fs = framework::files::NewFilesystem(options);
  if (!fs) return base::Fail(base::Wrap("failed to create filesystem", fs.error()));
  filesystem_ = std::move(*fs);
  return base::Ok();
}

// Closes at most once. The member is cleared even when closing fails, so a later call, such as the
// one in the destructor, finds nothing and returns success. The stage result cache works over this
// filesystem, so the pollers have to be stopped before it is closed.
base::Status ServiceFactory::Close() {
  if (!filesystem_) return base::Ok();
  auto st = filesystem_->Close();
  filesystem_.reset();
  return st;
}

base::Status ServiceFactory::CreateFilesystemDependentServices() {
  // The pipeline step dereferences the filesystem, so a wrong order of calls is turned into an
  // error before any service of phase two is made.
  if (!filesystem_)
    return base::Fail(
        "filesystem must be initialized before creating filesystem-dependent services");
  // The pipeline comes first because the workspace service creates its tasks through it. The
  // built-in tools and the editable document processor need the workspace in turn, and the
  // workflow engine builds on the agent chat of phase one.
  if (auto st = Step("pipeline", CreatePipelineService()); !st) return st;
  if (auto st = Step("workspace", CreateWorkspaceService()); !st) return st;
  // This step and the last one are not passed through Step, because they wrap their own errors
  // with a text that names the tools.
  if (auto st = RegisterBuiltinTools(); !st) return st;
  if (auto st = Step("editable_document_processor", CreateEditableDocumentProcessor()); !st)
    return st;
  // The label stands for the whole workflow engine. When a different part of the engine fails, the
  // inner error names the service concerned.
  if (auto st = Step("workflow_trigger_handler", CreateWorkflowServices()); !st) return st;
  return RegisterWorkflowTools();
}

// Step 1: "task_repository", "stage_result_cache", "pipeline" (also a lifecycle service), the
// conversion-service check, then the three stage pollers.
base::Status ServiceFactory::CreatePipelineService() {
  auto repository = pipeline::NewTaskRepository(*app_);
  if (auto st = Register("task_repository", services_.task_repository, repository); !st)
    return base::Fail(NewServiceRegistrationError("task_repository", st.error()));
  // The cache is built over both the framework and the filesystem. This is why the step belongs to
  // phase two.
  auto cache = pipeline::NewStageResultCache(*app_, *filesystem_);
  if (auto st = Register("stage_result_cache", services_.stage_result_cache, cache); !st)
    return base::Fail(NewServiceRegistrationError("stage_result_cache", st.error()));
  if (auto st = Require({{"document", services_.document.get()}}); !st) return st;
  const config::PipelineConfig& pc = config_->pipeline;
  // The document service is passed twice because it fills two roles of the callback. The third
  // argument gives the server name that failure reasons show to users.
  auto callback = std::make_shared<pipeline::DocumentTaskCallback>(
      services_.document, services_.document,
      pipeline::FailureSettings{EmbeddingServerForUsers(*config_)});
  // A configured number of attempts of zero or less is replaced by the default from the table of
  // configuration keys, so the fallback is not written a second time here.
  auto orchestrator = std::make_shared<pipeline::PipelineOrchestratorImpl>(
      repository, cache, services_.document, callback,
      pipeline::OrchestratorOptions{
          .max_attempts =
              pc.max_stage_attempts > 0
                  ? pc.max_stage_attempts
                  : static_cast<int>(config::DefaultOf(
                        config::kPipelineKeys, &config::PipelineSection::max_stage_attempts)),
          .app = app_});
  if (auto st = Register("pipeline", services_.pipeline, orchestrator,
                         HandedOutAs<pipeline::TaskCreator>{});
      !st)
    return base::Fail(NewServiceRegistrationError("pipeline", st.error()));
  if (auto st = background_.RegisterLifecycleService("pipeline", orchestrator); !st) return st;

  const config::ImporterConfig& imp = config_->importer;
  // The importer check comes after the orchestrator is registered and before any poller exists.
  // With another provider the start fails and no stage begins to fetch work.
  if (imp.provider != importer::Provider::kDocling) {
    return base::Fail(
        fmt::format("personal edition supports only VQ_IMPORTER_PROVIDER={} (got \"{}\")",
                    importer::ProviderName(importer::Provider::kDocling),
                    importer::ProviderName(imp.provider)));
  }
  // The server does not start while no address of the conversion service answers.
  importer::DoclingValidator validator(importer::Endpoints{imp.url, imp.fallback_urls});
  // Runs at start-up under the background context, not a request's. It stays ahead of the pollers
  // so that documents are not taken up for a conversion service that cannot be reached.
  if (auto st = validator.Validate(base::Context::Background()); !st) return st;

  // One client configuration and one HTTP client for both job kinds.
  importer::Config client_config;
  client_config.url = imp.url;
  client_config.fallback_urls = imp.fallback_urls;
  client_config.api_key = imp.api_key;
  client_config.max_retries = imp.max_retries;
  client_config.retry_delay = imp.retry_delay;
  client_config.health_check_interval = imp.health_check_interval;
  framework::httpclient::ClientOptions http_options;
  // The timeout is set only when it is positive; otherwise the HTTP client keeps its own. The cast
  // cuts to whole milliseconds, so 1.5 s becomes 1500 ms.
  if (imp.timeout > base::Duration::zero())
    http_options.default_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(imp.timeout);
  auto http = std::make_shared<const framework::httpclient::Client>(http_options);
  // The same options are given to all three pollers. The running tasks are one shared object,
  // which the workspace service receives as well. The limit per poller falls back to a default
  // when it is zero or less, while the limit per account is passed on as it is.
  const pipeline::PollingServiceBase::Options poll{
      .polling_interval = OrDefault(pc.polling_interval, pipeline::kDefaultPollingInterval),
      .running = running_tasks_,
      .max_concurrent_tasks = pc.max_concurrent_tasks > 0 ? pc.max_concurrent_tasks
                                                          : pipeline::kDefaultMaxConcurrentTasks,
      .max_concurrent_tasks_per_account = pc.max_concurrent_tasks_per_account};

  // Registers a poller in the registry first, which fills the member, and then with the background
  // manager that runs it. Both get the same object under the same name, so status and control
  // refer to one poller.
  auto add_poller = [&](const std::string& name,
                        std::shared_ptr<pipeline::PollingServiceBase>& member,
                        std::shared_ptr<pipeline::PollingServiceBase> poller) -> base::Status {
    if (auto st = Register(name, member, poller); !st)
      return base::Fail(NewServiceRegistrationError(name, st.error()));
    if (auto st = background_.RegisterPollingService(name, poller); !st) return st;
    return base::Ok();
  };

  // Content extraction.
  {
    log::Info().Msg("Creating HTTP-based Docling content extraction service");
    std::shared_ptr<importer::ConversionService> conversion =
        importer::NewConversionService(client_config, http);
    // Puts the stage together from three parts: the client that talks to the conversion service,
    // the reader that supplies the uploaded file, and the convertor that handles the result.
    auto stage = std::make_shared<extractor::ContentExtractionService>(
        conversion, std::make_shared<DocumentFileReader>(*app_),
        extractor::NewPostContentConvertor(*app_, services_.document),
        extractor::ContentExtractionOptions{
            .job_poll_interval =
                OrDefault(imp.conversion_poll_interval, extractor::kDefaultJobPollInterval)});
    // This stage takes a whole document as its input, whereas chunking and embedding take a
    // StageInput. The template arguments of the poller have to agree with the stage, or the code
    // does not compile.
    auto poller = std::make_shared<
        pipeline::PollingService<document::Document, extractor::ContentExtractionResult>>(
        BucketForStage(pipeline::kStageContentExtraction), orchestrator, stage, poll);
    if (auto st =
            add_poller("content_extraction_polling", services_.content_extraction_polling, poller);
        !st)
      return st;
  }
  // Chunking.
  {
    log::Info().Msg("Creating HTTP-based Docling chunking service");
    std::shared_ptr<importer::ChunkingService> chunker =
        importer::NewChunkingService(client_config, http);
    // Uses the same client settings and HTTP client as content extraction, but its own job poll
    // interval. The braces around each stage keep the names stage and poller free for the next
    // one.
    auto stage = std::make_shared<chunking::ChunkingService>(
        chunker, chunking::Config{}, chunking::NewPostChunker(*app_, 100),
        chunking::ChunkingOptions{
            .job_poll_interval =
                OrDefault(imp.chunking_poll_interval, chunking::kDefaultJobPollInterval)});
    auto poller = std::make_shared<
        pipeline::PollingService<pipeline::StageInput, chunking::ChunkingStageResult>>(
        BucketForStage(pipeline::kStageChunking), orchestrator, stage, poll);
    if (auto st = add_poller("chunking_polling", services_.chunking_polling, poller); !st)
      return st;
  }
  // Embedding.
  if (auto st = Require({{"llm_service_locator", services_.llm_service_locator.get()},
                         {"vector", services_.vector.get()}});
      !st)
    return base::Fail(NewServiceCreationError("embedding_polling", st.error()));
  // The width goes both to the service that asks for the vectors and to the part that stores them.
  // It is also the width the vector store was made with, and all three have to match for the
  // vectors to fit the table.
  const int width = config_->vector.vector_dimensions;
  // The model is reached through the locator and not through a fixed provider. This stage
  // therefore does not hold on to the provider that was set up at start.
  auto stage = std::make_shared<embedding::EmbeddingService>(
      services_.llm_service_locator, embedding::NewDocumentChunksProvider(*app_),
      embedding::Config{.batch_size = embedding::kDefaultBatchSize, .vector_dimensions = width},
      embedding::NewPostEmbedding(*app_, services_.vector, width,
                                  embedding::kDefaultUpsertBatchSize));
  auto poller = std::make_shared<
      pipeline::PollingService<pipeline::StageInput, embedding::EmbeddingGenerationResult>>(
      BucketForStage(pipeline::kStageEmbeddingGeneration), orchestrator, stage, poll);
  return add_poller("embedding_polling", services_.embedding_polling, poller);
}

// Step 2: "workspace", "workspace_reprocess_runner"; lifecycle "reprocess_tracker" and
// "workspace_reprocess_runner".
base::Status ServiceFactory::CreateWorkspaceService() {
  // The workspace repository comes from the search step of phase one, so searching and managing
  // workspaces go through the same object.
  if (auto st = Require({{"pipeline", services_.pipeline.get()},
                         {"vector", services_.vector.get()},
                         {"metadata_repository", services_.metadata_repository.get()},
                         {"workspace_repository", services_.workspace_repository.get()}});
      !st)
    return st;

  // The tracker is made before the service because the service takes it as a dependency. The link
  // back is added afterwards through the callback below.
  std::shared_ptr<workspace::ReprocessTrackerImpl> tracker = workspace::NewReprocessTracker();
  workspace::WorkspaceServiceDeps deps;
  deps.app = app_;
  deps.repository = services_.workspace_repository;
  deps.task_creator = services_.pipeline;
  deps.vector_service = services_.vector;
  deps.tracker = tracker;
  deps.metadata = services_.metadata_repository;
  // The same object the stage pollers were given, so the workspace service can see and act on
  // tasks that are running at the moment. A set of its own would stay empty.
  deps.running_tasks = running_tasks_;
  auto service = workspace::NewWorkspaceService(std::move(deps));
  if (!service) return base::Fail(service.error());
  // The tracker holds the service weakly: the service already holds the tracker.
  std::weak_ptr<workspace::WorkspaceService> weak = *service;
  tracker->SetProgressCheckerCallback(
      [weak](const base::Context& ctx, const workspace::ReprocessOperationPtr& op) {
        // Locking keeps the service alive for the length of the call. If it is already gone, as
        // can happen at shut-down, the check reports success and leaves the operation as it is.
        // The explicit status type is needed because both returns of the lambda must have the same
        // type.
        auto s = weak.lock();
        if (!s) return base::Status(base::Ok());
        return s->CheckReprocessProgress(ctx, op);
      });
  // Both background parts stop (cancelled and joined) at shut-down, before the services go.
  auto runner = std::make_shared<workspace::ReprocessRunner>();
  if (auto st = background_.RegisterLifecycleService("reprocess_tracker", tracker); !st) return st;
  if (auto st = background_.RegisterLifecycleService("workspace_reprocess_runner", runner); !st)
    return st;
  if (auto st =
          Register("workspace_reprocess_runner", services_.workspace_reprocess_runner, runner);
      !st)
    return st;
  // The workspace service is registered last, so it becomes available to the next steps only when
  // its tracker and runner are already known to the background manager.
  return Register("workspace", services_.workspace, *service);
}

// Step 3: the built-in tools in the tool registry.
base::Status ServiceFactory::RegisterBuiltinTools() {
  if (auto st = Require({{"tool_registry", services_.tool_registry.get()},
                         {"search", services_.search.get()},
                         {"document", services_.document.get()},
                         {"workspace", services_.workspace.get()}});
      !st)
    return st;
  // The initializer is needed only during this method. It adds the tools to the registry, using
  // the search, document and workspace services given here.
  auto initializer = tools::builtin::NewToolsInitializer(services_.search, services_.document,
                                                         services_.workspace);
  if (auto st = initializer->RegisterTools(*services_.tool_registry); !st)
    return base::Fail(base::Wrap("failed to register built-in tools", st.error()));
  return base::Ok();
}

// Step 4: "editable_document_processor" (also a lifecycle service).
base::Status ServiceFactory::CreateEditableDocumentProcessor() {
  if (auto st = Require({{"workspace", services_.workspace.get()}}); !st) return st;
  const config::PipelineConfig& pc = config_->pipeline;
  document::EditableDocumentProcessorOptions options;
  // Zero or negative settings fall back to the values of the key table. The table holds plain
  // numbers in milliseconds, hence the conversion; the fallback for the idle threshold works the
  // same way.
  options.processing_interval =
      OrDefault(pc.edited_document_interval,
                std::chrono::milliseconds(config::DefaultOf(
                    config::kPipelineKeys, &config::PipelineSection::edited_document_interval_ms)));
  options.idle_threshold =
      OrDefault(pc.edited_document_idle,
                std::chrono::milliseconds(config::DefaultOf(
                    config::kPipelineKeys, &config::PipelineSection::edited_document_idle_ms)));
  // Fixed here, unlike the two durations above, so it cannot be changed through the configuration.
  options.batch_size = 10;
  // The adapter gives the processor a way to start processing through the workspace service, so
  // that edited documents enter the pipeline by the same route and the document code does not
  // depend on the workspace types.
  auto processor = std::make_shared<document::EditableDocumentProcessor>(
      document::NewAppEditableDocumentsFinder(*app_),
      std::make_shared<workspace::DocumentProcessingStarterAdapter>(services_.workspace), options);
  if (auto st =
          Register("editable_document_processor", services_.editable_document_processor, processor);
      !st)
    return base::Fail(NewServiceRegistrationError("editable_document_processor", st.error()));
  return background_.RegisterLifecycleService("editable_document_processor", processor);
}

// Step 5: the workflow engine, "workflow_schema_loader" ... "workflow_step_runner".
base::Status ServiceFactory::CreateWorkflowServices() {
  // A reference and not a copy, so members filled by a registration can be read through s in the
  // lines that follow.
  Services& s = services_;
  // Shortens the many registrations below and wraps each failure with its key. The service is
  // taken by value and moved on, so a caller that passes a named pointer keeps its own share. The
  // trailing arguments are the optional interface lists.
  auto registered = [this](const char* key, auto& member, auto service,
                           auto... handed_out_as) -> base::Status {
    if (auto st = Register(key, member, std::move(service), handed_out_as...); !st)
      return base::Fail(NewServiceRegistrationError(key, st.error()));
    return base::Ok();
  };
  // 1. The schema loader.
  std::shared_ptr<workflow::SchemaLoader> schema_loader = workflow::NewSchemaLoader();
  if (auto st = registered("workflow_schema_loader", s.workflow_schema_loader, schema_loader,
                           HandedOutAs<workflow::WorkflowSchemaLoader>{});
      !st)
    return st;
  // 2. The resource validator over the resource authorizer.
  if (auto st = Require({{"resource_authorizer", s.resource_authorizer.get()}}); !st) return st;
  std::shared_ptr<auth::ResourceAuthorizer> authorizer = s.resource_authorizer;
  if (auto st = registered("workflow_resource_validator", s.workflow_resource_validator,
                           workflow::NewWorkflowResourceValidator(authorizer),
                           HandedOutAs<workflow::WorkflowResourceValidator>{});
      !st)
    return st;
  // 3. and 4. The definition loader and the facet service over the record store.
  framework::App* app = app_;
  // Returns null instead of dereferencing a missing framework instance. The loader, the
  // repositories, the facet service and the finder of the scheduler share this one source.
  framework::store::StoreSource store = [app] {
    return app != nullptr ? app->StorePtr() : nullptr;
  };
  auto loader = std::make_shared<workflow::DefinitionLoader>(store, schema_loader);
  if (auto st = registered("workflow_definition_loader", s.workflow_definition_loader, loader,
                           HandedOutAs<workflow::WorkflowDefinitionLoader>{});
      !st)
    return st;
  if (auto st = registered("workflow_definition_facet_service", s.workflow_definition_facet_service,
                           std::make_shared<workflow::DefinitionFacetService>(store),
                           HandedOutAs<workflow::WorkflowDefinitionFacetService>{});
      !st)
    return st;
  // 5. The repositories of executions, trigger instances and steps.
  auto executions = workflow::NewWorkflowExecutionRepository(store);
  // Each repository constructor can fail, so its result is checked before it is dereferenced.
  // Creation and registration failures get different error types, which tells the two apart in the
  // log.
  if (!executions)
    return base::Fail(NewServiceCreationError("workflow_execution_repository", executions.error()));
  if (auto st =
          registered("workflow_execution_repository", s.workflow_execution_repository, *executions);
      !st)
    return st;
  auto instances = workflow::NewTriggerInstanceRepository(store);
  if (!instances)
    return base::Fail(NewServiceCreationError("trigger_instance_repository", instances.error()));
  if (auto st =
          registered("trigger_instance_repository", s.trigger_instance_repository, *instances);
      !st)
    return st;
  auto steps = workflow::NewWorkflowExecutionStepRepository(store);
  if (!steps)
    return base::Fail(NewServiceCreationError("workflow_execution_step_repository", steps.error()));
  if (auto st = registered("workflow_execution_step_repository",
                           s.workflow_execution_step_repository, *steps);
      !st)
    return st;
  // 6. The step initializer.
  auto initializer = std::make_shared<workflow::StepInitializer>(*executions, *steps);
  // The trigger handler and the child-run starter both get this initializer, so a run started by a
  // trigger and one started by another workflow have their steps set up in the same way.
  if (auto st = registered("workflow_execution_step_initializer",
                           s.workflow_execution_step_initializer, initializer);
      !st)
    return st;
  // 7. One task-context manager and one set of execution locks, shared by the runner, step
  // control, the triggers and the child-run starter (not registered).
  auto contexts = std::make_shared<workflow::TaskContextManagerImpl>();
  auto locks = std::make_shared<workflow::ExecutionLocks>();
  // 8. The expression parser and resolver.
  if (auto st =
          registered("expression_parser", s.expression_parser, workflow::NewExpressionParser(),
                     HandedOutAs<workflow::ExpressionParser>{});
      !st)
    return st;
  if (auto st = registered("expression_resolver", s.expression_resolver,
                           std::make_shared<workflow::ExpressionResolverImpl>(),
                           HandedOutAs<workflow::ExpressionResolver>{});
      !st)
    return st;
  // Read back after the registrations above have filled the members. The typed pointers hide the
  // concrete classes from the mapper, the interpolator and the step factory.
  std::shared_ptr<workflow::ExpressionParser> parser = s.expression_parser;
  std::shared_ptr<workflow::ExpressionResolver> resolver = s.expression_resolver;
  // 9. The output mapper.
  auto mapper = std::make_shared<workflow::OutputMapperImpl>(resolver, parser);
  if (auto st = registered("output_mapper", s.output_mapper, mapper); !st) return st;
  auto validator = std::make_shared<workflow::StepInputValidatorImpl>();
  // The child-run starter (step 17 below), made here because step control cancels child runs.
  auto starter = std::make_shared<workflow::SubworkflowStarter>(
      *executions, *steps, initializer, locks, contexts, base::Clock::Real(),
      config_->workflow.max_descendant_runs);
  // 10. The execution service (step control).
  workflow::ExecutionService::Deps control;
  // Collects what step control needs. The input validator among these is registered only further
  // down, but the object has to exist already because it is handed over here.
  control.executions = *executions;
  control.steps = *steps;
  control.definition_loader = loader;
  control.contexts = contexts;
  control.validator = validator;
  control.output_mapper = mapper;
  control.locks = locks;
  control.authorizer = authorizer;
  control.children = starter;
  // One admission object goes to both step control and the trigger handler, so the limits on
  // unfinished runs are applied in one place, whichever of the two admits the run. The limits are
  // per user, for the server and per account.
  auto admission = std::make_shared<workflow::RunAdmission>(
      *executions, workflow::RunLimits{config_->workflow.max_unfinished_runs_per_user,
                                       config_->workflow.max_unfinished_runs,
                                       config_->workflow.max_unfinished_runs_per_account});
  control.admission = admission;
  if (auto st = registered("workflow_execution_service", s.workflow_execution_service,
                           std::make_shared<workflow::ExecutionService>(std::move(control)),
                           HandedOutAs<workflow::WorkflowExecutionService>{});
      !st)
    return st;
  // 11. The trigger handler.
  auto trigger = std::make_shared<workflow::TriggerHandler>(*instances, *executions, initializer,
                                                            locks, base::Clock::Real(), admission);
  if (auto st = registered("workflow_trigger_handler", s.workflow_trigger_handler, trigger,
                           HandedOutAs<workflow::WorkflowTriggerHandler>{});
      !st)
    return st;
  // 12. The cron scheduler, a lifecycle service.
  auto scheduler = std::make_shared<workflow::WorkflowCronScheduler>(
      std::make_shared<workflow::AppWorkflowDefinitionsFinder>(store), loader, trigger,
      base::Clock::Real(), config_->workflow.max_scheduled_workflows_per_account);
  if (auto st = registered("workflow_cron_scheduler", s.workflow_cron_scheduler, scheduler); !st)
    return st;
  // The scheduler does not start runs itself but goes through the trigger handler it was given.
  // Scheduled runs are therefore subject to the same admission and locks as the others.
  if (auto st = background_.RegisterLifecycleService("workflow_cron_scheduler", scheduler); !st)
    return st;
  // 13. The step input validator.
  if (auto st = registered("step_input_validator", s.step_input_validator, validator); !st)
    return st;
  // 14. The tool registry and the agent chat.
  if (auto st = Require({{"tool_registry", s.tool_registry.get()},
                         {"agent", s.agent.get()},
                         {"agent_provider", s.agent_provider.get()}});
      !st)
    return st;
  // 15. The prompt template interpolator.
  auto interpolator = workflow::NewPromptTemplateInterpolator(parser, resolver);
  if (auto st =
          registered("prompt_template_interpolator", s.prompt_template_interpolator, interpolator);
      !st)
    return st;
  // 16. The MCP client manager, when there is one.
  std::shared_ptr<workflow::MCPToolExecutor> mcp_executor;
  // Without a manager the executor stays null and is passed to the step factory like that; the
  // engine is still built.
  if (s.mcp_manager) mcp_executor = std::make_shared<WorkflowMCPAdapter>(s.mcp_manager);
  // 17. The child-run starter: made with step control above.
  // 18. The step task factory and executor.
  workflow::StepTaskFactoryDeps fd;
  // The factory gets the same parser, resolver and validator as the mapper and step control, so an
  // expression means the same thing in a step's input as in a workflow's output.
  fd.resolver = resolver;
  fd.parser = parser;
  fd.validator = validator;
  fd.tool_registry = s.tool_registry;
  fd.step_repo = *steps;
  fd.definition_loader = loader;
  fd.agent_service = std::make_shared<WorkflowAgentAdapter>(s.agent, s.agent_provider);
  fd.interpolator = interpolator;
  fd.mcp_executor = mcp_executor;
  fd.resource_validator = s.workflow_resource_validator;
  fd.subworkflow_starter = starter;
  auto factory = std::make_shared<workflow::StepTaskFactoryImpl>(std::move(fd));
  if (auto st = registered("step_task_factory", s.step_task_factory, factory); !st) return st;
  // Shares the task contexts with the runner, step control and the child-run starter. This is what
  // lets a cancel request from step control reach a step that the executor is running.
  auto executor = std::make_shared<workflow::StepTaskExecutorImpl>(*steps, contexts);
  if (auto st = registered("step_task_executor", s.step_task_executor, executor); !st) return st;
  // 19. The step runner, a polling service.
  workflow::StepRunnerDeps rd;
  // The runner joins the parts made above: the factory turns a step into a task, the executor runs
  // it and the mapper forms the output. Its locks must be the shared ones, or it could change a
  // run while step control or a trigger is working on the same one.
  rd.executions = *executions;
  rd.steps = *steps;
  rd.definition_loader = loader;
  rd.factory = factory;
  rd.executor = executor;
  rd.output_mapper = mapper;
  rd.contexts = contexts;
  rd.locks = locks;
  rd.children = starter;
  rd.shutdown_grace = config_->workflow.shutdown_grace;
  rd.approval_timeout = config_->workflow.approval_timeout;
  // The default in the key table is a number of seconds here, while the pipeline's defaults above
  // are in milliseconds. The unit in the conversion has to follow the key.
  base::Duration interval = OrDefault(
      config_->workflow.step_runner_polling_interval,
      std::chrono::seconds(config::DefaultOf(
          config::kWorkflowKeys, &config::WorkflowSection::step_runner_polling_interval_seconds)));
  auto runner = std::make_shared<workflow::WorkflowStepRunner>(std::move(rd), interval);
  if (auto st = registered("workflow_step_runner", s.workflow_step_runner, runner); !st) return st;
  // Comes last, when everything the runner depends on has been built and registered. It goes in as
  // a polling service because it looks for work at an interval.
  return background_.RegisterPollingService("workflow_step_runner", runner);
}

// Step 6: the workflow tool in the tool registry.
base::Status ServiceFactory::RegisterWorkflowTools() {
  if (auto st = Require({{"tool_registry", services_.tool_registry.get()}}); !st) return st;
  framework::App* app = app_;
  // The tool gets a schema loader of its own, separate from the registered one, and reaches the
  // store through a source function that is read at the time of use.
  auto tool = std::make_shared<tools::workflow::WorkflowTool>(
      std::make_shared<tools::workflow::StoreWorkflowToolApp>([app]() -> framework::store::Store* {
        return app != nullptr ? app->StorePtr() : nullptr;
      }),
      workflow::NewSchemaLoader());
  // This adds to the tool registry, where agents find their tools, and not to the service
  // registry. The tool therefore has no member in services_.
  if (auto st = services_.tool_registry->RegisterTool(tool); !st)
    return base::Fail(base::Wrap("failed to register workflow_tool", st.error()));
  return base::Ok();
}

}  // namespace tallowfen::app
