// The long-lived services of the process, one typed member each, in the order the service
// factory builds them (phase 1, then phase 2). The factory fills a member in the same call that
// registers the service under its name, so the registry is the named view of this structure for
// its name readers (the record hooks); the factory and the application read the members.
//
// A member is null until its service is built; once set it never changes. Not synchronised:
// written only while the factory runs, before any route or hook reads it.
#pragma once

#include <memory>

namespace tallowfen::agent {
class AgentProvider;
class AgentService;
class StoreChatManager;
}  // namespace tallowfen::agent
namespace tallowfen::auth {
class AuthorizationService;
class ResourceAuthorizer;
}  // namespace tallowfen::auth
namespace tallowfen::chunking {
class ChunkFetcher;
}
namespace tallowfen::document {
class DocumentService;
class EditableDocumentProcessor;
}  // namespace tallowfen::document
namespace tallowfen::llm {
class LLMServiceFactory;
class LLMServiceLocator;
class ModelServerMonitor;
class ProviderFetcher;
class ProviderResolver;
class TrackedLLMService;
}  // namespace tallowfen::llm
namespace tallowfen::mcp {
class MCPClientManager;
class MCPServiceLifecycle;
class McpOAuthTokenRepository;
class McpOAuthTokenService;
class ProviderImpl;
class ToolsReconcilerImpl;
}  // namespace tallowfen::mcp
namespace tallowfen::mention {
class MentionSearcher;
}
namespace tallowfen::metadata {
class MetadataRepository;
}
namespace tallowfen::pipeline {
class PipelineOrchestratorImpl;
class PollingServiceBase;
class StageResultCache;
class TaskRepository;
}  // namespace tallowfen::pipeline
namespace tallowfen::realtime {
class FrameworkPublisher;
}
namespace tallowfen::search {
class AnswerStreamer;
class SearchService;
}  // namespace tallowfen::search
namespace tallowfen::tools {
class ToolRegistry;
}
namespace tallowfen::vector {
class SQLiteVecProvider;
}
namespace tallowfen::workflow {
class ExpressionParser;
class ExpressionResolver;
class OutputMapperImpl;
class PromptTemplateInterpolatorImpl;
class SchemaLoader;
class StepInitializer;
class StepInputValidatorImpl;
class StepTaskExecutorImpl;
class StepTaskFactoryImpl;
class StoreExecutionRepository;
class StoreStepRepository;
class StoreTriggerInstanceRepository;
class TriggerHandler;
class WorkflowCronScheduler;
class WorkflowDefinitionFacetService;
class WorkflowDefinitionLoader;
class WorkflowExecutionService;
class WorkflowResourceValidator;
class WorkflowStepRunner;
}  // namespace tallowfen::workflow
namespace tallowfen::workspace {
class ReprocessRunner;
class WorkspaceRepository;
class WorkspaceService;
}  // namespace tallowfen::workspace

namespace tallowfen::app {

// Each member is named as its registry key.
struct Services {
  // ---- Phase 1
  // The language-model layer.
  std::shared_ptr<llm::TrackedLLMService> llm;
  std::shared_ptr<llm::ProviderFetcher> provider_fetcher;
  std::shared_ptr<llm::ProviderResolver> provider_resolver;
  std::shared_ptr<llm::LLMServiceFactory> llm_service_factory;
  std::shared_ptr<llm::LLMServiceLocator> llm_service_locator;
  std::shared_ptr<llm::ModelServerMonitor> llm_status;
  // Storage, authorization, documents.
  std::shared_ptr<vector::SQLiteVecProvider> vector;
  std::shared_ptr<metadata::MetadataRepository> metadata_repository;
  std::shared_ptr<auth::AuthorizationService> auth;
  std::shared_ptr<auth::ResourceAuthorizer> resource_authorizer;
  std::shared_ptr<document::DocumentService> document;
  std::shared_ptr<chunking::ChunkFetcher> chunk_fetcher;
  // Search.
  std::shared_ptr<workspace::WorkspaceRepository> workspace_repository;
  std::shared_ptr<search::SearchService> search;
  std::shared_ptr<realtime::FrameworkPublisher> search_realtime_publisher;
  std::shared_ptr<search::AnswerStreamer> search_answer_streamer;
  // Tools and agent chat.
  std::shared_ptr<tools::ToolRegistry> tool_registry;
  std::shared_ptr<agent::StoreChatManager> agent_chat_manager;
  std::shared_ptr<agent::AgentProvider> agent_provider;
  std::shared_ptr<agent::AgentService> agent;
  std::shared_ptr<mention::MentionSearcher> mention;
  // MCP servers.
  std::shared_ptr<mcp::MCPClientManager> mcp_manager;
  std::shared_ptr<mcp::MCPServiceLifecycle> mcp;
  std::shared_ptr<mcp::ToolsReconcilerImpl> mcp_reconciler;
  std::shared_ptr<mcp::McpOAuthTokenRepository> mcp_oauth_token_repository;
  std::shared_ptr<mcp::McpOAuthTokenService> mcp_oauth_token_service;
  std::shared_ptr<mcp::ProviderImpl> mcp_registry;

  // ---- Phase 2
  // The ingestion pipeline.
  std::shared_ptr<pipeline::TaskRepository> task_repository;
  std::shared_ptr<pipeline::StageResultCache> stage_result_cache;
  std::shared_ptr<pipeline::PipelineOrchestratorImpl> pipeline;
  std::shared_ptr<pipeline::PollingServiceBase> content_extraction_polling;
  std::shared_ptr<pipeline::PollingServiceBase> chunking_polling;
  std::shared_ptr<pipeline::PollingServiceBase> embedding_polling;
  // Workspaces.
  std::shared_ptr<workspace::ReprocessRunner> workspace_reprocess_runner;
  std::shared_ptr<workspace::WorkspaceService> workspace;
  std::shared_ptr<document::EditableDocumentProcessor> editable_document_processor;
  // The workflow engine.
  std::shared_ptr<workflow::SchemaLoader> workflow_schema_loader;
  std::shared_ptr<workflow::WorkflowResourceValidator> workflow_resource_validator;
  std::shared_ptr<workflow::WorkflowDefinitionLoader> workflow_definition_loader;
  std::shared_ptr<workflow::WorkflowDefinitionFacetService> workflow_definition_facet_service;
  std::shared_ptr<workflow::StoreExecutionRepository> workflow_execution_repository;
  std::shared_ptr<workflow::StoreTriggerInstanceRepository> trigger_instance_repository;
  std::shared_ptr<workflow::StoreStepRepository> workflow_execution_step_repository;
  std::shared_ptr<workflow::StepInitializer> workflow_execution_step_initializer;
  std::shared_ptr<workflow::ExpressionParser> expression_parser;
  std::shared_ptr<workflow::ExpressionResolver> expression_resolver;
  std::shared_ptr<workflow::OutputMapperImpl> output_mapper;
  std::shared_ptr<workflow::WorkflowExecutionService> workflow_execution_service;
  std::shared_ptr<workflow::TriggerHandler> workflow_trigger_handler;
  std::shared_ptr<workflow::WorkflowCronScheduler> workflow_cron_scheduler;
  std::shared_ptr<workflow::StepInputValidatorImpl> step_input_validator;
  std::shared_ptr<workflow::PromptTemplateInterpolatorImpl> prompt_template_interpolator;
  std::shared_ptr<workflow::StepTaskFactoryImpl> step_task_factory;
  std::shared_ptr<workflow::StepTaskExecutorImpl> step_task_executor;
  std::shared_ptr<workflow::WorkflowStepRunner> workflow_step_runner;
};

}  // namespace tallowfen::app
