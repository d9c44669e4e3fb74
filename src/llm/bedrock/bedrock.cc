/*
 * Serves chat, streaming chat, embeddings and model listing on Amazon Bedrock through the two API
 * interfaces, and builds their clients and credentials from the configuration. Construction goes
 * from credentials to the runtime and control plane clients, then to one listing of inference
 * profiles, whose map the service keeps. Operations pass a model id through that map before
 * sending it, so the id in logs and replies can differ from the one asked for. Chat and streaming
 * share the message conversion, the limits check and the request builder. Streaming gives the
 * shared turn loop a function that reads one turn, and only the opening of that turn's stream is
 * retried here.
 */
#include "llm/bedrock/bedrock.h"
#include "llm/provider_base.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "aws/sts.h"
#include "base/json.h"
#include "base/strings.h"
#include "errors/user_facing.h"
#include "framework/httpclient/httpclient.h"
#include "llm/bedrock/converter.h"
#include "llm/dimensions.h"
#include "llm/intent.h"
#include "llm/session.h"
#include "llm/turn_loop.h"
#include "log/log.h"

namespace tallowfen::llm::bedrock {
namespace {

using nlohmann::json;

// Held as 64 bits so that the comparison with the 64-bit max_tokens happens before any narrowing.
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
errors::AppError AppErr(std::string code, std::string message,
                        std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause));
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// A missing field counts as 0, so a usage object with only some of its counters still gives a
// complete Usage.
int64_t Int(const json& j, std::string_view key) { return base::IntField(j, key).value_or(0); }

// Nullopt keeps a reply without a usage object apart from one whose counts are zero: the stream
// then reports nothing, while CompleteChat falls back to zeros.
std::optional<Usage> UsageOf(const json& reply) {
  const json* u = base::FindField(reply, "usage");
  if (!u || !u->is_object()) return std::nullopt;
  return Usage{Int(*u, "inputTokens"), Int(*u, "outputTokens"), Int(*u, "cacheReadInputTokens"),
               Int(*u, "cacheWriteInputTokens"), 0};
}

// Checks and sets the inference configuration; `session` picks the warning texts.
base::Result<json> InferenceConfig(double temperature, int64_t max_tokens, bool session) {
  json cfg = json::object();
  // A temperature of 0 is left out of the request, so the service applies its own default. Other
  // values are narrowed to float first, so 0.7 is stored as about 0.69999999.
  if (temperature > 0) cfg["temperature"] = static_cast<float>(temperature);
  // Zero passes this check and means no limit was given; it is handled further down by leaving the
  // field out.
  if (max_tokens < 0) {
    log::Warn()
        .Int64("max_tokens", max_tokens)
        .Msg(session ? "Received negative max_tokens in streaming session config"
                     : "Received negative max_tokens in chat request");
    return base::Fail(AppErr("invalid_max_tokens",
                             fmt::format("max_tokens must be positive, got {}", max_tokens)));
  }
  // The bound itself is allowed: 2147483647 passes and 2147483648 fails.
  if (max_tokens > kMaxInt32) {
    log::Warn()
        .Int64("max_tokens", max_tokens)
        .Int64("max_int32_value", kMaxInt32)
        .Msg(session ? "Received max_tokens exceeding int32 maximum in streaming session config"
                     : "Received max_tokens exceeding int32 maximum in chat request");
    return base::Fail(AppErr("invalid_max_tokens", "max_tokens exceeds maximum value for int32"));
  }
  if (max_tokens != 0) cfg["maxTokens"] = max_tokens;
  return cfg;
}

// The tool configuration; the caller comes from the context (not used by the conversion).
std::optional<json> ToolConfiguration(const base::Context& ctx, const ToolList& tools) {
  if (tools.empty()) return std::nullopt;
  json converted = ConvertToolsToBedrockAPI(tools, auth::CallerFromContext(ctx));
  // Tools that convert to nothing are treated like no tools, so BuildRequest omits toolConfig
  // instead of sending an empty list.
  if (converted.empty()) return std::nullopt;
  return json{{"tools", std::move(converted)}};
}

// Builds the InvokeModel body, whose shape depends on the model family. The family is found by
// substrings of the lower-cased id, so a prefix or suffix around the model name does not matter.
// With `probe` the width is sent exactly as given, because the probe must test that width and not
// a default.
std::string EmbeddingBody(std::string_view model, std::string_view text, int dimensions,
                          bool probe) {
  std::string lower = base::AsciiLower(model);
  json body;
  if (Contains(lower, "nova") && Contains(lower, "embed")) {
    // For example, a width of 0 becomes 1024 in a normal call and stays 0 in a probe, while 256 is
    // sent as 256 in both.
    int width = dimensions < 1 && !probe ? 1024 : dimensions;
    body = {{"taskType", "SINGLE_EMBEDDING"},
            {"singleEmbeddingParams",
             {{"embeddingPurpose", "GENERIC_INDEX"},
              {"embeddingDimension", width},
              {"text", {{"truncationMode", "END"}, {"value", text}}}}}};
  } else if (Contains(lower, "titan") && Contains(lower, "v2")) {
    body = {{"inputText", text}};
    // Without a configured width the field is omitted and the model chooses; a probe names the
    // width even when it is 0.
    if (dimensions > 0 || probe) body["dimensions"] = dimensions;
  } else {
    // Other models get the text alone, so the configured width has no effect on the request and
    // the reply's vector has whatever length the model gives.
    body = {{"inputText", text}};
  }
  return base::DumpJson(body);
}

struct ParsedEmbedding {
  std::vector<float> vector;
  int64_t input_tokens = 0;
};

// Accepts two reply shapes: a list "embeddings" of objects holding "embedding", of which the first
// is used, or a single top-level "embedding". A body that is not a JSON object, or a vector
// holding something other than numbers, is an error.
base::Result<ParsedEmbedding> ParseEmbedding(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return base::Fail(j ? base::Error("not a JSON object") : j.error());
  auto to_vector = [](const json* list) -> base::Result<std::vector<float>> {
    std::vector<float> out;
    // An absent or null list gives an empty vector and no error here; GenerateEmbeddings turns
    // that into its own "empty embeddings" failure.
    if (!list || list->is_null()) return out;
    if (!list->is_array()) return base::Fail("embedding is not a list");
    out.reserve(list->size());
    for (const json& x : *list) {
      if (!x.is_number()) return base::Fail("embedding holds a value that is not a number");
      out.push_back(x.get<float>());
    }
    return out;
  };
  ParsedEmbedding out;
  const json* many = base::FindField(*j, "embeddings");
  // The emptiness check guards the access to element 0. An empty "embeddings" list falls through
  // to the top-level field.
  base::Result<std::vector<float>> v = many && many->is_array() && !many->empty()
                                           ? to_vector(base::FindField((*many)[0], "embedding"))
                                           : to_vector(base::FindField(*j, "embedding"));
  if (!v) return base::Fail(v.error());
  out.vector = std::move(*v);
  out.input_tokens = Int(*j, "inputTokenCount");
  return out;
}

// The provider over the two Bedrock interfaces. `runtime_` must be set, which the factory checks,
// while `control_` may be null and then limits ListModels and GetModel to default model data. No
// method assigns to a field after construction; the state of a call or a turn lives in local
// variables.
class BedrockService final : public ProviderBase {
 public:
  // `profiles`: the region's inference profiles, read by the factory (nullopt without a
  // control plane).
  BedrockService(Config config, std::shared_ptr<BedrockAPI> runtime,
                 std::shared_ptr<BedrockControlPlaneAPI> control, ServiceOptions options,
                 std::optional<ProfileMap> profiles)
      : config_(std::move(config)),
        runtime_(std::move(runtime)),
        control_(std::move(control)),
        options_(std::move(options)),
        profiles_(std::move(profiles)) {
    // StreamTurn calls the sleeper and the random source without testing them, so both need a
    // value before the first stream.
    if (!options_.sleeper) options_.sleeper = framework::s3::ContextSleeper();
    if (!options_.random) options_.random = framework::s3::DefaultRandom();
    if (!options_.clock) options_.clock = &base::Clock::Real();
  }

