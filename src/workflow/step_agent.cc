// The agent step: one synchronous chat turn of an account's agent in a chat scoped to the step,
// its reply mapped to the declared outputs, and up to three correction turns when the reply does
// not validate.
#include <fmt/format.h>

#include "base/strings.h"
#include "log/log.h"
#include "util/llmjson/llmjson.h"
#include "workflow/run_context.h"
#include "workflow/step_kinds.h"

namespace tallowfen::workflow::internal {
namespace {

// The first turn is not counted, so one run makes at most 1 + 3 = 4 SendMessage calls.
constexpr int kMaxCorrections = 3;

// A JSON null under the key counts as present and is reported as "must be a string", while a
// missing key or a config that is no object gives "is required". Only the empty string is refused
// as empty; a text of blanks passes.
base::Result<std::string> RequiredText(const StepDefinition& s, std::string_view key,
                                       std::string_view kind_phrase) {
  const Value* v = ConfigEntry(s, key);
  if (v == nullptr) {
    return base::Fail(
        fmt::format("{} is required in config for {} step '{}'", key, kind_phrase, s.name));
  }
  if (!v->is_string()) {
    return base::Fail(fmt::format("{} must be a string in config for step '{}'", key, s.name));
  }
  if (v->get_ref<const std::string&>().empty()) {
    return base::Fail(fmt::format("{} cannot be empty for step '{}'", key, s.name));
  }
  return v->get<std::string>();
}

// A missing key, a null and an empty string all come back as "", so callers cannot tell them
// apart. The label is the name used in the error and may differ from the key: llm_provider_id is
// reported as provider_id.
base::Result<std::string> OptionalText(const StepDefinition& s, std::string_view key,
                                       std::string_view label) {
  const Value* v = ConfigEntry(s, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(fmt::format("{} must be a string in config for step '{}'", label, s.name));
  }
  return v->get<std::string>();
}

// The outputs are filled even when validation holds an error, which lets Run return them as a best
// effort once no more corrections are possible.
struct MappedReply {
  Value outputs = Value::object();
  std::optional<base::Error> validation;
};

// Skips the empty slots of s.outputs. The pointers refer into s, so they must not outlive it.
std::vector<const StepOutputDefinition*> Declared(const StepDefinition& s) {
  std::vector<const StepOutputDefinition*> out;
  for (const auto& o : s.outputs) {
    if (o) out.push_back(&*o);
  }
  return out;
}

// Without a message the outputs stay an empty object and no validation error is set, so the caller
// asks for no correction. With no declared outputs the whole reply goes under "text", unvalidated.
MappedReply ProcessReply(const base::Context& ctx, const StepDefinition& s,
                         const std::optional<AgentReplyMessage>& message) {
  MappedReply m;
  if (!message) return m;
  const std::string& content = message->content;
  auto declared = Declared(s);
  if (declared.empty()) {
    m.outputs["text"] = content;
    return m;
  }
  // The number of json outputs decides how the reply is read. For the reply {"a": 1, "b": 2}, a
  // single json output a receives the whole object, while two json outputs a and b receive 1 and
  // 2.
  size_t json_count = 0;
  for (const auto* o : declared) json_count += o->format == "json" ? 1 : 0;
  // Decodes once, before any output is written, so a parse failure leaves the outputs empty. A
  // missing key found later in the loop leaves the outputs set before it in place.
  auto fill = [&]() -> base::Status {
    Value decoded;
    bool have_decoded = false;
    if (json_count > 0 && !content.empty()) {
      auto parsed = util::llmjson::UnmarshalJSONValue(content);
      if (!parsed) {
        return base::Fail(base::Wrap("failed to parse agent response as JSON", parsed.error()));
      }
      decoded = std::move(*parsed);
      have_decoded = true;
    }
    for (const auto* o : declared) {
      if (o->format == "json") {
        // An empty reply is never parsed, so json outputs get "" here, and the coercion and
        // validation after the mapping decide whether that is acceptable.
        if (!have_decoded) {
          m.outputs[o->name] = "";
        } else if (json_count == 1) {
          m.outputs[o->name] = decoded;
        } else {
          if (!decoded.is_object()) {
            return base::Fail(fmt::format(
                "output field {} not found in agent JSON response (expected JSON object with "
                "top-level keys)",
                base::Quote(o->name)));
          }
          auto it = decoded.find(o->name);
          if (it == decoded.end()) {
            return base::Fail(fmt::format("output field {} not found in agent JSON response",
                                          base::Quote(o->name)));
          }
          m.outputs[o->name] = *it;
        }
      } else {
        // An output of another format takes the raw reply in full, even when json outputs are
        // declared beside it.
        m.outputs[o->name] = content;
      }
    }
    return base::Ok();
  };
  // A mapping error is logged but not returned. Whether a correction turn follows depends only on
  // what ValidateStepOutputs says about the outputs left here.
  if (auto st = fill(); !st) {
    log::Ctx(ctx)
        .Error()
        .Err(st.error())
        .Msg("Failed to map agent outputs by definition, using default text output");
    m.outputs["text"] = content;
  }
  // Coercion has to come first, because validation is meant to judge the converted values and not
  // the raw ones.
  m.outputs = CoerceStepOutputsForDefinitions(m.outputs, s.outputs);
  if (auto st = ValidateStepOutputs(m.outputs, s.outputs); !st) m.validation = st.error();
  return m;
}

// Mirrors how ProcessReply reads the next reply. A single json output is asked for as a bare
// value, because the whole decoded reply becomes that output; wrapping it in a key would store the
// wrapper too.
std::string CorrectionPrompt(const StepDefinition& s, const std::string& error) {
  auto declared = Declared(s);
  std::string out = "Your previous reply failed validation.\n\nIssues:\n";
  if (declared.size() == 1 && declared[0]->format == "json") {
    const StepOutputDefinition& o = *declared[0];
    // The validation text speaks of an output by its quoted name. It is reworded to "JSON
    // response" so that the agent does not take the name for a key it has to add.
    std::string issues = error;
    if (!o.name.empty()) {
      issues = base::ReplaceAll(issues, "output " + base::Quote(o.name), "JSON response");
    } else {
      issues = base::ReplaceAll(issues, "output ", "JSON response: ");
    }
    std::vector<std::string> hint;
    if (!o.description.empty()) hint.push_back(o.description);
    if (o.schema.is_object() && !o.schema.empty()) hint.push_back(o.schema.dump());
    if (o.schema.is_object()) {
      // The required names are listed separately, in addition to the dumped schema. Entries that
      // are not strings are skipped.
      auto req = o.schema.find("required");
      if (req != o.schema.end() && req->is_array()) {
        std::vector<std::string> names;
        for (const Value& n : *req) {
          if (n.is_string()) names.push_back(n.get<std::string>());
        }
        if (!names.empty()) hint.push_back("Required fields: " + base::Join(names, ", "));
      }
    }
    out += issues + "\n\nReturn one valid JSON " + o.type;
    // With no hints the sentence simply ends: for type object it reads "Return one valid JSON
    // object."
    out += hint.empty() ? ".\n" : " matching:\n" + base::Join(hint, "\n");
    out += "\nReply with corrected JSON only. No markdown fences or other text.\n";
    return out;
  }
  out += error + "\n\nReturn one JSON object with these top-level keys:\n";
  for (const auto* o : declared) {
    out += fmt::format("- {} ({})", base::Quote(o->name), o->type);
    if (!o->description.empty()) out += ": " + o->description;
    out += "\n";
  }
  out += "\nJSON only. No markdown fences, backticks, or explanations.\n";
  return out;
}

// Holds its own copies and shared pointers because the StepBuild it is made from is a local of the
// factory's Create and is gone when Run is called. The prompt arrives with its placeholders
// already filled.
class AgentTask final : public StepTaskBase {
 public:
  AgentTask(const StepBuild& b, std::string agent_id, std::string prompt, std::string system_prompt,
            std::string provider_id, std::string model, bool fix)
      : StepTaskBase(b),
        agent_id_(std::move(agent_id)),
        prompt_(std::move(prompt)),
        system_prompt_(std::move(system_prompt)),
        provider_id_(std::move(provider_id)),
        model_(std::move(model)),
        fix_(fix),
        step_def_(b.step_definition),
        caller_(BuildCallerInfo(b.definition.get(), *b.execution)),
        service_(b.deps.agent_service) {}

