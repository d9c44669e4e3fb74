// Accounts, users, invitations, language-model providers and their usage.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/template.h"
#include "framework/store/store.h"
#include "migrations/internal.h"

namespace tallowfen::migrations::internal {

namespace {

using nlohmann::json;

// The ids and names in this text are right only after rendering. Other collections here are
// referred to by tfc_ plus their name, but the users collection by the bare Users value without
// that prefix. An account needs exactly one owner, and cascadeDelete is false on that relation, so
// removing the user is not meant to take the account along. The null create and delete rules leave
// both operations to server code; the owner may read and update.
constexpr std::string_view kAccounts = R"~({
  "id": "tfc_{{.Accounts}}", "name": "{{.Accounts}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "max": 2000},
    {"id": "user_column", "name": "owner", "type": "relation", "required": true,
     "collectionId": "{{.Users}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "default_language_column", "name": "default_language", "type": "text", "max": 2000},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [],
  "listRule": "@request.auth.id = owner",
  "viewRule": "@request.auth.id = owner",
  "createRule": null,
  "updateRule": "@request.auth.id = owner && (@request.body.owner:isset = false || @request.body.owner = owner)",
  "deleteRule": null
})~";

// The owner may edit the account but not hand it over: a request must leave owner out or repeat
// the stored value. A body with just a new name passes, while one naming another user as owner is
// refused. The text equals the updateRule in kAccounts, so both directions of 1768983572 can
// assign it without changing who may update; keep the two in step.
constexpr const char* kAccountsUpdateRule =
    "@request.auth.id = owner && (@request.body.owner:isset = false || @request.body.owner = "
    "owner)";
// Opens reading to members as well: the record matches when the user owns it or when the user's
// own account field holds its id. The parentheses keep the sign-in check in force for both
// alternatives.
constexpr const char* kAccountsMemberRule =
    "@request.auth.id != '' && (owner = @request.auth.id || id = @request.auth.account)";
// The table name is spelled out because this text goes straight into the collection's indexes
// without template rendering. The up step stores the statement and the down step passes the same
// text to RemoveIndex, so both must use this one constant.
constexpr const char* kIdxAccountsProvider =
    "CREATE INDEX `idx_accounts_default_llm_provider` ON `accounts` (`default_llm_provider`)";
// Rewording this statement once it has been applied would leave the down step looking for an index
// text that the collection does not hold.
constexpr const char* kIdxAccountsAgent =
    "CREATE INDEX `idx_accounts_default_agent` ON `accounts` (`default_agent`)";

// The provider settings sit in config, which is required but hidden, so it stays out of ordinary
// API replies. Members of the account may read, create, change and delete providers, yet the
// update rule refuses a request that moves a provider to another account: the body's account must
// be null or the stored one. Deleting the account cascades to its providers.
constexpr std::string_view kLLMProviders = R"~({
  "id": "tfc_{{.LLMProviders}}", "name": "{{.LLMProviders}}", "type": "base", "system": false,
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "required": true, "min": 1, "max": 255},
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "provider_type_column", "name": "provider_type", "type": "select", "required": true,
     "values": ["ollama", "bedrock", "openai", "quillmere"], "maxSelect": 1},
    {"id": "supports_embeddings_column", "name": "supports_embeddings", "type": "bool"},
    {"id": "safe_for_private_data_column", "name": "safe_for_private_data", "type": "bool"},
    {"id": "config_column", "name": "config", "type": "json", "required": true, "hidden": true},
    {"id": "default_embedding_model_column", "name": "default_embedding_model", "type": "text", "max": 255},
    {"id": "default_chat_title_model_column", "name": "default_chat_title_model", "type": "text", "max": 255},
    {"id": "default_agent_model_column", "name": "default_agent_model", "type": "text", "max": 255},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": ["CREATE INDEX `idx_llm_providers_account` ON `{{.LLMProviders}}` (`account`)"],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": "@request.auth.id != '' && @request.auth.account = account",
  "updateRule": "@request.auth.id != '' && @request.auth.account = account && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": "@request.auth.id != '' && @request.auth.account = account"
})~";

