// The road of a document from upload to searchable chunks and vectors, in process: the record
// API and the real services of the application core over a real data directory, real pollers
// with short intervals from the configuration, the conversion stand-in and a fake
// OpenAI-compatible embeddings server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/background.h"
#include "app/factory.h"
#include "app/hooks_documents.h"
#include "app/log_capture.h"
#include "app/registry.h"
#include "config/config.h"
#include "convert-standin/standin.h"
#include "document/document.h"
#include "fakes/openai_fake.h"
#include "framework/app.h"
#include "framework/db/database.h"
#include "framework/httpclient/httpclient.h"
#include "framework/realtime/broker.h"
#include "framework/security/crypto.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"
#include "metadata/metadata.h"
#include "migrations/migrations.h"
#include "pipeline/orchestrator.h"
#include "testing/wait.h"
#include "vector/sqlite_vec.h"

namespace tallowfen::ingestion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
const base::Context kCtx = base::Context::Background();
// The configured vector store, the fake embedder and the query vector in VectorIds all take their
// width from here and have to agree.
constexpr int kDims = 8;

// The full-text check in the first test searches for "heron", so that word has to stay in the
// text.
constexpr std::string_view kNotes =
    "# Field notes\n\nThe heron waits in the reeds at dawn.\n\n"
    "## Weather\n\nFog over the fen until noon, then a westerly wind.\n\n"
    "## Plans\n\nCount the herons again on Friday.\n";

// Realtime messages a subscribed client received.
class Inbox : public framework::realtime::ClientSink {
 public:
  // Messages can arrive while the test thread is reading them through Values, so both sides take
  // the lock.
  bool Send(const framework::realtime::Message& m) override {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    return true;
  }
  bool Heartbeat() override { return true; }
  bool Alive() const override { return true; }
  void Close() override {}
  // The values of `field` in the records of `topic_prefix` messages, in order, repeats folded.
  std::vector<std::string> Values(std::string_view topic_prefix, std::string_view field) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : messages_) {
      // The prefix "vq_documents" doesn't catch task messages, because
      // "vq_document_processing_tasks" has an underscore where the prefix has its "s".
      if (!m.name.starts_with(topic_prefix)) continue;
      json data = json::parse(m.data, nullptr, false);
      std::string v = data["record"].value(std::string(field), "");
      // Only neighbours are folded: pending, processing, processing, processed gives three values,
      // but a status that came back later would be listed again.
      if (out.empty() || out.back() != v) out.push_back(v);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<framework::realtime::Message> messages_;
};

std::shared_ptr<config::Config> NodeConfig(const std::string& llm_url,
                                           const std::string& importer_url) {
  auto c = std::make_shared<config::Config>();
  c->llm.provider = "openai";
  c->llm.embedding_provider = "openai";
  c->llm.url = llm_url;
  c->llm.api_key = "sk-test";
  c->llm.model = "chat-test";
  c->llm.embedding_model = "embed-test";
  // With no retries in the client, a 429 from the embedder fails the whole stage, and it is the
  // pipeline that tries again. The rate-limit test counts on this when it matches requests to
  // stage attempts.
  c->llm.max_retries = 0;
  c->llm.timeout = 30s;
  c->vector.provider = "sqlite-vec";
  c->vector.vector_dimensions = kDims;
  c->importer.url = importer_url;
  c->importer.timeout = 30s;
  c->importer.max_retries = 1;
  c->importer.retry_delay = 10ms;
  c->importer.conversion_poll_interval = 20ms;
  c->importer.chunking_poll_interval = 20ms;
  c->pipeline.polling_interval = 50ms;
  // Leaves room for two failed attempts and a third that succeeds, just what the rate-limit test
  // uses up.
  c->pipeline.max_stage_attempts = 3;
  return c;
}

