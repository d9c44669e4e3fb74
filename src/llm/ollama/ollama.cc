/*
 * Implements the provider for Ollama servers: chat, streamed tool turns, embeddings and model
 * listing. A chat request passes its history through ConvertMessages and BuildRequest, gets a
 * client from a provider that may have several servers, and runs under the context's deadline or
 * the configured timeout. Replies are split into visible text and reasoning, and tool calls get
 * ids that continue from the history. CompleteChat returns one reply, while StartStreamingSession
 * hands RunTurnLoop a callback that performs one turn. With a single URL the client is built on
 * first use.
 */
#include "llm/ollama/ollama.h"
#include "llm/provider_base.h"

#include <charconv>
#include <mutex>
#include <set>

#include <date/date.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "auth/caller.h"
#include "base/json.h"
#include "base/strings.h"
#include "errors/app_error.h"
#include "errors/user_facing.h"
#include "fallback/provider.h"
#include "llm/dimensions.h"
#include "llm/intent.h"
#include "llm/normalize.h"
#include "llm/ollama/client.h"
#include "llm/session.h"
#include "llm/turn_loop.h"
#include "log/log.h"

namespace tallowfen::llm::ollama {
namespace {

using nlohmann::json;

errors::AppError AppErr(std::string code, std::string message,
                        std::optional<base::Error> cause = std::nullopt) {
  return errors::NewAppError(std::move(code), std::move(message), std::move(cause));
}

// Builds its one client on first use; a failed build is retried on the next call.
class SimpleProvider final : public fallback::ServiceProvider<OllamaClient> {
 public:
  explicit SimpleProvider(fallback::ServiceFactory<OllamaClient> factory)
      : factory_(std::move(factory)) {}
  base::Result<std::shared_ptr<OllamaClient>> GetService() override {
    // Held while the factory runs, so two first calls at once build one client, not two.
    std::lock_guard<std::mutex> g(mu_);
    if (service_) return service_;
    auto built = factory_();
    if (!built) return base::Fail(built.error());
    service_ = *built;
    return service_;
  }
  base::Result<std::shared_ptr<OllamaClient>> OnErrorService(const base::Error&) override {
    // There is no other server to switch to, so the same client is returned.
    return GetService();
  }
  base::Status Close() override { return base::Ok(); }