// Migration 2: the users collection's own fields, rules and index.
constexpr std::string_view kUsersUpdate = R"~({
  "listRule": "id = @request.auth.id",
  "viewRule": "id = @request.auth.id",
  "createRule": "@request.body.account:isset = false || @request.body.account = null",
  "updateRule": "id = @request.auth.id && (@request.body.account = null || @request.body.account = account)",
  "deleteRule": null,
  "indexes": ["CREATE INDEX `idx_users_account` ON `users` (`account`)"],
  "fields": [
    {"id": "file376926767", "name": "avatar", "type": "file", "maxSelect": 1, "maxSize": 5242880,
     "mimeTypes": ["image/jpeg", "image/png", "image/gif", "image/webp"], "protected": false,
     "thumbs": []},
    {"id": "lastName_column", "name": "lastName", "type": "text", "min": 1},
    {"id": "firstName_column", "name": "firstName", "type": "text", "min": 1},
    {"id": "lastSeen_column", "name": "lastSeen", "type": "date"},
    {"id": "billing_address_column", "name": "billing_address", "type": "text"},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "created_column", "name": "created", "type": "autodate", "system": true, "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "system": true, "onCreate": true, "onUpdate": true}
  ]
})~";

// Applied by the down step of 1746341020. It has no placeholders, so it goes to ApplyJson
// directly, unlike kUsersUpdate, whose account relation and therefore collection id need
// rendering. The rules here do not mention account, since that relation belongs to the up step.
constexpr std::string_view kUsersRestore = R"~({
  "listRule": null,
  "viewRule": "id = @request.auth.id",
  "createRule": "",
  "updateRule": "id = @request.auth.id",
  "deleteRule": null,
  "indexes": [],
  "fields": [
    {"id": "name_column", "name": "name", "type": "text", "max": 255},
    {"id": "avatar_column", "name": "avatar", "type": "file", "maxSelect": 1,
     "mimeTypes": ["image/jpeg", "image/png", "image/svg+xml", "image/gif", "image/webp"]},
    {"id": "created_column", "name": "created", "type": "autodate", "system": true, "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "system": true, "onCreate": true, "onUpdate": true}
  ]
})~";

// Extends kUsersUpdateRule with a guard on pending_account_invite: a user may omit it, clear it
// with null or send back the stored value, but cannot put a new one in. If the stored value is A,
// a body with B fails the last group. The rule names the new field, so it has to arrive and leave
// together with that field.
constexpr const char* kUsersUpdateRuleWithInvite =
    "id = @request.auth.id && (@request.body.account = null || @request.body.account = account) && "
    "(@request.body.pending_account_invite:isset = false || @request.body.pending_account_invite = "
    "null || @request.body.pending_account_invite = pending_account_invite)";
// Same text as the updateRule in kUsersUpdate; the down step of 1768983571 returns to it. Users
// cannot move themselves into another account with it, because a non-null account in the body must
// equal the stored one.
constexpr const char* kUsersUpdateRule =
    "id = @request.auth.id && (@request.body.account = null || @request.body.account = account)";

// Mail bodies of the users collection.
constexpr std::string_view kButtonStyle =
    "display: inline-block; background-color: #007BFF; color: #FFFFFF; padding: 12px 24px; "
    "text-decoration: none; border-radius: 5px; font-weight: 600; font-size: 16px; text-align: "
    "center;";

// Builds the password reset mail in one of two looks. With styled set, the link carries its style
// inline; without it, the link relies on the btn class. The rest of the text is the same in both.
std::string ResetBody(bool styled) {
  // This attribute is passed to the outer format call as an argument, so its content is not
  // scanned for braces there.
  std::string link = styled ? fmt::format("style=\"{}\"", kButtonStyle) : "class=\"btn\"";
  // Doubled braces are fmt's escape for single ones, so the result contains {APP_URL}, {TOKEN} and
  // {APP_NAME} as placeholders still to be filled when a mail is sent. The lone pair takes the
  // link attribute. Writing the placeholders with single braces would make fmt treat them as its
  // own arguments.
  return fmt::format(
      "<p>Hello,</p>\n"
      "<p>Click on the button below to reset your password.</p>\n"
      "<p>\n  <a {} href=\"{{APP_URL}}/confirm-password-reset?t={{TOKEN}}\" target=\"_blank\" "
      "rel=\"noopener\">Reset password</a>\n</p>\n"
      "<p><i>If you didn't ask to reset your password, you can ignore this email.</i></p>\n"
      "<p>\n  Cheers,<br/>\n  {{APP_NAME}} team\n</p>",
      link);
}