  // Errors from the agent service come back as a result in the failed state and not as base::Fail,
  // so a failed correction can still hand over the outputs gathered so far.
  base::Result<StepTaskResult> Run(const base::Context& parent) override {
    base::Context ctx = WithAgentID(WithCallerInfo(parent, caller_), agent_id_);
    const auth::CallerInfo* caller = caller_ ? &*caller_ : nullptr;
    AgentTurnRequest request;
    request.content = prompt_;
    request.agent_id = agent_id_;
    request.provider_id = provider_id_;
    request.system_prompt = system_prompt_;
    request.llm_model = model_;
    // The correction turns copy this request, so a scope set here holds for them as well.
    if (!id_.empty()) {
      request.scope_type = "workflow";
      request.scope_id = id_;
    }
    auto reply = service_->SendMessage(ctx, request, caller);
    if (!reply) {
      log::Ctx(ctx).Error().Err(reply.error()).Msg("Agent execution failed");
      return StepTaskResult{Value(), std::string(kStateFailed),
                            "agent execution failed: " + reply.error().Text()};
    }
    // The chat named by the reply itself comes first; the one on its message is the fallback.
    std::string chat_id = reply->chat_id;
    if (chat_id.empty() && reply->message) chat_id = reply->message->chat_id;
    // Collects the messages of all turns, for summing usage, while last is just the newest reply
    // and may be empty.
    std::vector<AgentReplyMessage> messages;
    if (reply->message) messages.push_back(*reply->message);
    std::optional<AgentReplyMessage> last = reply->message;

    int corrections = 0;
    // Each pass maps the newest reply. If every reply is invalid, corrections goes 0, 1, 2, 3, and
    // the fourth reply ends the loop at the limit check.
    for (;;) {
      MappedReply mapped = ProcessReply(ctx, *step_def_, last);
      // With fix_ off, a validation error is dropped and the outputs are returned as a success.
      if (!mapped.validation || !fix_) {
        AddMeta(mapped.outputs, messages, chat_id, last);
        return StepTaskResult{std::move(mapped.outputs), std::string(kStateSuccess), ""};
      }
      // A correction only makes sense in the chat that holds the faulty reply, so an empty chat id
      // ends the loop like the limit does. The step still succeeds with what it has.
      if (corrections >= kMaxCorrections || chat_id.empty()) {
        log::Ctx(ctx)
            .Warn()
            .Int("attempts", corrections)
            .Msg(
                "Output validation failed after correction attempts, continuing with "
                "best-effort outputs");
        AddMeta(mapped.outputs, messages, chat_id, last);
        return StepTaskResult{std::move(mapped.outputs), std::string(kStateSuccess), ""};
      }
      ++corrections;
      log::Ctx(ctx)
          .Info()
          .Int("attempt", corrections)
          .Msg("Sending agent output validation correction");
      // The copy keeps the agent, provider, model, system prompt and scope; just the chat and the
      // content change.
      AgentTurnRequest fix = request;
      fix.chat_id = chat_id;
      fix.content = CorrectionPrompt(*step_def_, mapped.validation->Text());
      auto next = service_->SendMessage(ctx, fix, caller);
      if (!next) {
        log::Ctx(ctx).Error().Err(next.error()).Msg("Agent output correction failed");
        // The outputs come from the last reply that did arrive. Passing no last message leaves
        // message_id out, while the usage of the earlier turns is still reported.
        AddMeta(mapped.outputs, messages, chat_id, std::nullopt);
        return StepTaskResult{std::move(mapped.outputs), std::string(kStateFailed),
                              "agent output correction failed: " + next.error().Text()};
      }
      if (next->message) messages.push_back(*next->message);
      // A reply that names no chat leaves chat_id as it was, so an id once known is not lost for
      // the next correction.
      std::string named = next->chat_id;
      if (named.empty() && next->message) named = next->message->chat_id;
      if (!named.empty()) chat_id = named;
      last = next->message;
    }
  }

