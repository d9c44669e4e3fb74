// A small program on the framework for the end-to-end tests: two collections with owner rules
// (one with a protected file field), one whose rules read the auth record, and an auth
// collection with short-lived tokens, registered as migrations, and request hooks on notes.
//
//   framework_fixture_app [--dir DIR] [serve --http ADDR | superuser ... | migrate ...]
//
// Once listening it prints "LISTENING <host:port>" on a line of its own. SIGTERM and SIGINT
// stop it through the terminate hook.
#include <signal.h>

#include <cctype>
#include <iostream>
#include <string>
#include <vector>

#include "base/task.h"
#include "framework/app.h"
#include "framework/http/api_error.h"

namespace tf = tallowfen::framework;
using tallowfen::base::Status;

namespace {

constexpr const char* kNotes = R"({
  "name": "notes",
  "fields": [
    {"id": "owner_rel", "name": "owner", "type": "relation", "collectionId": "_pb_users_auth_",
     "required": true, "maxSelect": 1},
    {"id": "title_text", "name": "title", "type": "text", "required": true, "max": 200},
    {"id": "secret_text", "name": "secret", "type": "text", "hidden": true},
    {"id": "attachment_file", "name": "attachment", "type": "file", "maxSelect": 1,
     "maxSize": 1048576, "protected": true},
    {"id": "notes_created", "name": "created", "type": "autodate", "onCreate": true}
  ],
  "listRule": "owner = @request.auth.id",
  "viewRule": "owner = @request.auth.id",
  "createRule": "@request.auth.id != '' && owner = @request.auth.id",
  "updateRule": "owner = @request.auth.id",
  "deleteRule": "owner = @request.auth.id"
})";

constexpr const char* kTags = R"({
  "name": "tags",
  "fields": [
    {"id": "tag_note", "name": "note", "type": "relation", "collectionId": "tfc_notes",
     "required": true, "maxSelect": 1, "cascadeDelete": true},
    {"id": "tag_label", "name": "label", "type": "text"}
  ],
  "listRule": "note.owner = @request.auth.id",
  "viewRule": "note.owner = @request.auth.id",
  "createRule": "note.owner = @request.auth.id",
  "updateRule": null,
  "deleteRule": null
})";

// Auth tokens of members live two seconds.
constexpr const char* kMembers = R"({
  "name": "members",
  "type": "auth",
  "fields": [],
  "listRule": null,
  "viewRule": "id = @request.auth.id",
  "createRule": "",
  "updateRule": "id = @request.auth.id",
  "deleteRule": null,
  "authToken": {"duration": 2}
})";

// Readable by users whose own record says they are staff: a rule on the auth record itself.
constexpr const char* kBulletins = R"({
  "name": "bulletins",
  "fields": [{"id": "bulletin_text", "name": "text", "type": "text"}],
  "listRule": "@request.auth.name = 'staff'",
  "viewRule": "@request.auth.name = 'staff'",
  "createRule": "@request.auth.id != ''",
  "updateRule": null,
  "deleteRule": null
})";

Status Migrate(tf::store::Store& tx) {
  auto users = tx.FindCollection("users");
  if (!users) return tallowfen::base::Fail(users.error());
  std::string notes = kNotes;
  // The relation names the users collection by its id.
  notes.replace(notes.find("_pb_users_auth_"), 15, (*users)->id);
  if (auto st = tx.SaveCollectionJson(notes); !st) return st;
  return tx.SaveCollectionJson(kTags);
}

Status Revert(tf::store::Store& tx) {
  if (auto st = tx.DeleteCollection("tags"); !st) return st;
  return tx.DeleteCollection("notes");
}

Status MigrateMembers(tf::store::Store& tx) { return tx.SaveCollectionJson(kMembers); }

Status RevertMembers(tf::store::Store& tx) { return tx.DeleteCollection("members"); }

Status MigrateBulletins(tf::store::Store& tx) { return tx.SaveCollectionJson(kBulletins); }

Status RevertBulletins(tf::store::Store& tx) { return tx.DeleteCollection("bulletins"); }

void BindHooks(tf::App& app) {
  app.OnRecordCreateRequest().Bind(
      [](tf::api::RecordRequestEvent& e, const tf::store::Next& next) -> Status {
        std::string title = e.record->GetString("title");
        if (title == "forbidden") {
          return tallowfen::base::Fail(
              tf::http::NewBadRequestError("notes may not be called forbidden"));
        }
        if (title == "plain") return tallowfen::base::Fail("internal detail 7f3a");
        // A body key that is no field reaches the hook.
        if (e.Body().value("shout", false)) {
          for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          e.record->Set("title", title);
        }
        return next();
      },
      {"notes"});
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tf::AppOptions options;
  options.name = "framework_fixture_app";
  options.record_body_limit = 2 * 1024 * 1024;
  tf::App app(options);
  app.AddMigrateCommand();
  app.Migrations().Register("1700000000_fixture_collections", Migrate, Revert);
  app.Migrations().Register("1700000001_fixture_members", MigrateMembers, RevertMembers);
  app.Migrations().Register("1700000002_fixture_bulletins", MigrateBulletins, RevertBulletins);
  BindHooks(app);

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto st = app.ParseFlags(args); !st) {
    if (tallowfen::base::Is(st.error(), tf::ErrHelpRequested())) {
      std::cout << app.HelpText();
      return 0;
    }
    std::cerr << st.error().Text() << "\n";
    return 1;
  }
  if (auto st = app.Bootstrap(); !st) {
    std::cerr << "bootstrap: " << st.error().Text() << "\n";
    return 3;
  }

  tallowfen::base::TaskGroup tasks;
  tasks.Go("announce", [&](const tallowfen::base::Context& ctx) {
    while (!ctx.Done()) {
      if (auto addr = app.WaitListening(std::chrono::milliseconds(200))) {
        std::cout << "LISTENING " << *addr << std::endl;
        return;
      }
    }
  });
  tasks.Go("signals", [&](const tallowfen::base::Context& ctx) {
    timespec wait{0, 100'000'000};
    while (!ctx.Done()) {
      if (sigtimedwait(&signals, nullptr, &wait) > 0) {
        app.Terminate();
        return;
      }
    }
  });

  Status result = app.Execute(args);
  tasks.Close();
  if (!result) {
    if (tallowfen::base::Is(result.error(), tf::ErrHelpRequested())) return 0;
    std::cerr << "error: " << result.error().Text() << "\n";
    return 3;
  }
  return 0;
}
