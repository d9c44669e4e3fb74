CREATE TABLE _collections (id TEXT PRIMARY KEY NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL DEFAULT 'base', system BOOLEAN NOT NULL DEFAULT FALSE, data JSON NOT NULL DEFAULT '{}', created TEXT NOT NULL DEFAULT '', updated TEXT NOT NULL DEFAULT '');
CREATE UNIQUE INDEX idx__collections_name ON _collections (name COLLATE NOCASE);
CREATE TABLE _migrations (file TEXT PRIMARY KEY NOT NULL, applied INTEGER NOT NULL DEFAULT 0);
CREATE TABLE _params (id TEXT PRIMARY KEY NOT NULL, value JSON NOT NULL DEFAULT 'null', created TEXT NOT NULL DEFAULT '', updated TEXT NOT NULL DEFAULT '');
CREATE TABLE "_superusers" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "email" TEXT DEFAULT '' NOT NULL, "emailVisibility" BOOLEAN DEFAULT FALSE NOT NULL, "verified" BOOLEAN DEFAULT FALSE NOT NULL, "password" TEXT DEFAULT '' NOT NULL, "tokenKey" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE UNIQUE INDEX `idx_email_tfc__superusers` ON `_superusers` (`email` COLLATE NOCASE) WHERE `email` != '';
CREATE UNIQUE INDEX `idx_tokenKey_tfc__superusers` ON `_superusers` (`tokenKey`);
CREATE TABLE "account_invites" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "invited_email" TEXT DEFAULT '' NOT NULL, "token_hash" TEXT DEFAULT '' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "expires" TEXT DEFAULT '' NOT NULL, "sent_at" TEXT DEFAULT '' NOT NULL, "last_sent_at" TEXT DEFAULT '' NOT NULL, "accepted_at" TEXT DEFAULT '' NOT NULL, "accepted_user" TEXT DEFAULT '' NOT NULL, "created_by" TEXT DEFAULT '' NOT NULL, "revoked_at" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_account_invites_account` ON `account_invites` (`account`);
CREATE INDEX `idx_account_invites_status` ON `account_invites` (`status`);
CREATE UNIQUE INDEX `idx_account_invites_token_hash` ON `account_invites` (`token_hash`);
CREATE TABLE "accounts" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "owner" TEXT DEFAULT '' NOT NULL, "default_language" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "default_llm_provider" TEXT DEFAULT '' NOT NULL, "default_agent" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_accounts_default_agent` ON `accounts` (`default_agent`);
CREATE INDEX `idx_accounts_default_llm_provider` ON `accounts` (`default_llm_provider`);
CREATE TABLE "agent_chats" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "user" TEXT DEFAULT '' NOT NULL, "title" TEXT DEFAULT '' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "context" JSON DEFAULT 'null' NOT NULL, "scope_type" TEXT DEFAULT '' NOT NULL, "scope_id" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "system" BOOLEAN DEFAULT FALSE NOT NULL);
CREATE INDEX `idx_agent_chats_account` ON `agent_chats` (`account`);
CREATE INDEX `idx_agent_chats_scope` ON `agent_chats` (`scope_type`, `scope_id`);
CREATE INDEX `idx_agent_chats_status` ON `agent_chats` (`status`);
CREATE INDEX `idx_agent_chats_user` ON `agent_chats` (`user`);
CREATE TABLE "agent_feedbacks" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "user" TEXT DEFAULT '' NOT NULL, "chat_id" TEXT DEFAULT '' NOT NULL, "message_id" TEXT DEFAULT '' NOT NULL, "task_id" TEXT DEFAULT '' NOT NULL, "feedback_type" TEXT DEFAULT '' NOT NULL, "content" TEXT DEFAULT '' NOT NULL, "metadata" JSON DEFAULT 'null' NOT NULL, "created" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_agent_feedbacks_account` ON `agent_feedbacks` (`account`);
CREATE INDEX `idx_agent_feedbacks_chat` ON `agent_feedbacks` (`chat_id`);
CREATE INDEX `idx_agent_feedbacks_message` ON `agent_feedbacks` (`message_id`);
CREATE INDEX `idx_agent_feedbacks_task` ON `agent_feedbacks` (`task_id`);
CREATE INDEX `idx_agent_feedbacks_type` ON `agent_feedbacks` (`feedback_type`);
CREATE INDEX `idx_agent_feedbacks_user` ON `agent_feedbacks` (`user`);
CREATE TABLE "agent_messages" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "chat_id" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "user" TEXT DEFAULT '' NOT NULL, "role" TEXT DEFAULT '' NOT NULL, "content" TEXT DEFAULT '' NOT NULL, "metadata" JSON DEFAULT 'null' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "usage_input_tokens" NUMERIC DEFAULT 0 NOT NULL, "usage_output_tokens" NUMERIC DEFAULT 0 NOT NULL, "usage_duration" NUMERIC DEFAULT 0 NOT NULL, "model" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "system" BOOLEAN DEFAULT FALSE NOT NULL);
CREATE INDEX `idx_agent_messages_account` ON `agent_messages` (`account`);
CREATE INDEX `idx_agent_messages_chat` ON `agent_messages` (`chat_id`);
CREATE INDEX `idx_agent_messages_status` ON `agent_messages` (`status`);
CREATE INDEX `idx_agent_messages_user` ON `agent_messages` (`user`);
CREATE TABLE "agent_pending_tool_calls" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "user" TEXT DEFAULT '' NOT NULL, "chat_id" TEXT DEFAULT '' NOT NULL, "message_id" TEXT DEFAULT '' NOT NULL, "tool_use_id" TEXT DEFAULT '' NOT NULL, "tool_name" TEXT DEFAULT '' NOT NULL, "arguments" JSON DEFAULT 'null' NOT NULL, "session_id" TEXT DEFAULT '' NOT NULL, "request_id" TEXT DEFAULT '' NOT NULL, "state" TEXT DEFAULT '' NOT NULL, "expires_at" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_agent_pending_tool_calls_account` ON `agent_pending_tool_calls` (`account`);
CREATE INDEX `idx_agent_pending_tool_calls_chat` ON `agent_pending_tool_calls` (`chat_id`);
CREATE INDEX `idx_agent_pending_tool_calls_state` ON `agent_pending_tool_calls` (`state`);
CREATE TABLE "agent_tasks" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "chat_id" TEXT DEFAULT '' NOT NULL, "message_id" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "user" TEXT DEFAULT '' NOT NULL, "task_type" TEXT DEFAULT '' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "input" JSON DEFAULT 'null' NOT NULL, "output" JSON DEFAULT 'null' NOT NULL, "error" TEXT DEFAULT '' NOT NULL, "progress" NUMERIC DEFAULT 0 NOT NULL, "steps" JSON DEFAULT 'null' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "started" TEXT DEFAULT '' NOT NULL, "completed" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_agent_tasks_account` ON `agent_tasks` (`account`);
CREATE INDEX `idx_agent_tasks_chat` ON `agent_tasks` (`chat_id`);
CREATE INDEX `idx_agent_tasks_status` ON `agent_tasks` (`status`);
CREATE INDEX `idx_agent_tasks_type` ON `agent_tasks` (`task_type`);
CREATE INDEX `idx_agent_tasks_user` ON `agent_tasks` (`user`);
CREATE TABLE "agents" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "system_prompt" TEXT DEFAULT '' NOT NULL, "llm_provider" TEXT DEFAULT '' NOT NULL, "llm_model" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "tool_config" JSON DEFAULT 'null' NOT NULL);
CREATE INDEX `idx_agents_account` ON `agents` (`account`);
CREATE INDEX `idx_agents_llm_provider` ON `agents` (`llm_provider`);
CREATE TABLE "llm_providers" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "provider_type" TEXT DEFAULT '' NOT NULL, "supports_embeddings" BOOLEAN DEFAULT FALSE NOT NULL, "safe_for_private_data" BOOLEAN DEFAULT FALSE NOT NULL, "config" JSON DEFAULT 'null' NOT NULL, "default_embedding_model" TEXT DEFAULT '' NOT NULL, "default_chat_title_model" TEXT DEFAULT '' NOT NULL, "default_agent_model" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_llm_providers_account` ON `llm_providers` (`account`);
CREATE TABLE "llm_usage" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "input_tokens" NUMERIC DEFAULT 0 NOT NULL, "output_tokens" NUMERIC DEFAULT 0 NOT NULL, "cache_read_input_tokens" NUMERIC DEFAULT 0 NOT NULL, "cache_write_input_tokens" NUMERIC DEFAULT 0 NOT NULL, "duration" NUMERIC DEFAULT 0 NOT NULL, "model" TEXT DEFAULT '' NOT NULL, "provider" TEXT DEFAULT '' NOT NULL, "action" TEXT DEFAULT '' NOT NULL, "section" TEXT DEFAULT '' NOT NULL, "agent_id" TEXT DEFAULT '' NOT NULL, "session_id" TEXT DEFAULT '' NOT NULL, "request_id" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_llm_usage_account` ON `llm_usage` (`account`);
CREATE INDEX `idx_llm_usage_action` ON `llm_usage` (`action`);
CREATE INDEX `idx_llm_usage_agent_id` ON `llm_usage` (`agent_id`);
CREATE INDEX `idx_llm_usage_created` ON `llm_usage` (`created`);
CREATE INDEX `idx_llm_usage_provider` ON `llm_usage` (`provider`);
CREATE INDEX `idx_llm_usage_request_id` ON `llm_usage` (`request_id`);
CREATE INDEX `idx_llm_usage_section` ON `llm_usage` (`section`);
CREATE INDEX `idx_llm_usage_session_id` ON `llm_usage` (`session_id`);
CREATE VIEW "llm_usage_daily" AS SELECT 
    account || COALESCE(usage_date, '') || CASE WHEN section IS NULL THEN 'all' ELSE 's' || LOWER(HEX(section)) END as id,
    account,
    section,
    usage_date,
    total_input_tokens,
    total_output_tokens,
    request_count
FROM (
    SELECT 
        account,
        section,
        STRFTIME('%Y-%m-%d', created) as usage_date,
        SUM(input_tokens) as total_input_tokens,
        SUM(output_tokens) as total_output_tokens,
        COUNT(*) as request_count
    FROM llm_usage
    GROUP BY account, section, STRFTIME('%Y-%m-%d', created)
    UNION ALL
    SELECT 
        account,
        NULL as section,
        STRFTIME('%Y-%m-%d', created) as usage_date,
        SUM(input_tokens) as total_input_tokens,
        SUM(output_tokens) as total_output_tokens,
        COUNT(*) as request_count
    FROM llm_usage
    GROUP BY account, STRFTIME('%Y-%m-%d', created)
);
CREATE TABLE "mcp_servers" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "url" TEXT DEFAULT '' NOT NULL, "transport" TEXT DEFAULT '' NOT NULL, "headers" JSON DEFAULT 'null' NOT NULL, "enabled" BOOLEAN DEFAULT FALSE NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "auth_type" TEXT DEFAULT '' NOT NULL, "oauth_client_id" TEXT DEFAULT '' NOT NULL, "oauth_client_secret" TEXT DEFAULT '' NOT NULL, "oauth_scopes" JSON DEFAULT 'null' NOT NULL, "oauth_token" JSON DEFAULT 'null' NOT NULL, "oauth_connected_at" TEXT DEFAULT '' NOT NULL, "oauth_auth_params" JSON DEFAULT 'null' NOT NULL, "headers_sealed" JSON DEFAULT 'null' NOT NULL);
CREATE INDEX `idx_mcp_servers_account` ON `mcp_servers` (`account`);
CREATE INDEX `idx_mcp_servers_enabled` ON `mcp_servers` (`enabled`);
CREATE INDEX `idx_mcp_servers_name` ON `mcp_servers` (`name`);
CREATE TABLE "packs" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "title" TEXT DEFAULT '' NOT NULL, "slug" TEXT DEFAULT '' NOT NULL, "short_description" TEXT DEFAULT '' NOT NULL, "long_description" TEXT DEFAULT '' NOT NULL, "category" TEXT DEFAULT '' NOT NULL, "tags" JSON DEFAULT 'null' NOT NULL, "author_name" TEXT DEFAULT '' NOT NULL, "attribution_note" TEXT DEFAULT '' NOT NULL, "composition" JSON DEFAULT 'null' NOT NULL, "format_version" TEXT DEFAULT '' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "installed_at" TEXT DEFAULT '' NOT NULL, "exported_at" TEXT DEFAULT '' NOT NULL, "file" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "catalog_source_slug" TEXT DEFAULT '' NOT NULL, "install_progress" JSON DEFAULT 'null' NOT NULL);
CREATE INDEX `idx_packs_account` ON `packs` (`account`);
CREATE UNIQUE INDEX `idx_packs_account_slug` ON `packs` (`account`, `slug`);
CREATE INDEX `idx_packs_category` ON `packs` (`category`);
CREATE INDEX `idx_packs_status` ON `packs` (`status`);
CREATE TABLE "users" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "email" TEXT DEFAULT '' NOT NULL, "emailVisibility" BOOLEAN DEFAULT FALSE NOT NULL, "verified" BOOLEAN DEFAULT FALSE NOT NULL, "password" TEXT DEFAULT '' NOT NULL, "tokenKey" TEXT DEFAULT '' NOT NULL, "avatar" TEXT DEFAULT '' NOT NULL, "lastName" TEXT DEFAULT '' NOT NULL, "firstName" TEXT DEFAULT '' NOT NULL, "lastSeen" TEXT DEFAULT '' NOT NULL, "billing_address" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "pending_account_invite" TEXT DEFAULT '' NOT NULL);
CREATE UNIQUE INDEX `idx_email_tfc_users` ON `users` (`email` COLLATE NOCASE) WHERE `email` != '';
CREATE UNIQUE INDEX `idx_tokenKey_tfc_users` ON `users` (`tokenKey`);
CREATE INDEX `idx_users_account` ON `users` (`account`);
CREATE TRIGGER vq_chunks_fts_delete AFTER DELETE ON vq_chunks BEGIN
  INSERT INTO vq_chunks_fts(vq_chunks_fts, rowid, text_content) VALUES ('delete', old.rowid, old.text_content);
END;
CREATE TRIGGER vq_chunks_fts_insert AFTER INSERT ON vq_chunks BEGIN
  INSERT INTO vq_chunks_fts(rowid, text_content) VALUES (new.rowid, new.text_content);
END;
CREATE TRIGGER vq_chunks_fts_update AFTER UPDATE ON vq_chunks BEGIN
  INSERT INTO vq_chunks_fts(vq_chunks_fts, rowid, text_content) VALUES ('delete', old.rowid, old.text_content);
  INSERT INTO vq_chunks_fts(rowid, text_content) VALUES (new.rowid, new.text_content);
END;
CREATE TABLE "vq_chunks" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "workspace" TEXT DEFAULT '' NOT NULL, "document" TEXT DEFAULT '' NOT NULL, "chunk_index" NUMERIC DEFAULT 0 NOT NULL, "text_content" TEXT DEFAULT '' NOT NULL, "headings" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_chunks_document` ON `vq_chunks` (`document`);
CREATE UNIQUE INDEX `idx_chunks_document_chunk_unique` ON `vq_chunks` (`document`, `chunk_index`);
CREATE INDEX `idx_chunks_workspace` ON `vq_chunks` (`workspace`);
CREATE VIRTUAL TABLE vq_chunks_fts USING fts5(text_content, content='vq_chunks', content_rowid='rowid');
CREATE TABLE 'vq_chunks_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TABLE 'vq_chunks_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE 'vq_chunks_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE 'vq_chunks_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE "vq_document_files" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "workspace_id" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "file_data" TEXT DEFAULT '' NOT NULL, "original_filename" TEXT DEFAULT '' NOT NULL, "binary_checksum" TEXT DEFAULT '' NOT NULL, "size" NUMERIC DEFAULT 0 NOT NULL, "mimetype" TEXT DEFAULT '' NOT NULL, "file_created" TEXT DEFAULT '' NOT NULL, "file_updated" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_document_files_account` ON `vq_document_files` (`account`);
CREATE INDEX `idx_document_files_binary_checksum` ON `vq_document_files` (`binary_checksum`);
CREATE UNIQUE INDEX `idx_document_files_binary_workspace_unique` ON `vq_document_files` (`binary_checksum`, `workspace_id`);
CREATE INDEX `idx_document_files_workspace_id` ON `vq_document_files` (`workspace_id`);
CREATE TABLE "vq_document_images" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "document_id" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "image_data" TEXT DEFAULT '' NOT NULL, "original_filename" TEXT DEFAULT '' NOT NULL, "mimetype" TEXT DEFAULT '' NOT NULL, "size" NUMERIC DEFAULT 0 NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_document_images_account` ON `vq_document_images` (`account`);
CREATE INDEX `idx_document_images_document_id` ON `vq_document_images` (`document_id`);
CREATE TABLE "vq_document_metadata" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "document_id" TEXT DEFAULT '' NOT NULL, "key" TEXT DEFAULT '' NOT NULL, "value" TEXT DEFAULT '' NOT NULL, "value_type" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_vq_document_metadata_document_id` ON `vq_document_metadata` (`document_id`);
CREATE INDEX `idx_vq_document_metadata_key` ON `vq_document_metadata` (`key`);
CREATE UNIQUE INDEX `uidx_vq_document_metadata_document_id_key` ON `vq_document_metadata` (`document_id`, `key`);
CREATE TABLE "vq_document_processing_tasks" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "document_id" TEXT DEFAULT '' NOT NULL, "stage" TEXT DEFAULT '' NOT NULL, "global_state" TEXT DEFAULT '' NOT NULL, "account_id" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "content_extraction_state" TEXT DEFAULT '' NOT NULL, "content_extraction_duration" NUMERIC DEFAULT 0 NOT NULL, "preprocessing_state" TEXT DEFAULT '' NOT NULL, "preprocessing_duration" NUMERIC DEFAULT 0 NOT NULL, "chunking_state" TEXT DEFAULT '' NOT NULL, "chunking_duration" NUMERIC DEFAULT 0 NOT NULL, "metadata_enrichment_state" TEXT DEFAULT '' NOT NULL, "metadata_enrichment_duration" NUMERIC DEFAULT 0 NOT NULL, "embedding_generation_state" TEXT DEFAULT '' NOT NULL, "embedding_generation_duration" NUMERIC DEFAULT 0 NOT NULL, "vector_storage_state" TEXT DEFAULT '' NOT NULL, "vector_storage_duration" NUMERIC DEFAULT 0 NOT NULL, "indexing_state" TEXT DEFAULT '' NOT NULL, "indexing_duration" NUMERIC DEFAULT 0 NOT NULL, "quality_validation_state" TEXT DEFAULT '' NOT NULL, "quality_validation_duration" NUMERIC DEFAULT 0 NOT NULL);
CREATE INDEX `idx_document_processing_tasks_account` ON `vq_document_processing_tasks` (`account_id`);
CREATE INDEX `idx_document_processing_tasks_chunking_state` ON `vq_document_processing_tasks` (`chunking_state`);
CREATE INDEX `idx_document_processing_tasks_content_extraction_state` ON `vq_document_processing_tasks` (`content_extraction_state`);
CREATE INDEX `idx_document_processing_tasks_document_id` ON `vq_document_processing_tasks` (`document_id`);
CREATE INDEX `idx_document_processing_tasks_embedding_generation_state` ON `vq_document_processing_tasks` (`embedding_generation_state`);
CREATE INDEX `idx_document_processing_tasks_global_state` ON `vq_document_processing_tasks` (`global_state`);
CREATE INDEX `idx_document_processing_tasks_indexing_state` ON `vq_document_processing_tasks` (`indexing_state`);
CREATE INDEX `idx_document_processing_tasks_metadata_enrichment_state` ON `vq_document_processing_tasks` (`metadata_enrichment_state`);
CREATE INDEX `idx_document_processing_tasks_preprocessing_state` ON `vq_document_processing_tasks` (`preprocessing_state`);
CREATE INDEX `idx_document_processing_tasks_quality_validation_state` ON `vq_document_processing_tasks` (`quality_validation_state`);
CREATE INDEX `idx_document_processing_tasks_stage` ON `vq_document_processing_tasks` (`stage`);
CREATE INDEX `idx_document_processing_tasks_vector_storage_state` ON `vq_document_processing_tasks` (`vector_storage_state`);
CREATE TRIGGER vq_documents_fts_delete AFTER DELETE ON vq_documents BEGIN
  INSERT INTO vq_documents_fts(vq_documents_fts, rowid, text_content) VALUES ('delete', old.rowid, old.text_content);
END;
CREATE TRIGGER vq_documents_fts_insert AFTER INSERT ON vq_documents BEGIN
  INSERT INTO vq_documents_fts(rowid, text_content) VALUES (new.rowid, new.text_content);
END;
CREATE TRIGGER vq_documents_fts_update AFTER UPDATE ON vq_documents BEGIN
  INSERT INTO vq_documents_fts(vq_documents_fts, rowid, text_content) VALUES ('delete', old.rowid, old.text_content);
  INSERT INTO vq_documents_fts(rowid, text_content) VALUES (new.rowid, new.text_content);
END;
CREATE TABLE "vq_documents" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "workspace_id" TEXT DEFAULT '' NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "title" TEXT DEFAULT '' NOT NULL, "path" TEXT DEFAULT '' NOT NULL, "text_content" TEXT DEFAULT '' NOT NULL, "document_file_id" TEXT DEFAULT '' NOT NULL, "status" TEXT DEFAULT '' NOT NULL, "last_processed" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "processing_error" TEXT DEFAULT '' NOT NULL, "processing_error_kind" TEXT DEFAULT '' NOT NULL);
CREATE INDEX idx_documents_account_name ON vq_documents (account, name);
CREATE INDEX `idx_documents_document_file_id` ON `vq_documents` (`document_file_id`);
CREATE INDEX `idx_documents_name` ON `vq_documents` (`name`);
CREATE INDEX `idx_documents_workspace_id` ON `vq_documents` (`workspace_id`);
CREATE VIRTUAL TABLE vq_documents_fts USING fts5(text_content, content='vq_documents', content_rowid='rowid');
CREATE TABLE 'vq_documents_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TABLE 'vq_documents_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE 'vq_documents_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE 'vq_documents_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE VIEW "vq_metadata_keys" AS SELECT
    id,
    scope,
    account,
    workspace_id,
    key,
    value_type,
    updated
FROM (
    SELECT
        d.account || d.workspace_id || LOWER(HEX(dm.key)) || '_' || dm.value_type || '_document' as id,
        'document' as scope,
        d.account as account,
        d.workspace_id as workspace_id,
        dm.key as key,
        dm.value_type as value_type,
        MAX(dm.updated) as updated
    FROM vq_document_metadata dm
    INNER JOIN vq_documents d ON dm.document_id = d.id
    GROUP BY d.account, d.workspace_id, dm.key, dm.value_type
    UNION ALL
    SELECT
        w.account || w.id || LOWER(HEX(wm.key)) || '_' || wm.value_type || '_workspace' as id,
        'workspace' as scope,
        w.account as account,
        w.id as workspace_id,
        wm.key as key,
        wm.value_type as value_type,
        MAX(wm.updated) as updated
    FROM vq_workspace_metadata wm
    INNER JOIN vq_workspaces w ON wm.workspace_id = w.id
    GROUP BY w.account, w.id, wm.key, wm.value_type
);
CREATE TABLE "vq_stage_results" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "task_id" TEXT DEFAULT '' NOT NULL, "stage" TEXT DEFAULT '' NOT NULL, "result_file" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_stage_results_created` ON `vq_stage_results` (`created`);
CREATE INDEX `idx_stage_results_stage` ON `vq_stage_results` (`stage`);
CREATE INDEX `idx_stage_results_task_id` ON `vq_stage_results` (`task_id`);
CREATE INDEX `idx_stage_results_task_id_stage` ON `vq_stage_results` (`task_id`, `stage`);
CREATE TABLE "vq_workspace_metadata" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "key" TEXT DEFAULT '' NOT NULL, "value" TEXT DEFAULT '' NOT NULL, "value_type" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "workspace_id" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_vq_workspace_metadata_key` ON `vq_workspace_metadata` (`key`);
CREATE INDEX `idx_vq_workspace_metadata_workspace_id` ON `vq_workspace_metadata` (`workspace_id`);
CREATE UNIQUE INDEX `uidx_vq_workspace_metadata_workspace_id_key` ON `vq_workspace_metadata` (`workspace_id`, `key`);
CREATE TABLE "vq_workspaces" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "description" TEXT DEFAULT '' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "recommended_agents" TEXT DEFAULT '' NOT NULL, "only_recommended_agents" BOOLEAN DEFAULT FALSE NOT NULL, "llm_provider" TEXT DEFAULT '' NOT NULL, "contains_private_data" BOOLEAN DEFAULT FALSE NOT NULL, "pinned" BOOLEAN DEFAULT FALSE NOT NULL, "pin_order" NUMERIC DEFAULT 0 NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "parent" TEXT DEFAULT '' NOT NULL, "path" TEXT DEFAULT '' NOT NULL);
CREATE INDEX idx_workspaces_account_name ON vq_workspaces (account, name);
CREATE INDEX `idx_workspaces_account_parent` ON `vq_workspaces` (`account`, `parent`);
CREATE INDEX `idx_workspaces_account_parent_pin` ON `vq_workspaces` (`account`, `parent`, `pinned`, `pin_order`);
CREATE INDEX `idx_workspaces_parent` ON `vq_workspaces` (`parent`);
CREATE INDEX `idx_workspaces_path` ON `vq_workspaces` (`path`);
CREATE VIEW "wf_execution_summary" AS SELECT 
    we.id,
    we.workflow_definition,
    we.state,
    we.inputs,
    we.outputs,
    we.step_execution_order,
    we.error_message,
    we.started_at,
    we.completed_at,
    we.created,
    we.updated,
    COALESCE(wti.kind, 'unknown') as trigger_kind,
    wti.contexts as trigger_contexts,
    wti.event_firing_time,
    wd.account
FROM wf_workflow_executions we
LEFT JOIN wf_trigger_instances wti ON we.id = wti.workflow_execution
LEFT JOIN wf_workflow_definitions wd ON we.workflow_definition = wd.id;
CREATE TABLE "wf_step_templates" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "description" TEXT DEFAULT '' NOT NULL, "kind" TEXT DEFAULT '' NOT NULL, "category" TEXT DEFAULT '' NOT NULL, "icon" TEXT DEFAULT '' NOT NULL, "step_definition" JSON DEFAULT 'null' NOT NULL, "placeholders" JSON DEFAULT 'null' NOT NULL, "tags" JSON DEFAULT 'null' NOT NULL, "sort_order" NUMERIC DEFAULT 0 NOT NULL, "is_system" BOOLEAN DEFAULT FALSE NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_wf_step_templates_account` ON `wf_step_templates` (`account`);
CREATE INDEX `idx_wf_step_templates_category` ON `wf_step_templates` (`category`);
CREATE INDEX `idx_wf_step_templates_is_system` ON `wf_step_templates` (`is_system`);
CREATE INDEX `idx_wf_step_templates_kind` ON `wf_step_templates` (`kind`);
CREATE TABLE "wf_templates" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "description" TEXT DEFAULT '' NOT NULL, "category" TEXT DEFAULT '' NOT NULL, "icon" TEXT DEFAULT '' NOT NULL, "yaml" TEXT DEFAULT '' NOT NULL, "placeholders" JSON DEFAULT 'null' NOT NULL, "tags" JSON DEFAULT 'null' NOT NULL, "sort_order" NUMERIC DEFAULT 0 NOT NULL, "star_count" NUMERIC DEFAULT 0 NOT NULL, "is_system" BOOLEAN DEFAULT FALSE NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_wf_templates_account` ON `wf_templates` (`account`);
CREATE INDEX `idx_wf_templates_category` ON `wf_templates` (`category`);
CREATE INDEX `idx_wf_templates_is_system` ON `wf_templates` (`is_system`);
CREATE INDEX `idx_wf_templates_name` ON `wf_templates` (`name`);
CREATE INDEX `idx_wf_templates_star_count` ON `wf_templates` (`star_count`);
CREATE TABLE "wf_trigger_instances" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "kind" TEXT DEFAULT '' NOT NULL, "workflow_execution" TEXT DEFAULT '' NOT NULL, "contexts" JSON DEFAULT 'null' NOT NULL, "event_firing_time" TEXT DEFAULT '' NOT NULL, "trigger_data" JSON DEFAULT 'null' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_wf_trigger_instances_event_time` ON `wf_trigger_instances` (`event_firing_time`);
CREATE INDEX `idx_wf_trigger_instances_execution` ON `wf_trigger_instances` (`workflow_execution`);
CREATE INDEX `idx_wf_trigger_instances_kind` ON `wf_trigger_instances` (`kind`);
CREATE VIEW "wf_workflow_definition_catalog" AS WITH ranked AS (
    SELECT
        we.id AS exec_id,
        we.workflow_definition AS def_id,
        we.state AS exec_state,
        we.started_at AS exec_started_at,
        we.completed_at AS exec_completed_at,
        ROW_NUMBER() OVER (
            PARTITION BY we.workflow_definition
            ORDER BY COALESCE(we.started_at, we.created) DESC, we.created DESC, we.id DESC
        ) AS rn
    FROM wf_workflow_executions we
)
SELECT
    wd.id,
    wd.name,
    wd.description,
    wd.category,
    wd.tags,
    wd.account,
    wd.created,
    wd.updated,
    r.exec_id AS latest_execution,
    r.exec_state AS latest_execution_state,
    r.exec_started_at AS latest_execution_started_at,
    r.exec_completed_at AS latest_execution_completed_at,
    COALESCE(wti.kind, 'unknown') AS latest_trigger_kind,
    wti.event_firing_time AS latest_trigger_event_firing_time,
    (r.exec_id IS NULL AND strftime('%Y-%m-%d %H:%M', wd.created) = strftime('%Y-%m-%d %H:%M', wd.updated)) AS catalog_brand_new