 private:
  // Runs after validation, so these keys are not checked against the declared outputs, and they
  // replace an output of the same name. Usage covers all collected messages, message_id only the
  // last one.
  static void AddMeta(Value& outputs, const std::vector<AgentReplyMessage>& messages,
                      const std::string& chat_id, const std::optional<AgentReplyMessage>& last) {
    // The key is written only if at least one message reported the figure, which keeps "unknown"
    // apart from 0. Figures of 100, none and 40 give 140.
    auto sum = [&](auto member, const char* key) {
      bool any = false;
      int64_t total = 0;
      for (const auto& m : messages) {
        if (const auto& v = m.*member) {
          any = true;
          total += *v;
        }
      }
      if (any) outputs[key] = total;
    };
    sum(&AgentReplyMessage::usage_input_tokens, "usage_input_tokens");
    sum(&AgentReplyMessage::usage_output_tokens, "usage_output_tokens");
    sum(&AgentReplyMessage::usage_duration_ms, "usage_duration_ms");
    if (!chat_id.empty()) outputs["chat_id"] = chat_id;
    if (last) {
      if (!last->id.empty()) outputs["message_id"] = last->id;
      if (chat_id.empty() && !last->chat_id.empty()) outputs["chat_id"] = last->chat_id;
    }
  }