  // Makes one blocking Converse call and folds the reply's content blocks into a single choice.
  // Messages, model and limits are checked before anything is sent, so bad input costs no request.
  base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                          const ChatRequest& request) override {
    if (request.messages.empty())
      return base::Fail(AppErr("empty_messages", "messages are required for chat"));
    // The request's model wins over the configured one, and the call fails only if both are empty.
    std::string model = request.model.empty() ? config_.model : request.model;
    if (model.empty()) return base::Fail(AppErr("invalid_model", "model is required"));
    const std::string resolved = Resolve(model);

    MessageConverter converter(config_, resolved);
    auto converted = converter.ConvertMessages(request.messages);
    if (!converted)
      return base::Fail(
          AppErr("invalid_messages", "failed to convert messages", converted.error()));
    auto inference = InferenceConfig(request.temperature, request.max_tokens, false);
    if (!inference) return base::Fail(inference.error());
    json body = BuildRequest(ctx, *converted, std::move(*inference), request.tools);

    auto [call_ctx, cancel] = WithDefaultTimeout(ctx, options_.call_timeout);
    auto reply = runtime_->Converse(call_ctx, resolved, body);
    // The reply is already complete at this point, so the deadline can be released before the
    // result is examined.
    cancel();
    if (!reply)
      return base::Fail(
          MapBedrockError("chat_failed", "failed to generate chat response", reply.error()));

    std::string content;
    std::vector<ToolCall> calls;
    const json* output = base::FindField(*reply, "output");
    // Each level of output.message.content may be missing. The result is then a choice with empty
    // text and no calls, not an error.
    const json* message = output ? base::FindField(*output, "message") : nullptr;
    const json* blocks = message ? base::FindField(*message, "content") : nullptr;
    if (blocks && blocks->is_array()) {
      for (const json& b : *blocks) {
        if (auto text = base::StringField(b, "text")) {
          // Text blocks are joined without a separator: "Hel" followed by "lo" gives "Hello".
          content += *text;
        } else if (const json* tu = base::FindField(b, "toolUse")) {
          // The null second argument means no separately parsed input, since a non-streamed block
          // arrives whole. Blocks the converter gives nothing for are dropped.
          if (auto call = ConvertBedrockToolUseToInternalWithInput(tu, nullptr, {}))
            calls.push_back(std::move(*call));
        }
      }
    }
    // A converted tool call outranks the service's stop reason: a reply with "end_turn" and one
    // call still finishes as kFinishToolCalls.
    std::string finish = calls.empty()
                             ? MapBedrockStopReason(base::StringFieldOr(*reply, "stopReason", ""))
                             : std::string(kFinishToolCalls);
    ChatResponse out;
    out.model = resolved;
    out.usage = UsageOf(*reply).value_or(Usage{});
    log::Trace()
        .Int64("usage", out.usage.input_tokens + out.usage.output_tokens)
        .Str("model", resolved)
        .Str("finish_reason", finish)
        .Msg("Chat response usage");
    Choice choice;
    choice.message = Message{std::string(kRoleAssistant), content, "", std::nullopt};
    if (!calls.empty()) {
      // Metadata is created only when there are calls, so a plain text reply leaves it unset.
      choice.message.metadata = MessageMetadata{};
      choice.message.metadata->tool_calls = std::move(calls);
    }
    choice.finish_reason = std::move(finish);
    out.choices.push_back(std::move(choice));
    return out;
  }

