// The embedded front end: the pages the server's routes expect, the version record, and links
// and scripts that fit together.
#include "ui/embedded.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "framework/http/static.h"

namespace tallowfen::ui {
namespace {

std::string Content(const framework::http::FileSet& files, const std::string& name) {
  const auto* f = files.Find(name);
  return f ? *f->bytes : std::string();
}

TEST(EmbeddedFilesTest, HoldsThePagesAndTheVersionRecord) {
  auto files = EmbeddedFiles();
  ASSERT_NE(files, nullptr);
  for (const char* name :
       {"index.html", "about.html", "terms.html", "app.html", "login.html", "signup.html",
        "forgot-password.html", "confirm-password-reset.html", "confirm-email.html", "install.html",
        "oauth/callback.html", "docs.html", "docs/index.html", "docs/features.html", "favicon.svg",
        "manifest.webmanifest"}) {
    EXPECT_NE(files->Find(name), nullptr) << name;
  }
  // The features folder has pages but no index of its own (its page lives beside it).
  EXPECT_TRUE(files->IsDir("docs/features"));
  EXPECT_EQ(files->Find("docs/features/index.html"), nullptr);
  EXPECT_EQ(files->Find("docs/index"), nullptr);

  auto version = nlohmann::json::parse(Content(*files, "_app/version.json"), nullptr, false);
  ASSERT_TRUE(version.is_object());
  EXPECT_EQ(version.value("version", ""), "v0.8.49");
}

// Resolves a site path the way the server's catch-all route does for front-end files.
bool Resolves(const framework::http::FileSet& files, std::string path) {
  if (path == "/" || path == "/kw" || path.starts_with("/kw/")) return true;
  // The administration console has its own bundle, served under /_/.
  if (path == "/_" || path.starts_with("/_/")) return true;
  if (path == "/docs" || path == "/docs/") path = "/docs/index";
  std::string name = path.substr(1);
  if (name.ends_with("/")) name.pop_back();
  return files.Find(name) || files.Find(name + ".html") || files.Find(name + "/index.html");
}

// Every script and style sheet of the bundle, concatenated.
std::string AllScripts(const framework::http::FileSet& files) {
  std::string all;
  for (const std::string& name : files.Names()) {
    if (name.starts_with("_app/immutable/") && name.ends_with(".js")) all += Content(files, name);
  }
  return all;
}

TEST(EmbeddedFilesTest, EveryPageLoadsItsBundleLinksOnlyToFilesThatExistAndHasItsBehaviour) {
  auto files = EmbeddedFiles();
  const std::string scripts = AllScripts(*files);
  ASSERT_FALSE(scripts.empty());
  static const RE2 kRef(R"re((?:href|src|data-to)="([^"]*)")re");
  static const RE2 kEntry(
      R"re(<script type="module" crossorigin src="(/_app/immutable/[^"]+\.js)")re");
  static const RE2 kPage(R"re(data-page="([^"]*)")re");
  int pages = 0;
  for (const std::string& name : files->Names()) {
    if (!name.ends_with(".html")) continue;
    ++pages;
    const std::string html = Content(*files, name);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << name;
    EXPECT_NE(html.find("<title>"), std::string::npos) << name;
    std::string entry;
    EXPECT_TRUE(RE2::PartialMatch(html, kEntry, &entry)) << name << " loads no bundle";

    re2::StringPiece rest(html);
    std::string ref;
    while (RE2::FindAndConsume(&rest, kRef, &ref)) {
      if (!ref.starts_with("/") || ref.starts_with("//")) continue;
      std::string path = ref.substr(0, ref.find_first_of("?#"));
      EXPECT_TRUE(Resolves(*files, path)) << name << " links to " << ref;
    }
    // A page's behaviour is looked up by its name in the bundle.
    std::string page;
    if (RE2::PartialMatch(html, kPage, &page)) {
      bool wired = scripts.find("\"" + page + "\"") != std::string::npos ||
                   scripts.find(page + ":") != std::string::npos;
      EXPECT_TRUE(wired) << name << " names the behaviour " << page;
    }
  }
  EXPECT_GT(pages, 0);
}

}  // namespace
}  // namespace tallowfen::ui