  std::string agent_id_, prompt_, system_prompt_, provider_id_, model_;
  bool fix_;
  std::shared_ptr<const StepDefinition> step_def_;
  std::optional<auth::CallerInfo> caller_;
  std::shared_ptr<AgentStepService> service_;
};

}  // namespace

// Checks the configuration first, then looks up the agent, and fills the prompt last. No message
// is sent before Run.
TaskResult BuildAgentTask(const StepBuild& b) {
  const StepDefinition& s = *b.step_definition;
  auto agent_id = RequiredText(s, "agent_id", "agent-type");
  if (!agent_id) return base::Fail(agent_id.error());
  auto prompt = RequiredText(s, "prompt", "agent-type");
  if (!prompt) return base::Fail(prompt.error());
  auto system_prompt = OptionalText(s, "system_prompt", "system_prompt");
  if (!system_prompt) return base::Fail(system_prompt.error());
  auto provider = OptionalText(s, "llm_provider_id", "provider_id");
  if (!provider) return base::Fail(provider.error());
  auto model = OptionalText(s, "llm_model", "llm_model");
  if (!model) return base::Fail(model.error());
  if (!b.deps.agent_service) {
    return base::Fail(fmt::format("agent step '{}' requires the agent service", s.name));
  }
  auto caller = BuildCallerInfo(b.definition.get(), *b.execution);
  // The lookup is made on behalf of the caller, and the task keeps the id it returns, not the
  // configured text.
  auto agent = b.deps.agent_service->GetAgent(b.ctx, *agent_id, caller ? &*caller : nullptr);
  if (!agent) {
    return base::Fail(base::Wrap(
        fmt::format("agent '{}' not found for step '{}'", *agent_id, s.name), agent.error()));
  }
  // Only the prompt is interpolated; the system prompt is passed on as configured.
  auto filled = b.deps.interpolator->Interpolate(b.ctx, *prompt, b.inputs, &b.env);
  if (!filled) {
    return base::Fail(
        base::Wrap(fmt::format("failed to interpolate prompt template for step '{}'", s.name),
                   filled.error()));
  }
  // Correction is on unless the entry is a real boolean false; a string "false" leaves it on.
  bool fix = true;
  if (const Value* v = ConfigEntry(s, "fix_output_validation_errors"); v && v->is_boolean()) {
    fix = v->get<bool>();
  }
  return std::shared_ptr<StepTask>(
      std::make_shared<AgentTask>(b, *agent, std::move(*filled), std::move(*system_prompt),
                                  std::move(*provider), std::move(*model), fix));
}

}  // namespace tallowfen::workflow::internal
