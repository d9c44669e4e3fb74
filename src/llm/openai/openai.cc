/*
 * Implements the provider interface on top of the OpenAI-compatible client: chat, streamed
 * sessions, embeddings and model listing. Outgoing messages and tools pass through ConvertMessages
 * and ConvertTools into a request body, which BuildRequest assembles for both chat paths. A plain
 * chat reads its answer from one reply, whereas a streaming turn forwards chunks to the session
 * while an Accumulator gathers them, and both extract tool calls with ToolCallsOf. The service
 * keeps only its configuration and client between calls; state of a stream lives inside the turn
 * that opened it.
 */
#include "llm/openai/openai.h"

#include "llm/provider_base.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "errors/app_error.h"
#include "errors/user_facing.h"
#include "framework/httpclient/describe.h"
#include "llm/dimensions.h"
#include "llm/intent.h"
#include "llm/normalize.h"
#include "llm/openai/client.h"
#include "llm/session.h"
#include "llm/turn_loop.h"
#include "log/log.h"

namespace tallowfen::llm::openai {
namespace {

using nlohmann::json;

errors::AppError AppErr(std::string code, std::string message,
                        std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause));
}

int64_t IntOr0(const json& j, std::string_view key) { return base::IntField(j, key).value_or(0); }

// Tools expect an object, so empty text, malformed JSON and other JSON types all become an empty
// object. For example, "[1]" gives {} and "{\"n\":1}" is returned decoded.
json DecodeArguments(std::string_view text) {
  if (text.empty()) return json::object();
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

// Tool calls of a returned (or accumulated) message.
std::vector<ToolCall> ToolCallsOf(const json& message) {
  std::vector<ToolCall> out;
  const json* calls = base::FindField(message, "tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const json& c : *calls) {
    const json* fn = base::FindField(c, "function");
    std::string id = base::StringFieldOr(c, "id", "");
    std::string name(base::TrimSpace(fn ? base::StringFieldOr(*fn, "name", "") : ""));
    std::string args = fn ? base::StringFieldOr(*fn, "arguments", "") : "";
    // A call without a name cannot be matched to a tool and is dropped, even if it has an id and
    // arguments.
    if (name.empty()) continue;
    out.push_back(NormalizeToolCall(ToolCall{name, name, DecodeArguments(args), id, ""}, {}));
  }
  return out;
}

// Requires a positive count, so a chunk with "usage" set to null or to zeros is treated as
// carrying no usage and is not reported.
bool HasUsage(const json& chunk) {
  const json* u = base::FindField(chunk, "usage");
  return u && u->is_object() && (IntOr0(*u, "total_tokens") > 0 || IntOr0(*u, "prompt_tokens") > 0);
}

// Only prompt and completion tokens are read; the remaining counters stay zero. A missing "usage"
// gives all zeros instead of an error.
Usage UsageOf(const json& chunk) {
  const json* u = base::FindField(chunk, "usage");
  if (!u) return {};
  return Usage{IntOr0(*u, "prompt_tokens"), IntOr0(*u, "completion_tokens"), 0, 0, 0};
}

// Narrows the text in steps: after the scheme, up to the path, after any user part, before the
// port. Thus "name@host:8443/v1" after the scheme ends as "host". Without "://" the result is
// empty and ProviderARN falls back to other text.
std::string HostOf(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string_view rest = std::string_view(url).substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Searches from the right, since the user part may itself contain "@". Cutting it off also keeps
  // credentials out of the identifier built from the host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host contains colons, so the port cut below would truncate it; the text
  // between the brackets is taken instead. A missing closing bracket gives an empty host.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// Percent-encodes a model id for use in a path or query. "org/model" becomes "org%2Fmodel", so its
// slash cannot act as a path separator; ":" is kept, leaving "name:tag" unchanged.
std::string Escape(std::string_view s) {
  std::string out;
  // Iterates as unsigned char because isalnum is undefined for negative values, which bytes above
  // 127 can be where char is signed.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The listing supplies just the id and creation time. The type is chat for each entry, embedding
// models included, so callers must look at is_embedding, which is true when the lowercased id
// contains "embed". The token limit is a fixed value, not one reported by the server.
ModelInfo ModelFrom(const json& m) {
  ModelInfo info;
  info.id = info.name = base::StringFieldOr(m, "id", "");
  info.type = std::string(kModelTypeChat);
  info.max_tokens = 50000;
  info.is_embedding = base::AsciiLower(info.id).find("embed") != std::string::npos;
  info.created_at = info.updated_at =
      base::Time(std::chrono::seconds(base::IntField(m, "created").value_or(0)));
  return info;
}

// Accumulates the streamed chunks of one completion.
struct Accumulator {
  // One tool call under construction, put together from fragments spread over several chunks.
  struct PartialCall {
    std::string id, name, arguments;
  };
  // Tells a completion with empty content from a stream that never sent a first choice; only the
  // latter is an error for the caller.
  bool has_choice = false;
  std::string content;
  // Keyed by the fragment's index and ordered, so Message lists calls by index even when their
  // fragments arrive interleaved.
  std::map<int64_t, PartialCall> calls;

  // Returns false when a tool call fragment lacks an index. Such a fragment is still merged, into
  // call 0, so the result warns of a doubtful merge and does not mean data was dropped. A chunk
  // without choices, such as one with usage only, changes nothing and is clean.
  bool Add(const json& chunk) {
    const json* choices = base::FindField(chunk, "choices");
    if (!choices || !choices->is_array()) return true;
    bool clean = true;
    for (const json& choice : *choices) {
      // Only the first choice is gathered; text of others would be mixed into the same content.
      if (base::IntField(choice, "index").value_or(0) != 0) continue;
      has_choice = true;
      const json* delta = base::FindField(choice, "delta");
      if (!delta) continue;
      content += base::StringFieldOr(*delta, "content", "");
      const json* tcs = base::FindField(*delta, "tool_calls");
      if (!tcs || !tcs->is_array()) continue;
      for (const json& tc : *tcs) {
        auto index = base::IntField(tc, "index");
        if (!index) clean = false;
        PartialCall& p = calls[index.value_or(0)];
        // Ids and names arrive whole, so a later non-empty value replaces the earlier one, while
        // argument text is appended. Fragments "{\"n\":" and "1}" of index 0 join to "{\"n\":1}",
        // and an empty id in the second leaves the first id in place.
        if (auto id = base::StringField(tc, "id"); id && !id->empty()) p.id = *id;
        if (const json* fn = base::FindField(tc, "function")) {
          if (auto n = base::StringField(*fn, "name"); n && !n->empty()) p.name = *n;
          p.arguments += base::StringFieldOr(*fn, "arguments", "");
        }
      }
    }
    return clean;
  }

  // Rebuilds the shape of an unstreamed message so that ToolCallsOf can read both kinds. Arguments
  // stay text here and are decoded there, once they are complete.
  json Message() const {
    json calls_json = json::array();
    for (const auto& [i, p] : calls)
      calls_json.push_back(
          {{"id", p.id}, {"function", {{"name", p.name}, {"arguments", p.arguments}}}});
    return {{"content", content}, {"tool_calls", calls_json}};
  }
};

// Construction stores the settings and sends no request, so a wrong address or key shows up on the
// first call.
class OpenAIService final : public ProviderBase {
 public:
  OpenAIService(Config config, ServiceOptions options)
      : config_(std::move(config)),
        client_(ClientSettings{config_.url, config_.api_key, config_.headers, config_.max_retries,
                               options.retry_base_delay}) {
    log::Debug()
        .Str("url", framework::httpclient::RedactUrl(config_.url))
        .Int("timeout", config_.timeout)
        .Msg("OpenAI client options");
  }

  base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                          const ChatRequest& request) override {
    if (request.messages.empty())
      return base::Fail(AppErr("empty_messages", "messages are required for chat"));
    std::string model = request.model.empty() ? config_.model : request.model;
    if (model.empty()) return base::Fail(AppErr("invalid_model", "model is required"));
    auto body = BuildRequest(request.messages, model, request.temperature, request.max_tokens,
                             request.tools);
    if (!body) return base::Fail(body.error());
    // The configured timeout is meant for callers that bring no deadline. Each path must call
    // cancel, which happens right after the request because reading the reply needs no context.
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    auto reply = client_.Post(call_ctx, "chat/completions", *body);
    cancel();
    if (!reply)
      return base::Fail(errors::ClassifyUpstreamError(
          Label(), "chat_failed", "failed to generate chat response", reply.error()));
    const json* choices = base::FindField(*reply, "choices");
    // A successful status without choices is still a failed chat; this check also makes the access
    // to element 0 below valid.
    if (!choices || !choices->is_array() || choices->empty())
      return base::Fail(AppErr("empty_response", "no choices in chat response"));
    const json& first = (*choices)[0];
    const json* message = base::FindField(first, "message");
    // Stands in for a missing message, so the code below reads empty content and no calls without
    // testing for null again.
    static const json kEmpty = json::object();
    if (!message) message = &kEmpty;
    std::vector<ToolCall> calls = ToolCallsOf(*message);
    std::string finish = MapFinishReason(base::StringFieldOr(first, "finish_reason", ""));
    // Some servers finish with "stop" although they return tool calls. The calls decide, so that a
    // caller who looks at the finish reason does not overlook them.
    if (!calls.empty()) finish = std::string(kFinishToolCalls);

    ChatResponse out;
    out.model = base::StringFieldOr(*reply, "model", "");
    out.usage = UsageOf(*reply);
    Choice choice;
    choice.index = static_cast<int>(base::IntField(first, "index").value_or(0));
    choice.message = Message{std::string(kRoleAssistant),
                             base::StringFieldOr(*message, "content", ""), "", std::nullopt};
    // Metadata is attached only when there are calls; a plain answer leaves it unset.
    if (!calls.empty()) {
      choice.message.metadata = MessageMetadata{};
      choice.message.metadata->tool_calls = std::move(calls);
    }
    choice.finish_reason = std::move(finish);
    out.choices.push_back(std::move(choice));
    return out;
  }

  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override {
    if (!session) return base::Fail(AppErr("invalid_session", "session is required"));
    // Configuration and tools are read once, before the loop, so later turns of the session use
    // the same model and tool list.
    const StreamingSessionConfig cfg = session->GetConfig();
    const std::string model = cfg.model.empty() ? config_.model : cfg.model;
    const ToolList tools = session->GetTools();
    // Names offered to the model, passed to NormalizeToolCall when a turn's calls are collected.
    // Null and unnamed tools are left out.
    std::vector<std::string> known;
    for (const auto& t : tools)
      if (t && !t->Name().empty()) known.push_back(t->Name());

    // The callback captures the locals above by reference, so it must not be kept beyond this
    // call.
    return RunTurnLoop(
        ctx, session,
        [&](const base::Context& turn_ctx,
            const std::vector<Message>& messages) -> base::Result<TurnReply> {
          // Tested inside the turn, not before the loop, so that a missing model passes through
          // RunTurnLoop like any other turn failure.
          if (model.empty()) return base::Fail(AppErr("invalid_model", "model is required"));
          auto body = BuildRequest(messages, model, cfg.temperature, cfg.max_tokens, tools);
          if (!body) return base::Fail(body.error());
          (*body)["stream"] = true;
          (*body)["stream_options"] = {{"include_usage", true}};

          // Created per turn, so text and calls of an earlier turn cannot leak into this reply.
          Accumulator acc;
          // Keeps an error from the session's own callbacks apart from upstream failures. Without
          // it, that error would be logged and classified as a fault of the provider.
          std::optional<base::Error> callback_error;
          auto on_chunk = [&](const json& chunk) -> base::Result<bool> {
            // Returning false ends the stream as a success, so a stopped session is not reported
            // as a failed one.
            if (session->IsStopped()) return false;
            if (!acc.Add(chunk)) log::Warn().Msg("OpenAI stream chunk did not accumulate cleanly");
            const bool usage = HasUsage(chunk);
            std::optional<StreamChunk> out = ToStreamChunk(chunk, usage);
            if (out && session->on_stream) {
              if (auto st = session->on_stream(turn_ctx, *out); !st) {
                callback_error = st.error();
                return base::Fail(st.error());
              }
            }
            // With include_usage the counts usually arrive in a last chunk with no choices. They
            // are reported after the chunk has gone to on_stream.
            if (usage) {
              if (auto st = ReportUsage(turn_ctx, *session, UsageOf(chunk)); !st) {
                callback_error = st.error();
                return base::Fail(st.error());
              }
            }
            return true;
          };
          auto st = client_.Stream(turn_ctx, "chat/completions", *body, on_chunk);
          if (!st) {
            if (callback_error) return base::Fail(*callback_error);
            log::Warn()
                .Err(st.error())
                .Str("model", model)
                .Uint64("messages", messages.size())
                .Uint64("tools", tools.size())
                .Msg("Failed to stream chat response");
            return base::Fail(errors::ClassifyUpstreamError(
                Label(), "stream_failed", "failed to stream chat response", st.error()));
          }
          // Must come before the has_choice test: a session stopped before its first chunk has no
          // choice, and would otherwise end with "empty_response".
          if (session->IsStopped()) return TurnReply{};
          if (!acc.has_choice) {
            log::Trace().Msg("No choices in streamed completion");
            return base::Fail(AppErr("empty_response", "no choices in streamed completion"));
          }
          TurnReply reply;
          reply.content = acc.content;
          // ToolCallsOf normalizes without a list of names; this second pass supplies the tools
          // offered in this session.
          for (ToolCall& c : ToolCallsOf(acc.Message()))
            reply.tool_calls.push_back(NormalizeToolCall(c, known));
          return reply;
        });
  }

  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                     const EmbeddingRequest& request) override {
    if (request.texts.empty()) return base::Fail(AppErr("empty_texts", "texts are required"));
    std::string model = request.model.empty() ? config_.embedding_model : request.model;
    if (model.empty()) return base::Fail(AppErr("invalid_model", "embedding model is required"));
    json body{{"input", request.texts}, {"model", model}};
    // Sent only when configured, since some models reject the parameter; otherwise the model's own
    // width applies.
    if (config_.vector_dimensions > 0) body["dimensions"] = config_.vector_dimensions;
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    auto reply = client_.Post(call_ctx, "embeddings", body);
    cancel();
    if (!reply)
      return base::Fail(AppErr("embedding_failed", "failed to generate embeddings", reply.error()));
    EmbeddingResponse out;
    out.model = base::StringFieldOr(*reply, "model", "");
    // Embeddings produce no completion, so only the input count is carried over.
    out.usage = Usage{UsageOf(*reply).input_tokens, 0, 0, 0, 0};
    if (const json* data = base::FindField(*reply, "data"); data && data->is_array()) {
      // An entry without an embedding array still adds an empty vector, so the entries after it
      // keep their positions.
      for (const json& d : *data) {
        std::vector<float> v;
        if (const json* e = base::FindField(d, "embedding"); e && e->is_array()) {
          v.reserve(e->size());
          // A value that is not a number becomes 0, which keeps the vector at the length the
          // server sent.
          for (const json& x : *e) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
        }
        out.embeddings.push_back(std::move(v));
      }
    }
    return out;
  }

  base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) override {
    std::string model =
        config_.embedding_model.empty() ? "text-embedding-3-small" : config_.embedding_model;
    // Embeds one short text to obtain a sample vector. It goes through GenerateEmbeddings, so the
    // configured dimensions are sent just as in a real request. A reply without vectors gives an
    // empty one, not an error.
    auto probe = [this](const base::Context& c,
                        const std::string& m) -> base::Result<std::vector<float>> {
      EmbeddingRequest req;
      req.texts = {"test"};
      req.model = m;
      auto r = GenerateEmbeddings(c, req);
      if (!r) return base::Fail(r.error());
      return r->embeddings.empty() ? std::vector<float>() : r->embeddings.front();
    };
    return CheckEmbeddingDimensions(ctx, model, width, probe,
                                    {"Embedding dimensions validated using registry", "",
                                     "Embedding model dimensions validated via API probe"});
  }

  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override {
    // One deadline covers the whole listing, so many pages share the time a single request would
    // have.
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    std::vector<ModelInfo> out;
    std::string path = "models";
    // The flag only selects the error text. A failure on a later page also discards the models
    // gathered so far, so callers never get a partial list as a success.
    for (bool first = true;; first = false) {
      auto page = client_.Get(call_ctx, path);
      if (!page) {
        cancel();
        if (first) {
          log::Error().Err(page.error()).Msg("OpenAI ListModels failed");
          return base::Fail(AppErr("list_models_failed",
                                   "failed to list models from OpenAI-compatible API",
                                   page.error()));
        }
        log::Error().Err(page.error()).Msg("OpenAI models pagination failed");
        return base::Fail(AppErr("list_models_failed",
                                 "failed to paginate models from OpenAI-compatible API",
                                 page.error()));
      }
      const json* data = base::FindField(*page, "data");
      // An empty page ends the listing even if it claims more. It also guarantees that out has an
      // element when out.back() is read below, which happens whether or not "last_id" is present.
      if (!data || !data->is_array() || data->empty()) break;
      for (const json& m : *data) out.push_back(ModelFrom(m));
      if (!base::BoolField(*page, "has_more").value_or(false)) break;
      // The cursor for the next page; a server that sends no "last_id" is continued from the last
      // model received.
      std::string after = base::StringFieldOr(*page, "last_id", out.back().id);
      path = "models?after=" + Escape(after);
    }
    cancel();
    if (out.empty()) return base::Fail(AppErr("no_models", "provider returned no models"));
    return out;
  }

  base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) override {
    if (id.empty()) return base::Fail(AppErr("invalid_model_id", "model ID is required"));
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    auto reply = client_.Get(call_ctx, "models/" + Escape(id));
    cancel();
    if (reply) return ModelFrom(*reply);
    // If the lookup fails for whatever reason, the configured chat model is still described from
    // local values, with the current time as its dates. Any other id gives "model_not_found" with
    // the request's error as cause.
    if (id == config_.model) {
      ModelInfo info;
      info.id = info.name = std::string(id);
      info.type = std::string(kModelTypeChat);
      info.max_tokens = 50000;
      info.created_at = info.updated_at = base::Clock::Real().Now();
      return info;
    }
    return base::Fail(AppErr("model_not_found", "model not found", reply.error()));
  }

  std::string GetProviderARN() const override { return ProviderARN(&config_); }
  base::Status Close() override { return base::Ok(); }

 private:
  // Names the provider in classified errors, so a compatible service configured under its own name
  // is not reported as "openai".
  std::string Label() const { return config_.provider.empty() ? "openai" : config_.provider; }

  base::Result<json> BuildRequest(const std::vector<Message>& messages, const std::string& model,
                                  double temperature, int max_tokens, const ToolList& tools) const {
    auto converted = ConvertMessages(messages);
    if (!converted) return base::Fail(converted.error());
    json body{{"model", model}, {"messages", std::move(*converted)}};
    // Zero or negative means unset: the field is left out and the server applies its default. The
    // same holds for max_tokens.
    if (temperature > 0) body["temperature"] = temperature;
    if (max_tokens > 0) body["max_tokens"] = max_tokens;
    if (!tools.empty()) body["tools"] = ConvertTools(tools);
    return body;
  }

  // Converts one chunk for the session's on_stream callback. Unlike the Accumulator it keeps each
  // choice, not just the first, and returns nothing only when the chunk has neither choices nor
  // usage.
  std::optional<StreamChunk> ToStreamChunk(const json& chunk, bool usage) const {
    StreamChunk out;
    out.model = base::StringFieldOr(chunk, "model", "");
    if (usage) out.usage = UsageOf(chunk);
    const json* choices = base::FindField(chunk, "choices");
    if (!choices || !choices->is_array() || choices->empty()) {
      if (!usage) return std::nullopt;
      return out;
    }
    for (const json& c : *choices) {
      StreamChoice sc;
      sc.index = static_cast<int>(base::IntField(c, "index").value_or(0));
      const json* delta = base::FindField(c, "delta");
      sc.delta = Message{std::string(kRoleAssistant),
                         delta ? base::StringFieldOr(*delta, "content", "") : "", "", std::nullopt};
      sc.finish_reason = MapFinishReason(base::StringFieldOr(c, "finish_reason", ""));
      if (delta) {
        if (const json* tcs = base::FindField(*delta, "tool_calls"); tcs && tcs->is_array()) {
          for (const json& tc : *tcs) {
            const json* fn = base::FindField(tc, "function");
            std::string id = base::StringFieldOr(tc, "id", "");
            std::string name(base::TrimSpace(fn ? base::StringFieldOr(*fn, "name", "") : ""));
            std::string args = fn ? base::StringFieldOr(*fn, "arguments", "") : "";
            // Skips fragments that carry nothing, but keeps those with only argument text, as
            // continuation fragments usually have no id or name.
            if (id.empty() && name.empty() && args.empty()) continue;
            // Arguments are decoded per fragment, so a piece such as "{\"n\":" shows up as an
            // empty object here. The complete arguments are in the turn's reply, built by the
            // Accumulator.
            sc.tool_calls.push_back(ToolCall{name, name, DecodeArguments(args), id, ""});
          }
        }
      }
      out.choices.push_back(std::move(sc));
    }
    return out;
  }

  // Must stay declared before client_: members are initialized in declaration order, and the
  // client's settings are read from config_, as the constructor's argument has been moved from by
  // then.
  Config config_;
  Client client_;
};

}  // namespace

