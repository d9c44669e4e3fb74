/*
 * Builds one-line JSON log events and delivers them to a writer and, when one is attached, to a
 * forwarding sink. A logger points to a shared read-only core with the writer, hooks and context
 * fields; Start copies the fields into the state of one event, chained calls add to it, and Msg
 * completes and delivers it. A field may be kept twice, as text for the line and as an attribute
 * for forwarding. Process-wide settings sit in one global object, and SetupFromSettings has to
 * turn forwarding on before AttachFramework has any effect.
 */
#include "base/log/log.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/log/format.h"

namespace tallowfen::log {
namespace internal {

// Fields whose values are filled in only when the line is finished, so they follow the event's own
// fields.
enum class Hook : uint8_t { kTime, kCaller };

// What a logger carries. Loggers hold it through pointers to const and changes are made on a copy,
// so a core does not change under an event that is using it.
struct LoggerCore {
  std::shared_ptr<Writer> writer;
  // Rendered context fields, each as `,"key":value`.
  std::string context_json;
  // The same fields as attributes, for forwarding.
  std::vector<Attr> fields;
  // Run in order when an event is written.
  std::vector<Hook> hooks;
  bool stack = false;
};

// Everything one event gathers between Logger::Start and Event::Msg. An event that no longer holds
// a state, as after Msg or Discard, ignores further calls.
struct EventState {
  Level level = Level::kInfo;
  Done done = Done::kNone;
  // Shared ownership keeps the writer and hooks alive when the process logger is replaced while
  // this event is still open.
  std::shared_ptr<const LoggerCore> core;
  // False when the writer discards everything: the line is then not rendered at all.
  bool render = true;
  std::string buf;
  // Picked in Start, so a sink attached later does not receive an event already open; null when
  // nothing is to be forwarded.
  std::shared_ptr<FrameworkSink> target;
  // Whether the fields are kept as attributes: for forwarding, and for a terminating event,
  // whose copy on standard error always carries them.
  bool collect = false;
  std::vector<Attr> attrs;
  std::optional<base::Context> ctx;
  std::source_location loc;
  bool stack = false;
};

}  // namespace internal

namespace {

using internal::AppendJsonString;
using internal::AppendKey;
using internal::Done;
using internal::EventState;
using internal::Hook;
using internal::LoggerCore;

// std::_Exit runs no destructors or atexit handlers and may leave C streams unflushed, hence the
// explicit flush of all of them.
void DefaultExit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::shared_ptr<const LoggerCore> MakeCore(std::shared_ptr<Writer> writer,
                                           std::vector<Hook> hooks) {
  auto core = std::make_shared<LoggerCore>();
  // Replacing a null writer here lets the code that writes use core->writer without a check.
  core->writer = writer ? std::move(writer) : DiscardWriter();
  core->hooks = std::move(hooks);
  return core;
}

// Process-wide state. Never destroyed, so that logging keeps working during static destruction.
struct Global {
  Global() {
    // Must be stored before the process core, which is built from it. The members declared below
    // are already initialized when this body runs.
    stderr_writer.store(FdWriter(2));
    process.store(MakeCore(stderr_writer.load(), {Hook::kTime}));
  }

  // Held as an int so that Start can compare levels by numeric order.
  std::atomic<int> level{static_cast<int>(Level::kDebug)};
  std::atomic<bool> forward{false};
  std::atomic<bool> color{false};
  std::atomic<bool> console{true};
  std::atomic<bool> attached{false};
  std::atomic<std::shared_ptr<FrameworkSink>> sink;
  std::atomic<std::shared_ptr<const LoggerCore>> process;
  std::atomic<std::shared_ptr<Writer>> stderr_writer;

  // Guards the pointer below, not the vector behind it: registration swaps in a new vector, and
  // readers copy the pointer and then work unlocked.
  std::shared_mutex extractors_mu;
  std::shared_ptr<const std::vector<CtxFieldExtractor>> extractors =
      std::make_shared<const std::vector<CtxFieldExtractor>>();