 private:
  fallback::ServiceFactory<OllamaClient> factory_;
  std::mutex mu_;
  std::shared_ptr<OllamaClient> service_;
};

// Only the presence of a scheme is checked here. The timeout is just logged; calls apply it
// themselves through WithDefaultTimeoutIfNoDeadline. The address passes through RedactUrl before
// it reaches a log or an error.
base::Result<std::shared_ptr<OllamaClient>> BuildOllamaClient(
    const std::string& address, const std::map<std::string, std::string>& headers, int timeout) {
  if (address.find("://") == std::string::npos)
    return base::Failf("parse \"{}\": missing scheme", framework::httpclient::RedactUrl(address));
  if (timeout > 0)
    log::Trace()
        .Int("config_timeout_seconds", timeout)
        .Msg("Ollama per-call timeout from provider config (used when context has no deadline)");
  log::Debug()
      .Str("url", framework::httpclient::RedactUrl(address))
      .Str("dial_timeout", "30s")
      .Int("config_timeout_seconds", timeout)
      .Msg("Ollama HTTP client configured (request timeout from context or llm.timeout per call)");
  return std::make_shared<OllamaClient>(address, headers);
}

// An RFC 3339 time as Ollama writes it ("2024-05-01T10:20:30.123456789-07:00", "...Z", or no
// zone for UTC); anything else reads as the zero time.
base::Time ParseTime(const json& j, std::string_view key) {
  std::string text = base::StringFieldOr(j, key, "");
  std::string_view t = text;
  // Requires the number to fill the whole field: "1x" is rejected, not read as 1.
  auto number = [&](size_t at, size_t len, int& out) {
    if (t.size() < at + len) return false;
    auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + len, out);
    return ec == std::errc() && p == t.data() + at + len;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test comes first and keeps the fixed positions after it in range.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':' || !number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) ||
      !number(11, 2, h) || !number(14, 2, mi) || !number(17, 2, sec))
    return {};
  date::year_month_day ymd{date::year(y), date::month(static_cast<unsigned>(mo)),
                           date::day(static_cast<unsigned>(d))};
  // Second 60 is accepted, as in a leap second; ymd.ok() rejects dates such as 30 February.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return {};
  size_t at = 19;
  std::chrono::nanoseconds frac{0};
  if (at < t.size() && t[at] == '.') {
    ++at;
    // The first digit is worth 100,000,000 ns and each later one a tenth of the one before: ".123"
    // gives 123,000,000 ns. After nine digits the scale is 0, so further digits are read but add
    // nothing.
    int64_t scale = 100'000'000;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      frac += std::chrono::nanoseconds((t[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
  }
  std::chrono::minutes offset{0};
  if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (t.size() != at + 6 || t[at + 3] != ':' || !number(at + 1, 2, oh) || !number(at + 4, 2, om))
      return {};
    offset = std::chrono::minutes(oh * 60 + om) * (t[at] == '-' ? -1 : 1);
  } else if (at < t.size() && !(t[at] == 'Z' && at + 1 == t.size())) {
    return {};
  }
  // The offset is subtracted to reach UTC: 10:20:30 at -07:00 has an offset of -420 minutes and
  // becomes 17:20:30.
  auto tp = date::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec) + frac - offset;
  return base::Time(std::chrono::duration_cast<base::Time::duration>(tp.time_since_epoch()));
}

// The first free tool-call position of a chat: past the highest position any call of the history
// used (positions restart with every turn otherwise, and ids would collide), and never below the
// number of calls seen.
int CountToolCalls(const std::vector<Message>& messages) {
  // Ids "s-0" and "s-4" give next 5 and count 2, so 5 is returned. Three ids that do not end in a
  // number give next 0 and count 3, so 3 is returned.
  int next = 0;
  int count = 0;
  for (const Message& m : messages) {
    if (!m.metadata) continue;
    for (const ToolCall& c : m.metadata->tool_calls) {
      ++count;
      std::string_view id = c.id;
      // Cuts after the last dash because the session part may hold dashes itself; this must stay
      // in step with CallId.
      if (size_t dash = id.rfind('-'); dash != std::string_view::npos) id = id.substr(dash + 1);
      int n = 0;
      auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
      if (ec == std::errc() && ptr == id.data() + id.size() && n >= 0) next = std::max(next, n + 1);
    }
  }
  return std::max(next, count);
}

// Position 3 in session "abc" gives "abc-3"; without a session id it gives "3". CountToolCalls
// reads the position back from the end.
std::string CallId(const base::Context& ctx, int position) {
  const std::string* session = ctx.Value(log::ChatSessionIdKey());
  if (session && !session->empty()) return fmt::format("{}-{}", *session, position);
  return std::to_string(position);
}

// Gives one result per array element, even for one without a function, so that element i has
// position first + i. Name and tool receive the same value.
std::vector<ToolCall> ConvertToolCalls(const base::Context& ctx, const json& calls, int first) {
  std::vector<ToolCall> out;
  if (!calls.is_array()) return out;
  int i = 0;
  for (const json& c : calls) {
    const json* fn = base::FindField(c, "function");
    std::string name = fn ? base::StringFieldOr(*fn, "name", "") : "";
    json args = nullptr;
    if (fn) {
      if (const json* a = base::FindField(*fn, "arguments"); a && a->is_object()) args = *a;
    }
    out.push_back(ToolCall{name, name, std::move(args), CallId(ctx, first + i), ""});
    ++i;
  }
  return out;
}

// Turns the history into Ollama chat messages. A tool message with several results becomes several
// messages, each naming its tool through the call ids of the latest assistant message.
json ConvertMessages(const std::vector<Message>& messages) {
  json out = json::array();
  std::map<std::string, std::string> names;  // tool-call id -> tool name
  for (const Message& m : messages) {
    if (m.role == kRoleAssistant) {
      // Results are matched only with the nearest assistant message before them; names of older
      // calls must not carry over into this round.
      names.clear();
      if (m.HasToolCalls()) {
        json calls = json::array();
        int index = 0;
        for (const ToolCall& c : m.metadata->tool_calls) {
          std::string name = c.name.empty() ? c.tool : c.name;
          if (!c.id.empty()) names[c.id] = name;
          // The index restarts at 0 for each assistant message, and arguments that are not an
          // object are sent as an empty one.
          calls.push_back(
              {{"id", c.id},
               {"function",
                {{"index", index++},
                 {"name", name},
                 {"arguments", c.arguments.is_object() ? c.arguments : json::object()}}}});
        }
        out.push_back({{"role", m.role},
                       {"content", m.content},
                       {"thinking", m.reasoning_content},
                       {"tool_calls", calls}});
        continue;
      }
    }
    if (m.role == kRoleTool && m.HasToolResults()) {
      for (const ToolResultEntry& r : m.metadata->tool_results) {
        // An unknown id leaves tool_name empty rather than dropping the result.
        auto it = names.find(r.tool_use_id);
        out.push_back({{"role", "tool"},
                       {"content", r.content},
                       {"tool_name", it == names.end() ? "" : it->second},
                       {"tool_call_id", r.tool_use_id}});
      }
      continue;
    }
    // Such a message is still sent below, as plain text without a tool name or call id.
    if (m.role == kRoleTool && !base::TrimSpace(m.content).empty())
      log::Debug().Msg(
          "ollama convertMessages: tool message without ToolResults metadata; replay may omit "
          "tool_call_id");
    out.push_back({{"role", m.role}, {"content", m.content}, {"thinking", m.reasoning_content}});
  }
  return out;
}

std::string JoinReasoning(const std::string& thinking, const std::string& extracted) {
  if (thinking.empty()) return extracted;
  if (extracted.empty()) return thinking;
  return thinking + "\n" + extracted;
}

// Counters missing from the reply are read as 0. Ollama sends them with the final object of a
// chat, so the streaming turn reads usage only when done is set.
Usage UsageOf(const json& r) {
  return Usage{base::IntField(r, "prompt_eval_count").value_or(0),
               base::IntField(r, "eval_count").value_or(0), 0, 0,
               base::IntField(r, "total_duration").value_or(0)};
}

// Serves the provider interface from one configuration and one client provider. Both are set up in
// the constructor and not replaced afterwards; the state of a chat lives in the requests and
// sessions passed in.
class OllamaService final : public ProviderBase {
 public:
  explicit OllamaService(Config config) : config_(std::move(config)) {
    const std::map<std::string, std::string> headers = config_.headers;
    const int timeout = config_.timeout;
    // The factories hold copies of the URL, headers and timeout, so they do not depend on this
    // object's lifetime.
    auto factory_for = [headers,
                        timeout](std::string url) -> fallback::ServiceFactory<OllamaClient> {
      return [url, headers, timeout] { return BuildOllamaClient(url, headers, timeout); };
    };
    if (config_.fallback_urls.empty()) {
      provider_ = std::make_unique<SimpleProvider>(factory_for(config_.url));
    } else {
      std::vector<fallback::ServiceFactory<OllamaClient>> fallbacks;
      for (const std::string& u : config_.fallback_urls) fallbacks.push_back(factory_for(u));
      provider_ = fallback::NewFallbackProvider<OllamaClient>(factory_for(config_.url),
                                                              std::move(fallbacks))
                      .WithURLs(config_.url, config_.fallback_urls)
                      .WithHealthChecker(fallback::NewTCPHealthChecker(std::chrono::seconds(5)))
                      .WithStrategy(fallback::NewNonRetryableErrorStrategy(1))
                      .WithCheckInterval(std::chrono::seconds(config_.health_check_interval))
                      .Build();
    }
  }