// A missing reason counts as a normal stop, and the older "function_call" is treated like
// "tool_calls". Others, such as "length", pass through unchanged, so callers may meet values
// outside the known constants.
std::string MapFinishReason(std::string_view reason) {
  if (reason.empty() || reason == "stop" || reason == "end_turn") return std::string(kFinishStop);
  if (reason == "function_call" || reason == "tool_calls") return std::string(kFinishToolCalls);
  return std::string(reason);
}

base::Result<json> ConvertMessages(const std::vector<Message>& input) {
  // Normalization works on a copy and leaves the caller's history untouched. It runs before the
  // conversion because the API expects tool results to follow the assistant message that asked for
  // them.
  std::vector<Message> messages = NormalizeInterleavedAssistantToolMessages(input);
  NormalizeMessagesToolCalls(messages, {});
  json out = json::array();
  for (const Message& m : messages) {
    if (m.role == kRoleSystem || m.role == kRoleUser) {
      out.push_back({{"role", m.role}, {"content", m.content}});
    } else if (m.role == kRoleAssistant) {
      json msg{{"role", "assistant"}};
      // Left out when empty, as is usual for an assistant message that consists only of tool
      // calls.
      if (!m.content.empty()) msg["content"] = m.content;
      if (m.HasToolCalls()) {
        json calls = json::array();
        for (const ToolCall& c : m.metadata->tool_calls) {
          std::string args;
          try {
            // The API takes arguments as JSON text inside a string, not as a nested object. dump
            // throws on invalid UTF-8, which is turned into an error here so that no exception
            // leaves the conversion.
            args = c.arguments.dump();
          } catch (const std::exception& e) {
            return base::Failf("encode tool call arguments: {}", e.what());
          }
          calls.push_back({{"id", c.id},
                           {"type", "function"},
                           {"function", {{"name", OutboundToolName(c)}, {"arguments", args}}}});
        }
        msg["tool_calls"] = std::move(calls);
      }
      out.push_back(std::move(msg));
    } else if (m.role == kRoleTool) {
      // The API wants one message per result, so a single tool message holding three results
      // becomes three, each tied to its call by id.
      if (m.HasToolResults()) {
        for (const ToolResultEntry& r : m.metadata->tool_results)
          out.push_back(
              {{"role", "tool"}, {"content", r.content}, {"tool_call_id", r.tool_use_id}});
      } else {
        out.push_back({{"role", "tool"}, {"content", m.content}});
      }
    } else {
      // An unknown role fails the whole conversion; dropping the message would silently change the
      // conversation.
      return base::Fail(errors::NewAppError(
          "invalid_message_role", fmt::format("unsupported role {}", base::Quote(m.role))));
    }
  }
  return out;
}

