/*
 * Registers one GET route that answers with a JSON summary of the model server's state and whether
 * mail is enabled, and puts the sign-in guard on it.
 */
#include "app/system_routes.h"

#include <string>

#include <nlohmann/json.hpp>

#include "framework/auth/auth.h"
#include "framework/http/event.h"
#include "framework/http/router.h"

namespace tallowfen::app {

void SetupSystemStatusRoute(framework::http::RouterGroup& router, std::string_view api_prefix,
                            SystemStatusDeps deps) {
  // The handler runs long after this function has returned, so it keeps the dependencies alive
  // through its own shared pointer.
  auto shared = std::make_shared<const SystemStatusDeps>(std::move(deps));
  router
      .GET(std::string(api_prefix) + "/system/status",
           [shared](framework::http::Event& e) {
             llm::ModelServerStatus model;
             if (shared->model_server) model = shared->model_server->Status();
             nlohmann::ordered_json llm;
             // An unset optional is sent as JSON null, so "unknown" stays distinct from false.
             llm["reachable"] = model.reachable ? nlohmann::ordered_json(*model.reachable)
                                                : nlohmann::ordered_json(nullptr);
             llm["url"] = model.url;
             llm["message"] = model.message;
             nlohmann::ordered_json reply;
             reply["llm"] = std::move(llm);
             reply["mail"] = {{"enabled", shared->mail_enabled && shared->mail_enabled()}};
             return e.JSON(200, reply);
           })
      .Use(framework::auth::RequireAuth());
}

}  // namespace tallowfen::app
