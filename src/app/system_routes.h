// GET <api prefix>/system/status: what a signed-in user's app needs to warn about a broken
// setup, cheaply (cached results only):
//   {"llm": {"reachable": true|false|null, "url": "<address>", "message": "<sentence or empty>"},
//    "mail": {"enabled": bool}}
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "llm/reachability.h"

namespace tallowfen::framework::http {
class RouterGroup;
}  // namespace tallowfen::framework::http

namespace tallowfen::app {

struct SystemStatusDeps {
  std::shared_ptr<llm::ModelServerMonitor> model_server;  // null: reachability unknown
  std::function<bool()> mail_enabled;                     // unset: false
};

// Behind the framework's require-auth guard (401 without a signed-in record).
void SetupSystemStatusRoute(framework::http::RouterGroup& router, std::string_view api_prefix,
                            SystemStatusDeps deps);

}  // namespace tallowfen::app