// The verification mail differs between the two looks in its button label as well as in the link
// attribute, so switching styled back also brings back the old label.
std::string VerificationBody(bool styled) {
  std::string link = styled ? fmt::format("style=\"{}\"", kButtonStyle) : "class=\"btn\"";
  // The two lone brace pairs are filled in order: first the link attribute, then the label, which
  // is "Verify Email" when styled and "Verify" otherwise. The placeholders are escaped as in
  // ResetBody.
  return fmt::format(
      "<p>Hello,</p>\n"
      "<p>Thank you for joining us at {{APP_NAME}}.</p>\n"
      "<p>Click on the button below to verify your email address.</p>\n"
      "<p>\n  <a {} href=\"{{APP_URL}}/confirm-email?t={{TOKEN}}\" target=\"_blank\" "
      "rel=\"noopener\">{}</a>\n</p>\n"
      "<p>\n  Cheers,<br/>\n  {{APP_NAME}} team\n</p>",
      link, styled ? "Verify Email" : "Verify");
}

// Produces a partial users document with just the two mail bodies, for ApplyJson to lay over the
// collection. The same function serves up and down steps, which differ in the flag alone.
std::string MailBodiesJson(bool styled) {
  // The nested pairs become objects, giving resetPasswordTemplate and verificationTemplate with
  // one body member each. Building the value with the JSON library rather than by hand matters
  // because the HTML has quotes and line breaks, which dump escapes.
  return json{{"resetPasswordTemplate", {{"body", ResetBody(styled)}}},
              {"verificationTemplate", {{"body", VerificationBody(styled)}}}}
      .dump();
}

// Invitations are visible to the user who created them, not to the whole account. Clients cannot
// create them, and a client update must set status to revoked while leaving out the listed
// columns, such as token_hash, expires and accepted_user. A new column that clients must not write
// has to be added to that list. The unique index keeps two invitations from sharing a token hash,
// and the hash is hidden from API replies.
constexpr std::string_view kAccountInvites = R"~({
  "id": "tfc_{{.AccountInvites}}", "name": "{{.AccountInvites}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": true, "maxSelect": 1},
    {"id": "invited_email_column", "name": "invited_email", "type": "text", "required": true, "presentable": true},
    {"id": "token_hash_column", "name": "token_hash", "type": "text", "required": true, "hidden": true},
    {"id": "status_column", "name": "status", "type": "select", "required": true,
     "values": ["pending", "accepted", "revoked", "expired"], "maxSelect": 1},
    {"id": "expires_column", "name": "expires", "type": "date", "required": true},
    {"id": "sent_at_column", "name": "sent_at", "type": "date"},
    {"id": "last_sent_at_column", "name": "last_sent_at", "type": "date"},
    {"id": "accepted_at_column", "name": "accepted_at", "type": "date"},
    {"id": "accepted_user_column", "name": "accepted_user", "type": "relation",
     "collectionId": "{{.Users}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "created_by_column", "name": "created_by", "type": "relation", "required": true,
     "collectionId": "{{.Users}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "revoked_at_column", "name": "revoked_at", "type": "date"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE UNIQUE INDEX `idx_account_invites_token_hash` ON `{{.AccountInvites}}` (`token_hash`)",
    "CREATE INDEX `idx_account_invites_account` ON `{{.AccountInvites}}` (`account`)",
    "CREATE INDEX `idx_account_invites_status` ON `{{.AccountInvites}}` (`status`)"
  ],
  "listRule": "@request.auth.id != '' && created_by = @request.auth.id",
  "viewRule": "@request.auth.id != '' && created_by = @request.auth.id",
  "createRule": null,
  "updateRule": "@request.auth.id != '' && created_by = @request.auth.id && @request.body.status = 'revoked' && @request.body.account:isset = false && @request.body.invited_email:isset = false && @request.body.token_hash:isset = false && @request.body.expires:isset = false && @request.body.sent_at:isset = false && @request.body.last_sent_at:isset = false && @request.body.accepted_at:isset = false && @request.body.accepted_user:isset = false && @request.body.created_by:isset = false",
  "deleteRule": "@request.auth.id != '' && created_by = @request.auth.id"
})~";

