// Shared set-up of the auth and file tests: a store in a temporary directory, a token service
// on a fake clock, and helpers for calling a loopback server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/auth/auth.h"
#include "framework/auth/token.h"
#include "framework/db/database.h"
#include "framework/httpclient/httpclient.h"
#include "framework/store/store.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace tallowfen::framework::auth::testing {

using tallowfen::testing::TempDir;

// What a test sees of one HTTP exchange. A default Reply, with status 0, is what Call returns when
// no response came back.
struct Reply {
  int status = 0;
  httpclient::Headers headers;
  std::string body;
  // Parses with exceptions off, so an empty or malformed body gives a discarded value
  // (is_discarded() is true) instead of throwing in the middle of a test.
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class AuthFixture : public ::testing::Test {
 protected:
  // Opens the database first and the store on top of it. A failed ASSERT here makes gtest skip the
  // test body, so tests may use db_ and store_ unchecked.
  void SetUp() override {
    auto db = db::Database::OpenDataDir(dir_.path());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    store::StoreOptions options;
    options.clock = &clock_;
    auto s = store::Store::Open(*db_, options);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = std::move(*s);
  }
  // Goes in reverse order of set-up: the server stops before the store its handlers may use, and
  // the store goes before the database it was opened on.
  void TearDown() override {
    server_.reset();
    store_.reset();
    db_.reset();
  }

  // Starts the server over `router` (LoadAuth is expected among its middleware).
  void Serve(const http::Router& router) {
    server_ = std::make_unique<http::TestServer>(router);
    ASSERT_TRUE(server_->ok()) << server_->status().error().Text();
  }

  store::Record CreateAuthRecord(const std::string& collection, const std::string& email,
                                 const std::string& password, nlohmann::json extra = {}) {
    auto r = store_->NewRecord(collection);
    EXPECT_TRUE(r) << r.error().Text();
    r->Set("email", email);
    r->SetPassword(password);
    // The default `extra` is a JSON null and is skipped. Its keys are set after the email, so an
    // "email" key in it replaces the argument.
    if (extra.is_object()) {
      for (auto it = extra.begin(); it != extra.end(); ++it) r->Set(it.key(), it.value());
    }
    auto st = store_->Save(*r);
    EXPECT_TRUE(st) << st.error().Text();
    return *r;
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = {},
             const std::string& auth = {}, httpclient::Headers headers = {}) {
    httpclient::Request req;
    req.method = method;
    req.url = server_->url() + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!body.empty() && !req.headers.Has("Content-Type"))
      req.headers.Set("Content-Type", "application/json");
    // Sent exactly as given, so the caller includes any scheme prefix.
    if (!auth.empty()) req.headers.Set("Authorization", auth);
    auto resp = client_.Do(base::Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Text();
    if (!resp) return {};
    return Reply{resp->status, resp->headers, resp->body};
  }
  Reply Post(const std::string& path, const nlohmann::json& body, const std::string& auth = {}) {
    return Call("POST", path, body.dump(), auth);
  }

  TempDir dir_;
  // Declared before tokens_, which is constructed with it: members are initialised in the order of
  // declaration.
  base::FakeClock clock_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<store::Store> store_;
  TokenService tokens_{"test-server-secret", clock_};
  httpclient::Client client_;
  std::unique_ptr<http::TestServer> server_;
};

}  // namespace tallowfen::framework::auth::testing
