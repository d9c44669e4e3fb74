/*
 * Builds and searches chains of immutable error nodes. Wrapping adds a node that shares the
 * cause's node, so identity survives it, and KindOf and Is walk from the outermost error inward.
 */
#include "base/error.h"

namespace tallowfen::base {

Error::Error(std::string text) : Error(std::move(text), ErrorKind::kUnset) {}

Error::Error(std::string text, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}, kind})) {}

Error::Error(std::string text, Error cause)
    : Error(std::move(text), std::move(cause), ErrorKind::kUnset) {}

Error::Error(std::string text, Error cause, ErrorKind kind)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), {}, kind})) {
}

std::optional<Error> Error::Cause() const {
  // The end of the chain must not become an Error with a null node, since Text and Kind
  // dereference it.
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(std::string_view context, const Error& cause) {
  return Wrap(context, cause, ErrorKind::kUnset);
}

Error Wrap(std::string_view context, const Error& cause, ErrorKind kind) {
  // The cause's whole text is copied in, so the outermost Text reads complete without a walk.
  return Error(fmt::format("{}: {}", context, cause.Text()), cause, kind);
}

ErrorKind KindOf(const Error& err) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->Kind() != ErrorKind::kUnset) return e->Kind();
  }
  return ErrorKind::kUnset;
}

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    // Compares nodes, so a separately made error with equal text does not match.
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& ErrNotFound() {
  static const Error e("sql: no rows in result set", ErrorKind::kNotFound);
  return e;
}

const Error& ErrCanceled() {
  static const Error e("context canceled", ErrorKind::kCanceled);
  return e;
}

// Shares its kind with ErrCanceled; telling the two apart takes Is.
const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorKind::kCanceled);
  return e;
}

}  // namespace tallowfen::base

#include "base/channel.h"

namespace tallowfen::base {
// Has no kind of its own, so KindOf yields kUnset unless a wrapper sets one.
const Error& ErrChannelClosed() {
  static const Error e("channel closed");
  return e;
}
}  // namespace tallowfen::base