// Usage rows are written by server code, as the null create, update and delete rules show; members
// of the account can read them. The account relation does not cascade, unlike the one in
// kLLMProviders. The provider is stored as text and not as a relation, so a row does not depend on
// a provider record still existing. The daily view below reads this table.
constexpr std::string_view kLLMUsage = R"~({
  "id": "tfc_{{.LLMUsage}}", "name": "{{.LLMUsage}}", "type": "base", "system": false,
  "fields": [
    {"id": "account_column", "name": "account", "type": "relation", "required": true,
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "input_tokens_column", "name": "input_tokens", "type": "number"},
    {"id": "output_tokens_column", "name": "output_tokens", "type": "number"},
    {"id": "cache_read_input_tokens_column", "name": "cache_read_input_tokens", "type": "number"},
    {"id": "cache_write_input_tokens_column", "name": "cache_write_input_tokens", "type": "number"},
    {"id": "duration_column", "name": "duration", "type": "number", "required": true},
    {"id": "model_column", "name": "model", "type": "text", "required": true},
    {"id": "provider_column", "name": "provider", "type": "text", "required": true},
    {"id": "action_column", "name": "action", "type": "select", "required": true,
     "values": ["embedding", "chat", "batch"], "maxSelect": 1},
    {"id": "section_column", "name": "section", "type": "text"},
    {"id": "agent_id_column", "name": "agent_id", "type": "text"},
    {"id": "session_id_column", "name": "session_id", "type": "text"},
    {"id": "request_id_column", "name": "request_id", "type": "text"},
    {"id": "created_column", "name": "created", "type": "autodate", "onCreate": true},
    {"id": "updated_column", "name": "updated", "type": "autodate", "onCreate": true, "onUpdate": true}
  ],
  "indexes": [
    "CREATE INDEX `idx_llm_usage_account` ON `{{.LLMUsage}}` (`account`)",
    "CREATE INDEX `idx_llm_usage_created` ON `{{.LLMUsage}}` (`created`)",
    "CREATE INDEX `idx_llm_usage_action` ON `{{.LLMUsage}}` (`action`)",
    "CREATE INDEX `idx_llm_usage_section` ON `{{.LLMUsage}}` (`section`)",
    "CREATE INDEX `idx_llm_usage_agent_id` ON `{{.LLMUsage}}` (`agent_id`)",
    "CREATE INDEX `idx_llm_usage_provider` ON `{{.LLMUsage}}` (`provider`)",
    "CREATE INDEX `idx_llm_usage_session_id` ON `{{.LLMUsage}}` (`session_id`)",
    "CREATE INDEX `idx_llm_usage_request_id` ON `{{.LLMUsage}}` (`request_id`)"
  ],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null
})~";

// One row per account, day and section (the per-section rows) plus one per account and day over
// all sections (section NULL). The id joins the account, the day and the section's bytes in hex
// ("all" for the all-sections row), so every row has its own.
constexpr std::string_view kLLMUsageDailyQuery = R"~(SELECT 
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
    FROM {{.LLMUsage}}
    GROUP BY account, section, STRFTIME('%Y-%m-%d', created)
    UNION ALL
    SELECT 
        account,
        NULL as section,
        STRFTIME('%Y-%m-%d', created) as usage_date,
        SUM(input_tokens) as total_input_tokens,
        SUM(output_tokens) as total_output_tokens,
        COUNT(*) as request_count
    FROM {{.LLMUsage}}
    GROUP BY account, STRFTIME('%Y-%m-%d', created)
))~";

