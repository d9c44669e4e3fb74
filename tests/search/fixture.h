// A migrated framework app with small builders for accounts, workspace trees, documents and
// chunk rows, for the search tests.
#pragma once

#include <string>

#include <fmt/format.h>

#include "app/migrated_app.h"
#include "auth/caller.h"
#include "base/context.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::search::testing {

// Sets up one app for a test and links rows through ids: an account id goes into Workspace, both
// go into Document, and the workspace and document ids go into Chunk. Workspace also records each
// path it builds in paths_, from which a child derives its own, so a parent has to be created
// first through the same Corpus. With a vector width, the store is made in the callback given to
// t_, and the constructor body then ensures its schema.
class Corpus {
 public:
  // With `vector_width` above 0, the sqlite-vec store of that width over the app's database.
  explicit Corpus(int vector_width = 0)
      : t_([this, vector_width](framework::App& app) {
          if (vector_width <= 0) return;
          vector::Config config;
          config.provider = "sqlite-vec";
          config.vector_dimensions = vector_width;
          auto store = vector::NewSQLiteVecProvider(config, &app);
          EXPECT_TRUE(store) << store.error().Text();
          if (store) vectors_ = std::move(*store);
        }) {
    if (vectors_) {
      auto st = vectors_->EnsureSQLiteVecSchema(base::Context::Background());
      EXPECT_TRUE(st) << st.error().Text();
    }
  }
  // The vector store (null without a width).
  std::shared_ptr<vector::SQLiteVecProvider> vectors() { return vectors_; }

  tallowfen::testing::MigratedApp& t() { return t_; }
  framework::App& app() { return t_.app(); }

  std::string Account(const std::string& name) { return t_.Account(name, "placeholder0001").Id(); }
  // A workspace with a stored path ("/<root>/.../<id>/") under `parent` (empty: a root).
  std::string Workspace(const std::string& account, const std::string& name,
                        const std::string& parent = "") {
    std::string id = NextId('w');
    // at() throws for a parent this object did not create, instead of storing a path with a gap.
    // The first workspace gets "/w00000000000001/" and a child made next under it gets
    // "/w00000000000001/w00000000000002/".
    std::string path = (parent.empty() ? std::string("/") : paths_.at(parent)) + id + "/";
    paths_[id] = path;
    t_.Put("vq_workspaces",
           {{"id", id}, {"name", name}, {"account", account}, {"parent", parent}, {"path", path}});
    return id;
  }
  std::string Document(const std::string& workspace, const std::string& account,
                       const std::string& name) {
    return t_
        .Put("vq_documents", {{"workspace_id", workspace},
                              {"account", account},
                              {"name", name},
                              {"path", name},
                              {"status", "processed"}})
        .Id();
  }
  std::string Chunk(const std::string& workspace, const std::string& document, int index,
                    const std::string& text, const std::string& headings = "") {
    return t_
        .Put("vq_chunks", {{"workspace", workspace},
                           {"document", document},
                           {"chunk_index", index},
                           {"text_content", text},
                           {"headings", headings}})
        .Id();
  }

  static base::Context CallerCtx(const std::string& account, const std::string& user = "u1") {
    return auth::WithCaller(base::Context::Background(), auth::CallerInfo{account, user, false});
  }

 private:
  std::string NextId(char kind) { return fmt::format("{}{:014d}", kind, ++seq_); }

  // Declared before t_, whose initializer takes a lambda that assigns this member. Members are
  // constructed in declaration order, so the other way round the lambda could assign to a pointer
  // not yet constructed.
  std::shared_ptr<vector::SQLiteVecProvider> vectors_;
  tallowfen::testing::MigratedApp t_;
  std::map<std::string, std::string> paths_;
  int seq_ = 0;
};

}  // namespace tallowfen::search::testing
