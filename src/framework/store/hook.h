// Ordered handler chains. Each handler gets the event and `next`, the rest of the chain; it
// calls `next()` exactly once on every path that does not fail and returns what it returns (or
// its own error, which stops the chain).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tallowfen::framework::store {

using Next = std::function<base::Status()>;

template <class Event>
class Hook {
 public:
  using Handler = std::function<base::Status(Event&, const Next&)>;

  struct Binding {
    Handler handler;
    // Collection names or ids the handler is for; empty: every collection.
    std::vector<std::string> tags;
    // Lower runs first; equal priorities run in bind order.
    int priority = 0;
    // Binding again under an existing id replaces that handler in place.
    std::string id;
  };

  // Returns the binding's id (generated when none is given).
  std::string Bind(Binding binding) {
    std::lock_guard<std::mutex> g(mu_);
    if (binding.id.empty()) binding.id = "__hook_" + std::to_string(++next_id_);
    for (auto& e : entries_) {
      if (e->id == binding.id) {
        e = std::make_shared<const Binding>(std::move(binding));
        return e->id;
      }
    }
    auto entry = std::make_shared<const Binding>(std::move(binding));
    auto pos = std::upper_bound(entries_.begin(), entries_.end(), entry->priority,
                                [](int p, const auto& e) { return p < e->priority; });
    std::string id = entry->id;
    entries_.insert(pos, std::move(entry));
    return id;
  }
  std::string Bind(Handler handler, std::vector<std::string> tags = {}) {
    return Bind(Binding{std::move(handler), std::move(tags), 0, ""});
  }
  bool Unbind(std::string_view id) {
    std::lock_guard<std::mutex> g(mu_);
    auto n = std::erase_if(entries_, [&](const auto& e) { return e->id == id; });
    return n > 0;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> g(mu_);
    return entries_.size();
  }

  // Runs the handlers whose tags include one of `tags` (or that have none), then `final` (when
  // set). Handlers bound while the chain runs take part from the next trigger on.
  base::Status Trigger(Event& event, std::initializer_list<std::string_view> tags,
                       const std::function<base::Status(Event&)>& final = nullptr) const {
    std::vector<std::shared_ptr<const Binding>> chain;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (const auto& e : entries_) {
        if (Matches(*e, tags)) chain.push_back(e);
      }
    }
    if (chain.empty()) return final ? final(event) : base::Ok();
    return Run(chain, 0, event, final);
  }

 private:
  static bool Matches(const Binding& b, std::initializer_list<std::string_view> tags) {
    if (b.tags.empty()) return true;
    for (const auto& t : b.tags) {
      for (auto want : tags) {
        if (t == want) return true;
      }
    }
    return false;
  }
  static base::Status Run(const std::vector<std::shared_ptr<const Binding>>& chain, size_t i,
                          Event& event, const std::function<base::Status(Event&)>& final) {
    if (i == chain.size()) return final ? final(event) : base::Ok();
    Next next = [&, i]() { return Run(chain, i + 1, event, final); };
    return chain[i]->handler(event, next);
  }

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Binding>> entries_;
  uint64_t next_id_ = 0;
};

}  // namespace tallowfen::framework::store