// One run of the server's services on a data directory: phase 1 before bootstrap, the record
// hooks, the schema, the record API on a loopback port, phase 2 and the background services.
class Node {
 public:
  Node(const fs::path& dir, std::shared_ptr<config::Config> config) {
    framework::AppOptions o;
    o.data_dir = dir / "data";
    o.default_http = "127.0.0.1:0";
    o.out = &out_;
    app_ = std::make_unique<framework::App>(o);
    migrations::Register(app_->Migrations());
    registry_ = std::make_shared<app::ServiceRegistryImpl>();
    factory_ = std::make_unique<app::ServiceFactory>(registry_, background_, app_.get(), config);
    auto phase1 = factory_->CreateAllServices();
    EXPECT_TRUE(phase1) << phase1.error().Text();
    metadata_ =
        *app::GetTypedService<metadata::MetadataRepository>(*registry_, "metadata_repository");
    auto vectors = app::GetTypedService<vector::SQLiteVecProvider>(*registry_, "vector");
    EXPECT_TRUE(vectors);
    vectors_ = *vectors;
    // The hooks need the metadata repository and the vector store, so they can be registered only
    // after phase 1. The members keep both objects alive until the destructor has stopped the
    // server.
    app::RegisterDocumentHooks(*app_, *metadata_, vectors_.get());
    EXPECT_TRUE(app_->Bootstrap());
    // The migrations were registered on the app before Bootstrap and are applied here, ahead of
    // the vector schema, the server and the pollers, which all work on these tables.
    framework::store::MigrationRunner runner(app_->Store(), app_->Migrations());
    EXPECT_TRUE(runner.Up());
    EXPECT_TRUE(vectors_->EnsureSQLiteVecSchema(kCtx));
    EXPECT_TRUE(factory_->InitializeFilesystem());
    auto phase2 = factory_->CreateFilesystemDependentServices();
    EXPECT_TRUE(phase2) << phase2.error().Text();
    // Execute doesn't return while the server runs, so it gets a thread of its own. Port 0 lets
    // the system choose a free port, and WaitListening then tells which address to use.
    serving_ = std::thread([this] { (void)app_->Execute({"serve", "--http", "127.0.0.1:0"}); });
    auto addr = app_->WaitListening(10s);
    EXPECT_TRUE(addr);
    if (addr) base_url_ = "http://" + *addr;
    // Comes last, because pollers begin to look for work at once and need the schema and the phase
    // 2 services in place. On a data directory from an earlier run there may already be a waiting
    // task.
    auto started = background_.StartBackgroundServices(kCtx);
    EXPECT_TRUE(started) << started.error().Text();
  }
  ~Node() {
    // The order matters: the background services stop while the store and the other services still
    // exist, then the server stops so that Execute returns and the join can finish. Only after
    // that are the factory closed and the app terminated. Destroying a thread that is still
    // joinable would end the process.
    app::StopBackgroundServicesWithin(background_, kCtx);
    app_->StopServer();
    if (serving_.joinable()) serving_.join();
    (void)factory_->Close();
    app_->Terminate();
  }

  framework::App& app() { return *app_; }
  framework::store::Store& store() { return app_->Store(); }
  vector::SQLiteVecProvider& vectors() { return *vectors_; }
  std::shared_ptr<pipeline::TaskCreator> tasks() {
    return *app::GetTypedService<pipeline::TaskCreator>(*registry_, "pipeline");
  }
  std::shared_ptr<document::DocumentStatusUpdater> documents() {
    return *app::GetTypedService<document::DocumentStatusUpdater>(*registry_, "document");
  }
  const std::string& url() const { return base_url_; }

  framework::httpclient::Response Http(std::string method, std::string path, std::string token,
                                       std::string body = {}, std::string content_type = {}) {
    framework::httpclient::Request r;
    r.method = std::move(method);
    r.url = base_url_ + path;
    // An empty token or content type leaves its header out, as the sign-in request needs, since it
    // is sent before there is a token.
    if (!token.empty()) r.headers.Set("Authorization", token);
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.body = std::move(body);
    auto reply = framework::httpclient::Do(kCtx, r);
    EXPECT_TRUE(reply) << reply.error().Text();
    // A failed transfer is reported as a test failure, and the caller gets a default Response
    // instead of a dereferenced error.
    return reply ? *reply : framework::httpclient::Response{};
  }