  // Asks for an unstreamed reply, then separates thinking from visible text and converts the tool
  // calls. A failed call goes through ClassifyUpstreamError, with Label naming the server.
  base::Result<ChatResponse> CompleteChat(const base::Context& ctx,
                                          const ChatRequest& request) override {
    if (request.messages.empty())
      return base::Fail(AppErr("empty_messages", "messages are required for chat"));
    std::string model = request.model.empty() ? config_.model : request.model;
    json body = BuildRequest(ctx, request.messages, model, request.temperature, request.max_tokens,
                             request.tools, request.caller ? &*request.caller : nullptr, false);
    auto client = Client("no healthy LLM service available");
    if (!client) return base::Fail(client.error());
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    // With streaming off one object is expected; should more arrive, the last one counts.
    std::optional<json> last;
    auto st = (*client)->Chat(call_ctx, body, [&](const json& r) {
      last = r;
      return base::Ok();
    });
    // Called before the status is examined, so the derived context is released on success and
    // failure alike.
    cancel();
    if (!st)
      return base::Fail(errors::ClassifyUpstreamError(
          Label(), "chat_failed", "failed to generate chat response", st.error()));
    if (!last) return base::Fail(AppErr("chat_failed", "no response from LLM"));
    const json* msg = base::FindField(*last, "message");
    static const json kEmpty = json::object();
    if (!msg) msg = &kEmpty;
    auto [visible, extracted] = ExtractThinkingContent(base::StringFieldOr(*msg, "content", ""));
    std::string reasoning = JoinReasoning(base::StringFieldOr(*msg, "thinking", ""), extracted);
    const json* calls = base::FindField(*msg, "tool_calls");
    bool has_calls = calls && calls->is_array() && !calls->empty();
    bool done = base::BoolField(*last, "done").value_or(false);
    // Only a finished reply with calls gets the tool-call reason. The calls themselves are
    // attached below even when done is missing.
    std::string finish = std::string(done && has_calls ? kFinishToolCalls : kFinishStop);
    if (finish == kFinishToolCalls) log::Trace().Msg("Detected tool calls");

    ChatResponse out;
    out.model = model;
    out.usage = UsageOf(*last);
    log::Trace().Str("model", model).Str("finish_reason", finish).Msg("Chat response usage");
    Choice choice;
    choice.message = Message{std::string(kRoleAssistant), visible, reasoning, std::nullopt};
    if (has_calls) {
      choice.message.metadata = MessageMetadata{};
      choice.message.metadata->tool_calls =
          ConvertToolCalls(ctx, *calls, CountToolCalls(request.messages));
    }
    choice.finish_reason = finish;
    choice.reasoning_content = reasoning;
    out.choices.push_back(std::move(choice));
    return out;
  }

