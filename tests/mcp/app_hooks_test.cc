// The application's record hooks of "mcp_servers": the changes they hand over, and what happens
// when a service is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/hooks_mcp_servers.h"
#include "app/log_capture.h"
#include "app/migrated_app.h"
#include "app/registry.h"
#include "framework/db/database.h"
#include "mcp/config.h"
#include "mcp/reconciler.h"

namespace tallowfen::mcp {
namespace {

using nlohmann::json;

class RecordingReconciler : public MCPToolsReconciler {
 public:
  base::Status ReconcileServers(const base::Context&,
                                const std::vector<ServerChange>& changes) override {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& c : changes) {
      seen.push_back(c);
      holding_writer.push_back(db && db->HoldsWriter());
    }
    return base::Ok();
  }
  std::mutex mu;
  std::vector<ServerChange> seen;
  // Whether each change came while the thread held the database's writer.
  std::vector<bool> holding_writer;
  framework::db::Database* db = nullptr;
};

// A registry whose services can be taken away after start-up.
class SwitchableRegistry : public app::ServiceRegistry {
 public:
  base::Result<app::ServiceRef> GetService(const app::ServiceName& name) const override {
    if (!available) return base::Fail("service " + name + " not found");
    return inner.GetService(name);
  }
  bool IsServiceRegistered(const app::ServiceName& name) const override {
    return available && inner.IsServiceRegistered(name);
  }
  std::vector<app::ServiceName> ListServices() const override { return inner.ListServices(); }
  base::Status RegisterService(const app::ServiceName& name, app::ServiceRef s) override {
    return inner.RegisterService(name, std::move(s));
  }
  app::ServiceRegistryImpl inner;
  std::atomic<bool> available{true};
};

TEST(AppMCPHooksTest, HandsOverChangesAndSurvivesMissingServices) {
  auto reconciler = std::make_shared<RecordingReconciler>();
  SwitchableRegistry registry;
  ASSERT_TRUE(registry.RegisterService(
      "mcp_reconciler", app::ServiceRef::WithInterfaces<MCPToolsReconciler>(reconciler)));
  tallowfen::testing::MigratedApp app([&](framework::App& a) {
    framework::App* ap = &a;
    auto provider = std::make_shared<ProviderImpl>([ap] { return ap->StorePtr(); },
                                                   [ap] { return ap->EncryptionKey(); });
    ASSERT_TRUE(registry.RegisterService(
        "mcp_registry", app::ServiceRef::WithInterfaces<MCPServerConfigBuilder>(provider)));
    ASSERT_TRUE(app::SetupMCPServerHooks(a, registry));
  });
  reconciler->db = &app.app().DB();
  auto off = app.Put("mcp_servers", {{"name", "off"}, {"url", "http://h"}, {"enabled", false}});
  EXPECT_TRUE(reconciler->seen.empty());  // a disabled server is not handed over
  off.Set("enabled", true);
  ASSERT_TRUE(app.store().SaveNoValidate(off));
  ASSERT_EQ(reconciler->seen.size(), 1u);
  EXPECT_EQ(reconciler->seen[0].type, "updated");
  EXPECT_FALSE(reconciler->seen[0].old_config->enabled);
  EXPECT_TRUE(reconciler->seen[0].new_config->enabled);
  EXPECT_FALSE(reconciler->holding_writer[0]);
  // A delete: the tools leave at its commit, while the writer is held, the session after the
  // commit, when the writer is free again (stopping a session is a request to its server).
  ASSERT_TRUE(app.store().Delete(off));
  ASSERT_EQ(reconciler->seen.size(), 3u);
  EXPECT_EQ(reconciler->seen[1].type, "deleting");
  EXPECT_TRUE(reconciler->holding_writer[1]);
  EXPECT_EQ(reconciler->seen[2].type, "deleted");
  EXPECT_FALSE(reconciler->holding_writer[2]);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(reconciler->seen[i].old_config->id, off.Id());
    EXPECT_EQ(reconciler->seen[i].old_config->name, "off");
  }

  // A delete that rolls back after the row went leaves the server as it was: its tools stay.
  auto kept = app.Put("mcp_servers", {{"name", "kept"}, {"url", "http://h"}, {"enabled", false}});
  const size_t before = reconciler->seen.size();
  auto rolled = app.app().DB().RunInTransaction([&]() -> base::Status {
    if (auto st = app.store().Delete(kept); !st) return st;
    return base::Fail("a later step of the same transaction failed");
  });
  ASSERT_FALSE(rolled);
  EXPECT_EQ(reconciler->seen.size(), before);
  EXPECT_TRUE(app.store().FindRecordById("mcp_servers", kept.Id()));

  // Without the services the save goes on, and the gap is logged.
  app::testing::LogCapture logs;
  registry.available = false;
  auto on = app.Put("mcp_servers", {{"name", "on"}, {"url", "http://h"}, {"enabled", true}});
  EXPECT_FALSE(on.Id().empty());
  EXPECT_EQ(reconciler->seen.size(), 3u);
  bool logged = false;
  for (const json& e : logs.Entries())
    logged |= e.value("message", "") == "MCP reconciler not available";
  EXPECT_TRUE(logged);

  // Start-up refuses to bind without them.
  tallowfen::testing::MigratedApp bare;
  app::ServiceRegistryImpl empty;
  auto st = app::SetupMCPServerHooks(bare.app(), empty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "MCP reconciler not available");
}

}  // namespace
}  // namespace tallowfen::mcp