  // Guards exit_action, which is copied out before it is called.
  std::mutex exit_mu;
  ExitAction exit_action = DefaultExit;
};

Global& G() {
  // The first call constructs the object, and the language makes that thread-safe, so logging also
  // works while other statics are being initialized.
  static Global* g = new Global();
  return *g;
}

void RunExit(int status) {
  ExitAction action;
  {
    std::lock_guard<std::mutex> lock(G().exit_mu);
    // Copied so that the action runs without the lock; an action that called SetExitAction would
    // otherwise deadlock.
    action = G().exit_action;
  }
  if (action) action(status);
}

std::string Trim(std::string_view text) {
  // Text made of white space only lets b reach e and gives an empty string. The casts are needed
  // because isspace is undefined for negative char values.
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

std::string TrimLower(std::string_view text) {
  std::string out = Trim(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Context fields are kept as `,"key":value` fragments, each with its comma.
void AppendFieldKey(std::string& out, std::string_view key) {
  // Unlike AppendKey, puts the comma in unconditionally; Start drops the first one when no level
  // precedes the fields.
  out += ',';
  AppendJsonString(out, key);
  out += ':';
}

std::string CallerText(const std::source_location& loc) {
  return fmt::format("{}:{}", internal::BaseName(loc.file_name()), loc.line());
}

// Group members come back here from ToJson, so nested groups are rendered by recursion between the
// two.
void AppendValue(std::string& out, const Value& value) {
  if (value.kind() == Value::Kind::kString) {
    AppendJsonString(out, value.string());
  } else {
    out += value.ToJson();
  }
}

bool HasKey(const std::vector<Attr>& attrs, std::string_view key) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.key == key; });
}

std::vector<Attr> CallerAttrs(const std::source_location& loc) {
  // A location without a line or a file name gives no fields at all, rather than an empty "file".
  if (loc.line() == 0 || loc.file_name() == nullptr || *loc.file_name() == '\0') return {};
  return {StringAttr("file", std::string(internal::BaseName(loc.file_name()))),
          Int64Attr("line", static_cast<int64_t>(loc.line()))};
}

// Appends the hooks' fields, the message and the closing brace.
void FinishLine(std::string& buf, const std::vector<Hook>& hooks, const std::source_location& loc,
                std::string_view message) {
  // Hooks add their fields in list order. The time is read here, so it is the moment of writing,
  // not the moment the event was started.
  for (Hook hook : hooks) {
    if (hook == Hook::kTime) {
      AppendKey(buf, "time");
      AppendJsonString(buf, internal::FormatTime(base::Clock::Real().Now()));
    } else {
      AppendKey(buf, "caller");
      AppendJsonString(buf, CallerText(loc));
    }
  }
  // An empty message leaves the key out instead of writing an empty string.
  if (!message.empty()) {
    AppendKey(buf, "message");
    AppendJsonString(buf, message);
  }
  buf += "}\n";
}

void SafeWrite(Writer& writer, std::string_view line) {
  try {
    writer.Write(line);
  } catch (...) {
    // A failing writer loses the line; logging never fails its caller.
  }
}

void Forward(const EventState& s, std::string_view message) {
  if (!s.target) return;
  std::vector<Attr> attrs;
  // A "file" field already among the attributes takes the place of both the caller's file and
  // line; otherwise those two go in front.
  if (!HasKey(s.attrs, "file")) attrs = CallerAttrs(s.loc);
  attrs.insert(attrs.end(), s.attrs.begin(), s.attrs.end());
  try {
    // An event that was never given a context is forwarded under the background one.
    s.target->Log(s.ctx ? *s.ctx : base::Context::Background(), FrameworkLevel(s.level), message,
                  attrs);
  } catch (...) {
    // The log store's failure is not the caller's.
  }
}

// Writes a terminating event to standard error when console output would not show it.
void Mirror(const EventState& s, std::string_view message) {
  if (G().console.load()) return;
  std::shared_ptr<Writer> out = G().stderr_writer.load();
  if (G().color.load()) out = ConsoleWriter(out, true);
  // The line is built anew from the attributes, because buf stays empty when the event's writer
  // discards. This is why Start collects attributes for terminating events even without a sink.
  std::string line = "{";
  if (std::string_view name = LevelName(s.level); !name.empty()) {
    AppendKey(line, "level");
    AppendJsonString(line, name);
  }
  for (const Attr& a : s.attrs) {
    AppendKey(line, a.key);
    AppendValue(line, a.value);
  }
  if (!HasKey(s.attrs, "file")) {
    for (const Attr& a : CallerAttrs(s.loc)) {
      AppendKey(line, a.key);
      AppendValue(line, a.value);
    }
  }
  // The hooks are fixed here, so this copy carries time and caller whatever the logger's own hooks
  // are.
  FinishLine(line, {Hook::kTime, Hook::kCaller}, s.loc, message);
  SafeWrite(*out, line);
}

// Ignores case and surrounding white space, so " WARN " gives kWarn. Only these exact names count:
// "warning" gives nullopt here, though FrameworkMinLevelFromEnvName accepts it.
std::optional<Level> ParseLevel(std::string_view text) {
  std::string t = TrimLower(text);
  if (t == "trace") return Level::kTrace;
  if (t == "debug") return Level::kDebug;
  if (t == "info") return Level::kInfo;
  if (t == "warn") return Level::kWarn;
  if (t == "error") return Level::kError;
  if (t == "fatal") return Level::kFatal;
  if (t == "panic") return Level::kPanic;
  if (t == "disabled") return Level::kDisabled;
  return std::nullopt;
}

const base::ContextKey<Logger>& LoggerKey() {
  static const base::ContextKey<Logger> key("logger");
  return key;
}

}  // namespace

// ---- Levels --------------------------------------------------------------------------------

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    default:
      // Start and Mirror test for the empty name and then leave out the "level" field.
      return "";
  }
}