  // Checks the session, then lets RunTurnLoop drive it with a function that performs one turn.
  // Configuration, resolved model and tools are read once here and stay the same for every turn;
  // the messages are the ones the loop passes in.
  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override {
    if (!session) return base::Fail(AppErr("invalid_session", "session is required"));
    const StreamingSessionConfig cfg = session->GetConfig();
    if (cfg.model.empty()) return base::Fail(AppErr("invalid_model", "model is required"));
    if (session->GetMessages().empty())
      return base::Fail(AppErr("empty_messages", "messages are required for streaming session"));
    const std::string resolved = Resolve(cfg.model);
    const ToolList tools = session->GetTools();
    log::Debug()
        .Str("session_id", session->id)
        .Str("model", resolved)
        .Uint64("initial_messages_count", session->GetMessages().size())
        .Uint64("tools_count", tools.size())
        .Msg("Starting Bedrock streaming session");

    return RunTurnLoop(
        ctx, session,
        [&](const base::Context& turn_ctx,
            const std::vector<Message>& messages) -> base::Result<TurnReply> {
          MessageConverter converter(config_, resolved);
          auto converted = converter.ConvertMessages(messages);
          if (!converted)
            return base::Fail(
                AppErr("invalid_messages", "failed to convert messages", converted.error()));
          // The limits are checked inside the turn, so a bad max_tokens surfaces as the error of
          // the first turn that gets past message conversion.
          auto inference = InferenceConfig(cfg.temperature, cfg.max_tokens, true);
          if (!inference) return base::Fail(inference.error());
          json body = BuildRequest(turn_ctx, *converted, std::move(*inference), tools);
          return StreamTurn(turn_ctx, *session, resolved, body, tools);
        });
  }

