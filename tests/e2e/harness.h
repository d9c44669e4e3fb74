// End-to-end test harness: runs the real `tallowfen` binary as a child process with a temporary
// data directory and a configuration written for the test, on a free loopback port, next to an
// in-process stand-in of the conversion service.
//
//   e2e::Standin convert;                          // the conversion service, on 127.0.0.1
//   e2e::Server server(e2e::ServerOptions{.importer_url = convert.url()});
//   ASSERT_TRUE(server.Start()) << server.Stderr();  // spawns `tallowfen serve`, waits for it
//   auto reply = e2e::Http("GET", server.Url("/api/health"));
//   EXPECT_EQ(server.Stop(), 0);                    // SIGTERM, then the exit code
//
// The child's standard output and standard error go to files in the temporary directory, so a
// long-running child never blocks on a full pipe; Stdout()/Stderr() read them back. Waiting is
// always on a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert-standin/standin.h"
#include "testing/loopback.h"
#include "testing/temp_dir.h"

struct sqlite3;

namespace tallowfen::e2e {

using Standin = convert_standin::Standin;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kStartTimeout{30'000};

// "$TALLOWFEN_BINARY_DIR/tallowfen"; empty when the variable is unset (run through ctest).
std::filesystem::path TallowfenBinary();

// A fresh directory under the system's temporary directory, removed with its content.
using tallowfen::testing::TempDir;

void WriteFile(const std::filesystem::path& path, std::string_view content);
std::string ReadFile(const std::filesystem::path& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
using tallowfen::testing::FreePort;

// Continues the importer section with quick status polls, then a quick pipeline: for tests
// that wait for their documents to be processed.
inline constexpr std::string_view kQuickPipelineYaml =
    "  conversion_poll_interval_ms: 100\n  chunking_poll_interval_ms: 100\n"
    "pipeline:\n  polling_interval_ms: 200\n";

// The configuration a test server runs with. Every key not named here takes the example
// configuration's value; `extra_yaml` is appended as further top-level sections.
struct ConfigOptions {
  std::string listen_address = "127.0.0.1:0";
  std::string importer_url;  // the conversion service (a stand-in's url())
  std::string encryption_key = "e2e-settings-encryption-key";
  // Further keys of the server section, each line indented by two spaces.
  std::string server_yaml;
  std::string log_level = "info";
  bool stderr_output = true;  // the harness finds the bound address in the log
  std::string extra_yaml;
  // The configuration file's language-model service (an empty key is left out) and the vector
  // width.
  std::string llm_provider = "ollama";
  std::string llm_url = "http://127.0.0.1:1";
  std::string llm_api_key;
  std::string embedding_model = "embeddinggemma:latest";
  int vector_dimensions = 768;
};
std::string ConfigYaml(const ConfigOptions& options);
// The `smtp` section of a configuration that sends mail to an SMTP sink on 127.0.0.1:`port`.
std::string SmtpYaml(int port);

// A connection of the test's own to a server's database file (`data.db` of its data directory),
// for what the API does not show. Read-write connections wait up to 10 s for the server's lock.
class DataDb {
 public:
  enum class Mode { kReadOnly, kReadWrite };
  DataDb(const std::filesystem::path& file, Mode mode);
  bool ok() const { return db_ != nullptr; }
  // "" on success, else SQLite's message.
  std::string Exec(const std::string& sql);
  // The first column of the first row; -1 when the query fails or has no row.
  int64_t Int(const std::string& sql) const;

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// A child process of the binary.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;
    // Added to the parent's environment (an empty value unsets the variable).
    std::map<std::string, std::string> env;
    std::filesystem::path cwd;  // the directory it runs in (required)
    std::string stdin_text;
    // The child's limit of open descriptors (soft and hard), when set.
    std::optional<uint64_t> max_open_files;
  };
  explicit Process(Options options);
  ~Process();  // SIGKILL when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Spawned() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` is in the output (stdout or stderr), the process ends or the deadline
  // passes.
  bool WaitForOutput(std::string_view needle, bool on_stderr, Millis timeout = kStartTimeout);
  void Signal(int sig);
  // The exit code, -1 when it did not end in time (it is then killed), 128+N for signal N.
  int Wait(Millis timeout = kStartTimeout);
  bool Running();

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// Runs the binary once to completion.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
RunResult RunOnce(Process::Options options, Millis timeout = kStartTimeout);

struct ServerOptions {
  ConfigOptions config;
  // Arguments before the sub-command (after --config and --dir, which the harness gives).
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;
  std::optional<uint64_t> max_open_files;  // see Process::Options
};

// `tallowfen --config <tmp>/config.yaml --dir <tmp>/data serve` in a temporary directory.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  // Spawns the server and waits until it listens (the "Server started" log entry). False when
  // it ended or did not listen in time (see Stderr()).
  bool Start(Millis timeout = kStartTimeout);
  // Starts `tallowfen serve` without waiting for it (see process()).
  void Launch();
  // SIGTERM and the exit code.
  int Stop(Millis timeout = kStartTimeout);

  // "http://127.0.0.1:PORT" + path.
  std::string Url(std::string_view path = "") const;
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path DataDir() const { return dir_.path() / "data"; }
  std::string Stdout() const { return process_ ? process_->Stdout() : std::string(); }
  std::string Stderr() const { return process_ ? process_->Stderr() : std::string(); }
  Process* process() { return process_.get(); }
  // The setup keys printed on standard output so far.
  std::vector<std::string> SetupKeys() const;
  // What Start() and RunCommand() run with; changes apply to the next run.
  ServerOptions& options() { return options_; }
  // `tallowfen --config <tmp>/config.yaml --dir <tmp>/data <args...>` to completion, on the
  // same configuration and data directory: a one-off command such as `migrate up`, `seed`, or
  // {"superuser", "create", email, password} before Start().
  RunResult RunCommand(std::vector<std::string> args, std::string stdin_text = {},
                       Millis timeout = kStartTimeout);

 private:
  // Writes the configuration; the arguments of a run with `args` after the root flags.
  Process::Options CommandOptions(const std::vector<std::string>& args) const;

  ServerOptions options_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

// The JSON log entries of an output (lines that do not parse are left out).
std::vector<nlohmann::json> LogEntries(std::string_view output);
// The first log entry of an output that has every field of the object `fields` with the same
// value (other fields are not looked at); nullopt when there is none.
std::optional<nlohmann::json> FindLogEntry(std::string_view output, const nlohmann::json& fields);
bool HasLogMessage(std::string_view output, std::string_view message);

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json Json() const;                 // null when the body is not JSON
  std::string Header(std::string_view name) const;
};
// One HTTP call; a transport failure gives status 0 and the error in `body`.
HttpReply Http(std::string_view method, const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::string body = {});
HttpReply HttpJson(std::string_view method, const std::string& url, const nlohmann::json& body,
                   std::vector<std::pair<std::string, std::string>> headers = {});

// Percent-encodes everything but unreserved characters (for query values such as filters).
std::string UrlEncode(std::string_view text);

// A multipart/form-data body.
class MultipartForm {
 public:
  void AddField(std::string_view name, std::string_view value);
  void AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
               std::string_view bytes);
  std::string Body() const;  // the parts and the closing boundary
  std::string ContentType() const;

 private:
  std::string boundary_ = "tf-e2e-boundary-7d1f0c";
  std::string parts_;
};

// An authenticated record of the record API: its token and the record as the reply gave it.
struct Session {
  std::string token;
  nlohmann::json record;
  std::string Id() const { return record.value("id", ""); }
  std::vector<std::pair<std::string, std::string>> Auth() const {
    return {{"Authorization", token}};
  }
};
// auth-with-password on `collection` ("users", "_superusers"); an empty token on failure (the
// reply is in `record`).
Session SignIn(const Server& server, std::string_view collection, const std::string& identity,
               const std::string& password);
// The first run of a fresh server: initialises the system with the setup key printed on
// standard output (the administrator's verified user and the installation's account) and signs
// that user in.
Session InitializeFirstUser(const Server& server, const std::string& email,
                            const std::string& password);
// A verified user in an account of its own named `account_name`, both made by the superuser
// `admin`, signed in; on failure the token is empty and the record holds what went wrong.
Session AddUserInNewAccount(const Server& server, const Session& admin, const std::string& email,
                            const std::string& password, const std::string& account_name);

// A file uploaded as a `vq_document_files` record through a multipart form, as the web app
// sends it.
struct DocumentUpload {
  std::string workspace_id;
  std::string account;
  std::string filename;  // the original_filename field and the file part's name
  std::string content_type = "text/markdown";
  std::string bytes;
  std::string checksum;   // the binary_checksum field
  bool with_size = true;  // false leaves the size field out
};
// The replies of an upload: the record API's to the form, and the `vq_documents` records made
// for the file, listed by `document_file_id`.
struct UploadedDocument {
  HttpReply file;
  nlohmann::json documents;
  int Count() const { return documents.is_object() ? documents.value("totalItems", 0) : 0; }
  // The first listed document's id; empty when none was listed.
  std::string DocumentId() const;
};
UploadedDocument UploadDocumentFile(const Server& server, const Session& who,
                                    const DocumentUpload& upload);
// Starts the processing of document `doc` of workspace `ws` (an empty JSON body).
HttpReply StartDocumentProcessing(const Server& server, const Session& who, const std::string& ws,
                                  const std::string& doc);

}  // namespace tallowfen::e2e