// Describes the columns that kLLMUsageDailyQuery selects, so names must match between the two. A
// reader must not add up the whole result: with 10 tokens in one section and 5 in another on the
// same day, the view holds rows of 10 and 5 and a third of 15 whose section is NULL. A date such
// as 2024-03-05 fills the ten characters allowed for usage_date.
constexpr std::string_view kLLMUsageDaily = R"~({
  "id": "tfc_llm_usage_daily", "name": "llm_usage_daily", "type": "view", "system": false,
  "fields": [
    {"id": "id_column", "name": "id", "type": "text", "primaryKey": true, "required": true, "system": true},
    {"id": "account_column", "name": "account", "type": "relation",
     "collectionId": "tfc_{{.Accounts}}", "cascadeDelete": false, "maxSelect": 1},
    {"id": "section_column", "name": "section", "type": "text", "max": 50},
    {"id": "usage_date_column", "name": "usage_date", "type": "text", "max": 10},
    {"id": "total_input_tokens_column", "name": "total_input_tokens", "type": "json"},
    {"id": "total_output_tokens_column", "name": "total_output_tokens", "type": "json"},
    {"id": "request_count_column", "name": "request_count", "type": "json"}
  ],
  "indexes": [],
  "listRule": "@request.auth.id != '' && @request.auth.account = account",
  "viewRule": "@request.auth.id != '' && @request.auth.account = account",
  "createRule": null,
  "updateRule": null,
  "deleteRule": null,
  "viewQuery": "{{.ViewQuery}}"
})~";

// Hidden, so the value does not show in ordinary API replies. The field id here is what the down
// step removes by.
constexpr std::string_view kPendingInviteField = R"~({
  "id": "pending_account_invite_column", "name": "pending_account_invite", "type": "text",
  "hidden": true, "max": 500
})~";

// The target collection id is written out in full because InsertFieldJson receives this text
// unrendered. The relation is optional and does not cascade, so removing a provider is not meant
// to remove the account that names it as default.
constexpr std::string_view kProviderRelationField = R"~({
  "id": "default_llm_provider_column", "name": "default_llm_provider", "type": "relation",
  "collectionId": "tfc_llm_providers", "cascadeDelete": false, "maxSelect": 1
})~";
// Points at the agents collection, which AddAgentMigrations creates; that migration, 1746341021,
// has to have run before 1768983572 adds this field.
constexpr std::string_view kAgentRelationField = R"~({
  "id": "default_agent_column", "name": "default_agent", "type": "relation",
  "collectionId": "tfc_agents", "cascadeDelete": false, "maxSelect": 1
})~";

// For definitions that change an existing collection and contain placeholders. The template data
// is read from tx, the text is rendered, and the result goes to ApplyJson; a failure in either of
// the first two steps returns before the collection is touched. The name argument goes to the
// renderer and has nothing to do with the collection's name.
base::Status RenderAndApply(Store& tx, std::string_view collection, std::string_view name,
                            std::string_view text) {
  auto data = TemplateData(tx);
  if (!data) return base::Fail(data.error());
  auto rendered = base::RenderTemplate(name, text, *data);
  if (!rendered) return base::Fail(rendered.error());
  return ApplyJson(tx, collection, *rendered);
}

}  // namespace

