// The shapes the server answers with, as far as the front end reads them.

export interface RecordBase {
  id: string;
  collectionId?: string;
  collectionName?: string;
  created?: string;
  updated?: string;
}

export interface ListReply<T> {
  page: number;
  perPage: number;
  totalItems: number;
  totalPages: number;
  items: T[];
}

export interface UserRecord extends RecordBase {
  email: string;
  verified?: boolean;
  firstName?: string;
  lastName?: string;
  account?: string;
}

export interface AuthReply {
  token: string;
  record: UserRecord;
}

export interface AccountRecord extends RecordBase {
  name: string;
  owner: string;
  default_language?: string;
  default_llm_provider?: string;
  default_agent?: string;
}

export interface InviteRecord extends RecordBase {
  account: string;
  invited_email: string;
  status: "pending" | "accepted" | "revoked" | "expired";
  expires: string;
}

export interface WorkspaceRecord extends RecordBase {
  name: string;
  description?: string;
  account: string;
  parent?: string;
  path?: string;
  llm_provider?: string;
  contains_private_data?: boolean;
}

export interface WorkspaceSummary {
  id: string;
  name: string;
  description: string;
  total_docs: number;
  total_size: number;
  created: string;
  updated: string;
}

export interface WorkspacePathItem {
  id: string;
  name: string;
}

export type DocumentStatus = "pending" | "processing" | "processed" | "failed";

export interface DocumentRecord extends RecordBase {
  workspace_id: string;
  name: string;
  title?: string;
  path: string;
  text_content?: string;
  document_file_id?: string;
  status: DocumentStatus;
  last_processed?: string;
  account: string;
  // Why the last processing failed, in words for the owner, and its kind ("unsupported_format",
  // "model_unreachable", ...); empty unless the status is "failed".
  processing_error?: string;
  processing_error_kind?: string;
}

export interface DocumentFileRecord extends RecordBase {
  workspace_id: string;
  account: string;
  file_data: string;
  original_filename: string;
  size?: number;
  mimetype?: string;
}

export type TaskState = "pending" | "running" | "completed" | "failed" | "cancelled";

export interface ProcessingTaskRecord extends RecordBase {
  document_id: string;
  stage: string;
  global_state: TaskState;
  content_extraction_state?: TaskState;
  chunking_state?: TaskState;
  embedding_generation_state?: TaskState;
}

export interface ProcessingStatus {
  id: string;
  document_id: string;
  status: string;
  progress: number;
  message: string;
  error?: string;
}

export type SearchType = "keyword" | "vector" | "hybrid";

export interface SearchRequest {
  query: string;
  search_type: SearchType;
  workspace_ids?: string[];
  generate_response?: boolean;
  limit?: number;
}

export interface SearchResult {
  id: string;
  chunk_id: string;
  score: number;
  rank: number;
  content: string;
  document_id?: string;
  document_name?: string;
  chunk_index?: number;
  headings?: string;
  workspace_id?: string;
}

export interface Citation {
  document_id: string;
  document_name: string;
  chunk_index: number;
  score: number;
  text: string;
}

export interface SearchResponse {
  query: string;
  search_type: string;
  results: SearchResult[] | null;
  total: number;
  time: number;
  ai_response?: { content?: string; response?: string; citations?: Citation[] | null };
}

export interface StreamingSearchReply {
  session_id: string;
  topic: string;
  search_response: SearchResponse;
}

export interface RAGResponseChunk {
  content: string;
  is_last: boolean;
  error?: string;
  error_code?: string;
  citations?: Citation[];
}

export interface MentionReply {
  documents: Array<{ id: string; name: string; workspace_id: string; workspace_name: string; score: number }>;
  workspaces: Array<{ id: string; name: string; score: number }>;
  total: number;
}

export interface AgentRecord extends RecordBase {
  account: string;
  name: string;
  system_prompt: string;
  llm_provider?: string;
  llm_model?: string;
  tool_config?: AgentToolConfig | null;
}

export type ToolAccessMode = "whitelisted" | "requires_approval" | "excluded";

export interface AgentToolActionEntry {
  name: string;
  mode: ToolAccessMode;
}