json ConvertTools(const ToolList& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    if (!t) continue;
    json schema = t->InputSchema();
    // A tool without a schema is declared as an object that accepts no properties, so the model is
    // told to call it without arguments.
    if (schema.is_null() || (schema.is_object() && schema.empty()))
      schema = {
          {"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
    out.push_back(
        {{"type", "function"},
         {"function",
          {{"name", t->Name()}, {"description", t->Description()}, {"parameters", schema}}}});
  }
  return out;
}

// Builds an identifier such as "openai:host:chat=a:embed=b". If no host can be extracted, the
// configured URL text takes its place, or "unknown" when that is empty. A null config is allowed.
std::string ProviderARN(const Config* config) {
  if (!config) return "openai:unknown";
  std::string host = HostOf(config->url);
  if (host.empty()) host = config->url.empty() ? "unknown" : config->url;
  return fmt::format("openai:{}:chat={}:embed={}", host, config->model, config->embedding_model);
}

// Checks the settings before building the service, which holds its own copy of the config.
// Whitespace alone counts as empty for both the URL and the key.
base::Result<std::unique_ptr<Provider>> NewOpenAIService(const Config& config,
                                                         ServiceOptions options) {
  if (base::TrimSpace(config.url).empty())
    return base::Fail(
        errors::ErrInvalidConfig("url", "url (OpenAI base URL) is required for openai provider"));
  // Servers on this machine (a local inference server) commonly take no key.
  if (base::TrimSpace(config.api_key).empty() && !framework::httpclient::IsLoopbackUrl(config.url))
    return base::Fail(
        errors::ErrInvalidConfig("api_key", "api_key is required for openai provider"));
  return std::unique_ptr<Provider>(std::make_unique<OpenAIService>(config, options));
}

}  // namespace tallowfen::llm::openai
