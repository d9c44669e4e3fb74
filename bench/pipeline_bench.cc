// The ingestion pipeline with instant outside services (the conversion stand-in and the fake
// OpenAI-compatible server, both in process on loopback):
//  1. documents per minute end to end (upload record -> "processed"), with short poll
//     intervals, once with the stages' token buckets lifted (the pipeline's own overhead) and
//     once with the production buckets;
//  2. chunks per second through the embedding stage alone, 768-wide vectors.
// Each part reports where its time goes. Plain timed program, run on demand:
//   pipeline_bench [documents, default 60] [chunks per embedding run, default 200]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/factory.h"
#include "app/hooks_documents.h"
#include "auth/auth.h"
#include "chunking/chunking.h"
#include "convert-standin/standin.h"
#include "document/service.h"
#include "embedding/embedding.h"
#include "extractor/extractor.h"
#include "fakes/openai_fake.h"
#include "framework/app.h"
#include "framework/files/filesystem.h"
#include "framework/httpclient/httpclient.h"
#include "framework/security/crypto.h"
#include "framework/store/migrations.h"
#include "framework/store/store.h"
#include "importer/docling.h"
#include "llm/openai/openai.h"
#include "llm/provider.h"
#include "log/log.h"
#include "metadata/metadata.h"
#include "migrations/migrations.h"
#include "pipeline/orchestrator.h"
#include "pipeline/poller.h"
#include "pipeline/result_cache.h"
#include "vector/sqlite_vec.h"

namespace {

using namespace tallowfen;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
// Builds a complete pipeline in a temporary directory for each part, feeds it documents or bare
// chunk rows, and prints the wall time beside a breakdown by named part. Wrappers around the
// stages, the model service, the vector writes and the file reads pass calls on and add their
// duration to one global Timings. EndToEnd lets the pollers and the orchestrator carry documents
// through the stages, while Embedding calls the embedding service directly on the calling thread.
// The parts run one after another, since they share that Timings object; each resets it just
// before starting its clock.
const base::Context kCtx = base::Context::Background();
// The one width that the fake's embeddings, the model configuration, the vector store and the
// embedding writer are all given; they have to agree.
constexpr int kDims = 768;

// Leaves through std::exit, which does not destroy local objects: a Rig alive at that moment does
// not run its destructor, so its temporary directory stays on disk.
void Die(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}
// Unwraps a result by moving the value out, or ends the program with the name of the step and the
// error's text. The overload below does the same for calls that return just a status.
template <class T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
void Must(const base::Status& st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Text());
}
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Time spent per named part, summed over threads.
class Timings {
 public:
  // Stage wrappers may call this from several pollers at once, hence the lock; the total and the
  // count change under the same lock, so the mean in Print always fits. A part's first use creates
  // its entry at zero.
  void Add(const std::string& part, Clock::duration d) {
    std::lock_guard lock(mu_);
    totals_[part] += d;
    ++counts_[part];
  }
  // For example 3 s over 20 calls in a wall time of 6 s prints 50.0% and 150.00 ms per call. The
  // percentages need not add up to 100: inner parts are also contained in their stage, and stages
  // can overlap in time. The map sorts by name, so the inner parts, whose names begin with two
  // spaces, come before the "stage" lines.
  void Print(double wall_seconds) {
    std::lock_guard lock(mu_);
    for (const auto& [part, d] : totals_) {
      double s = Seconds(d);
      std::printf("    %-34s %8.3f s  %5.1f%% of wall  %7.2f ms per call (%d calls)\n",
                  part.c_str(), s, 100.0 * s / wall_seconds, 1000.0 * s / counts_[part],
                  counts_[part]);
    }
  }
  void Reset() {
    std::lock_guard lock(mu_);
    totals_.clear();
    counts_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::duration> totals_;
  std::map<std::string, int> counts_;
};
// Global, so that the wrappers deep inside a Rig reach it without having it passed down.
Timings timings;

// Stands between a poller and the real stage. It reports the inner stage's own name, so the poller
// sees the same stage as without the wrapper.
template <class In, class Out>
class TimedStage : public pipeline::StageService<In, Out> {
 public:
  explicit TimedStage(std::shared_ptr<pipeline::StageService<In, Out>> inner)
      : inner_(std::move(inner)) {}
  std::string GetStage() const override { return inner_->GetStage(); }
  base::Result<Out> ProcessTask(const base::Context& ctx, const pipeline::TaskPtr& task,
                                const In& in) override {
    auto start = Clock::now();
    auto r = inner_->ProcessTask(ctx, task, in);
    // Added whether the stage succeeded or failed, so failed attempts are part of the stage's time
    // and call count.
    timings.Add("stage " + inner_->GetStage(), Clock::now() - start);
    return r;
  }

