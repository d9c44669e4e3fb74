#include "base/error.h"

namespace tallowfen::base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), nullptr, {}})) {}

Error::Error(std::string text, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(cause.node_), {}})) {}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error Wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.Text()), cause);
}

bool Is(const Error& err, const Error& target) {
  for (std::optional<Error> e = err; e; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

const Error& ErrNotFound() {
  static const Error e("sql: no rows in result set");
  return e;
}

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace tallowfen::base

#include "base/channel.h"

namespace tallowfen::base {
const Error& ErrChannelClosed() {
  static const Error e("channel closed");
  return e;
}
}  // namespace tallowfen::base