 private:
  // The app writes through a pointer to this stream. Members are destroyed in reverse order, so
  // being declared before `app_` makes the stream outlive it.
  std::ostringstream out_;
  std::unique_ptr<framework::App> app_;
  std::shared_ptr<app::ServiceRegistryImpl> registry_;
  app::BackgroundServiceManagerImpl background_;
  std::unique_ptr<app::ServiceFactory> factory_;
  std::shared_ptr<metadata::MetadataRepository> metadata_;
  std::shared_ptr<vector::SQLiteVecProvider> vectors_;
  std::thread serving_;
  std::string base_url_;
};

class IngestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(convert_.ok());
    // Has to be set before the node can send its first embedding request, or the vectors might not
    // fit the configured dimensions.
    openai_.SetEmbeddingWidth(kDims);
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "tf_ingest_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    node_ = std::make_unique<Node>(dir_, NodeConfig(openai_.base_url(), convert_.url()));
    Populate();
  }
  void TearDown() override {
    // The node goes first, since it holds the database in this directory open and its threads may
    // still write there.
    node_.reset();
    fs::remove_all(dir_);
  }

  // Builds the least a signed-in upload needs: an account, a user in it, a workspace, and a token
  // for that user. The account comes first because the other two records store its id. Its owner
  // is set before any user exists, and the records are saved without validation.
  void Populate() {
    auto& s = node_->store();
    auto account = s.NewRecord("accounts");
    account->Set("name", "Fen");
    account->Set("owner", "placeholder0001");
    ASSERT_TRUE(s.SaveNoValidate(*account));
    account_ = account->Id();
    auto user = s.NewRecord("users");
    user->Set("email", "ada@example.com");
    user->Set("verified", true);
    user->Set("account", account_);
    user->SetPassword("password123");
    ASSERT_TRUE(s.SaveNoValidate(*user));
    user_ = user->Id();
    auto ws = s.NewRecord("vq_workspaces");
    ws->Set("name", "notes");
    ws->Set("account", account_);
    ASSERT_TRUE(s.SaveNoValidate(*ws));
    ws_ = ws->Id();
    // Signs in through the API and not through the store, so later requests carry a real token and
    // see only what the owner may see.
    auto signed_in =
        node_->Http("POST", "/api/collections/users/auth-with-password", "",
                    json{{"identity", "ada@example.com"}, {"password", "password123"}}.dump(),
                    "application/json");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    token_ = json::parse(signed_in.body).value("token", "");
  }

  // Uploads a file through the record API; the id of the document the hooks made of it.
  std::string Upload(std::string_view name, std::string_view content) {
    // The boundary must not occur in the uploaded content, which is copied into the body
    // unescaped. Each part opens with "--" and the boundary, and the body ends with the boundary
    // between two pairs of dashes.
    const std::string b = "tf-ingest-boundary";
    std::string body;
    auto field = [&](std::string_view k, std::string_view v) {
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(k) +
              "\"\r\n\r\n" + std::string(v) + "\r\n";
    };
    field("workspace_id", ws_);
    field("account", account_);
    field("original_filename", name);
    // Taken over the same bytes that are sent as the file part below.
    field("binary_checksum", framework::security::Sha256Hex(content));
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file_data\"; filename=\"" +
            std::string(name) + "\"\r\nContent-Type: text/markdown\r\n\r\n" + std::string(content) +
            "\r\n--" + b + "--\r\n";
    auto reply = node_->Http("POST", "/api/collections/vq_document_files/records", token_, body,
                             "multipart/form-data; boundary=" + b);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::string file_id = json::parse(reply.body, nullptr, false).value("id", "");
    // The reply describes the file record only. The document made from it is a separate record,
    // found through its reference to the file; if there is none, the result is an empty id.
    auto doc = node_->store().FindFirstRecordByFilter("vq_documents", "document_file_id = {:f}",
                                                      {{"f", file_id}});
    EXPECT_TRUE(doc);
    return doc ? doc->Id() : "";
  }

  // What the start-processing route does: the document "processing", a new task.
  void StartProcessing(const std::string& doc) {
    // The status is written before the task exists. As soon as there is a task a poller may run
    // it, and a late "processing" could then overwrite the status the pipeline has set.
    ASSERT_TRUE(node_->documents()->UpdateDocumentStatus(kCtx, {account_, "", true}, doc,
                                                         document::kStatusProcessing));
    ASSERT_TRUE(node_->tasks()->CreateTask(kCtx, doc, account_));
  }

  // The document's status as the record API shows it to its owner, once it is final.
  std::string AwaitFinal(const std::string& doc, base::Duration limit = 30s) {
    // Ends in one of three ways: a final status as soon as it is seen, "http 404" or the like when
    // the API refuses, or the last status read when time runs out. A failed comparison in a test
    // thus shows where the document got stuck.
    auto until = std::chrono::steady_clock::now() + limit;
    std::string status;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = node_->Http("GET", "/api/collections/vq_documents/records/" + doc, token_);
      if (reply.status != 200) return "http " + std::to_string(reply.status);
      status = json::parse(reply.body, nullptr, false).value("status", "");
      if (status == "processed" || status == "failed") return status;
      std::this_thread::sleep_for(20ms);
    }
    return status;
  }

  // The filter is percent-encoded by hand: %3D is the equals sign and %27 the quote, giving
  // document_id='<id>'. Sorting by descending creation time with one record per page returns the
  // latest task when a document was processed more than once. Without any task the result is a
  // null JSON value.
  json NewestTask(const std::string& doc) {
    auto reply = node_->Http("GET",
                             "/api/collections/vq_document_processing_tasks/records?sort=-created"
                             "&perPage=1&filter=" +
                                 std::string("document_id%3D%27") + doc + "%27",
                             token_);
    json items = json::parse(reply.body, nullptr, false).value("items", json::array());
    return items.empty() ? json() : items[0];
  }

  // The ids of the account's stored vectors of the document.
  std::set<std::string> VectorIds(const std::string& doc) {
    // Uses a similarity search as a listing. The direction of the query vector doesn't matter,
    // because the filter keeps to one document and the limit of 500 is far above the few chunks
    // the notes produce.
    vector::SearchRequest req;
    req.query_vector = std::vector<float>(kDims, 1.0f);
    req.limit = 500;
    req.filter = {{"doc_id", doc}};
    auto r = node_->vectors().Search(kCtx, account_, req);
    EXPECT_TRUE(r) << r.error().Text();
    std::set<std::string> out;
    if (r)
      for (const auto& hit : r->results) out.insert(hit.id);
    return out;
  }
  // Counts in the database itself, which gives the tests a number to hold against VectorIds that
  // doesn't come from the vector store.
  int64_t CountChunks(const std::string& doc) {
    return *node_->store().QueryInt("SELECT COUNT(*) FROM vq_chunks WHERE document = {:d}",
                                    {{"d", doc}});
  }

  // Both servers are declared before `node_`, so they are destroyed after it and their addresses
  // hold for as long as the node may call them. The fake's key is the one NodeConfig puts into the
  // configuration.
  convert_standin::Standin convert_;
  fakes::OpenAIFake openai_{"sk-test"};
  fs::path dir_;
  std::unique_ptr<Node> node_;
  std::string account_, user_, ws_, token_;
};