  // Sends one InvokeModel call per text, in order, so embeddings[i] belongs to texts[i]. The first
  // failure ends the method and the vectors gathered so far are discarded.
  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                     const EmbeddingRequest& request) override {
    if (request.texts.empty())
      return base::Fail(AppErr("empty_text", "texts are required for embedding"));
    // The order of choice is the request's model, then the configured embedding model, then the
    // built-in default.
    std::string model = !request.model.empty()             ? request.model
                        : !config_.embedding_model.empty() ? config_.embedding_model
                                                           : std::string(kDefaultEmbeddingModel);
    const std::string resolved = Resolve(model);
    EmbeddingResponse out;
    out.model = resolved;
    for (const std::string& text : request.texts) {
      std::string body = EmbeddingBody(resolved, text, config_.vector_dimensions, false);
      // The default timeout starts anew for each text. If the caller's context has a deadline, all
      // the texts share that one instead.
      auto [call_ctx, cancel] = WithDefaultTimeout(ctx, options_.call_timeout);
      auto reply = runtime_->InvokeModel(call_ctx, resolved, std::move(body), "application/json",
                                         "application/json");
      cancel();
      if (!reply) {
        log::Error().Str("model", resolved).Msg("Failed to invoke embedding model");
        return base::Fail(MapBedrockError(
            "embedding_failed",
            fmt::format("failed to generate embeddings with model {}", resolved), reply.error()));
      }
      auto parsed = ParseEmbedding(*reply);
      if (!parsed)
        return base::Fail(
            AppErr("embedding_failed", "failed to parse embedding response", parsed.error()));
      if (parsed->vector.empty())
        return base::Fail(AppErr("embedding_failed", "empty embeddings in response"));
      // Token counts add up over the texts: replies with 4, none and 6 tokens give 10.
      if (parsed->input_tokens > 0) out.usage.input_tokens += parsed->input_tokens;
      out.embeddings.push_back(std::move(parsed->vector));
    }
    return out;
  }

  // Supplies the shared dimension check with a way to ask the model itself: embed a short text at
  // the given width and hand back the vector. The model is chosen from the configuration as in
  // GenerateEmbeddings, but there is no request to override it.
  base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) override {
    std::string model = config_.embedding_model.empty() ? std::string(kDefaultEmbeddingModel)
                                                        : config_.embedding_model;
    const std::string resolved = Resolve(model);
    auto probe = [&](const base::Context& c,
                     const std::string& m) -> base::Result<std::vector<float>> {
      auto [call_ctx, cancel] = WithDefaultTimeout(c, options_.call_timeout);
      auto reply = runtime_->InvokeModel(call_ctx, m, EmbeddingBody(m, "test", width, true),
                                         "application/json", "application/json");
      cancel();
      // The client's error is passed on unmapped, so the shared check receives it as it came.
      if (!reply) return base::Fail(reply.error());
      auto parsed = ParseEmbedding(*reply);
      if (!parsed)
        return base::Fail(
            AppErr("validation_failed", "failed to parse probe response", parsed.error()));
      return std::move(parsed->vector);
    };
    return CheckEmbeddingDimensions(
        ctx, resolved, width, probe,
        {"Embedding model dimensions validated using registry",
         "Model not found in registry, probing API to validate dimensions",
         "Embedding model dimensions validated via API probe (consider adding to registry)"});
  }

  // Lists the region's foundation models sorted by name. Without a control plane it succeeds with
  // a single default entry, whereas a failed listing is an error; GetModel relies on that
  // difference.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override {
    if (!control_) {
      log::Warn().Msg("Bedrock control plane client not available, falling back to default models");
      return std::vector<ModelInfo>{GetDefaultModel(
          Resolve(config_.model.empty() ? std::string(kDefaultChatModel) : config_.model))};
    }
    log::Debug().Str("region", Region()).Msg("Listing foundation models from Bedrock API");
    auto [call_ctx, cancel] = WithDefaultTimeout(ctx, options_.call_timeout);
    auto reply = control_->ListFoundationModels(call_ctx);
    cancel();
    if (!reply) {
      log::Error().Err(reply.error()).Msg("Failed to list foundation models from Bedrock API");
      return base::Fail(
          MapBedrockError("list_models_failed", "failed to list foundation models", reply.error()));
    }
    std::vector<ModelInfo> out;
    if (const json* list = base::FindField(*reply, "modelSummaries"); list && list->is_array()) {
      for (const json& s : *list) {
        // An entry without an id could not be called, so it is skipped.
        if (base::StringFieldOr(s, "modelId", "").empty()) continue;
        ModelInfo info = MapFoundationModelToModelInfo(s);
        // Where a profile exists, its id replaces the model's, so the listed id is the one that
        // Resolve would send for that model.
        if (std::string profile = GetInferenceProfileID(profiles_, info.id); !profile.empty())
          info.id = profile;
        out.push_back(std::move(info));
      }
    }
    // The stable sort keeps the service's order among models with the same name.
    std::stable_sort(out.begin(), out.end(),
                     [](const ModelInfo& a, const ModelInfo& b) { return a.name < b.name; });
    log::Debug()
        .Uint64("count", out.size())
        .Str("region", Region())
        .Msg("Successfully listed foundation models");
    return out;
  }

  // Only an empty id is an error. A failed listing or an id that is not in it leads to default
  // model data, so success does not prove that the model exists. With a control plane, every call
  // fetches the whole list again.
  base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) override {
    if (id.empty()) return base::Fail(AppErr("invalid_model_id", "model ID is required"));
    if (control_) {
      auto all = ListModels(ctx);
      if (!all) {
        log::Debug()
            .Err(all.error())
            .Msg("Failed to list models, falling back to default model info");
      } else {
        for (const ModelInfo& m : *all)
          if (m.id == id) return m;
        log::Debug()
            .Str("model_id", id)
            .Msg("Model not found in ListFoundationModels, using default model info");
      }
    }
    return GetDefaultModel(id);
  }

  std::string GetProviderARN() const override { return ProviderARN(&config_); }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string Region() const { return config_.aws ? config_.aws->region : ""; }

  // Gives the id to send: the inference profile found for the model, or the model unchanged when
  // the lookup returns an empty string.
  std::string Resolve(const std::string& model) const {
    std::string profile = GetInferenceProfileID(profiles_, model);
    return profile.empty() ? model : profile;
  }

  // Every call has a deadline: the context's, else `d`.
  static std::pair<base::Context, base::CancelFunc> WithDefaultTimeout(
      const base::Context& ctx, std::chrono::milliseconds d) {
    // With a deadline already set, the context is returned as it is with a cancel function that
    // does nothing, so callers can call cancel() in both cases.
    if (ctx.Deadline()) return {ctx, [] {}};
    return base::WithTimeout(ctx, d);
  }

  // Builds the body shared by Converse and ConverseStream. The system and toolConfig fields are
  // optional and are left out when there is nothing to put in them.
  json BuildRequest(const base::Context& ctx, const ConvertedMessages& converted, json inference,
                    const ToolList& tools) const {
    json body{{"messages", converted.messages}, {"inferenceConfig", std::move(inference)}};
    if (!converted.system.empty()) body["system"] = converted.system;
    if (auto tc = ToolConfiguration(ctx, tools)) body["toolConfig"] = std::move(*tc);
    return body;
  }

  // Opens the stream with the throttling retry and reads one turn.
  base::Result<TurnReply> StreamTurn(const base::Context& ctx, LLMStreamingSession& session,
                                     const std::string& model, const json& body,
                                     const ToolList& tools) {
    // The tool use whose content block is currently open. Its name and id come with the block's
    // start, its input only in later deltas, so both must be kept until the block stops.
    struct PendingToolUse {
      std::string name, id;
    };
    TurnReply reply;
    std::optional<PendingToolUse> pending;
    std::string tool_input;
    // Separates a stream that failed before giving anything from one that broke off partway; the
    // two end differently below.
    bool any_event = false;
    bool stopped = false;
    std::optional<base::Error> callback_error;

    auto on_event = [&](const ConverseStreamEvent& ev) -> bool {
      // Tested before the event is used, so a stopped session takes in nothing more. The stop is
      // noticed when the next event arrives.
      if (session.IsStopped()) {
        stopped = true;
        return false;
      }
      any_event = true;
      const json& p = ev.payload;
      if (ev.type == "contentBlockStart") {
        const json* start = base::FindField(p, "start");
        if (const json* tu = start ? base::FindField(*start, "toolUse") : nullptr) {
          pending = PendingToolUse{base::StringFieldOr(*tu, "name", ""),
                                   base::StringFieldOr(*tu, "toolUseId", "")};
          // Input fragments belong to one block, so the buffer must be empty when a new tool use
          // opens.
          tool_input.clear();
        }
      } else if (ev.type == "contentBlockDelta") {
        const json* delta = base::FindField(p, "delta");
        if (!delta) return true;
        if (auto text = base::StringField(*delta, "text")) {
          reply.content += *text;
          // Text is collected in the reply whether or not there is a listener; the callback
          // receives only the new piece, not the text so far.
          if (session.on_stream) {
            StreamChunk chunk;
            chunk.model = model;
            StreamChoice choice;
            choice.delta = Message{std::string(kRoleAssistant), *text, "", std::nullopt};
            chunk.choices.push_back(std::move(choice));
            if (auto st = session.on_stream(ctx, chunk); !st) {
              callback_error = st.error();
              return false;
            }
          }
        } else if (const json* tu = base::FindField(*delta, "toolUse")) {
          // The input arrives as pieces of JSON text that need not be valid alone: {"city": and
          // "Oslo"} can be parsed only once joined, which is why parsing waits for the block's
          // stop.
          tool_input += base::StringFieldOr(*tu, "input", "");
        }
      } else if (ev.type == "contentBlockStop") {
        // Text blocks also send a stop event; with no tool use open there is nothing to finish.
        if (!pending) return true;
        json args = json::object();
        if (!tool_input.empty()) {
          auto parsed = base::ParseJson(tool_input);
          // Input that is empty, does not parse or is not an object leaves the arguments as {},
          // and the call is still converted.
          if (parsed && parsed->is_object()) args = std::move(*parsed);
        }
        // Rebuilds the shape of a non-streamed toolUse block so that the converter used by
        // CompleteChat works here too, with the parsed input passed beside it.
        json block{{"toolUseId", pending->id}, {"name", pending->name}};
        if (auto call = ConvertBedrockToolUseToInternalWithInput(&block, &args, tools)) {
          reply.tool_calls.push_back(std::move(*call));
          log::Debug()
              .Str("tool_name", reply.tool_calls.back().name)
              .Str("tool_use_id", reply.tool_calls.back().id)
              .Uint64("pending_count", reply.tool_calls.size())
              .Msg("Added tool call to pending list");
        }
        // Cleared even when the converter returned nothing, so that a later stop event cannot add
        // the same tool use again.
        pending.reset();
        tool_input.clear();
      } else if (ev.type == "messageStop") {
        // The stop reason is only logged. The reply carries its text and tool calls, and no finish
        // reason is set on it here.
        log::Trace()
            .Str("stop_reason", MapBedrockStopReason(base::StringFieldOr(p, "stopReason", "")))
            .Msg("Bedrock stream stopped");
      } else if (ev.type == "metadata") {
        if (auto usage = UsageOf(p)) {
          if (auto st = ReportUsage(ctx, session, *usage); !st) {
            callback_error = st.error();
            return false;
          }
        }
      }
      return true;
    };

    base::Status st = base::Ok();
    bool opened = false;
    // Repeats the opening while the service throttles it. With stream_retries = 3 there are at
    // most four attempts: those numbered 0, 1 and 2 may be followed by a wait, and number 3 ends
    // the loop.
    for (int attempt = 0;; ++attempt) {
      // Each attempt gets a fresh default timeout, so waiting between attempts does not use up the
      // time for reading. A deadline on the caller's context covers all attempts together.
      auto [call_ctx, cancel] = WithDefaultTimeout(ctx, options_.stream_timeout);
      st = runtime_->ConverseStream(call_ctx, model, body, on_event, &opened);
      cancel();
      // Once the service has accepted the request, a repeat could deliver text to the listener
      // twice, so an opened stream is not retried whatever its error.
      if (st || opened || callback_error || stopped) break;
      if (!IsThrottlingError(st.error())) break;
      if (attempt >= options_.stream_retries) {
        log::Warn()
            .Int("max_retries", options_.stream_retries)
            .Msg("ConverseStream failed after all retry attempts");
        break;
      }
      base::Duration delay = CalculateBackoffDelay(attempt, options_.stream_retry_base,
                                                   options_.stream_retry_cap, options_.random());
      log::Warn()
          .Err(st.error())
          .Int("attempt", attempt + 1)
          .Int("max_retries", options_.stream_retries)
          .Dur("retry_delay", delay)
          .Msg("ConverseStream throttled, retrying with exponential backoff");
      // The wait uses the outer context, since the attempt's own has been cancelled. If the wait
      // is cut short, the context's error is returned instead of the throttling error.
      if (!options_.sleeper(ctx, delay)) return base::Fail(ctx.Err().value_or(base::ErrCanceled()));
    }
    // Must come before the look at `st`: when the handler returns false the stream closes
    // successfully, so the callback's error would otherwise be lost.
    if (callback_error) return base::Fail(*callback_error);
    // A stopped session yields an empty reply; text and tool calls collected in this turn are not
    // returned.
    if (stopped) return TurnReply{};
    if (!st) {
      if (!opened)
        return base::Fail(
            MapBedrockError("stream_failed", "failed to stream chat response", st.error()));
      // Accepted but broken before the first event: there is nothing to return, so the turn fails,
      // with a code different from that of a refused start.
      if (!any_event)
        return base::Fail(MapBedrockError(
            "stream_error", "error occurred while reading stream events", st.error()));
      // After at least one event the error is only logged, and what was collected so far becomes
      // the turn's reply.
      log::Warn().Err(st.error()).Msg("Stream closed with error after receiving events");
    }
    return reply;
  }

  Config config_;
  std::shared_ptr<BedrockAPI> runtime_;
  std::shared_ptr<BedrockControlPlaneAPI> control_;
  ServiceOptions options_;
  // Nullopt means there was no control plane to ask; an empty map means that the listing failed or
  // found nothing.
  std::optional<ProfileMap> profiles_;
};

}  // namespace

