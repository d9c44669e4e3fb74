// How long an upload takes to become searchable on the real binary with the shipped example
// configuration's poll intervals (importer and pipeline sections of config.example.yaml), the
// conversion stand-in in process (as the end-to-end tests run it) and a fake Ollama server for
// the 768-wide embeddings. Two figures:
//  1. one small text file: upload -> "processed" and -> found by a keyword search, several runs;
//  2. a batch of small Markdown documents uploaded together: upload -> all processed and found.
// Plain timed program, run on demand from the build directory:
//   bench/ingest_bench [runs, default 5] [batch, default 40] [example|defaults]
// "defaults" runs with the code's own intervals (those of a shared conversion service) instead.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "e2e/harness.h"
#include "fakes/ollama_fake.h"

namespace {

using namespace tallowfen;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The importer's and the pipeline's interval keys of config.example.yaml, as lines that continue
// the test configuration's importer section (the harness's extra_yaml).
std::string ExampleIntervals(const fs::path& source_dir, std::string* shown) {
  YAML::Node config = YAML::LoadFile((source_dir / "config.example.yaml").string());
  std::string yaml, show;
  for (const char* key : {"conversion_poll_interval_ms", "chunking_poll_interval_ms"}) {
    std::string v = config["importer"][key].as<std::string>();
    yaml += fmt::format("  {}: {}\n", key, v);
    show += fmt::format("importer.{}={} ", key, v);
  }
  yaml += "pipeline:\n";
  for (const char* key : {"polling_interval_ms", "max_stage_attempts",
                          "edited_document_interval_ms", "edited_document_idle_ms"}) {
    std::string v = config["pipeline"][key].as<std::string>();
    yaml += fmt::format("  {}: {}\n", key, v);
    show += fmt::format("pipeline.{}={} ", key, v);
  }
  *shown = show;
  return yaml;
}

class Bench {
 public:
  Bench(std::string extra_yaml) {
    ollama_.SetEmbeddingWidth(768);
    if (!convert_.ok()) Die("stand-in: " + convert_.status().error().Text());
    e2e::ServerOptions o;
    o.config.importer_url = convert_.url();
    o.config.llm_url = ollama_.url();
    o.config.extra_yaml = std::move(extra_yaml);
    server_ = std::make_unique<e2e::Server>(std::move(o));
    if (!server_->Start()) Die("server did not start:\n" + server_->Stderr());
    user_ = e2e::InitializeFirstUser(*server_, "bench@example.com", "password123");
    if (user_.token.empty()) Die("first user: " + user_.record.dump());
    account_ = user_.record.value("account", "");
    e2e::HttpReply ws = e2e::HttpJson("POST", Records("vq_workspaces"),
                                      {{"name", "Bench"}, {"account", account_}}, user_.Auth());
    if (ws.status != 200) Die("workspace: " + ws.body);
    ws_ = ws.Json().value("id", "");
  }

  // Uploads as the web app does and starts processing at once; the document's id.
  std::string Upload(const std::string& name, const std::string& text) {
    e2e::MultipartForm form;
    form.AddField("workspace_id", ws_);
    form.AddField("account", account_);
    form.AddField("original_filename", name);
    form.AddField("size", std::to_string(text.size()));
    form.AddField("binary_checksum", fmt::format("{:064}", ++uploads_));
    form.AddFile("file_data", name, "text/plain", text);
    auto headers = user_.Auth();
    headers.emplace_back("Content-Type", form.ContentType());
    e2e::HttpReply up = e2e::Http("POST", Records("vq_document_files"), headers, form.Body());
    if (up.status != 200) Die("upload: " + up.body);
    json docs =
        e2e::Http("GET",
                  Records("vq_documents") + "?filter=" +
                      e2e::UrlEncode("document_file_id = '" + up.Json().value("id", "") + "'"),
                  user_.Auth())
            .Json();
    std::string doc = docs["items"][0].value("id", "");
    e2e::HttpReply start = e2e::HttpJson("POST",
                                         server_->Url("/api/tallowfen/v1/workspaces/" + ws_ +
                                                      "/documents/" + doc + "/start-processing"),
                                         json::object(), user_.Auth());
    if (start.status != 200) Die("start-processing: " + start.body);
    return doc;
  }

  std::string Status(const std::string& doc) {
    return e2e::Http("GET", Records("vq_documents") + "/" + doc, user_.Auth())
        .Json()
        .value("status", "");
  }