// Steps of 4 with info at 0. FrameworkMinLevelFromEnvName returns the same numbers for the same
// names, so the two tables must change together.
int FrameworkLevel(Level level) {
  switch (level) {
    case Level::kTrace:
      return -8;
    case Level::kDebug:
      return -4;
    case Level::kInfo:
      return 0;
    case Level::kWarn:
      return 4;
    case Level::kError:
      return 8;
    case Level::kFatal:
      return 12;
    case Level::kPanic:
      return 16;
    default:
      return 0;
  }
}

void SetGlobalLevel(Level level) { G().level.store(static_cast<int>(level)); }
Level GlobalLevel() { return static_cast<Level>(G().level.load()); }

// ---- Values --------------------------------------------------------------------------------

Value Value::Group(std::vector<Attr> attrs) {
  // Copies of a group value can share this one vector, since it is const.
  return Value(std::make_shared<const std::vector<Attr>>(std::move(attrs)));
}

// std::get throws when the value is of another kind, so check kind() before calling this or
// json().
const std::vector<Attr>& Value::group() const { return *std::get<GroupPtr>(v_); }

std::string_view Value::json() const {
  const AnyValue& any = std::get<AnyValue>(v_);
  // Empty text reads as JSON null, so that ToJson does not leave a key on the line without a
  // value.
  if (any.json.empty()) return "null";
  return any.json;
}

std::string Value::ToJson() const {
  std::string out;
  switch (kind()) {
    case Kind::kString:
      AppendJsonString(out, string());
      break;
    case Kind::kInt64:
      out = std::to_string(int64());
      break;
    case Kind::kUint64:
      out = std::to_string(uint64());
      break;
    case Kind::kFloat64:
      internal::AppendFloat(out, float64());
      break;
    case Kind::kBool:
      out = boolean() ? "true" : "false";
      break;
    case Kind::kDuration:
      internal::AppendDuration(out, duration());
      break;
    case Kind::kTime:
      AppendJsonString(out, internal::FormatTime(time()));
      break;
    case Kind::kGroup:
      // Starting from the brace makes AppendKey skip the comma before the first member; an empty
      // group gives "{}".
      out = "{";
      for (const Attr& a : group()) {
        AppendKey(out, a.key);
        AppendValue(out, a.value);
      }
      out += "}";
      break;
    case Kind::kAny:
      out = std::string(json());
      break;
  }
  return out;
}