// Chooses the base credentials in a fixed order: static keys, then a named profile, then the
// default chain. If a role is configured, they are wrapped so that they serve only to assume it.
base::Result<std::shared_ptr<aws::CredentialsProvider>> BuildCredentials(
    const AWSConfig& aws_config, const ServiceOptions& options) {
  // An environment given in the options replaces the process environment for the profile and
  // default chain lookups.
  aws::Environment env = options.env ? *options.env : aws::Environment::Process();
  std::shared_ptr<aws::CredentialsProvider> base;
  // Both halves of the key pair are needed. With only one of them set, the choice moves on to the
  // profile or the default chain.
  if (!aws_config.access_key_id.empty() && !aws_config.secret_access_key.empty()) {
    base = aws::StaticCredentials(aws_config.access_key_id, aws_config.secret_access_key);
  } else if (!aws_config.aws_profile.empty()) {
    // Loaded only to report an unreadable profile now rather than at the first request; the
    // credentials themselves come from the provider created below.
    auto profile = aws::LoadSharedProfile(env, aws_config.aws_profile);
    if (!profile) return base::Fail(profile.error());
    base = aws::CachedCredentials(aws::SharedFilesCredentials(env, aws_config.aws_profile),
                                  options.clock);
  } else {
    base = aws::DefaultCredentialChain(env, options.clock);
  }
  if (aws_config.role_arn.empty()) return base;

  framework::s3::ClientConfig sts;
  sts.endpoint =
      options.sts_endpoint.empty() ? aws::StsEndpoint(aws_config.region) : options.sts_endpoint;
  sts.region = aws_config.region;
  sts.signing_name = "sts";
  sts.service_label = "STS";
  // The base credentials sign the STS requests, while the service's own requests use what the
  // assumed role returns.
  sts.credentials = base;
  sts.sleeper = options.sleeper;
  sts.random = options.random;
  sts.clock = options.clock;
  sts.timeout = std::chrono::seconds(30);
  sts.debug_logging = aws_config.enable_debug_logging;
  log::Info()
      .Str("role_arn", aws_config.role_arn)
      .Str("region", aws_config.region)
      .Msg("Configured AWS config to assume IAM role using explicit credential provider");
  return aws::AssumeRoleCredentials(
      std::make_shared<framework::s3::ServiceClient>(std::move(sts)),
      aws::AssumeRoleParams{aws_config.role_arn, std::string(kRoleSessionName), 900},
      options.clock);
}