  // Model, settings and tools are read once, before the loop, so replacing them during the session
  // does not affect later turns. The callback holds references to these locals and must not
  // outlive this call.
  base::Status StartStreamingSession(const base::Context& ctx,
                                     LLMStreamingSession* session) override {
    if (!session) return base::Fail(AppErr("invalid_session", "session is required"));
    const StreamingSessionConfig cfg = session->GetConfig();
    const std::string model = cfg.model.empty() ? config_.model : cfg.model;
    const ToolList tools = session->GetTools();

    return RunTurnLoop(
        ctx, session,
        [&](const base::Context& turn_ctx_in,
            const std::vector<Message>& messages) -> base::Result<TurnReply> {
          json body = BuildRequest(turn_ctx_in, messages, model, cfg.temperature, cfg.max_tokens,
                                   tools, session->caller ? &*session->caller : nullptr, true);
          auto client = Client("no healthy LLM service available");
          if (!client) return base::Fail(client.error());
          const int offset = CountToolCalls(messages);
          std::string text;
          std::vector<ToolCall> raw_calls;  // converted per object, renumbered below
          json raw = json::array();
          bool has_calls = false;
          std::string finish;
          std::optional<Usage> usage;

          auto [turn_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(turn_ctx_in, config_.timeout);
          auto st = (*client)->Chat(turn_ctx, body, [&](const json& r) -> base::Status {
            // Checked per object, so a stop takes effect when the next one arrives, by ending the
            // Chat call.
            if (session->IsStopped()) return base::Fail(base::ErrCanceled());
            const json* msg = base::FindField(r, "message");
            static const json kEmpty = json::object();
            if (!msg) msg = &kEmpty;
            auto [visible, extracted] =
                ExtractThinkingContent(base::StringFieldOr(*msg, "content", ""));
            text += visible;
            std::vector<ToolCall> converted;
            const json* calls = base::FindField(*msg, "tool_calls");
            if (calls && calls->is_array() && !calls->empty()) {
              has_calls = true;
              // Must run before raw grows, because raw.size() is the number of calls seen earlier
              // in this turn. With offset 5, an object with two calls gets 5 and 6, and the next
              // call gets 7.
              converted = ConvertToolCalls(turn_ctx, *calls, offset + static_cast<int>(raw.size()));
              for (const json& c : *calls) raw.push_back(c);
            }
            const bool done = base::BoolField(r, "done").value_or(false);
            if (done) {
              // has_calls remembers earlier objects, so a final object without calls still ends
              // the turn as tool calls.
              finish = std::string(has_calls && !raw.empty() ? kFinishToolCalls : kFinishStop);
            } else if (!converted.empty()) {
              finish = std::string(kFinishToolCalls);
            }
            StreamChunk chunk;
            chunk.model = model;
            chunk.choices.push_back(
                {0,
                 Message{std::string(kRoleAssistant), visible,
                         JoinReasoning(base::StringFieldOr(*msg, "thinking", ""), extracted),
                         std::nullopt},
                 finish, std::move(converted)});
            if (done) {
              usage = UsageOf(r);
              chunk.usage = usage;
            }
            // An error from on_stream ends the request, just as a stop does.
            if (session->on_stream) return session->on_stream(turn_ctx, chunk);
            return base::Ok();
          });
          cancel();
          if (!st)
            return base::Fail(errors::ClassifyUpstreamError(
                Label(), "stream_failed", "failed to stream chat response", st.error()));
          TurnReply reply;
          reply.content = text;
          reply.usage = usage;
          // Converting raw again from the same offset gives the ids already streamed. Removing
          // duplicates afterwards keeps the first of each and may leave gaps: if 6 repeats 5,
          // calls 5 and 7 remain, and CountToolCalls still moves on to 8.
          if (has_calls && !raw.empty())
            reply.tool_calls = DeduplicateToolCalls(ConvertToolCalls(turn_ctx_in, raw, offset));
          return reply;
        });
  }

  // Sends one request per text, in order, so vector i belongs to text i. The first failure drops
  // the vectors gathered so far and returns an error.
  base::Result<EmbeddingResponse> GenerateEmbeddings(const base::Context& ctx,
                                                     const EmbeddingRequest& request) override {
    if (request.texts.empty())
      return base::Fail(AppErr("empty_text", "texts are required for embedding"));
    std::string model = request.model.empty() ? config_.embedding_model : request.model;
    auto client = Client("no healthy LLM service available");
    if (!client) return base::Fail(client.error());
    // One deadline covers the whole batch, not each text, so a long list shares the configured
    // seconds.
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    EmbeddingResponse out;
    out.model = model;
    for (const std::string& text : request.texts) {
      auto r = (*client)->Embed(call_ctx, {{"model", model}, {"input", text}});
      if (!r) {
        cancel();
        return base::Fail(AppErr("embedding_failed", "failed to generate embeddings", r.error()));
      }
      const json* vectors = base::FindField(*r, "embeddings");
      if (!vectors || !vectors->is_array() || vectors->empty() || !(*vectors)[0].is_array()) {
        cancel();
        return base::Fail(AppErr("embedding_failed", "empty embeddings in response"));
      }
      std::vector<float> v;
      // A value that is not a number becomes 0, which keeps the vector's width.
      for (const json& x : (*vectors)[0]) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
      out.embeddings.push_back(std::move(v));
      out.usage.input_tokens += base::IntField(*r, "prompt_eval_count").value_or(0);
      out.usage.duration += base::IntField(*r, "total_duration").value_or(0);
    }
    cancel();
    log::Debug()
        .Uint64("embeddings", out.embeddings.size())
        .Int64("estimated_tokens", out.usage.input_tokens)
        .Str("model", model)
        .Msg("Generated embeddings");
    return out;
  }

  // The probe embeds a short text, and the length of the returned vector shows the model's real
  // width. A reply without a vector yields an empty one, which is left to CheckEmbeddingDimensions
  // to judge.
  base::Status ValidateEmbeddingDimensions(const base::Context& ctx, int width) override {
    std::string model =
        config_.embedding_model.empty() ? "embeddinggemma:latest" : config_.embedding_model;
    auto probe = [this](const base::Context& c,
                        const std::string& m) -> base::Result<std::vector<float>> {
      auto client = Client("no healthy LLM service available for validation");
      if (!client) return base::Fail(client.error());
      auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(c, config_.timeout);
      auto r = (*client)->Embed(call_ctx, {{"model", m}, {"input", "test"}});
      cancel();
      if (!r) return base::Fail(r.error());
      std::vector<float> v;
      const json* vectors = base::FindField(*r, "embeddings");
      if (vectors && vectors->is_array() && !vectors->empty() && (*vectors)[0].is_array())
        for (const json& x : (*vectors)[0]) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
      return v;
    };
    return CheckEmbeddingDimensions(
        ctx, model, width, probe,
        {"Embedding model dimensions validated using registry",
         "Model not found in registry, probing API to validate dimensions",
         "Embedding model dimensions validated via API probe (consider adding to registry)"});
  }

  // A failed listing is not an error by default: the configured model is returned alone, after a
  // warning. Having no client at all is reported as an error in both modes.
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context& ctx) override {
    auto client = Client("no healthy LLM service available");
    if (!client) return base::Fail(client.error());
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    auto r = (*client)->List(call_ctx);
    cancel();
    if (!r) {
      // The context flag turns the fallback off, so that the caller sees the failure.
      if (const bool* strict = ctx.Value(ListModelsWithoutFallback()); strict && *strict)
        return base::Fail(
            AppErr("list_models_failed", "failed to list models from Ollama", r.error()));
      log::Warn().Err(r.error()).Msg(
          "Failed to list models from Ollama, returning configured model");
      return std::vector<ModelInfo>{DefaultModel(config_.model)};
    }
    std::vector<ModelInfo> out;
    if (const json* models = base::FindField(*r, "models"); models && models->is_array()) {
      for (const json& m : *models) {
        ModelInfo info = Info(base::StringFieldOr(m, "name", ""));
        // The server gives one time, used for both fields; unreadable text leaves the zero time.
        info.created_at = info.updated_at = ParseTime(m, "modified_at");
        out.push_back(std::move(info));
      }
    }
    return out;
  }