Attr AnyAttr(std::string key, const nlohmann::json& v) {
  return {std::move(key),
          Value::AnyJson(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
}

// ---- Context keys and extractors -----------------------------------------------------------

namespace {

// The attribute of a context value of one of the plain kinds; nullopt for any other type.
std::optional<Attr> AttrOfAny(const std::string& key, const std::any& v) {
  // any_cast matches the stored type exactly and converts nothing: a value stored as const char*
  // or as an unsigned integer finds no match and adds no field.
  if (const auto* text = std::any_cast<std::string>(&v)) return StringAttr(key, *text);
  if (const auto* i = std::any_cast<int64_t>(&v)) return Int64Attr(key, *i);
  if (const auto* n = std::any_cast<int>(&v)) return Int64Attr(key, *n);
  if (const auto* b = std::any_cast<bool>(&v)) return BoolAttr(key, *b);
  if (const auto* f = std::any_cast<double>(&v)) return Float64Attr(key, *f);
  return std::nullopt;
}

}  // namespace

// The extractor keeps the raw pointers, so the keys must live as long as it does. Each attribute
// takes its key's name, and a key with no value in the context is skipped.
CtxFieldExtractor ContextKeysExtractor(std::vector<const LogContextKey*> keys) {
  return [keys = std::move(keys)](const base::Context& ctx) {
    std::vector<Attr> attrs;
    for (const LogContextKey* key : keys) {
      const std::any* v = ctx.ValueAny(*key);
      if (v == nullptr) continue;
      if (std::optional<Attr> attr = AttrOfAny(key->name(), *v)) attrs.push_back(*std::move(attr));
    }
    return attrs;
  };
}

void RegisterCtxExtractor(CtxFieldExtractor extractor) {
  // An empty function is refused here because calling it later would throw.
  if (!extractor) return;
  std::unique_lock<std::shared_mutex> lock(G().extractors_mu);
  // Copies the list, extends the copy and then swaps it in. An event still walking the old list
  // keeps that alive through its own pointer and does not see the new extractor.
  auto next = std::make_shared<std::vector<CtxFieldExtractor>>(*G().extractors);
  next->push_back(std::move(extractor));
  G().extractors = std::move(next);
}

// ---- Events --------------------------------------------------------------------------------

Event::Event(std::unique_ptr<EventState> s) : s_(std::move(s)) {}
// Defaulted here because EventState is defined in this file, and unique_ptr needs the complete
// type to destroy it.
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

// Writes the key, then runs the given statement, both only when the line is rendered. The
// statement sits inside the if, so its formatting work is skipped for a discarding writer.
#define TALLOWFEN_RENDER(key, ...) \
  if (s_->render) {                \
    AppendKey(s_->buf, key);       \
    __VA_ARGS__;                   \
  }

// Shows the pattern of the plain field methods: text on the line if it is rendered, an attribute
// if they are collected, each independent of the other. Keys are not compared, so using one twice
// writes it twice.
Event& Event::Str(std::string_view key, std::string_view value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, AppendJsonString(s_->buf, value));
  if (s_->collect) s_->attrs.push_back(StringAttr(std::string(key), std::string(value)));
  return *this;
}

Event& Event::Strs(std::string_view key, std::span<const std::string> values) {
  if (!s_) return *this;
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json += ',';
    AppendJsonString(json, values[i]);
  }
  json += ']';
  return AnyText(key, std::move(json));
}

// Treats the bytes as text, so on the line those that are not valid UTF-8 become U+FFFD; Hex keeps
// every byte readable.
Event& Event::Bytes(std::string_view key, std::string_view bytes) { return Str(key, bytes); }

Event& Event::Hex(std::string_view key, std::string_view bytes) {
  if (!s_) return *this;
  std::string json;
  AppendJsonString(json, internal::HexText(bytes));
  return AnyText(key, std::move(json));
}

Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!s_) return *this;
  std::string text;
  if (json.empty()) {
    text = "null";
  } else {
    // With exceptions switched off, the parser reports bad input as a discarded value instead of
    // throwing.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (parsed.is_discarded()) {
      AppendJsonString(text, json);  // not JSON: kept as text, the line stays valid
    } else if (json.find_first_of("\r\n") != std::string_view::npos) {
      // Line breaks between tokens are legal JSON but would split the log line, so the value is
      // written out again compactly. This sorts object keys, while text without line breaks keeps
      // its own order and spacing.
      text = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      text = std::string(json);
    }
  }
  // Empty input is written as null on the line, while the forwarded value is made from empty text.
  return AnyText(key, text, Value::RawJson(json.empty() ? std::string() : text));
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, s_->buf += value ? "true" : "false");
  if (s_->collect) s_->attrs.push_back(BoolAttr(std::string(key), value));
  return *this;
}

Event& Event::Bools(std::string_view key, const std::vector<bool>& values) {
  if (!s_) return *this;
  std::string json = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) json += ',';
    json += values[i] ? "true" : "false";
  }
  json += ']';
  return AnyText(key, std::move(json));
}

Event& Event::Int64(std::string_view key, int64_t value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, fmt::format_to(std::back_inserter(s_->buf), "{}", value));
  if (s_->collect) s_->attrs.push_back(Int64Attr(std::string(key), value));
  return *this;
}

Event& Event::Uint64(std::string_view key, uint64_t value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, fmt::format_to(std::back_inserter(s_->buf), "{}", value));
  if (s_->collect) s_->attrs.push_back(Uint64Attr(std::string(key), value));
  return *this;
}