  // True when a keyword search for `query` has a result from `doc`.
  bool Found(const std::string& query, const std::string& doc) {
    e2e::HttpReply r =
        e2e::HttpJson("POST", server_->Url("/api/tallowfen/v1/search"),
                      {{"query", query}, {"search_type", "keyword"}, {"limit", 100}}, user_.Auth());
    for (const json& hit : r.Json().value("results", json::array()))
      if (hit.value("document_id", "") == doc) return true;
    return false;
  }

  std::string Stderr() const { return server_->Stderr(); }

 private:
  std::string Records(std::string_view c) const {
    return server_->Url(fmt::format("/api/collections/{}/records", c));
  }

  fakes::OllamaFake ollama_;
  e2e::Standin convert_;
  std::unique_ptr<e2e::Server> server_;
  e2e::Session user_;
  std::string account_, ws_;
  int uploads_ = 0;
};

// A few hundred words of made-up prose with a word of its own.
std::string Prose(const std::string& word, int paragraphs) {
  std::string out = "# Notes on " + word + "\n\n";
  for (int p = 0; p < paragraphs; ++p) {
    out += fmt::format(
        "Paragraph {} about {}: the crew logs the weather, checks the ropes and "
        "writes down what the harbour master said about the tide.\n\n",
        p + 1, word);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  int batch = argc > 2 ? std::atoi(argv[2]) : 40;
  bool defaults = argc > 3 && std::string(argv[3]) == "defaults";
  fs::path build_dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  if (!std::getenv("TALLOWFEN_BINARY_DIR")) setenv("TALLOWFEN_BINARY_DIR", build_dir.c_str(), 1);
  if (!std::getenv("VQ_SQLITE_VEC_PATH")) {
    fs::path vec = fs::path(TALLOWFEN_SOURCE_DIR) / ".deps/sqlite-vec/vec0.so";
    setenv("VQ_SQLITE_VEC_PATH", vec.c_str(), 1);
  }
  std::string shown = "the code's defaults";
  std::string extra = defaults ? "" : ExampleIntervals(TALLOWFEN_SOURCE_DIR, &shown);
  std::printf("intervals: %s\n", shown.c_str());

  // 1. One text file at a time, on a fresh server.
  {
    Bench bench(extra);
    std::vector<double> processed, searchable;
    for (int i = 0; i < runs; ++i) {
      std::string word = fmt::format("lanternfish{}", i);
      auto started = Clock::now();
      std::string doc = bench.Upload(fmt::format("note-{}.txt", i), Prose(word, 2));
      bool done = false;
      while (Clock::now() - started < std::chrono::minutes(10)) {
        std::string status = bench.Status(doc);
        if (status == "failed") Die("document failed:\n" + bench.Stderr());
        if (!done && status == "processed") {
          processed.push_back(Seconds(Clock::now() - started));
          done = true;
        }
        if (done && bench.Found(word, doc)) {
          searchable.push_back(Seconds(Clock::now() - started));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (searchable.size() != static_cast<size_t>(i + 1)) Die("never searchable");
      std::printf("  text file %d: processed after %.2f s, searchable after %.2f s\n", i + 1,
                  processed.back(), searchable.back());
    }
    std::sort(searchable.begin(), searchable.end());
    std::printf("1. one text file: searchable after %.2f s median, %.2f s at most (%d runs)\n",
                searchable[searchable.size() / 2], searchable.back(), runs);
  }

  // 2. A batch uploaded together, on a fresh server.
  if (batch > 0) {
    Bench bench(extra);
    std::vector<std::string> docs, words;
    auto started = Clock::now();
    for (int i = 0; i < batch; ++i) {
      words.push_back(fmt::format("kittiwake{}", i));
      docs.push_back(bench.Upload(fmt::format("doc-{}.md", i), Prose(words.back(), 3 + i % 4)));
    }
    double uploaded = Seconds(Clock::now() - started);
    std::vector<bool> done(docs.size(), false);
    size_t left = docs.size();
    double first = 0;
    while (left > 0 && Clock::now() - started < std::chrono::minutes(30)) {
      for (size_t i = 0; i < docs.size(); ++i) {
        if (done[i]) continue;
        std::string status = bench.Status(docs[i]);
        if (status == "failed") Die("document failed:\n" + bench.Stderr());
        if (status == "processed" && bench.Found(words[i], docs[i])) {
          done[i] = true;
          --left;
          if (left + 1 == docs.size()) first = Seconds(Clock::now() - started);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (left > 0) Die(fmt::format("{} documents never became searchable", left));
    std::printf(
        "2. %d documents: uploaded in %.2f s, first searchable after %.2f s, all after "
        "%.2f s\n",
        batch, uploaded, first, Seconds(Clock::now() - started));
  }
  return 0;
}