 private:
  std::shared_ptr<pipeline::StageService<In, Out>> inner_;
};

// Times the embedding calls of a service, passing everything on.
class TimedEmbeddings : public llm::LLMServiceLocator {
 public:
  // The wrapped service is made once and both getters hand out that same object, whatever their
  // arguments, so no embedding call made through this locator escapes the timer.
  explicit TimedEmbeddings(std::shared_ptr<llm::LLMService> inner)
      : inner_(std::make_shared<Service>(std::move(inner))) {}
  base::Result<std::shared_ptr<llm::LLMService>> GetLLMService(const base::Context&,
                                                               std::string_view,
                                                               std::string_view) override {
    return std::shared_ptr<llm::LLMService>(inner_);
  }
  std::shared_ptr<llm::LLMService> GetEmbeddingService(const base::Context&,
                                                       std::string_view) override {
    return inner_;
  }

 private:
  // Times the two calls that have their own line in the report, the embedding request and the
  // template rendering; the others are plain forwarding that the interface requires.
  class Service : public llm::LLMService {
   public:
    explicit Service(std::shared_ptr<llm::LLMService> s) : s_(std::move(s)) {}
    base::Result<llm::ChatResponse> CompleteChat(const base::Context& c,
                                                 const llm::ChatRequest& r) override {
      return s_->CompleteChat(c, r);
    }
    base::Result<llm::EmbeddingResponse> GenerateEmbeddings(
        const base::Context& c, const llm::EmbeddingRequest& r) override {
      auto start = Clock::now();
      auto out = s_->GenerateEmbeddings(c, r);
      // The two leading spaces mark a part that runs inside a stage; this time is therefore
      // contained in the embedding stage's line as well.
      timings.Add("  model call (HTTP + JSON)", Clock::now() - start);
      return out;
    }
    base::Status ValidateEmbeddingDimensions(const base::Context& c, int w) override {
      return s_->ValidateEmbeddingDimensions(c, w);
    }
    base::Result<llm::ModelInfo> GetModel(const base::Context& c, std::string_view id) override {
      return s_->GetModel(c, id);
    }
    base::Result<std::vector<llm::ModelInfo>> ListModels(const base::Context& c) override {
      return s_->ListModels(c);
    }
    base::Result<std::string> FormatEmbeddingTemplate(const llm::PromptTemplate& t,
                                                      const nlohmann::json& v) override {
      auto start = Clock::now();
      auto out = s_->FormatEmbeddingTemplate(t, v);
      timings.Add("  template rendering", Clock::now() - start);
      return out;
    }
    std::pair<std::string, std::optional<base::Error>> RecognizeQueryIntent(
        std::string_view q, const base::Context& c) override {
      return s_->RecognizeQueryIntent(q, c);
    }
    base::Status StartStreamingSession(const base::Context& c,
                                       llm::LLMStreamingSession* s) override {
      return s_->StartStreamingSession(c, s);
    }

   private:
    std::shared_ptr<llm::LLMService> s_;
  };
  std::shared_ptr<Service> inner_;
};

// Times the replacement of a document's vectors (delete and upserts in one transaction).
class TimedPostEmbedding : public embedding::PostEmbedding {
 public:
  explicit TimedPostEmbedding(std::shared_ptr<embedding::PostEmbedding> inner)
      : inner_(std::move(inner)) {}
  base::Status HandleEmbeddings(const base::Context& ctx, std::string_view account,
                                std::string_view ws, std::string_view doc,
                                const std::vector<embedding::ChunkEmbedding>& e,
                                std::string_view model) override {
    auto start = Clock::now();
    auto st = inner_->HandleEmbeddings(ctx, account, ws, doc, e, model);
    // Measured around the whole call, so it includes whatever the inner writer does before and
    // after its database work, and a failed write counts too.
    timings.Add("  vector writes (one transaction)", Clock::now() - start);
    return st;
  }