  // Looks the model up with Show. A failed lookup is reported as model_not_found, transport errors
  // included, except for the configured model, which is then described from defaults.
  base::Result<ModelInfo> GetModel(const base::Context& ctx, std::string_view id) override {
    if (id.empty()) return base::Fail(AppErr("invalid_model_id", "model ID is required"));
    auto client = Client("no healthy LLM service available");
    if (!client) return base::Fail(client.error());
    auto [call_ctx, cancel] = WithDefaultTimeoutIfNoDeadline(ctx, config_.timeout);
    auto r = (*client)->Show(call_ctx, {{"model", id}});
    cancel();
    if (!r) {
      if (id == config_.model) return DefaultModel(config_.model);
      return base::Fail(AppErr("model_not_found", "model not found", r.error()));
    }
    ModelInfo info = Info(std::string(id));
    // A name found in model_info replaces info.name only; the id stays as asked for.
    if (const json* mi = base::FindField(*r, "model_info")) {
      if (auto n = base::StringField(*mi, "name"); n && !n->empty()) info.name = *n;
    }
    info.created_at = info.updated_at = ParseTime(*r, "modified_at");
    return info;
  }

  std::string GetProviderARN() const override { return ProviderARN(&config_); }
  base::Status Close() override { return provider_->Close(); }

