// Errors as values: a cheap-to-copy, immutable chain of causes with optional typed payloads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tallowfen::base {

// What kind of failure an error is, set where the error is made, so that the layers above decide
// how to answer it without reading its text. kUnset: the maker said nothing (a wrapper, a plain
// failure); KindOf then reads on along the causes.
enum class ErrorKind {
  kUnset,
  kNotFound,         // what was asked for is not there (or may not be seen by the caller)
  kUnauthenticated,  // the caller is not known
  kRefused,          // the caller is known and may not do this
  kInvalid,          // the request itself is wrong
  kConflict,         // the request clashes with the state (already running, already ended)
  kLimit,            // one of this server's own caps is reached
  kUnavailable,      // an outside service did not answer or refused for now
  kCanceled,         // the operation's context ended
  kInternal,         // this server failed
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  Error(std::string text, ErrorKind kind);
  // An error whose text is given in full and which keeps `cause` reachable.
  Error(std::string text, Error cause);
  Error(std::string text, Error cause, ErrorKind kind);

  // An error carrying a typed payload (such as an application error with its code).
  template <class T>
  static Error WithPayload(std::string text, T payload, ErrorKind kind = ErrorKind::kUnset) {
    return Error(std::make_shared<const Node>(
        Node{std::move(text), nullptr, std::any(std::move(payload)), kind}));
  }
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error& cause,
                           ErrorKind kind = ErrorKind::kUnset) {
    return Error(std::make_shared<const Node>(
        Node{std::move(text), cause.node_, std::any(std::move(payload)), kind}));
  }

  // The kind set on this error itself (its causes are not read); KindOf reads the chain.
  ErrorKind Kind() const { return node_->kind; }

  // The full text, outermost context first ("failed to create task: no rows").
  const std::string& Text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // The wrapped cause, or nullopt at the end of the chain.
  std::optional<Error> Cause() const;

  // The payload of this node only, when it holds a T.
  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&node_->payload);
  }

  // Identity: true when both values are the same error (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
    ErrorKind kind = ErrorKind::kUnset;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The value of an operation, or why there is none. Never dropped unseen: a caller that means to
// ignore one says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a plain expected of the same types.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Success, or why an operation failed.
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return Fail(fmt::format(format, std::forward<Args>(args)...));
}
inline Status Ok() { return {}; }

// "context: cause", with the cause kept reachable; the kind given (when set) is the wrapper's
// own, which KindOf reads before the cause's.
Error Wrap(std::string_view context, const Error& cause);
Error Wrap(std::string_view context, const Error& cause, ErrorKind kind);
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// The outermost kind set along the cause chain of `err` (kUnset when none is): a wrapper that
// says nothing keeps its cause's kind, one that sets a kind of its own decides.
ErrorKind KindOf(const Error& err);

// True when `target` (compared by identity) is `err` or one of its causes.
bool Is(const Error& err, const Error& target);

// The first payload of type T along the cause chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (const T* p = e->Payload<T>()) return p;
  }
  return nullptr;
}

// Sentinels are made once and compared by identity:
//   const Error& ErrNoRows() { static const Error e("sql: no rows in result set"); return e; }

// A lookup found nothing (kNotFound). Its text contains "no rows"; the store, the HTTP layer
// (404) and the tools recognise it through any number of wrappers.
const Error& ErrNotFound();  // "sql: no rows in result set"

// Context termination (kCanceled both).
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace tallowfen::base

template <>
struct fmt::formatter<tallowfen::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tallowfen::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
