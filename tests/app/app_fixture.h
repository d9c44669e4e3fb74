// A bootstrapped framework instance in a temporary data directory, with the system's schema
// applied, and a way to call a route handler with a request.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/http/api_error.h"
#include "framework/http/event.h"
#include "framework/store/migrations.h"
#include "migrations/migrations.h"
#include "testing/temp_dir.h"

namespace tallowfen::app::testing {

using TempDataDir = tallowfen::testing::TempDir;

// `with_schema` applies the system's migrations (users, accounts, ...).
inline std::unique_ptr<framework::App> BootstrappedApp(const std::filesystem::path& dir,
                                                       bool with_schema = true) {
  framework::AppOptions o;
  o.data_dir = dir;
  o.default_commands = false;
  auto app = std::make_unique<framework::App>(o);
  migrations::Register(app->Migrations());
  auto st = app->Bootstrap();
  EXPECT_TRUE(st) << st.error().Text();
  if (with_schema) {
    framework::store::MigrationRunner runner(app->Store(), app->Migrations());
    auto up = runner.Up();
    EXPECT_TRUE(up) << up.error().Text();
  }
  return app;
}

// What a handler answered: its own reply, or the error reply the server would write.
struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  std::string location;
  std::string content_type;
};

template <class Handler>
Reply Call(Handler&& handler, std::string method, std::string target,
           framework::http::Headers headers = {}, std::string body = {}) {
  if (!body.empty() && !headers.Has("Content-Type"))
    headers.Set("Content-Type", "application/json");
  framework::http::Request req(std::move(method), target, std::move(headers),
                               std::make_shared<const std::string>(std::move(body)),
                               "127.0.0.1:5000");
  framework::http::Event e(std::move(req), base::Context::Background());
  base::Status st = handler(e);
  Reply r;
  if (!st) {
    framework::http::ApiError err = framework::http::ToApiError(st.error());
    r.status = err.status;
    r.body = err.ToJson();
    return r;
  }
  r.status = e.response().status();
  r.raw = std::string(e.response().body());
  r.location = e.response().headers().Get("Location");
  r.content_type = e.response().headers().Get("Content-Type");
  r.body = nlohmann::json::parse(r.raw, nullptr, false);
  return r;
}

}  // namespace tallowfen::app::testing
