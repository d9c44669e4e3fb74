// Structured logging: JSON lines (or a coloured console form), request-context fields, and
// forwarding of every written entry to a sink (the framework's log store). General: it names
// no field of any application; those are registered from above (RegisterCtxExtractor).
//
// Three ways in:
//   log::Info().Str("topic", topic).Msg("Published message");          // the process logger
//   log::Ctx(ctx).Warn().Err(err).Msg("Access denied");                // adds the context's fields
//   logger_.Debug().Int("count", n).Send();                            // a Logger held by a
//   service
//
// Each written event is one line: {"level", the logger's context fields, the event's fields in
// the order added, "time", "caller" (file base name ":" line), "message"}. An error added with
// Err() stands under "error". Text is written as valid UTF-8: invalid bytes become U+FFFD.
//
// The caller is the source location of the call that started the event, captured through a
// defaulted std::source_location argument of the level functions (no stack walking). A helper
// that logs on behalf of its own caller takes a std::source_location parameter defaulted to
// current() and passes it on.
//
// A filtered-out event is "absent": creating it costs the level test and nothing is allocated;
// every operation on it returns at once. Fatal events end the process with status 1 after being
// written (see SetExitAction); Panic events throw PanicError after being written. Both are
// forwarded, flushed and mirrored to standard error first, so they are visible even when console
// output is off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tallowfen::log {

// ---- Levels --------------------------------------------------------------------------------

enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,  // written without a "level" field
  kDisabled = 7,
};

// "trace" ... "panic"; empty for kNoLevel and kDisabled.
std::string_view LevelName(Level level);
// The level number of the framework's logger: trace -8, debug -4, info 0, warn 4, error 8,
// fatal 12, panic 16; 0 for any other level.
int FrameworkLevel(Level level);
// Fatal, panic and the two marks above them.
inline bool IsTerminating(Level level) { return static_cast<int>(level) >= 4; }

// The process-wide minimum level. Events below it are absent.
void SetGlobalLevel(Level level);
Level GlobalLevel();

// ---- Attributes ----------------------------------------------------------------------------

struct Attr;

// A typed attribute value, as forwarded to the framework's log store.
class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kAny };

  Value() : v_(std::string()) {}
  static Value String(std::string v) { return Value(std::move(v)); }
  static Value Int64(int64_t v) { return Value(v); }
  static Value Uint64(uint64_t v) { return Value(v); }
  static Value Float64(double v) { return Value(v); }
  static Value Bool(bool v) { return Value(v); }
  static Value Duration(base::Duration v) { return Value(v); }
  static Value Time(base::Time v) { return Value(v); }
  static Value Group(std::vector<Attr> attrs);
  // A generic value, held in its JSON form (valid JSON text).
  static Value AnyJson(std::string json) { return Value(AnyValue{std::move(json), false}); }
  // Raw JSON given by the caller: serialises as itself, or as null when empty.
  static Value RawJson(std::string json) { return Value(AnyValue{std::move(json), true}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& string() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  base::Duration duration() const { return std::get<base::Duration>(v_); }
  base::Time time() const { return std::get<base::Time>(v_); }
  const std::vector<Attr>& group() const;
  // kAny: the JSON text ("null" for empty raw JSON), and whether it came from RawJSON.
  std::string_view json() const;
  bool is_raw_json() const { return std::get<AnyValue>(v_).raw; }

  // The value in JSON form, as it appears on a line.
  std::string ToJson() const;

 private:
  struct AnyValue {
    std::string json;
    bool raw = false;
  };
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}

  std::variant<std::string, int64_t, uint64_t, double, bool, base::Duration, base::Time, GroupPtr,
               AnyValue>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

inline Attr StringAttr(std::string key, std::string v) {
  return {std::move(key), Value::String(std::move(v))};
}
inline Attr Int64Attr(std::string key, int64_t v) { return {std::move(key), Value::Int64(v)}; }
inline Attr Uint64Attr(std::string key, uint64_t v) { return {std::move(key), Value::Uint64(v)}; }
inline Attr Float64Attr(std::string key, double v) { return {std::move(key), Value::Float64(v)}; }
inline Attr BoolAttr(std::string key, bool v) { return {std::move(key), Value::Bool(v)}; }
inline Attr DurationAttr(std::string key, base::Duration v) {
  return {std::move(key), Value::Duration(v)};
}
inline Attr TimeAttr(std::string key, base::Time v) { return {std::move(key), Value::Time(v)}; }
inline Attr GroupAttr(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::Group(std::move(attrs))};
}
Attr AnyAttr(std::string key, const nlohmann::json& v);