export interface AgentToolConfigEntry {
  kind: "internal" | "mcp";
  tool_name?: string;
  actions?: AgentToolActionEntry[];
  server_id?: string;
  tools?: AgentToolActionEntry[];
  mode?: ToolAccessMode;
}

export interface AgentToolConfig {
  allow_all: boolean;
  default_for_unlisted?: "allow" | "deny";
  entries?: AgentToolConfigEntry[];
}

export interface ToolCatalogItem {
  tool_name: string;
  title: string;
  description?: string;
  axis?: string;
  values?: string[];
  value_descriptions?: Record<string, string>;
  // One line on the tool; the values that change or delete data or send mail; for a tool
  // without values, whether it does so itself.
  summary?: string;
  changing_values?: string[];
  changes_data?: boolean;
}

export interface ChatRecord extends RecordBase {
  account: string;
  user?: string;
  title?: string;
  status: string;
  // The agent that answers (with its name when the chat began).
  context?: { agent_id?: string; agent_name?: string } | null;
}

export interface ToolCall {
  id?: string;
  name?: string;
  function?: { name?: string; arguments?: unknown };
  arguments?: unknown;
}

export interface ChatMessage {
  id: string;
  chat_id?: string;
  role: "user" | "assistant" | "system" | "tool";
  content: string;
  created?: string;
  metadata?: { tool_calls?: ToolCall[]; [key: string]: unknown } | null;
}

export interface ToolResultNotification {
  title: string;
  tool_name: string;
  details?: string;
  error?: boolean;
  ui_outcome?: string;
}

export interface ChatEvent {
  type: "message" | "tool_execution";
  timestamp: string;
  message?: ChatMessage;
  tool_execution?: {
    title: string;
    tool_name: string;
    arguments?: Record<string, unknown>;
    details?: string;
    result?: ToolResultNotification;
    status: "pending" | "completed" | "error";
    ui_outcome?: string;
  };
}

export interface ChatHistory {
  chat_id: string;
  events: ChatEvent[] | null;
}

export interface StreamingReply {
  session_id: string;
  topic: string;
  chat_id: string;
}

export interface FollowUpAction {
  name: string;
  action_data?: Record<string, unknown>;
}

export interface AgentNotification {
  type: "user_message" | "message_chunk" | "tool_call_details" | "pending_tool_approval" | "tool_result";
  message_chunk?: { content: string; reasoning_content?: string; is_last: boolean; error?: string; error_code?: string };
  tool_call_details?: { title: string; tool_name: string; arguments?: Record<string, unknown>; details?: string };
  tool_result_notification?: ToolResultNotification;
  user_message?: ChatMessage;
  pending_tool_approval?: {
    pending_id: string;
    chat_id: string;
    tool_name: string;
    tool_use_id: string;
    arguments?: Record<string, unknown>;
  };
  follow_up_actions?: FollowUpAction[];
}

export type ProviderType = "ollama" | "bedrock" | "openai" | "quillmere";

export interface ProviderRecord extends RecordBase {
  name: string;
  account: string;
  provider_type: ProviderType;
  supports_embeddings?: boolean;
  safe_for_private_data?: boolean;
  default_embedding_model?: string;
  default_chat_title_model?: string;
  default_agent_model?: string;
}

export interface ProviderTestReply {
  success: boolean;
  models: Array<{ id: string; name?: string }> | null;
  message?: string;
}

export interface McpServerRecord extends RecordBase {
  name: string;
  url: string;
  transport: "streamablehttp" | "sse";
  headers?: Record<string, string> | null;
  enabled?: boolean;
  account: string;
  auth_type: "none" | "headers" | "oauth";
  oauth_client_id?: string;
  oauth_scopes?: string[] | null;
  oauth_connected_at?: string;
  oauth_auth_params?: Record<string, string> | null;
}

export interface McpTestReply {
  success: boolean;
  tools: Array<{ name: string; description?: string }> | null;
  message?: string;
  authVerified?: boolean;
  refreshWarning?: string;
}

export interface McpOAuthStatus {
  connected: boolean;
  expired: boolean;
  oauth_connected_at?: string;
  client_secret_configured: boolean;
}