FROM wf_workflow_definitions wd
LEFT JOIN ranked r ON wd.id = r.def_id AND r.rn = 1
LEFT JOIN wf_trigger_instances wti ON r.exec_id = wti.workflow_execution;
CREATE TABLE "wf_workflow_definitions" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "name" TEXT DEFAULT '' NOT NULL, "description" TEXT DEFAULT '' NOT NULL, "category" TEXT DEFAULT '' NOT NULL, "tags" JSON DEFAULT 'null' NOT NULL, "account" TEXT DEFAULT '' NOT NULL, "yaml" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_wf_definitions_account` ON `wf_workflow_definitions` (`account`);
CREATE INDEX `idx_wf_definitions_category` ON `wf_workflow_definitions` (`category`);
CREATE INDEX `idx_wf_definitions_name` ON `wf_workflow_definitions` (`name`);
CREATE UNIQUE INDEX `idx_wf_definitions_name_account_unique` ON `wf_workflow_definitions` (`name`, `account`);
CREATE TABLE "wf_workflow_execution_steps" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "workflow_execution" TEXT DEFAULT '' NOT NULL, "step_definition" TEXT DEFAULT '' NOT NULL, "state" TEXT DEFAULT '' NOT NULL, "inputs" JSON DEFAULT 'null' NOT NULL, "outputs" JSON DEFAULT 'null' NOT NULL, "error_message" TEXT DEFAULT '' NOT NULL, "attempt_count" NUMERIC DEFAULT 0 NOT NULL, "started_at" TEXT DEFAULT '' NOT NULL, "completed_at" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL);
CREATE INDEX `idx_wf_execution_steps_execution_state` ON `wf_workflow_execution_steps` (`workflow_execution`, `state`);
CREATE INDEX `idx_wf_execution_steps_state` ON `wf_workflow_execution_steps` (`state`);
CREATE INDEX `idx_wf_execution_steps_workflow_execution` ON `wf_workflow_execution_steps` (`workflow_execution`);
CREATE TABLE "wf_workflow_executions" ("id" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "workflow_definition" TEXT DEFAULT '' NOT NULL, "state" TEXT DEFAULT '' NOT NULL, "inputs" JSON DEFAULT 'null' NOT NULL, "outputs" JSON DEFAULT 'null' NOT NULL, "step_execution_order" JSON DEFAULT 'null' NOT NULL, "error_message" TEXT DEFAULT '' NOT NULL, "started_at" TEXT DEFAULT '' NOT NULL, "completed_at" TEXT DEFAULT '' NOT NULL, "created" TEXT DEFAULT '' NOT NULL, "updated" TEXT DEFAULT '' NOT NULL, "metadata" JSON DEFAULT 'null' NOT NULL, "parent_execution_id" TEXT DEFAULT '' NOT NULL, "parent_step_id" TEXT DEFAULT '' NOT NULL);
CREATE INDEX idx_wf_executions_def_created ON wf_workflow_executions (workflow_definition, created);
CREATE INDEX `idx_wf_executions_parent_execution_id` ON `wf_workflow_executions` (`parent_execution_id`);
CREATE INDEX `idx_wf_executions_state` ON `wf_workflow_executions` (`state`);
CREATE INDEX `idx_wf_executions_workflow_definition` ON `wf_workflow_executions` (`workflow_definition`);