// ---- Writers -------------------------------------------------------------------------------

// Receives whole lines (ending in '\n'). Implementations are safe for concurrent use and emit
// each line in one piece.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Drops everything.
std::shared_ptr<Writer> DiscardWriter();
// Writes each line to the file descriptor with one write (lines of one process never mix).
std::shared_ptr<Writer> FdWriter(int fd);
// Renders each JSON line in the human-readable console form onto `out`.
std::shared_ptr<Writer> ConsoleWriter(std::shared_ptr<Writer> out, bool color = true);

// Keeps the lines in memory; for tests.
class CaptureWriter : public Writer {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without the trailing '\n'
  void Clear();
  // Waits until `pred` holds for the lines seen so far, or `timeout` passes.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               base::Duration timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// ---- Forwarding to the framework's log store -----------------------------------------------

// Implemented by the framework's log store. Called from any thread.
class FrameworkSink {
 public:
  virtual ~FrameworkSink() = default;
  // One entry: the bound request context (background when none), the framework level number
  // (-8 trace ... 16 panic), the message, and every attribute: "file" and "line" of the code
  // that logged (unless the event has a "file" of its own), the logger's and the context's
  // fields, then the event's fields in order.
  virtual void Log(const base::Context& ctx, int level, std::string_view message,
                   std::span<const Attr> attrs) = 0;
  // Writes every pending (batched) entry.
  virtual void Flush(const base::Context& ctx) = 0;
};

// ---- Request-context fields ----------------------------------------------------------------

// The key type of request-scoped values that become fields. A value is found only under the
// key object itself, never under another key with the same name.
using LogContextKey = base::ContextKey<std::string>;

// Adds attributes of its own to every event bound to a context. The logger names no fields of
// its own: the application registers the ones its requests carry (trace ids, the caller).
using CtxFieldExtractor = std::function<std::vector<Attr>(const base::Context&)>;
// An empty extractor is ignored. Extractors are never removed; they run in registration order,
// and an exception from one of them adds nothing.
void RegisterCtxExtractor(CtxFieldExtractor extractor);
// An extractor of the values under `keys`, in that order, each under its key's name: text,
// integer, boolean and float values become fields; values of other types are left out.
CtxFieldExtractor ContextKeysExtractor(std::vector<const LogContextKey*> keys);

// ---- Events --------------------------------------------------------------------------------

namespace internal {
struct LoggerCore;
struct EventState;
// What a written event does after the line: nothing, end the process, or throw PanicError.
enum class Done : uint8_t { kNone, kExit, kPanic };
}  // namespace internal

class Event {
 public:
  Event() = default;  // the absent event
  Event(Event&&) noexcept;
  Event& operator=(Event&&) noexcept;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Strs(std::string_view key, std::span<const std::string> values);
  Event& Bytes(std::string_view key, std::string_view bytes);
  Event& Hex(std::string_view key, std::string_view bytes);
  // `json` must be JSON; anything else is written as a string so the line stays one valid line.
  Event& RawJSON(std::string_view key, std::string_view json);
  Event& Bool(std::string_view key, bool value);
  Event& Bools(std::string_view key, const std::vector<bool>& values);
  Event& Int(std::string_view key, int value) { return Int64(key, value); }
  Event& Int32(std::string_view key, int32_t value) { return Int64(key, value); }
  Event& Int64(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, unsigned value) { return Uint64(key, value); }
  Event& Uint64(std::string_view key, uint64_t value);
  Event& Float32(std::string_view key, float value);
  Event& Float64(std::string_view key, double value);
  // Written in milliseconds.
  Event& Dur(std::string_view key, base::Duration value);
  Event& Time(std::string_view key, base::Time value);
  // Under "error". No error: nothing on the line, a null "error" attribute when forwarded.
  Event& Err(const base::Error& err) { return AnErr("error", err); }
  Event& Err(const std::optional<base::Error>& err) { return AnErr("error", err); }
  Event& AnErr(std::string_view key, const base::Error& err);
  Event& AnErr(std::string_view key, const std::optional<base::Error>& err);
  Event& Errs(std::string_view key, std::span<const base::Error> errs);
  Event& Errs(std::string_view key, std::span<const std::optional<base::Error>> errs);
  Event& Any(std::string_view key, const nlohmann::json& value);
  Event& Interface(std::string_view key, const nlohmann::json& value) { return Any(key, value); }
  // The text form of `value`: its String() when it has one, else its fmt form; empty for null.
  template <class T>
  Event& Stringer(std::string_view key, const T* value) {
    if (!s_) return *this;
    if (value == nullptr) return StringerText(key, "");
    if constexpr (requires { value->String(); }) {
      return StringerText(key, std::string(value->String()));
    } else {
      return StringerText(key, fmt::format("{}", *value));
    }
  }