export interface UsageDailyRecord extends RecordBase {
  account: string;
  section: string | null;
  usage_date: string;
  total_input_tokens: number | null;
  total_output_tokens: number | null;
  request_count: number | null;
}

// ---- Workflows ----------------------------------------------------------------------------------

export type ExecutionState = "pending" | "preparing" | "running" | "paused" | "success" | "failed" | "cancelled" | "skipped";
export type StepState = "pending" | "running" | "awaiting_approval" | "awaiting_subworkflow" | "awaiting_loop" |
  "success" | "failed" | "skipped" | "cancelled";

export interface WorkflowDefinitionRecord extends RecordBase {
  name: string;
  description?: string;
  category?: string;
  tags?: string[] | null;
  account: string;
  yaml: string;
}

export interface WorkflowCatalogRecord extends RecordBase {
  name: string;
  description?: string;
  latest_execution?: string;
  latest_execution_state?: ExecutionState | "";
  latest_execution_started_at?: string;
  latest_trigger_kind?: string;
}

export interface WorkflowExecutionRecord extends RecordBase {
  workflow_definition: string;
  state: ExecutionState;
  inputs?: Record<string, unknown> | null;
  outputs?: Record<string, unknown> | null;
  step_execution_order?: string[] | null;
  error_message?: string;
  started_at?: string;
  completed_at?: string;
}

export interface WorkflowStepRecord extends RecordBase {
  workflow_execution: string;
  step_definition: string;
  state: StepState;
  inputs?: Record<string, unknown> | null;
  outputs?: Record<string, unknown> | null;
  error_message?: string;
  attempt_count?: number;
  started_at?: string;
  completed_at?: string;
}

export interface StepTemplateRecord extends RecordBase {
  name: string;
  description?: string;
  kind: string;
  category: string;
  step_definition: Record<string, unknown>;
  sort_order?: number;
}

export interface ValidationFinding {
  path: string;
  message: string;
}

export interface ValidateWorkflowReply {
  valid: boolean;
  message: string;
  errors?: ValidationFinding[] | null;
}

export interface TriggerReply {
  id: string;
  workflow_id: string;
  state: ExecutionState;
}

export interface StepControlReply {
  message: string;
  step_id: string;
  state: string;
  warning?: string;
}

// ---- Packs -------------------------------------------------------------------------------------

export type PackItemKind = "agent" | "document" | "workflow";

export interface CompositionItem {
  ref: string;
  kind: PackItemKind;
  source_id: string;
  name?: string;
  role?: string;
  depends_on?: string[];
}

export interface PackRecord extends RecordBase {
  title: string;
  slug: string;
  short_description?: string;
  status?: "draft" | "exported" | "imported" | "";
  composition?: { version?: number; items?: CompositionItem[] } | null;
  file?: string;
  installed_at?: string;
  exported_at?: string;
  attribution_note?: string;
  account: string;
}

export interface IdOccurrence {
  id: string;
  kind?: string;
  field?: string;
  snippet?: string;
  source: string;
}

export interface PreviewCompositionReply {
  occurrences: IdOccurrence[] | null;
  suggestions: Record<string, string>;
  missing_dependencies?: Array<{ id: string; field?: string; referenced_from: string }>;
}

export interface ManifestItem {
  ref: string;
  kind: string;
  name?: string;
  path: string;
  depends_on?: string[];
  role?: string;
}

export interface PackManifest {
  format_version?: string;
  pack: { id: string; title: string; short_description?: string; category?: string; author_name?: string; exported_at?: string };
  items: ManifestItem[];
}

export interface ValidateArchiveReply {
  valid: boolean;
  manifest?: PackManifest;
  readme?: string;
  errors?: string[];
  // The preview of an installation only: workflow names the account already uses, and a name
  // prefix under which none collides.
  name_conflicts?: Array<{ ref: string; kind: string; name: string }>;
  suggested_prefix?: string;
}

export interface InstallReply {
  items: Array<{ ref: string; kind: string; status: "success" | "failed" | "skipped"; new_id?: string; error?: string }>;
  // When an item failed: what was installed, what was not, and what to do next.
  message?: string;
}