 private:
  // Names the server in classified errors; the URL is redacted because it can hold credentials.
  std::string Label() const {
    if (!config_.url.empty())
      return "ollama (" + framework::httpclient::RedactUrl(config_.url) + ")";
    return config_.provider.empty() ? "ollama" : config_.provider;
  }

  // Fetches the client for each call instead of keeping one, which leaves the choice of server to
  // the provider.
  base::Result<std::shared_ptr<OllamaClient>> Client(const char* message) {
    auto c = provider_->GetService();
    if (!c) return base::Fail(AppErr("service_unavailable", message, c.error()));
    return c;
  }

  // The type, token limit and width are fixed and the same for each model, not read from the
  // server; is_embedding depends on the name.
  static ModelInfo Info(std::string id) {
    ModelInfo info;
    info.id = info.name = id;
    info.type = std::string(kModelTypeChat);
    info.max_tokens = 50000;
    info.dimensions = 768;
    info.is_embedding = IsEmbeddingModel(id);
    return info;
  }
  static ModelInfo DefaultModel(const std::string& id) {
    ModelInfo info = Info(id);
    info.created_at = info.updated_at = base::Clock::Real().Now();
    return info;
  }

  json BuildRequest(const base::Context& ctx, const std::vector<Message>& messages,
                    const std::string& model, double temperature, int max_tokens,
                    const ToolList& tools, const auth::CallerInfo* caller, bool stream) const {
    json options = json::object();
    // A temperature or token limit of 0 or less is left out, so the server's own default applies,
    // for a temperature of exactly 0 too.
    if (temperature > 0) options["temperature"] = temperature;
    if (max_tokens > 0) options["num_predict"] = max_tokens;
    json body{{"model", model},
              {"messages", ConvertMessages(messages)},
              {"stream", stream},
              {"options", options}};
    // Tools are offered only when a caller is known, either from the request or from the context.
    if (!caller) caller = auth::CallerFromContext(ctx);
    if (!tools.empty() && caller) body["tools"] = ConvertToolsToOllamaAPI(tools);
    return body;
  }