  // Recorded; errors in this system carry no stack, so nothing is added.
  Event& Stack();
  // Adds "caller" now, for `loc` (the place where Caller is called unless given). `skip` is
  // accepted for compatibility and has no effect: locations are not found by walking the stack.
  Event& Caller(int skip = 0, std::source_location loc = std::source_location::current());
  // No effect (see Caller); kept so that call sites read as elsewhere.
  Event& CallerSkipFrame(int skip);
  // Binds the request context and adds its fields (those of the registered extractors).
  Event& Ctx(const base::Context& ctx);
  // Turns the event into the absent event.
  Event& Discard();
  bool Enabled() const { return s_ != nullptr; }

  // Writes the event (then forwards it). An event is written at most once.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!s_) return;
    Msg(fmt::vformat(format, fmt::make_format_args(args...)));
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  explicit Event(std::unique_ptr<internal::EventState> s);
  Event& StringerText(std::string_view key, std::string text);
  Event& AnyText(std::string_view key, std::string json,
                 std::optional<Value> forwarded = std::nullopt);

  std::unique_ptr<internal::EventState> s_;
};

// ---- Loggers -------------------------------------------------------------------------------

class Context;

// A logger: its writer, its hooks (time, caller) and its context fields, optionally bound to a
// request context. Cheap to copy. A default-constructed Logger writes through the process logger
// as it is when each event starts.
class Logger {
 public:
  Logger() = default;

  Event Trace(std::source_location loc = std::source_location::current()) const {
    return WithLevel(Level::kTrace, loc);
  }
  Event Debug(std::source_location loc = std::source_location::current()) const {
    return WithLevel(Level::kDebug, loc);
  }
  Event Info(std::source_location loc = std::source_location::current()) const {
    return WithLevel(Level::kInfo, loc);
  }
  Event Warn(std::source_location loc = std::source_location::current()) const {
    return WithLevel(Level::kWarn, loc);
  }
  Event Error(std::source_location loc = std::source_location::current()) const {
    return WithLevel(Level::kError, loc);
  }
  // Ends the process with status 1 once written (also when filtered out by the level).
  Event Fatal(std::source_location loc = std::source_location::current()) const {
    return Start(Level::kFatal, internal::Done::kExit, loc);
  }
  // Throws PanicError with the message once written (also when filtered out by the level).
  Event Panic(std::source_location loc = std::source_location::current()) const {
    return Start(Level::kPanic, internal::Done::kPanic, loc);
  }
  // An event at `level` that neither ends the process nor throws.
  Event WithLevel(Level level, std::source_location loc = std::source_location::current()) const {
    return Start(level, internal::Done::kNone, loc);
  }

