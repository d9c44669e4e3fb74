#include "base/context.h"

#include <algorithm>
#include <map>
#include <queue>
#include <set>
#include <thread>
#include <vector>

#include "base/monotonic.h"

namespace tallowfen::base {
namespace internal {

// Lock order: `mu` is the only lock of a state, and no callback ever runs while it is held, so
// a callback may take any lock of its own (a waiter's mutex) and a caller holding such a lock
// may ask the state anything.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;  // effective: the earliest of this and every ancestor
  std::vector<std::weak_ptr<CancelState>> children;
  // Gone children are dropped from `children` once it holds this many: a long-lived parent of
  // many short-lived contexts (a server's requests) looks at each of them once, not each time.
  size_t prune_at = 16;
  std::map<uint64_t, std::function<void()>> callbacks;  // registered, not yet due
  uint64_t next_id = 1;
  // While Cancel runs the callbacks: those still to run, and the one running (0: none).
  std::set<uint64_t> due;
  uint64_t running = 0;
  std::thread::id running_on;
  std::condition_variable callback_done;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> g(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      fns.swap(callbacks);
      for (const auto& [id, fn] : fns) due.insert(id);
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (due.erase(id) == 0) continue;  // unregistered meanwhile
        running = id;
        running_on = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard<std::mutex> g(mu);
        running = 0;
      }
      callback_done.notify_all();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->Cancel(why);
  }

  // Takes a callback away; when it is running on another thread, waits until it has returned.
  void Unregister(uint64_t id) {
    std::unique_lock<std::mutex> lock(mu);
    if (callbacks.erase(id) > 0 || due.erase(id) > 0) return;
    if (running == id && running_on == std::this_thread::get_id()) return;  // from itself
    callback_done.wait(lock, [&] { return running != id; });
  }

  std::optional<Error> Err() {
    std::lock_guard<std::mutex> g(mu);
    if (err) return err;
    if (deadline && SteadyNow() >= *deadline) return ErrDeadlineExceeded();
    return std::nullopt;
  }
};

namespace {

// One process-wide thread cancels contexts whose deadline has passed, so that cancellation
// callbacks also fire for deadlines.
class DeadlineReaper {
 public:
  static DeadlineReaper& Get() {
    static DeadlineReaper* reaper = new DeadlineReaper();  // lives for the whole process
    return *reaper;
  }
  void Add(const std::shared_ptr<CancelState>& s, SteadyTime when) {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push(Entry{when, s});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<CancelState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineReaper() {
    std::thread([this] { Run(); }).detach();  // process-lifetime service thread
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      SteadyTime when = queue_.top().when;
      if (SteadyNow() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (state) {
        lock.unlock();
        state->Cancel(ErrDeadlineExceeded());
        lock.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
};

}  // namespace
}  // namespace internal

using internal::CancelState;

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> state;  // the nearest cancellable ancestor's (or own) state
  const ContextKeyBase* key = nullptr;
  std::any value;
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (state_ && id_) state_->Unregister(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto* root = new std::shared_ptr<const Node>(std::make_shared<const Node>());
  return Context(*root);
}

std::optional<Error> Context::Err() const {
  if (!node_->state) return std::nullopt;
  return node_->state->Err();
}

std::optional<SteadyTime> Context::Deadline() const {
  if (!node_->state) return std::nullopt;
  std::lock_guard<std::mutex> g(node_->state->mu);
  return node_->state->deadline;
}

const std::any* Context::ValueAny(const ContextKeyBase& key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == &key) return &n->value;
  return nullptr;
}

Context Context::WithAny(const ContextKeyBase& key, std::any value) const {
  return Context(std::make_shared<const Node>(Node{node_, node_->state, &key, std::move(value)}));
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  SteadyTime until = SteadyNow() + d;
  auto& s = node_->state;
  if (!s) {
    std::this_thread::sleep_until(until);
    return true;
  }
  std::unique_lock<std::mutex> lock(s->mu);
  s->cv.wait_until(lock, until, [&] { return s->err.has_value(); });
  lock.unlock();
  return !Done();
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  auto& s = node_->state;
  if (!s) return {};
  {
    std::lock_guard<std::mutex> g(s->mu);
    if (!s->err) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(s, id);
    }
  }
  fn();
  return {};
}

namespace {

std::pair<Context, CancelFunc> Derive(
    const std::shared_ptr<CancelState>& parent, std::optional<SteadyTime> own_deadline,
    const std::function<Context(std::shared_ptr<CancelState>)>& make) {
  auto state = std::make_shared<CancelState>();
  std::optional<Error> parent_err;
  if (parent) {
    std::lock_guard<std::mutex> g(parent->mu);
    state->deadline = parent->deadline;
    parent_err = parent->err;
    if (!parent_err) {
      if (parent->children.size() >= parent->prune_at) {
        std::erase_if(parent->children, [](auto& w) { return w.expired(); });
        parent->prune_at = std::max<size_t>(16, 2 * parent->children.size());
      }
      parent->children.push_back(state);
    }
  }
  if (own_deadline && (!state->deadline || *own_deadline < *state->deadline))
    state->deadline = own_deadline;
  if (parent_err) state->Cancel(*parent_err);
  if (state->deadline && own_deadline && *state->deadline == *own_deadline)
    internal::DeadlineReaper::Get().Add(state, *own_deadline);
  std::weak_ptr<CancelState> weak = state;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrCanceled());
  };
  return {make(state), std::move(cancel)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Derive(parent.node_->state, std::nullopt, [&](std::shared_ptr<CancelState> s) {
    return Context(std::make_shared<const Context::Node>(
        Context::Node{parent.node_, std::move(s), nullptr, {}}));
  });
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  return Derive(parent.node_->state, deadline, [&](std::shared_ptr<CancelState> s) {
    return Context(std::make_shared<const Context::Node>(
        Context::Node{parent.node_, std::move(s), nullptr, {}}));
  });
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadline(parent, SteadyNow() + d);
}

}  // namespace tallowfen::base