// Reduces Bedrock's stop reasons to the common finish reasons. An intervening guardrail counts as
// a normal stop, and so does an unknown or empty reason, which is also traced.
std::string MapBedrockStopReason(std::string_view reason) {
  if (reason == "end_turn" || reason == "stop_sequence" || reason == "guardrail_intervened")
    return std::string(kFinishStop);
  if (reason == "tool_use") return std::string(kFinishToolCalls);
  if (reason == "max_tokens" || reason == "model_context_window_exceeded")
    return std::string(kFinishLength);
  if (reason == "content_filtered") return std::string(kFinishContentFilter);
  log::Trace()
      .Str("reason", reason)
      .Str("mapped_reason", kFinishStop)
      .Msg("Unhandled Bedrock stop reason, defaulting to FinishReasonStop");
  return std::string(kFinishStop);
}

// Turns a client error into an application error and keeps the cause. Two exception names get
// codes of their own in place of the caller's: a "chat_failed" whose text holds
// ValidationException becomes bedrock_validation_error. Others go to the shared classifier along
// with the caller's code.
errors::AppError MapBedrockError(std::string_view code, std::string_view message,
                                 const std::optional<base::Error>& cause) {
  // Without a cause there is nothing to classify, so the caller's code is used unchanged.
  if (!cause) return AppErr(std::string(code), std::string(message));
  // The service's exception name arrives only in its reply's text.
  const std::string& text = cause->Text();
  if (Contains(text, "ValidationException"))
    return AppErr("bedrock_validation_error", std::string(message), cause);
  if (Contains(text, "ModelNotAccessibleException"))
    return AppErr("bedrock_model_not_accessible", std::string(message), cause);
  return errors::ClassifyUpstreamError("bedrock", code, message, cause);
}