Event& Event::Float32(std::string_view key, float value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, internal::AppendFloat32(s_->buf, value));
  // The attribute is widened to double, so 0.1f is forwarded as 0.10000000149011612 although the
  // line reads 0.1.
  if (s_->collect) s_->attrs.push_back(Float64Attr(std::string(key), value));
  return *this;
}

Event& Event::Float64(std::string_view key, double value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, internal::AppendFloat(s_->buf, value));
  if (s_->collect) s_->attrs.push_back(Float64Attr(std::string(key), value));
  return *this;
}

Event& Event::Dur(std::string_view key, base::Duration value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, internal::AppendDuration(s_->buf, value));
  if (s_->collect) s_->attrs.push_back(DurationAttr(std::string(key), value));
  return *this;
}

Event& Event::Time(std::string_view key, base::Time value) {
  if (!s_) return *this;
  TALLOWFEN_RENDER(key, AppendJsonString(s_->buf, internal::FormatTime(value)));
  if (s_->collect) s_->attrs.push_back(TimeAttr(std::string(key), value));
  return *this;
}

Event& Event::AnErr(std::string_view key, const base::Error& err) {
  if (!s_) return *this;
  std::string json;
  AppendJsonString(json, err.Text());
  return AnyText(key, std::move(json));
}

Event& Event::AnErr(std::string_view key, const std::optional<base::Error>& err) {
  if (!s_) return *this;
  if (err) return AnErr(key, *err);
  // No error: nothing on the line; the forwarded entry still names the key.
  if (s_->collect) s_->attrs.push_back({std::string(key), Value::AnyJson("null")});
  return *this;
}

Event& Event::Errs(std::string_view key, std::span<const base::Error> errs) {
  if (!s_) return *this;
  std::string json = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) json += ',';
    AppendJsonString(json, errs[i].Text());
  }
  json += ']';
  return AnyText(key, std::move(json));
}

Event& Event::Errs(std::string_view key, std::span<const std::optional<base::Error>> errs) {
  if (!s_) return *this;
  // Two texts are built because a missing error differs between them: the error "x" followed by
  // none gives ["x",null] on the line and ["x",""] in the forwarded entry.
  std::string line = "[";
  std::string forwarded = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) {
      line += ',';
      forwarded += ',';
    }
    if (errs[i]) {
      AppendJsonString(line, errs[i]->Text());
      AppendJsonString(forwarded, errs[i]->Text());
    } else {
      line += "null";
      forwarded += "\"\"";
    }
  }
  line += ']';
  forwarded += ']';
  return AnyText(key, std::move(line), Value::AnyJson(std::move(forwarded)));
}

