// The record hooks of packs, driven through the record API of an app served on a free loopback
// port: attribution, status and slugs on create and update, and the checks of an uploaded file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/hooks_packs.h"
#include "app/migrated_app.h"
#include "framework/http/body.h"
#include "pack/archive.h"
#include "testing/wire_client.h"

namespace tallowfen::app {
namespace {

using nlohmann::json;

// Sends create, update and upload requests for packs over HTTP and checks the stored record that
// comes back, or the refusal message. The fixture sets up two accounts and three users, serves the
// app, and signs each user in for a token; Create, Patch and Upload then all go through Send,
// which turns the answer into a Reply. Status 0 means that no answer arrived at all, so a
// comparison with an expected status fails in that case too.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

class PackHooksTest : public ::testing::Test {
 protected:
  // Order matters here: the users must be stored and the port known before Token can sign anyone
  // in.
  void SetUp() override {
    a_ = t_.Account("A", "placeholder0001").Id();
    b_ = t_.Account("B", "placeholder0002").Id();
    auto ada = t_.User("ada@example.com", a_);
    // The blanks around both names are deliberate: the attribution note is expected to read "Ada
    // Lovelace" with them trimmed.
    ada.Set("firstName", " Ada ");
    ada.Set("lastName", "Lovelace ");
    ASSERT_TRUE(t_.store().SaveNoValidate(ada));
    // No first or last name is set for this user, so the attribution has to fall back to the
    // e-mail address.
    t_.User("nameless@example.com", a_);
    t_.User("bob@example.com", b_);
    port_ = t_.Serve();
    ASSERT_NE(port_, 0);
    ada_ = Token("ada@example.com");
    nameless_ = Token("nameless@example.com");
    bob_ = Token("bob@example.com");
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
  // sign-in the token is empty and Send leaves out the Authorization header.
  std::string Token(const std::string& email) {
    Reply r = Send("POST", "/api/collections/users/auth-with-password", "",
                   json{{"identity", email}, {"password", "password123"}}.dump());
    EXPECT_FALSE(r.body.value("token", "").empty()) << r.raw;
    return r.body.value("token", "");
  }
  Reply Send(std::string_view method, std::string_view target, const std::string& token,
             const std::string& body, const std::string& content_type = "application/json") {
    std::string headers = "Content-Type: " + content_type + "\r\n";
    if (!token.empty()) headers += "Authorization: " + token + "\r\n";
    auto r = framework::http::testing::Fetch(port_, method, target, body, headers);
    if (!r) return {};
    // Parsing is told not to throw, so a body that is not JSON gives a discarded value and the raw
    // text stays available for failure messages.
    return {r->status, json::parse(r->body, nullptr, false), r->body};
  }
  Reply Create(const std::string& token, const json& body) {
    return Send("POST", "/api/collections/packs/records", token, body.dump());
  }
  Reply Patch(const std::string& token, const std::string& id, const json& body) {
    return Send("PATCH", "/api/collections/packs/records/" + id, token, body.dump());
  }
  // Always uploads as Ada into account A. The file name and the bytes are separate arguments, so a
  // good archive can be sent under a wrong name and the reverse.
  Reply Upload(const std::string& filename, const std::string& bytes) {
    framework::http::MultipartWriter form;
    form.AddField("account", a_);
    form.AddField("title", "Uploaded");
    form.AddFile("file", filename, "application/octet-stream", bytes);
    return Send("POST", "/api/collections/packs/records", ada_, form.Finish(), form.ContentType());
  }

  // The hooks are registered while the app is being built, so they are in place before SetUp
  // stores or serves anything.
  tallowfen::testing::MigratedApp t_{[](framework::App& app) { SetupPackHooks(app); }};
  std::string a_, b_, ada_, nameless_, bob_;
  uint16_t port_ = 0;
};

TEST_F(PackHooksTest, CreateFillsAttributionStatusAndUniqueSlugs) {
  Reply first = Create(ada_, {{"account", a_}, {"title", "  My Pack "}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["status"], "draft");
  EXPECT_EQ(first.body["slug"], "my-pack");
  EXPECT_EQ(first.body["attribution_note"], "Created by Ada Lovelace");

  // The trimmed title of the first pack gave the slug my-pack, so the same title in the same
  // account gets the suffix -2.
  Reply second = Create(nameless_, {{"account", a_}, {"title", "My Pack"}});
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(second.body["slug"], "my-pack-2");
  EXPECT_EQ(second.body["attribution_note"], "Created by nameless@example.com");

  // Slugs are unique within an account only, so account B gets the plain my-pack.
  Reply other_account = Create(bob_, {{"account", b_}, {"title", "My Pack"}});
  ASSERT_EQ(other_account.status, 200) << other_account.raw;
  EXPECT_EQ(other_account.body["slug"], "my-pack");

  // Values sent on create win over the defaults, for the slug, the status and the attribution
  // alike.
  Reply sent = Create(ada_, {{"account", a_},
                             {"title", "T"},
                             {"slug", "chosen-1"},
                             {"status", "exported"},
                             {"attribution_note", "Mine"}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(sent.body["slug"], "chosen-1");
  EXPECT_EQ(sent.body["status"], "exported");
  EXPECT_EQ(sent.body["attribution_note"], "Mine");

  // Each value breaks the slug rule in its own way: path characters, capitals, a doubled hyphen, a
  // blank and a quote.
  for (const char* bad : {"../evil", "Caps", "a--b", "a b", "x\"y"}) {
    Reply refused = Create(ada_, {{"account", a_}, {"title", "T"}, {"slug", bad}});
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body.value("message", ""),
              "Invalid slug: use lower-case letters and digits, with single hyphens between "
              "them.")
        << bad;
  }
}

TEST_F(PackHooksTest, UpdateKeepsAttributionAndRecomputesTheSlugOnRename) {
  std::string id = Create(ada_, {{"account", a_}, {"title", "My Pack"}}).body.value("id", "");
  ASSERT_FALSE(id.empty());
  // Takes the slug "other" in the same account, so that the rename below collides and must end as
  // other-2.
  Create(ada_, {{"account", a_}, {"title", "Other"}});

  // Once trimmed the title is unchanged, so this is no rename and the slug stays. The attribution
  // sent along is dropped, since it can be set on create only.
  Reply blanks = Patch(ada_, id, {{"title", "  My Pack  "}, {"attribution_note", "Forged"}});
  ASSERT_EQ(blanks.status, 200) << blanks.raw;
  EXPECT_EQ(blanks.body["slug"], "my-pack");
  EXPECT_EQ(blanks.body["attribution_note"], "Created by Ada Lovelace");

  // When the title changes, the slug is computed from it and the slug in the same request is
  // ignored.
  Reply renamed = Patch(ada_, id, {{"title", "Other"}, {"slug", "ignored"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["slug"], "other-2");

  // Without a new title, a slug in the request is taken as sent, after the same format check as on
  // create.
  Reply slug = Patch(ada_, id, {{"slug", "hand-picked"}});
  ASSERT_EQ(slug.status, 200) << slug.raw;
  EXPECT_EQ(slug.body["slug"], "hand-picked");
  EXPECT_EQ(Patch(ada_, id, {{"slug", "Bad Slug"}}).status, 400);
  // A stored slug is not checked again when the update leaves it alone.
  ASSERT_TRUE(
      t_.store().Exec("UPDATE packs SET slug = 'Legacy Slug' WHERE id = {:id}", {{"id", id}}));
  EXPECT_EQ(Patch(ada_, id, {{"short_description", "d"}}).status, 200);
}

TEST_F(PackHooksTest, UploadedPackFilesAreChecked) {
  // A readable archive with one entry, so the first refusal below can only come from the file
  // name.
  std::string archive = *pack::BuildArchive({{"manifest.yaml", "format_version: '1'\n"}});
  Reply zip = Upload("pack.zip", archive);
  EXPECT_EQ(zip.status, 400) << zip.raw;
  EXPECT_EQ(zip.body.value("message", ""), "Pack file must use .qlmr extension.");

  // The extension is compared without regard to case.
  Reply ok = Upload("PACK.QLMR", archive);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_FALSE(ok.body.value("file", "").empty());

  std::map<std::string, std::string> many = {{"manifest.yaml", "x"}};
  // With the manifest this makes 51 entries, one more than the limit of 50.
  for (int i = 0; i < 50; ++i) many[fmt::format("items/{}.md", i)] = "x";
  Reply crowded = Upload("many.qlmr", *pack::BuildArchive(many));
  EXPECT_EQ(crowded.status, 400);
  EXPECT_EQ(crowded.body.value("message", ""), "Archive has too many entries (max 50).");

  Reply junk = Upload("junk.qlmr", "not a zip");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body.value("message", ""), "Invalid zip archive.");
}

}  // namespace
}  // namespace tallowfen::app