  // A builder of a child logger with further context fields. Not bound to a request context.
  log::Context With() const;
  // The same logger writing to `writer` (and bound to the same request context).
  Logger Output(std::shared_ptr<Writer> writer) const;

 private:
  friend class Context;
  friend Logger Ctx(const base::Context& ctx);
  friend Logger ProcessLogger();
  friend void SetProcessLogger(Logger logger);
  explicit Logger(std::shared_ptr<const internal::LoggerCore> core,
                  std::optional<base::Context> ctx = std::nullopt);
  Event Start(Level level, internal::Done done, std::source_location loc) const;
  std::shared_ptr<const internal::LoggerCore> Core() const;

  std::shared_ptr<const internal::LoggerCore> core_;  // null: the process logger
  std::optional<base::Context> ctx_;
};

// Builder of a child logger; every field it adds appears on every event of the child.
class Context {
 public:
  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  ~Context();

  Context& Str(std::string_view key, std::string_view value);
  Context& Int(std::string_view key, int64_t value);
  Context& Bool(std::string_view key, bool value);
  Context& Dur(std::string_view key, base::Duration value);
  Context& Time(std::string_view key, base::Time value);
  // Add the caller and the time hooks (each at most once).
  Context& Caller();
  Context& Timestamp();
  Context& Stack();
  log::Logger Logger() const;

 private:
  friend class log::Logger;
  explicit Context(std::unique_ptr<internal::LoggerCore> core);
  std::unique_ptr<internal::LoggerCore> core_;
};

// Thrown by a written (or filtered-out) Panic event; the entry point catches it.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- The process logger --------------------------------------------------------------------

Event Trace(std::source_location loc = std::source_location::current());
Event Debug(std::source_location loc = std::source_location::current());
Event Info(std::source_location loc = std::source_location::current());
Event Warn(std::source_location loc = std::source_location::current());
Event Error(std::source_location loc = std::source_location::current());
Event Fatal(std::source_location loc = std::source_location::current());

// The logger stored in `ctx` (FromContext), else the process logger; bound to `ctx` so that its
// events carry the context's fields.
Logger Ctx(const base::Context& ctx);
// The logger stored in `ctx` by WithLogger, if any. The system stores none.
std::optional<Logger> FromContext(const base::Context& ctx);
base::Context WithLogger(const base::Context& ctx, Logger logger);

// Level "trace" ... "panic", "disabled", anything else info. Console output off discards the
// lines (terminating events are still mirrored to standard error); colour on gives the console
// form on standard error, otherwise JSON lines on standard error.
void SetupFromSettings(std::string_view level, bool color, bool forward, bool console);
// With forwarding switched on, makes `sink` the forward target of events created from now on.
void AttachFramework(std::shared_ptr<FrameworkSink> sink);
// With forwarding on and the framework in development mode (it prints its entries itself):
// console output off and the process logger writes nowhere.
void SuppressStderrDuplicateFrameworkDevMode(bool framework_dev_mode);
// Flushes the attached framework sink, if any.
void FlushFramework();
// "trace" -8, "debug" -4, "info" 0, "warn"/"warning" 4, "error" 8, "fatal" 12, "panic" 16
// (trimmed, any case); nullopt for anything else.
std::optional<int> FrameworkMinLevelFromEnvName(std::string_view level);

bool ConsoleOutputEnabled();
bool ForwardEnabled();

Logger ProcessLogger();
// Replaces the process logger (start-up and tests).
void SetProcessLogger(Logger logger);

// What a fatal event does after it is written (after FlushFramework). The default flushes the C
// streams and ends the process at once with the status. Returns the previous action.
using ExitAction = std::function<void(int status)>;
ExitAction SetExitAction(ExitAction action);

// The writer used for "standard error" by SetupFromSettings and by mirroring. Returns the
// previous one. For tests.
std::shared_ptr<Writer> SetStderrWriter(std::shared_ptr<Writer> writer);

// Back to the state at process start (no sink, flags as initially, the initial process logger,
// level debug, the default exit action). Extractors stay. For tests.
void ResetForTesting();

}  // namespace tallowfen::log