TEST_F(IngestionTest, AnUploadBecomesSearchableChunksAndOneVectorPerChunk) {
  // The client subscribes before the upload; otherwise the "pending" event would be gone before
  // anyone listened.
  auto inbox = std::make_shared<Inbox>();
  framework::realtime::AuthIdentity me{"users", user_};
  auto client = node_->app().Realtime().Register(me, inbox);
  ASSERT_TRUE(client);
  ASSERT_TRUE(node_->app().Realtime().SetSubscriptions(
      (*client)->id(), me, {"vq_documents/*", "vq_document_processing_tasks/*"}));

  std::string doc = Upload("notes.md", kNotes);
  ASSERT_FALSE(doc.empty());
  StartProcessing(doc);
  ASSERT_EQ(AwaitFinal(doc), "processed");

  // Full-text rows, and the full-text index finds a word of the notes.
  int64_t chunks = CountChunks(doc);
  // Without this check the comparisons below could pass as 0 == 0.
  ASSERT_GT(chunks, 0);
  // The index is joined back to the chunks by rowid so that only hits in this document count.
  auto found = node_->store().QueryInt(
      "SELECT COUNT(*) FROM vq_chunks_fts f JOIN vq_chunks c ON c.rowid = f.rowid "
      "WHERE vq_chunks_fts MATCH 'heron' AND c.document = {:d}",
      {{"d", doc}});
  EXPECT_GE(*found, 1);
  // One vector per chunk.
  const std::set<std::string> first = VectorIds(doc);
  EXPECT_EQ(static_cast<int64_t>(first.size()), chunks);

  json task = NewestTask(doc);
  EXPECT_EQ(task.value("stage", ""), "embedding_generation");
  EXPECT_EQ(task.value("global_state", ""), "completed");
  // Progress reached the owner as record events, without polling (the last one is published
  // after its save has committed, so it may come a moment after the record reads "processed").
  (void)testing::WaitFor([&] { return inbox->Values("vq_documents", "status").size() >= 3; });
  // One value from each step: the upload creates the document as pending, StartProcessing sets
  // processing, and the pipeline ends with processed. The result of the wait is ignored because
  // this comparison prints the values if one is absent.
  EXPECT_EQ(inbox->Values("vq_documents", "status"),
            (std::vector<std::string>{"pending", "processing", "processed"}));
  EXPECT_EQ(inbox->Values("vq_document_processing_tasks", "stage"),
            (std::vector<std::string>{"content_extraction", "chunking", "embedding_generation"}));

  // Processing it again replaces everything: the new vectors are written as a new set under
  // ids of their own, and the earlier ones are gone once it is published.
  StartProcessing(doc);
  // This can't pick up the "processed" of the first run, because StartProcessing has already set
  // the status back to "processing".
  ASSERT_EQ(AwaitFinal(doc), "processed");
  (void)testing::WaitFor([&] { return NewestTask(doc).value("global_state", "") == "completed"; });
  EXPECT_EQ(NewestTask(doc).value("global_state", ""), "completed");
  EXPECT_EQ(CountChunks(doc), chunks);
  const std::set<std::string> second = VectorIds(doc);
  EXPECT_EQ(static_cast<int64_t>(second.size()), chunks);
  // Equal counts alone would also hold if the old vectors had simply been kept, so no id may
  // appear in both sets.
  for (const std::string& id : first) EXPECT_FALSE(second.contains(id)) << id;
  // Looks beneath the search into the vector tables. The text is unchanged and gives the same
  // number of chunks, so a first set left behind in them would double this count.
  auto stored = node_->store().QueryInt(
      "SELECT COUNT(*) FROM vq_vec_chunks WHERE chunk_key IN (SELECT chunk_key FROM "
      "vq_vec_chunk_codes WHERE doc_id = {:d})",
      {{"d", doc}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, chunks);
}

TEST_F(IngestionTest, AConversionFailureFailsTheDocumentWithItsMessageChain) {
  app::testing::LogCapture logs;
  // Set before the upload, so that the first conversion the pipeline asks for already fails.
  convert_.FailTasks("unsupported scanner output");
  std::string doc = Upload("scan.md", "# scanned");
  StartProcessing(doc);
  ASSERT_EQ(AwaitFinal(doc), "failed");
  // The document is marked failed before the orchestrator logs the failure.
  std::string stage_error;
  EXPECT_TRUE(tallowfen::testing::WaitFor([&] {
    // The predicate also collects: it copies the error text out of the log entry, and the wait
    // ends once that text is not empty.
    for (const json& e : logs.Entries())
      if (e.value("message", "") == "Task failed at stage")
        stage_error = e.value("stage_error", "");
    return !stage_error.empty();
  }));
  // Both ends of the chain are checked, the pipeline's own code with the document id here and the
  // converter's message below, so no layer in between may swallow its cause.
  EXPECT_NE(stage_error.find("conversion_failed: job completion failed for document " + doc),
            std::string::npos)
      << stage_error;
  EXPECT_NE(stage_error.find(": unsupported scanner output)"), std::string::npos) << stage_error;
  // The task still names the stage that failed, so it never moved on to chunking.
  EXPECT_EQ(NewestTask(doc).value("stage", ""), "content_extraction");
}

TEST_F(IngestionTest, ARateLimitedEmbedderIsTriedAgainWithinTheStagesBucket) {
  app::testing::LogCapture logs;
  // The next two requests get a 429 and the third succeeds. That makes two log entries about a
  // retry and three requests in all, which also shows that the chunks of the notes fit into a
  // single embedding request.
  openai_.FailNext(429, 2);
  std::string doc = Upload("notes.md", kNotes);
  StartProcessing(doc);
  ASSERT_EQ(AwaitFinal(doc), "processed");
  int retries = 0;
  for (const json& e : logs.Entries()) {
    if (e.value("message", "") == "Stage failed, task will be retried") ++retries;
  }
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(openai_.CountRequests("/v1/embeddings"), 3u);
}

TEST_F(IngestionTest, AShutDownMidPipelineLeavesTheTaskForTheNextStart) {
  // Holds the embedding reply back long enough for the shutdown to fall in the middle of the last
  // stage.
  openai_.SetDelay(3s);
  std::string doc = Upload("notes.md", kNotes);
  StartProcessing(doc);
  // Wait until the embedding call is in flight.
  (void)testing::WaitFor([&] { return openai_.CountRequests("/v1/embeddings") != 0; });
  ASSERT_EQ(openai_.CountRequests("/v1/embeddings"), 1u);
  node_.reset();  // shut-down: pollers first, then the orchestrator

  {
    // Between the runs: the document is still being processed and its task waits.
    auto db = framework::db::Database::OpenDataDir(dir_ / "data");
    // The database is opened directly, as no server is running now. The enclosing block closes it
    // again before the next node opens the same directory.
    ASSERT_TRUE(db) << db.error().Text();
    EXPECT_EQ((*db)
                  ->QueryOne("SELECT status FROM vq_documents WHERE id = {:d}", {{"d", doc}})
                  ->Text("status"),
              "processing");
    auto task = (*db)->QueryOne(
        "SELECT stage, global_state FROM vq_document_processing_tasks WHERE document_id = {:d}",
        {{"d", doc}});
    ASSERT_TRUE(task);
    // The interrupted stage counts neither as failed nor as done: the task keeps its stage and is
    // pending, so a poller can pick it up again.
    EXPECT_EQ(task->Text("stage"), "embedding_generation");
    EXPECT_EQ(task->Text("global_state"), "pending");
  }
  openai_.SetDelay(0ms);
  // A second node on the same directory, whose migrations and schema setup must cope with tables
  // that already exist. Populate isn't called again, so the account and even the token come from
  // the first run. Nor is StartProcessing, which means that only the waiting task can bring the
  // document to "processed".
  node_ = std::make_unique<Node>(dir_, NodeConfig(openai_.base_url(), convert_.url()));
  ASSERT_EQ(AwaitFinal(doc), "processed");
  // The attempt that was cut off must leave no extra vectors beside those of the completed one.
  EXPECT_EQ(VectorIds(doc).size(), static_cast<size_t>(CountChunks(doc)));
}

}  // namespace
}  // namespace tallowfen::ingestion