// Decides whether StreamTurn may try again. A match in the error's text is enough; otherwise the
// status of an attached ServiceError must be 429. An error with neither ends the retries at once.
bool IsThrottlingError(const base::Error& err) {
  // The service's reply, read where the SDK-free client has nothing else (see also its status).
  const std::string& text = err.Text();
  if (Contains(text, "ThrottlingException") || Contains(text, "Too many requests") ||
      Contains(text, "StatusCode: 429"))
    return true;
  const framework::s3::ServiceError* se = err.Payload<framework::s3::ServiceError>();
  return se && se->status == 429;
}

// Doubles the base for each attempt, limits it to the cap, then adds up to a quarter for r between
// 0 and 1. With base 100, cap 1000 and r = 0.5, attempt 2 gives 400 + 50 = 450, and attempt 5
// gives 1000 + 125 = 1125. The cap applies before the random part, so a delay can exceed it.
base::Duration CalculateBackoffDelay(int attempt, base::Duration base, base::Duration cap,
                                     double r) {
  // Computed in floating point, so a large attempt number meets the cap instead of overflowing an
  // integer.
  double d = std::min(static_cast<double>(base.count()) * std::pow(2.0, attempt),
                      static_cast<double>(cap.count()));
  return base::Duration(static_cast<int64_t>(d + d * r * 0.25));
}