  Config config_;
  std::unique_ptr<fallback::ServiceProvider<OllamaClient>> provider_;
};

}  // namespace

// Cuts think blocks out of the text and returns what is left together with their trimmed contents,
// joined by newlines. An opening tag without a closing one stays in the text.
std::pair<std::string, std::string> ExtractThinkingContent(std::string_view content) {
  static const RE2 kThink("(?s)<think>(.*?)</think>");
  std::vector<std::string> pieces;
  std::string rest;
  re2::StringPiece input(content.data(), content.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  // A match is at least 15 characters long, the two tags, so pos moves forward each time and the
  // loop ends.
  while (pos <= content.size() &&
         kThink.Match(input, pos, content.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - content.data());
    rest.append(content.substr(pos, start - pos));
    pieces.emplace_back(base::TrimSpace(std::string_view(match[1].data(), match[1].size())));
    pos = start + match[0].size();
  }
  // Text without a block is returned unchanged; the whitespace clean-up below applies only after
  // something was cut.
  if (pieces.empty()) return {std::string(content), ""};
  rest.append(content.substr(pos));
  static const RE2 kBlanks("[ \t]+");
  static const RE2 kNewlines("\n+");
  // Cutting the block from "a [block] b" leaves two spaces, which become one. The clean-up covers
  // the whole remaining text, so indentation and blank lines elsewhere shrink too.
  RE2::GlobalReplace(&rest, kBlanks, " ");
  RE2::GlobalReplace(&rest, kNewlines, "\n");
  std::string thinking = base::Join(pieces, "\n");
  return {rest, thinking};
}

// Calls are equal when name and arguments agree; the first one stays and the order is kept. A call
// of get with b=1 and a=2 has the key get|a=2|b=1, so the order of the arguments does not matter.
std::vector<ToolCall> DeduplicateToolCalls(const std::vector<ToolCall>& calls) {
  std::vector<ToolCall> out;
  std::set<std::string> seen;
  for (const ToolCall& c : calls) {
    std::string key = c.name;
    // Calls of one name whose arguments are not an object, or are an empty one, share the bare
    // name as key.
    if (c.arguments.is_object()) {
      for (const auto& [k, v] : c.arguments.items())  // keys in ascending byte order
        key += "|" + k + "=" + (v.is_null() ? std::string("nil") : v.dump());
    }
    if (seen.insert(key).second) out.push_back(c);
  }
  return out;
}

bool IsEmbeddingModel(std::string_view model) {
  std::string lower = base::ToLower(model);
  if (lower.find("embed") != std::string::npos) return true;
  // The two all-minilm names are the ones that need this list, as the others already contain
  // "embed". They must match in full.
  for (std::string_view known :
       {"embeddinggemma", "embeddinggemma:latest", "nomic-embed-text", "nomic-embed-text:latest",
        "all-minilm", "all-minilm:latest", "qwen3-embedding", "qwen3-embedding:latest"})
    if (lower == known) return true;
  return false;
}

// Builds an identifier of the form ollama:host:port from the configured URL. The path is not part
// of it, so two URLs that differ only in path share one.
std::string ProviderARN(const Config* config) {
  if (!config || config->url.empty()) return "ollama:unknown";
  const std::string& url = config->url;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "ollama:invalid-url";
  std::string scheme = url.substr(0, scheme_end);
  std::string_view authority = std::string_view(url).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops user information, which may hold a password, so that it does not reach the identifier.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host, port;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "ollama:invalid-url";
    host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port = std::string(after.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) host = "localhost";
  // With no port given, https means 443 and other schemes mean 11434, Ollama's standard port.
  if (port.empty()) port = scheme == "https" ? "443" : "11434";
  return "ollama:" + host + ":" + port;
}

// Reports no errors itself. With a single URL, a missing scheme comes back as service_unavailable
// from the first call that needs a client.
base::Result<std::unique_ptr<Provider>> NewOllamaService(const Config& config) {
  return std::unique_ptr<Provider>(std::make_unique<OllamaService>(config));
}

}  // namespace tallowfen::llm::ollama