 private:
  std::shared_ptr<embedding::PostEmbedding> inner_;
};

// Takes the place of a token bucket when the buckets are lifted: permission is granted at once, so
// a stage is held back just by its polling and its own work.
class Unlimited : public pipeline::RateLimiter {
 public:
  bool Allow() override { return true; }
};

// The pipeline over a fresh data directory.
class Rig {
 public:
  // Wires the application in a fixed order: hooks and migrations are registered, then come
  // bootstrap, the migration run and the vector schema, and after those the services and the first
  // records. Nothing is started here; Start does that.
  Rig(const std::string& importer_url, const std::string& llm_url, bool production_buckets) {
    // mkdtemp writes the unique name over the X's in its argument, so it needs a writable buffer.
    // The temporary string lives until the end of this statement, by which time dir_ holds its own
    // copy.
    dir_ = mkdtemp(std::string((fs::temp_directory_path() / "tf_bench_XXXXXX").string()).data());
    framework::AppOptions o;
    o.data_dir = dir_ / "data";
    // The application's output is collected in out_ and so stays out of the printed report.
    o.out = &out_;
    o.default_commands = false;
    app_ = std::make_unique<framework::App>(o);
    migrations::Register(app_->Migrations());
    vector::Config vc;
    vc.vector_dimensions = kDims;
    vectors_ = Must(vector::NewSQLiteVecProvider(vc, app_.get()), "vector store");
    metadata_ = std::make_shared<metadata::MetadataRepository>(*app_);
    // Upload depends on these hooks: it saves just the file record and then looks for the document
    // they made from it.
    app::RegisterDocumentHooks(*app_, *metadata_, vectors_.get());
    Must(app_->Bootstrap(), "bootstrap");
    framework::store::MigrationRunner runner(app_->Store(), app_->Migrations());
    Must(runner.Up(), "migrations");
    Must(vectors_->EnsureSQLiteVecSchema(kCtx), "vector schema");

    documents_ = document::NewDocumentService(
        *app_, metadata_, std::make_shared<auth::ResourceAuthorizerImpl>(*app_));
    auto repo = pipeline::NewTaskRepository(*app_);
    auto cache = pipeline::NewStageResultCache(*app_, app_->Files());
    orchestrator_ = std::make_shared<pipeline::PipelineOrchestratorImpl>(
        repo, cache, documents_, std::make_shared<pipeline::DocumentTaskCallback>(documents_),
        pipeline::OrchestratorOptions{.max_attempts = 3, .app = app_.get()});

    importer::Config ic;
    ic.url = importer_url;
    ic.max_retries = 1;
    ic.retry_delay = 10ms;
    auto http = std::make_shared<const framework::httpclient::Client>();
    llm::Config lc;
    lc.provider = "openai";
    lc.url = llm_url;
    // The same key that main gives the fake server; change the two together.
    lc.api_key = "sk-test";
    lc.embedding_model = "embed-bench";
    lc.vector_dimensions = kDims;
    lc.timeout = 30;
    // Wrapped before the embedding service sees it, so the model calls are timed both under the
    // pollers and when Embedding calls the service directly.
    locator_ = std::make_shared<TimedEmbeddings>(
        std::shared_ptr<llm::Provider>(Must(llm::openai::NewOpenAIService(lc), "openai")));

    // Makes a new limiter at each call, so the three stages do not draw on a common bucket. The
    // production rate and burst are looked up by the stage's name.
    auto bucket = [&](std::string_view stage) -> std::shared_ptr<pipeline::RateLimiter> {
      if (!production_buckets) return std::make_shared<Unlimited>();
      auto l = app::RateLimitForStage(stage);
      return std::make_shared<pipeline::TokenBucket>(l.rate, l.burst);
    };
    // Shared by the three pollers. The labels main prints quote these 10 ms, so a change here
    // needs a change there.
    const pipeline::PollingServiceBase::Options poll{.polling_interval = 10ms};
    // The timer is the outermost layer, so the stage's time includes the file read, the conversion
    // job with its 2 ms status polls and the storing of the content.
    auto extraction =
        std::make_shared<TimedStage<document::Document, extractor::ContentExtractionResult>>(
            std::make_shared<extractor::ContentExtractionService>(
                std::shared_ptr<importer::ConversionService>(
                    importer::NewConversionService(ic, http)),
                std::make_shared<FileReader>(*app_),
                extractor::NewPostContentConvertor(*app_, documents_),
                extractor::ContentExtractionOptions{.job_poll_interval = 2ms}));
    auto chunking =
        std::make_shared<TimedStage<pipeline::StageInput, chunking::ChunkingStageResult>>(
            std::make_shared<chunking::ChunkingService>(
                std::shared_ptr<importer::ChunkingService>(importer::NewChunkingService(ic, http)),
                chunking::Config{}, chunking::NewPostChunker(*app_),
                chunking::ChunkingOptions{.job_poll_interval = 2ms}));
    // Kept as a member without the stage timer, because Embedding calls it directly and adds the
    // stage time itself. The timers for the model call and the vector writes sit inside it and
    // work either way.
    embedding_ = std::make_shared<embedding::EmbeddingService>(
        locator_, embedding::NewDocumentChunksProvider(*app_), embedding::Config{},
        std::make_shared<TimedPostEmbedding>(embedding::NewPostEmbedding(*app_, vectors_, kDims)));
    auto embed =
        std::make_shared<TimedStage<pipeline::StageInput, embedding::EmbeddingGenerationResult>>(
            embedding_);
    // One poller for each stage, all on the same orchestrator. They are kept by their common base
    // type, so Start and Stop can treat them alike despite their different input and output types.
    pollers_.push_back(
        std::make_shared<
            pipeline::PollingService<document::Document, extractor::ContentExtractionResult>>(
            bucket(pipeline::kStageContentExtraction), orchestrator_, extraction, poll));
    pollers_.push_back(
        std::make_shared<
            pipeline::PollingService<pipeline::StageInput, chunking::ChunkingStageResult>>(
            bucket(pipeline::kStageChunking), orchestrator_, chunking, poll));
    pollers_.push_back(
        std::make_shared<
            pipeline::PollingService<pipeline::StageInput, embedding::EmbeddingGenerationResult>>(
            bucket(pipeline::kStageEmbeddingGeneration), orchestrator_, embed, poll));

    // The account comes first because the workspace record stores its id; uploads later refer to
    // both.
    account_ = Put("accounts", {{"name", "bench"}, {"owner", "placeholder0001"}});
    ws_ = Put("vq_workspaces", {{"name", "w"}, {"account", account_}});
  }
  // Takes things down in reverse order of use: pollers, then the orchestrator they call, then the
  // application beneath both, and last the files. Failures are ignored, and remove_all gets an
  // error code so that it does not throw its filesystem errors out of a destructor. It also runs
  // for a rig that was never started.
  ~Rig() {
    for (auto& p : pollers_) (void)p->Stop(kCtx);
    (void)orchestrator_->Stop(kCtx);
    app_->Terminate();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The orchestrator is started before the pollers that call it. Kept apart from the constructor
  // so that EndToEnd can upload first and Embedding can do without pollers.
  void Start() {
    Must(orchestrator_->Start(kCtx), "orchestrator");
    for (auto& p : pollers_) Must(p->Start(kCtx), "poller");
  }

  // Saves a record from a JSON object whose keys are the field names, and returns its id. The save
  // skips validation, so the caller has to supply values that fit the collection.
  std::string Put(const std::string& collection, const nlohmann::json& values) {
    auto r = Must(app_->Store().NewRecord(collection), "record");
    for (auto it = values.begin(); it != values.end(); ++it) r.Set(it.key(), it.value());
    Must(app_->Store().SaveNoValidate(r), "save");
    return r.Id();
  }

  // An uploaded file record; the hooks make its document. Returns the document id.
  std::string Upload(const std::string& name, const std::string& content) {
    auto r = Must(app_->Store().NewRecord("vq_document_files"), "file record");
    r.Set("workspace_id", ws_);
    r.Set("account", account_);
    r.Set("original_filename", name);
    r.Set("binary_checksum", framework::security::Sha256Hex(content));
    r.SetFile("file_data", Must(framework::files::NewFileFromBytes(name, content), "file"));
    Must(app_->Store().SaveNoValidate(r), "upload");
    // Searched right after the save, without waiting, so the hooks must have made the document by
    // the time the save returns; if none is found the program ends.
    auto doc = Must(app_->Store().FindFirstRecordByFilter("vq_documents", "document_file_id = {:f}",
                                                          {{"f", r.Id()}}),
                    "document");
    return doc.Id();
  }
  // The status is written before the task exists. The pollers are already running, and in the
  // other order a quick run could finish first and have its final status overwritten with
  // "processing", leaving EndToEnd waiting for a document that is done.
  void StartProcessing(const std::string& doc) {
    Must(documents_->UpdateDocumentStatus(kCtx, {account_, "", true}, doc, "processing"), "status");
    Must(orchestrator_->CreateTask(kCtx, doc, account_), "task");
  }
  // Counts over the whole table, which is enough because each rig has a database of its own.
  int64_t Count(const std::string& status) {
    return Must(app_->Store().QueryInt("SELECT COUNT(*) FROM vq_documents WHERE status = {:s}",
                                       {{"s", status}}),
                "count");
  }
  // Puts a document's chunk rows straight into the table, so the embedding stage has input without
  // any extraction or chunking before it.
  std::string NewDocumentWithChunks(int chunks) {
    std::string doc = Put("vq_documents", {{"workspace_id", ws_},
                                           {"account", account_},
                                           {"name", "e"},
                                           {"path", "e"},
                                           {"status", "processing"}});
    // One transaction for all the rows, so that preparing a document does not cost a commit per
    // chunk. The first failed insert ends the loop with its error, which Must then reports.
    auto st = app_->Store().RunInTransaction([&](framework::store::Store& tx) -> base::Status {
      for (int i = 0; i < chunks; ++i) {
        auto r = tx.Exec(
            "INSERT INTO vq_chunks (workspace, document, chunk_index, text_content, headings) "
            "VALUES ({:ws}, {:doc}, {:i}, {:t}, 'Section | Part')",
            {{"ws", ws_},
             {"doc", doc},
             {"i", int64_t{i}},
             {"t",
              "A paragraph of about forty words that stands for one chunk of a converted "
              "document; the embedding stage renders it through the document template and "
              "sends it to the model with the others of its document. " +
                  std::to_string(i)}});
        if (!r) return base::Fail(r.error());
      }
      return base::Ok();
    });
    Must(st, "chunks");
    return doc;
  }
  embedding::EmbeddingService& embedder() { return *embedding_; }
  const std::string& account() const { return account_; }
  const std::string& workspace() const { return ws_; }

 private:
  // Reads the uploaded file through the application's own function and times it; the read happens
  // within the extraction stage, so its time is part of that stage's too.
  class FileReader : public extractor::FileReader {
   public:
    explicit FileReader(framework::App& app) : app_(app) {}
    base::Result<std::string> ReadFile(const base::Context&, std::string_view id,
                                       std::string_view) override {
      auto start = Clock::now();
      auto r = app::ReadDocumentFile(app_, id);
      timings.Add("  file read", Clock::now() - start);
      return r;
    }

   private:
    framework::App& app_;
  };

  // Members are destroyed from the bottom up, so the order matters: the pollers and services go
  // before app_, which they refer to, and app_ goes before out_, which it was given as a pointer.
  fs::path dir_;
  std::ostringstream out_;
  std::unique_ptr<framework::App> app_;
  std::shared_ptr<vector::SQLiteVecProvider> vectors_;
  std::shared_ptr<metadata::MetadataRepository> metadata_;
  std::shared_ptr<document::DocumentService> documents_;
  std::shared_ptr<pipeline::PipelineOrchestratorImpl> orchestrator_;
  std::shared_ptr<TimedEmbeddings> locator_;
  std::shared_ptr<embedding::EmbeddingService> embedding_;
  std::vector<std::shared_ptr<pipeline::PollingServiceBase>> pollers_;
  std::string account_, ws_;
};

// A Markdown text of 6 sections with 3 paragraphs each, 18 in all. The number i appears just in
// the title, which is enough to give each document its own content and checksum.
std::string Notes(int i) {
  std::string text = "# Notes " + std::to_string(i) + "\n\n";
  for (int s = 0; s < 6; ++s) {
    text += "## Section " + std::to_string(s) + "\n\n";
    for (int p = 0; p < 3; ++p)
      text += "The heron waited in the reeds while the fog lifted over the fen, paragraph " +
              std::to_string(p) + " of section " + std::to_string(s) + ".\n\n";
  }
  return text;
}

// Uploads the documents before the clock starts, so the measured span runs from the first
// hand-over to the pipeline until the last document is settled.
void EndToEnd(const std::string& label, int documents, bool production_buckets,
              const std::string& importer_url, const std::string& llm_url) {
  Rig rig(importer_url, llm_url, production_buckets);
  std::vector<std::string> docs;
  for (int i = 0; i < documents; ++i)
    docs.push_back(rig.Upload("notes" + std::to_string(i) + ".md", Notes(i)));
  // The pollers are already running when the clock starts, so their start-up is not measured; no
  // task exists for them yet.
  rig.Start();
  timings.Reset();
  auto start = Clock::now();
  for (const auto& d : docs) rig.StartProcessing(d);
  auto limit = start + 10min;
  // Failed documents count as settled, otherwise a single failure would keep the loop going to the
  // 10 minute limit. The check repeats after a sleep of 5 ms, so the end is seen a few
  // milliseconds late.
  while (rig.Count("processed") + rig.Count("failed") < documents && Clock::now() < limit)
    std::this_thread::sleep_for(5ms);
  double wall = Seconds(Clock::now() - start);
  int64_t failed = rig.Count("failed");
  // For example 60 documents in 12 s are printed as 300 documents/minute.
  std::printf("%s: %d documents in %.2f s = %.0f documents/minute (%lld failed)\n", label.c_str(),
              documents, wall, 60.0 * documents / wall, static_cast<long long>(failed));
  std::printf(
      "  time inside the stages (the rest of the wall time is waiting for a poller's next\n"
      "  batch, for a job's next status poll, and for the token buckets):\n");
  timings.Print(wall);
}

// Never starts the rig: the stage runs on this thread, one document after another, with no poller,
// bucket or orchestrator in between. What is measured is the stage's own work.
void Embedding(int chunks, const std::string& importer_url, const std::string& llm_url) {
  Rig rig(importer_url, llm_url, false);
  constexpr int kRuns = 10;
  std::vector<std::string> docs;
  for (int i = 0; i < kRuns; ++i) docs.push_back(rig.NewDocumentWithChunks(chunks));
  // One run to warm up the connections and the vector store's copy.
  Must(rig.embedder().ProcessTask(
           kCtx, pipeline::NewTaskView("warmup000000000", docs[0], rig.account(), rig.workspace()),
           {}),
       "warm-up");
  // Drops what the warm-up added. The first measured run takes docs[0] again, so it replaces
  // vectors that are already there, while the other runs write theirs for the first time.
  timings.Reset();
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    auto run_start = Clock::now();
    // The task is a view built here from the ids the stage needs. The same task id serves all
    // runs, as the document is what tells them apart.
    Must(rig.embedder().ProcessTask(
             kCtx,
             pipeline::NewTaskView("task00000000001", docs[i], rig.account(), rig.workspace()), {}),
         "embedding");
    // The service is called without its TimedStage wrapper, so the stage's line is added by hand,
    // under the prefix the wrapper uses.
    timings.Add("stage embedding_generation", Clock::now() - run_start);
  }
  double wall = Seconds(Clock::now() - start);
  // For example 10 runs of 200 chunks in 4 s are printed as 500 chunks/s.
  std::printf("embedding stage: %d runs of %d chunks (%d values each) in %.2f s = %.0f chunks/s\n",
              kRuns, chunks, kDims, wall, kRuns * chunks / wall);
  std::printf("  of which (the rest: reading the chunk rows and building the result):\n");
  timings.Print(wall);
}

}  // namespace

int main(int argc, char** argv) {
  int documents = argc > 1 ? std::atoi(argv[1]) : 60;
  int chunks = argc > 2 ? std::atoi(argv[2]) : 200;
  log::SetGlobalLevel(log::Level::kError);
  // Both servers are declared before any rig is made and live until main returns, so they outlast
  // the pipelines that call them.
  convert_standin::Standin convert;
  if (!convert.ok()) Die("stand-in: " + convert.status().error().Text());
  fakes::OpenAIFake openai("sk-test");
  // Has to be set before the first rig asks for embeddings, since the store and the model
  // configuration expect this width.
  openai.SetEmbeddingWidth(kDims);

  EndToEnd("pipeline overhead (buckets lifted, polls every 10 ms)", documents, false, convert.url(),
           openai.base_url());
  // At most 20 documents here, since the token buckets set the pace: with the default of 60 this
  // run takes 20, and a smaller number given on the command line is kept.
  EndToEnd("production token buckets (polls every 10 ms)", std::min(documents, 20), true,
           convert.url(), openai.base_url());
  Embedding(chunks, convert.url(), openai.base_url());
  return 0;
}