Event& Event::Any(std::string_view key, const nlohmann::json& value) {
  if (!s_) return *this;
  return AnyText(key, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Event& Event::StringerText(std::string_view key, std::string text) { return Str(key, text); }

// Writes `json` under `key`; forwards `forwarded`, or else the same JSON as a generic value.
Event& Event::AnyText(std::string_view key, std::string json, std::optional<Value> forwarded) {
  // The line has to take its copy first, since the attribute below may move json away. s_ is not
  // tested here, so callers must have done that.
  TALLOWFEN_RENDER(key, s_->buf += json);
  if (s_->collect) {
    s_->attrs.push_back(
        {std::string(key), forwarded ? std::move(*forwarded) : Value::AnyJson(std::move(json))});
  }
  return *this;
}

#undef TALLOWFEN_RENDER

Event& Event::Stack() {
  if (s_) s_->stack = true;
  return *this;
}

Event& Event::Caller(int skip, std::source_location loc) {
  if (!s_) return *this;
  if (s_->render) {
    AppendKey(s_->buf, "caller");
    AppendJsonString(s_->buf, CallerText(loc));
  }
  return *this;
}

Event& Event::CallerSkipFrame(int skip) { return *this; }

// Start calls this for a logger bound to a context, so calling it again on such an event adds the
// extractors' fields a second time.
Event& Event::Ctx(const base::Context& ctx) {
  if (!s_) return *this;
  s_->ctx = ctx;
  std::shared_ptr<const std::vector<CtxFieldExtractor>> extractors;
  {
    std::shared_lock<std::shared_mutex> lock(G().extractors_mu);
    // Only the pointer is copied under the lock. Extractors then run unlocked, so one that logs or
    // registers another extractor does not deadlock.
    extractors = G().extractors;
  }
  auto add = [this](Attr attr) {
    // Empty strings are left out of both the line and the attributes; zero and false are kept.
    if (attr.value.kind() == Value::Kind::kString && attr.value.string().empty()) return;
    if (s_->render) {
      AppendKey(s_->buf, attr.key);
      AppendValue(s_->buf, attr.value);
    }
    if (s_->collect) s_->attrs.push_back(std::move(attr));
  };
  for (const CtxFieldExtractor& extract : *extractors) {
    std::vector<Attr> attrs;
    try {
      attrs = extract(ctx);
    } catch (...) {
      continue;  // a failing extractor adds nothing
    }
    for (Attr& a : attrs) add(std::move(a));
  }
  return *this;
}

Event& Event::Discard() {
  // Msg then returns at its first test, so a discarded event is neither written nor forwarded, and
  // its exit or panic action does not run.
  s_.reset();
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!s_) return;
  // Taking the state out makes the event spent: a second Msg does nothing. It also frees the state
  // when the panic below is thrown.
  std::unique_ptr<EventState> s = std::move(s_);
  bool terminating = IsTerminating(s->level);
  // Forwarding and the standard error copy come first, because the exit action or the throw
  // further down may end the process. A terminating level started with Done::kNone gets the same
  // treatment but neither exits nor throws.
  if (terminating) {
    Forward(*s, message);
    FlushFramework();
    Mirror(*s, message);
  }
  if (s->render) {
    FinishLine(s->buf, s->core->hooks, s->loc, message);
    SafeWrite(*s->core->writer, s->buf);
  }
  if (s->done == Done::kExit) {
    FlushFramework();
    RunExit(1);
    // Reached when a replaced exit action returns; the caller then carries on after the event.
    return;
  }
  if (s->done == Done::kPanic) throw PanicError(std::string(message));
  // Other events are forwarded after their line is written; terminating ones were already
  // forwarded above and must not be sent twice.
  if (!terminating) Forward(*s, message);
}

// ---- Loggers -------------------------------------------------------------------------------

Logger::Logger(std::shared_ptr<const LoggerCore> core, std::optional<base::Context> ctx)
    : core_(std::move(core)), ctx_(std::move(ctx)) {}

std::shared_ptr<const LoggerCore> Logger::Core() const {
  // A logger without a core looks up the process logger on each call and so follows later changes
  // to it; one with a core keeps its own.
  return core_ ? core_ : G().process.load();
}

Event Logger::Start(Level level, Done done, std::source_location loc) const {
  // A kDisabled event is dropped whatever the global level is; the others are dropped when they
  // rank below it.
  if (level == Level::kDisabled || static_cast<int>(level) < G().level.load()) {
    // The exit and panic actions run even for a filtered-out event.
    if (done == Done::kExit) {
      FlushFramework();
      RunExit(1);
    } else if (done == Done::kPanic) {
      // The message is empty because the event's text would only arrive with Msg, which a dropped
      // event never gets to use.
      throw PanicError("");
    }
    return Event();
  }
  auto s = std::make_unique<EventState>();
  s->level = level;
  s->done = done;
  s->core = Core();
  s->loc = loc;
  s->stack = s->core->stack;
  // Discarding is recognized by address, so DiscardWriter() has to hand out the same long-lived
  // object on every call.
  static Writer* const discard = DiscardWriter().get();
  s->render = s->core->writer.get() != discard;
  if (s->render) {
    s->buf.reserve(256);
    s->buf = "{";
    if (std::string_view name = LevelName(level); !name.empty()) {
      AppendKey(s->buf, "level");
      AppendJsonString(s->buf, name);
    }
    std::string_view fields = s->core->context_json;
    if (s->buf.size() == 1 && !fields.empty()) fields.remove_prefix(1);  // no level: no comma
    s->buf += fields;
  }
  if (G().attached.load()) s->target = G().sink.load();
  s->collect = s->target != nullptr || IsTerminating(level);
  // The logger's fields go in first, so attributes keep the order they have on the line.
  if (s->collect) s->attrs = s->core->fields;
  Event event(std::move(s));
  // Runs last, so the extractors' fields follow the level and the logger's own fields.
  if (ctx_) event.Ctx(*ctx_);
  return event;
}

// Works on a copy of the core, so adding fields leaves this logger as it was. The bound
// base::Context is not handed to the builder, whereas Output keeps it.
log::Context Logger::With() const {
  auto core = std::make_unique<LoggerCore>(*Core());
  std::string fields;
  // Makes room for at least 500 bytes, so that fields added next seldom force the text to be
  // reallocated.
  fields.reserve(std::max<size_t>(500, core->context_json.size()));
  fields = core->context_json;
  core->context_json = std::move(fields);
  return log::Context(std::move(core));
}

Logger Logger::Output(std::shared_ptr<Writer> writer) const {
  // Fields and hooks are copied and only the writer differs; loggers sharing the old core are not
  // affected.
  auto core = std::make_shared<LoggerCore>(*Core());
  core->writer = writer ? std::move(writer) : DiscardWriter();
  return Logger(std::move(core), ctx_);
}

Context::Context(std::unique_ptr<LoggerCore> core) : core_(std::move(core)) {}
Context::Context(Context&&) noexcept = default;
Context& Context::operator=(Context&&) noexcept = default;
Context::~Context() = default;

// Like the other field methods of the builder, adds to context_json and to fields alike. They must
// stay in step, since lines are made from the first and forwarded entries from the second. The
// value is rendered once, here, and its text is reused for every event.
Context& Context::Str(std::string_view key, std::string_view value) {
  AppendFieldKey(core_->context_json, key);
  AppendJsonString(core_->context_json, value);
  core_->fields.push_back(StringAttr(std::string(key), std::string(value)));
  return *this;
}

Context& Context::Int(std::string_view key, int64_t value) {
  AppendFieldKey(core_->context_json, key);
  core_->context_json += std::to_string(value);
  core_->fields.push_back(Int64Attr(std::string(key), value));
  return *this;
}

Context& Context::Bool(std::string_view key, bool value) {
  AppendFieldKey(core_->context_json, key);
  core_->context_json += value ? "true" : "false";
  core_->fields.push_back(BoolAttr(std::string(key), value));
  return *this;
}

Context& Context::Dur(std::string_view key, base::Duration value) {
  AppendFieldKey(core_->context_json, key);
  internal::AppendDuration(core_->context_json, value);
  core_->fields.push_back(DurationAttr(std::string(key), value));
  return *this;
}

Context& Context::Time(std::string_view key, base::Time value) {
  AppendFieldKey(core_->context_json, key);
  AppendJsonString(core_->context_json, internal::FormatTime(value));
  core_->fields.push_back(TimeAttr(std::string(key), value));
  return *this;
}

Context& Context::Caller() {
  // A hook listed twice would repeat its key on each line, so it is added only when absent. Its
  // place in the list sets its place on the line.
  if (std::find(core_->hooks.begin(), core_->hooks.end(), Hook::kCaller) == core_->hooks.end())
    core_->hooks.push_back(Hook::kCaller);
  return *this;
}

Context& Context::Timestamp() {
  if (std::find(core_->hooks.begin(), core_->hooks.end(), Hook::kTime) == core_->hooks.end())
    core_->hooks.push_back(Hook::kTime);
  return *this;
}

Context& Context::Stack() {
  core_->stack = true;
  return *this;
}

log::Logger Context::Logger() const {
  // Copies the core, so the builder can be extended further without changing loggers already made
  // from it.
  return log::Logger(std::make_shared<const LoggerCore>(*core_));
}

// ---- The process logger --------------------------------------------------------------------

Event Trace(std::source_location loc) { return Logger().Trace(loc); }
// loc is passed on so that the event names the place that called this function, not this line.
Event Debug(std::source_location loc) { return Logger().Debug(loc); }
Event Info(std::source_location loc) { return Logger().Info(loc); }
Event Warn(std::source_location loc) { return Logger().Warn(loc); }
Event Error(std::source_location loc) { return Logger().Error(loc); }
Event Fatal(std::source_location loc) { return Logger().Fatal(loc); }

// Takes the context's logger, or else the process logger, and fixes that core now: a later
// SetupFromSettings does not reach the result. Binding ctx makes each event run the extractors on
// it.
Logger Ctx(const base::Context& ctx) {
  std::optional<Logger> stored = FromContext(ctx);
  std::shared_ptr<const LoggerCore> core = stored ? stored->Core() : G().process.load();
  return Logger(std::move(core), ctx);
}

std::optional<Logger> FromContext(const base::Context& ctx) {
  const Logger* stored = ctx.Value(LoggerKey());
  if (stored == nullptr) return std::nullopt;
  return *stored;
}

base::Context WithLogger(const base::Context& ctx, Logger logger) {
  return ctx.WithValue(LoggerKey(), std::move(logger));
}

void SetupFromSettings(std::string_view level, bool color, bool forward, bool console) {
  // An unknown or empty level name means info.
  SetGlobalLevel(ParseLevel(level).value_or(Level::kInfo));
  G().forward.store(forward);
  G().color.store(color);
  G().console.store(console);
  std::shared_ptr<Writer> writer;
  if (!console) {
    // With the console off, events are not rendered at all; they can still be forwarded, and
    // Mirror still shows terminating ones.
    writer = DiscardWriter();
  } else if (color) {
    writer = ConsoleWriter(G().stderr_writer.load(), true);
  } else {
    writer = G().stderr_writer.load();
  }
  // Replaces the whole core, so fields given through SetProcessLogger are gone afterwards. Loggers
  // holding a core of their own keep their old writer.
  G().process.store(MakeCore(std::move(writer), {Hook::kTime, Hook::kCaller}));
}

void AttachFramework(std::shared_ptr<FrameworkSink> sink) {
  // Does nothing, and reports nothing, unless SetupFromSettings has turned forwarding on
  // beforehand.
  if (!G().forward.load() || !sink) return;
  // Stored before the flag, so a Start that sees the flag set also finds the sink.
  G().sink.store(std::move(sink));
  G().attached.store(true);
}

// Acts only with forwarding on, so events still have somewhere to go. Call it after
// SetupFromSettings, which would set the console flag and the process core again.
void SuppressStderrDuplicateFrameworkDevMode(bool framework_dev_mode) {
  if (!G().forward.load() || !framework_dev_mode) return;
  // Clearing the flag also makes Mirror copy terminating events to standard error, which the
  // discarding core would not show.
  G().console.store(false);
  G().process.store(MakeCore(DiscardWriter(), {Hook::kTime, Hook::kCaller}));
}

void FlushFramework() {
  // Msg and Start call this ahead of the exit action, which by default ends the process without
  // running destructors.
  std::shared_ptr<FrameworkSink> sink = G().sink.load();
  if (!sink) return;
  try {
    sink->Flush(base::Context::Background());
  } catch (...) {
    // Nothing to report to: the log store itself failed.
  }
}

// Gives the same numbers as FrameworkLevel. "disabled" has no entry, so it gives nullopt like an
// unknown name and the caller has to choose.
std::optional<int> FrameworkMinLevelFromEnvName(std::string_view level) {
  std::string t = TrimLower(level);
  if (t == "trace") return -8;
  if (t == "debug") return -4;
  if (t == "info") return 0;
  if (t == "warn" || t == "warning") return 4;
  if (t == "error") return 8;
  if (t == "fatal") return 12;
  if (t == "panic") return 16;
  return std::nullopt;
}

bool ConsoleOutputEnabled() { return G().console.load(); }
bool ForwardEnabled() { return G().forward.load(); }

// Holds the current core, so the result does not follow later changes of the process logger.
Logger ProcessLogger() { return Logger(G().process.load()); }

// Only the core is stored; a context bound to the logger is dropped. A logger without a core
// resolves to the current one, which leaves things as they are.
void SetProcessLogger(Logger logger) { G().process.store(logger.Core()); }

// Returns the previous action so that a caller can put it back; an empty action restores
// DefaultExit.
ExitAction SetExitAction(ExitAction action) {
  std::lock_guard<std::mutex> lock(G().exit_mu);
  ExitAction previous = std::move(G().exit_action);
  G().exit_action = action ? std::move(action) : DefaultExit;
  return previous;
}

std::shared_ptr<Writer> SetStderrWriter(std::shared_ptr<Writer> writer) {
  // Takes effect for Mirror at once, but the process core keeps the writer it was built with until
  // SetupFromSettings or ResetForTesting builds another. Null selects file descriptor 2 again.
  return G().stderr_writer.exchange(writer ? std::move(writer) : FdWriter(2));
}

// Leaves the standard error writer and the registered extractors as they are, so a test that
// changed the writer has to restore it itself.
void ResetForTesting() {
  SetGlobalLevel(Level::kDebug);
  G().forward.store(false);
  G().color.store(false);
  G().console.store(true);
  // Cleared before the sink, the reverse of the order in AttachFramework.
  G().attached.store(false);
  G().sink.store(nullptr);
  G().process.store(MakeCore(G().stderr_writer.load(), {Hook::kTime}));
  SetExitAction(nullptr);
}

}  // namespace tallowfen::log