// Builds an identifier for the configured provider. Missing parts, or a null config, read
// "unknown": a region us-east-1 without a model gives "bedrock:us-east-1:unknown".
std::string ProviderARN(const Config* config) {
  std::string region =
      config && config->aws && !config->aws->region.empty() ? config->aws->region : "unknown";
  std::string model = config && !config->model.empty() ? config->model : "unknown";
  return fmt::format("bedrock:{}:{}", region, model);
}

namespace {

// The region's inference profiles, read once within the profile-list deadline; an empty map when
// the listing fails (model ids are then normalised instead), nullopt without a control plane.
std::optional<ProfileMap> LoadInferenceProfiles(const Config& config,
                                                BedrockControlPlaneAPI* control,
                                                const ServiceOptions& options) {
  if (control == nullptr) return std::nullopt;
  const std::string region = config.aws ? config.aws->region : "";
  // Construction has no caller context, so the listing runs on a background context and this
  // timeout is its limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), options.profile_list_timeout);
  auto map = BuildInferenceProfileMap(ctx, *control);
  cancel();
  if (!map) {
    log::Warn()
        .Err(map.error())
        .Str("region", region)
        .Msg("Failed to list inference profiles, will use normalization fallback");
    return ProfileMap{};
  }
  log::Debug()
      .Uint64("profile_count", map->size())
      .Str("region", region)
      .Msg("Built inference profile map");
  return std::move(*map);
}

}  // namespace

// Builds the service over given interfaces. The runtime is required and the control plane may be
// null. A failed profile listing does not fail construction.
base::Result<std::unique_ptr<Provider>> NewBedrockServiceWithAPI(
    const Config& config, std::shared_ptr<BedrockAPI> runtime,
    std::shared_ptr<BedrockControlPlaneAPI> control, ServiceOptions options) {
  if (!runtime) return base::Fail(AppErr("invalid_config", "Bedrock runtime client is required"));
  // Must run before the return statement, which moves `control` and `options` away.
  std::optional<ProfileMap> profiles = LoadInferenceProfiles(config, control.get(), options);
  return std::unique_ptr<Provider>(std::make_unique<BedrockService>(
      config, std::move(runtime), std::move(control), std::move(options), std::move(profiles)));
}

base::Result<std::unique_ptr<Provider>> NewBedrockService(const Config* config,
                                                          ServiceOptions options) {
  if (!config) return base::Fail(AppErr("invalid_config", "config is required"));
  // The region is needed for the default endpoints and for signing, so its absence is reported
  // before any credentials are looked up.
  if (!config->aws || config->aws->region.empty())
    return base::Fail(
        errors::ErrInvalidConfig("region", "AWS region is required for Bedrock provider"));
  const AWSConfig& a = *config->aws;
  auto creds = BuildCredentials(a, options);
  if (!creds)
    return base::Fail(AppErr("aws_config_failed", "failed to build AWS config", creds.error()));

  framework::s3::ClientConfig runtime;
  runtime.endpoint =
      options.runtime_endpoint.empty() ? RuntimeEndpoint(a.region) : options.runtime_endpoint;
  runtime.region = a.region;
  runtime.signing_name = "bedrock";
  runtime.service_label = "Bedrock Runtime";
  runtime.credentials = *creds;
  // Only the runtime client gets the attempt count and base delay set here; the control client's
  // policy is reset below.
  runtime.retry.max_attempts = options.runtime_max_attempts;
  runtime.retry.base_delay = std::chrono::milliseconds(200);
  runtime.sleeper = options.sleeper;
  runtime.random = options.random;
  runtime.clock = options.clock;
  runtime.timeout = options.call_timeout;
  runtime.stream_timeout = options.stream_timeout;
  runtime.debug_logging = a.enable_debug_logging;

  // Copied once the shared settings are complete, so both clients have the same credentials,
  // region, signing name and timeouts. A shared setting added after this line would not reach the
  // control client.
  framework::s3::ClientConfig control = runtime;
  control.endpoint =
      options.control_endpoint.empty() ? ControlPlaneEndpoint(a.region) : options.control_endpoint;
  control.service_label = "Bedrock";
  control.retry = framework::s3::RetryPolicy{};

  return NewBedrockServiceWithAPI(*config, NewRuntimeClient(std::move(runtime)),
                                  NewControlPlaneClient(std::move(control)), std::move(options));
}

}  // namespace tallowfen::llm::bedrock