// Appends the migrations in ascending order of the number that starts each id. The numbers
// interleave with those of AddAgentMigrations: agents has 1746341021, between the users update and
// the usage table here, and 1768983572 refers to it. The order of appending within this function
// is therefore not enough to satisfy the dependencies; the numbers express the full order.
void AddAccountMigrations(std::vector<Migration>& out) {
  out.push_back(Creates("1746341001_created_accounts", "accounts", "collection", kAccounts));

  // Written out instead of using Creates because the up step has its own check for an existing
  // collection. It follows accounts, which its account relation refers to.
  out.push_back({"1746341019_created_llm_providers",
                 [](Store& tx) -> base::Status {
                   // When llm_providers is already there, it is left exactly as it is and the step
                   // counts as successful.
                   if (tx.FindCollection("llm_providers")) return base::Ok();
                   return CreateFromTemplate(tx, "collection", kLLMProviders);
                 },
                 [](Store& tx) { return DeleteCollection(tx, "llm_providers"); }});

  // Ties users to accounts, so accounts must exist first. Both directions change the collection in
  // two steps, definition and then mail bodies, and return the first failure.
  out.push_back({"1746341020_updated_users",
                 [](Store& tx) -> base::Status {
                   if (auto st = RenderAndApply(tx, "users", "collection", kUsersUpdate); !st) {
                     return st;
                   }
                   // The plain look is used here; the inline style comes with 1746341300. The down
                   // step sets the same bodies, so undoing this migration does not change the
                   // mails.
                   return ApplyJson(tx, "users", MailBodiesJson(false));
                 },
                 [](Store& tx) -> base::Status {
                   if (auto st = ApplyJson(tx, "users", kUsersRestore); !st) return st;
                   return ApplyJson(tx, "users", MailBodiesJson(false));
                 }});

  out.push_back(Creates("1746341204_created_llm_usage", "llm_usage", "collection", kLLMUsage));

  // The view selects from the usage table, so it is created after 1746341204 and has to be dropped
  // before that table goes.
  out.push_back({"1746341205_created_llm_usage_daily",
                 [](Store& tx) {
                   return CreateView(tx, "query", kLLMUsageDailyQuery, "collection",
                                     kLLMUsageDaily);
                 },
                 [](Store& tx) { return DeleteCollection(tx, "llm_usage_daily"); }});

  // Touches nothing but the mail bodies. Going down puts back the same text that 1746341020 set.
  out.push_back({"1746341300_updated_users_email_templates",
                 [](Store& tx) { return ApplyJson(tx, "users", MailBodiesJson(true)); },
                 [](Store& tx) { return ApplyJson(tx, "users", MailBodiesJson(false)); }});

  out.push_back(Creates("1768983570_created_account_invites", "account_invites", "collection",
                        kAccountInvites));

  // The field and the rule that guards it change in a single Update call, so neither direction
  // leaves a rule that mentions a missing field.
  out.push_back({"1768983571_updated_users_pending_account_invite",
                 [](Store& tx) {
                   return Update(tx, "users", [](Collection& c) -> base::Status {
                     auto field = framework::store::Field::FromJson(kPendingInviteField);
                     if (!field) return base::Fail(field.error());
                     // Placement goes by the field name "account", whereas the down step removes
                     // the new field by its id.
                     if (auto st = c.InsertFieldAfter(std::move(*field), "account"); !st) {
                       return st;
                     }
                     c.update_rule = kUsersUpdateRuleWithInvite;
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   return Update(tx, "users", [](Collection& c) {
                     c.RemoveField("pending_account_invite_column");
                     c.update_rule = kUsersUpdateRule;
                     return base::Ok();
                   });
                 }});

  // Gives accounts a default provider and a default agent, and widens reading from the owner to
  // members. Updating stays with the owner.
  out.push_back({"1768983572_updated_accounts_member_view",
                 [](Store& tx) {
                   return Update(tx, "accounts", [](Collection& c) -> base::Status {
                     // The positions are consecutive on purpose: the second counts the field just
                     // inserted, so default_agent lands directly behind default_llm_provider.
                     // Swapping the two lines would need new positions.
                     if (auto st = c.InsertFieldJson(kProviderRelationField, 4); !st) return st;
                     if (auto st = c.InsertFieldJson(kAgentRelationField, 5); !st) return st;
                     c.indexes.push_back(kIdxAccountsProvider);
                     c.indexes.push_back(kIdxAccountsAgent);
                     c.list_rule = kAccountsMemberRule;
                     c.view_rule = kAccountsMemberRule;
                     c.update_rule = kAccountsUpdateRule;
                     return base::Ok();
                   });
                 },
                 [](Store& tx) {
                   // Fields, indexes and read rules are undone together, since the two indexes are
                   // on columns that disappear here.
                   return Update(tx, "accounts", [](Collection& c) {
                     c.RemoveField("default_llm_provider_column");
                     c.RemoveField("default_agent_column");
                     c.RemoveIndex(kIdxAccountsProvider);
                     c.RemoveIndex(kIdxAccountsAgent);
                     c.list_rule = "@request.auth.id = owner";
                     c.view_rule = "@request.auth.id = owner";
                     c.update_rule = kAccountsUpdateRule;
                     return base::Ok();
                   });
                 }});

  // Changes the sign-in settings of users without touching its fields or rules. Up enables OAuth2
  // and maps the provider's name and avatarURL; down disables it and spells out the mapping for id
  // and username too, which up does not mention.
  out.push_back(
      {"1771200000_updated_users_oauth2",
       [](Store& tx) {
         return ApplyJson(
             tx, "users",
             R"~({"oauth2": {"enabled": true, "mappedFields": {"name": "name", "avatarURL": "avatar"}}})~");
       },
       [](Store& tx) {
         return ApplyJson(
             tx, "users",
             R"~({"oauth2": {"enabled": false, "mappedFields": {"id": "", "name": "", "username": "", "avatarURL": ""}}})~");
       }});
}

}  // namespace tallowfen::migrations::internal
