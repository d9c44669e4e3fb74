/*
 * Spawns the binary with a generated configuration, then drives it through signals, HTTP calls and
 * its database file. Server turns its options into a Process, and Process sends the child's output
 * to files that the waiting code polls and reads again from the start. Start() takes the bound
 * address from the JSON log on standard error, and Url() builds request addresses from it, so a
 * successful Start() comes before any HTTP helper. The sign-in, account and upload helpers chain
 * such requests and pass the token along in a Session. Failures come back as return values such as
 * -1, an empty token or status 0, for the test to assert on.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/context.h"
#include "framework/httpclient/httpclient.h"
#include "testing/spawn.h"

namespace tallowfen::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The pause between two checks in Start(), Wait() and WaitForOutput(); a wait can overrun its
// deadline by about this much.
constexpr Millis kPollStep{10};

}  // namespace

fs::path TallowfenBinary() {
  const char* dir = std::getenv("TALLOWFEN_BINARY_DIR");
  // A variable set to the empty string counts as unset; otherwise the result would be the relative
  // path "tallowfen".
  if (dir == nullptr || *dir == '\0') return {};
  return fs::path(dir) / "tallowfen";
}

void WriteFile(const fs::path& path, std::string_view content) {
  // Lets callers name a file in a directory that does not exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ConfigYaml(const ConfigOptions& o) {
  // The arguments fill the placeholders by position, so a new key needs its argument at the same
  // place. `server_yaml` must end with a newline, because "app:" follows it directly. `extra_yaml`
  // comes right after the importer's url, so lines indented by two spaces at its start still
  // belong to the importer section, which kQuickPipelineYaml relies on.
  return fmt::format(R"(version: 1
server:
  listen_address: "{}"
  encryption_key: "{}"
{}app:
  url: "http://127.0.0.1:8090"
logging:
  level: "{}"
  stderr_output: {}
vector:
  type: "sqlite-vec"
  dimensions: {}
llm:
  provider: "{}"
  url: "{}"
  embedding_model: "{}"
{}importer:
  provider: "docling"
  url: "{}"
{}
)",
                     o.listen_address, o.encryption_key, o.server_yaml, o.log_level,
                     o.stderr_output ? "true" : "false", o.vector_dimensions, o.llm_provider,
                     o.llm_url, o.embedding_model,
                     o.llm_api_key.empty() ? "" : fmt::format("  api_key: \"{}\"\n", o.llm_api_key),
                     o.importer_url, o.extra_yaml);
}

// ---- Process

Process::Process(Options options) {
  // The object's address keeps the logs of processes that live at the same time apart, such as a
  // running server and a one-off command in the same directory.
  out_ = options.cwd / fmt::format("stdout-{}.log", reinterpret_cast<uintptr_t>(this));
  err_ = options.cwd / fmt::format("stderr-{}.log", reinterpret_cast<uintptr_t>(this));
  int in_pipe[2];
  // Leaves pid_ at -1: Spawned() and Running() are then false, and Wait() returns -1 at once.
  if (pipe(in_pipe) != 0) return;
  // The write end is listed in close_fds because a child that held a copy of it would never see
  // the end of its own standard input.
  tallowfen::testing::SpawnOptions spawn{.program = TallowfenBinary(),
                                         .args = std::move(options.args),
                                         .env = std::move(options.env),
                                         .cwd = options.cwd,
                                         .stdin_fd = in_pipe[0],
                                         .stdout_path = out_,
                                         .stderr_path = err_,
                                         .close_fds = {in_pipe[1]},
                                         .max_open_files = options.max_open_files};
  pid_ = tallowfen::testing::Spawn(spawn);
  close(in_pipe[0]);
  if (pid_ > 0 && !options.stdin_text.empty())
    (void)!write(in_pipe[1], options.stdin_text.data(), options.stdin_text.size());
  // Gives the child end of file after the text, or immediately when there is none, so a command
  // that reads its input to the end does not hang.
  close(in_pipe[1]);
}

// Wait() after the kill collects the child, which would otherwise stay behind as a zombie until
// the test program ends.
Process::~Process() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(Millis(5000));
  }
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

// Polls without blocking and also collects the child. A child can be collected just once, so the
// result is kept in exit_code_ and later calls answer from it.
bool Process::Running() {
  if (pid_ <= 0 || exit_code_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  exit_code_ =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1);
  return false;
}

bool Process::WaitForOutput(std::string_view needle, bool on_stderr, Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    std::string text = on_stderr ? Stderr() : Stdout();
    if (text.find(needle) != std::string::npos) return true;
    if (!Running() || Clock::now() >= deadline) {
      // The child may have written the text between the read above and its exit, so the output is
      // read once more before giving up.
      text = on_stderr ? Stderr() : Stdout();
      return text.find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

void Process::Signal(int sig) {
  // The check matters for more than tidiness: with pid_ at -1, kill() would signal every process
  // the user may signal, and the pid of a collected child may already belong to another process.
  if (Running()) kill(pid_, sig);
}

int Process::Wait(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking waitpid() below ends soon. Storing -1 instead of
      // 137 marks the timeout, and later calls return the same -1.
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_code_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return exit_code_.value_or(-1);
}

RunResult RunOnce(Process::Options options, Millis timeout) {
  Process p(std::move(options));
  RunResult r;
  // Waiting comes first, so that both outputs are read after the child has ended.
  r.exit_code = p.Wait(timeout);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// ---- Server

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  // SIGTERM gives the server up to 15 s to shut down before Wait() kills it. This happens before
  // dir_ removes the directory the server works in; process_ is also declared after dir_ and so is
  // destroyed before it.
  if (process_ && process_->Running()) Stop(Millis(15'000));
}

Process::Options Server::CommandOptions(const std::vector<std::string>& args) const {
  // Written anew for each run, which is how changes made through options() reach the next one.
  WriteFile(dir_.path() / "config.yaml", ConfigYaml(options_.config));
  Process::Options p;
  p.cwd = dir_.path();
  p.env = options_.env;
  p.max_open_files = options_.max_open_files;
  // The empty value unsets the variable, so one inherited from the caller's shell does not reach
  // the child. emplace() keeps a value the test has set in `env`.
  p.env.emplace("VQ_CONFIG_FILE", "");
  p.args = {"--config", (dir_.path() / "config.yaml").string(), "--dir", DataDir().string()};
  for (const auto& a : options_.extra_args) p.args.push_back(a);
  for (const auto& a : args) p.args.push_back(a);
  return p;
}

// The new process is spawned before the assignment destroys the previous one. Call Stop() before a
// restart, or two servers share the data directory for a moment.
void Server::Launch() { process_ = std::make_unique<Process>(CommandOptions({"serve"})); }

bool Server::Start(Millis timeout) {
  Launch();
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    for (const nlohmann::json& entry : LogEntries(process_->Stderr())) {
      if (entry.value("message", "") == "Server started" && entry.contains("address")) {
        address_ = entry["address"].get<std::string>();
        // Before the first run the setup-key banner follows the start-up log: wait for its
        // last line, so that SetupKeys() sees it.
        HttpReply status = Http("GET", Url("/api/tallowfen/v1/system/init-status"));
        if (status.status == 401) {
          // The banner wait gets what is left of the caller's timeout: after 4 s of 30 s, 26 s
          // remain.
          auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
          return process_->WaitForOutput("╝\n", false, left);
        }
        return true;
      }
    }
    // Ends the wait early when the server has exited, for instance over a bad configuration.
    if (!process_->Running()) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return false;
}

// For a server that has already ended, no signal is sent and its recorded exit code is returned;
// -1 when none was launched. process_ is kept, so the output can still be read afterwards.
int Server::Stop(Millis timeout) {
  if (!process_) return -1;
  process_->Signal(SIGTERM);
  return process_->Wait(timeout);
}

std::string Server::Url(std::string_view path) const {
  // address_ is set by Start() alone; after a bare Launch() it is empty or still that of an
  // earlier run.
  return fmt::format("http://{}{}", address_, path);
}

RunResult Server::RunCommand(std::vector<std::string> args, std::string stdin_text,
                             Millis timeout) {
  Process::Options p = CommandOptions(args);
  p.stdin_text = std::move(stdin_text);
  // Runs in a Process of its own, so process_ and the server's output are left alone, even while
  // the server is running.
  return RunOnce(std::move(p), timeout);
}

std::vector<std::string> Server::SetupKeys() const {
  std::vector<std::string> keys;
  std::istringstream lines(Stdout());
  std::string line;
  bool next_is_key = false;
  while (std::getline(lines, line)) {
    if (next_is_key) {
      // "║  <32 hex digits>   ║"
      size_t start = line.find_first_of("0123456789abcdef");
      // The bytes of the border character are not ASCII hex digits, so the search stops at the key
      // itself; the length of 32 cuts off the padding and the right border.
      if (start != std::string::npos) keys.push_back(line.substr(start, 32));
      next_is_key = false;
    }
    // Tested after the key is taken, so that the heading arms the flag for the following line and
    // is not read as a key itself.
    if (line.find("SETUP KEY") != std::string::npos) next_is_key = true;
  }
  return keys;
}

// ---- Logs and HTTP

std::vector<nlohmann::json> LogEntries(std::string_view output) {
  std::vector<nlohmann::json> entries;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;  // a line still being written
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    // Skips plain text such as the setup-key banner without trying to parse it.
    if (line.empty() || line.front() != '{') continue;
    // The `false` turns exceptions off: a malformed line gives a discarded value, which the next
    // line drops.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) entries.push_back(std::move(j));
  }
  return entries;
}

// An empty `fields` object matches the first entry.
std::optional<nlohmann::json> FindLogEntry(std::string_view output, const nlohmann::json& fields) {
  for (nlohmann::json& e : LogEntries(output)) {
    bool matches = true;
    for (const auto& [key, value] : fields.items()) {
      auto it = e.find(key);
      if (it == e.end() || *it != value) {
        matches = false;
        break;
      }
    }
    // The entry can be moved out because the vector is a temporary that lives until the loop ends.
    if (matches) return std::move(e);
  }
  return std::nullopt;
}

bool HasLogMessage(std::string_view output, std::string_view message) {
  // Compares the whole message; a part of it does not match.
  return FindLogEntry(output, {{"message", std::string(message)}}).has_value();
}

nlohmann::json HttpReply::Json() const {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

std::string HttpReply::Header(std::string_view name) const {
  std::string lower(name);
  // The cast is needed because tolower() is undefined for negative char values, which bytes above
  // 127 can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(lower);
  return it == headers.end() ? std::string() : it->second;
}

HttpReply Http(std::string_view method, const std::string& url,
               const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  framework::httpclient::Request req;
  req.method = std::string(method);
  req.url = url;
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  req.body = std::move(body);
  req.timeout = Millis(60'000);
  HttpReply reply;
  auto res = framework::httpclient::Do(base::Context::Background(), req);
  if (!res) {
    // The status stays 0, which no HTTP response carries, so a test can tell a transport failure
    // from an error reply.
    reply.body = res.error().Text();
    return reply;
  }
  reply.status = res->status;
  reply.body = res->body;
  for (const auto& [k, v] : res->headers.fields()) {
    std::string lower = k;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Header() looks names up in lower case, so they are stored that way. Of names that become
    // equal, the last value wins.
    reply.headers[lower] = v;
  }
  return reply;
}

HttpReply HttpJson(std::string_view method, const std::string& url, const nlohmann::json& body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  // Added here for each call, so callers should not pass a Content-Type of their own.
  headers.emplace_back("Content-Type", "application/json");
  return Http(method, url, headers, body.dump());
}

std::string UrlEncode(std::string_view text) {
  std::string out;
  // Works on bytes, not characters: "a = 'é'" in UTF-8 becomes "a%20%3D%20%27%C3%A9%27". The
  // unsigned type keeps bytes above 127 valid for isalnum() and at two hex digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void MultipartForm::AddField(std::string_view name, std::string_view value) {
  // Name and value are inserted as they are, so a name must not contain a double quote, nor a
  // value the boundary line.
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                        boundary_, name, value);
}

void MultipartForm::AddFile(std::string_view name, std::string_view filename,
                            std::string_view content_type, std::string_view bytes) {
  parts_ += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: {}\r\n\r\n{}\r\n",
      boundary_, name, filename, content_type, bytes);
}

// The closing boundary goes into the returned copy and not into parts_, so parts can still be
// added after a call.
std::string MultipartForm::Body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

std::string MultipartForm::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

Session SignIn(const Server& server, std::string_view collection, const std::string& identity,
               const std::string& password) {
  HttpReply r = HttpJson(
      "POST", server.Url(fmt::format("/api/collections/{}/auth-with-password", collection)),
      {{"identity", identity}, {"password", password}});
  nlohmann::json j = r.Json();
  // The raw body is kept as a JSON string, so a test can print it even when it is not JSON.
  if (r.status != 200 || !j.is_object()) return Session{"", nlohmann::json(r.body)};
  return Session{j.value("token", ""), j.value("record", nlohmann::json::object())};
}

Session InitializeFirstUser(const Server& server, const std::string& email,
                            const std::string& password) {
  std::vector<std::string> keys = server.SetupKeys();
  // Needs a Start() that returned true, as that has waited for the banner. A system that is
  // already initialised prints no key and ends here.
  if (keys.size() != 1) return Session{"", nlohmann::json("no setup key on standard output")};
  HttpReply init =
      HttpJson("POST", server.Url("/api/tallowfen/v1/system/initialize"),
               {{"email", email}, {"password", password}}, {{"X-Setup-Key", keys.front()}});
  if (init.status != 200) return Session{"", nlohmann::json(init.body)};
  return SignIn(server, "users", email, password);
}

std::string SmtpYaml(int port) {
  // A top-level section for `extra_yaml`. When combined with kQuickPipelineYaml it must come
  // second, since that text begins by continuing the importer section.
  return fmt::format("smtp:\n  enabled: true\n  host: \"127.0.0.1\"\n  port: {}\n  tls: false\n",
                     port);
}

Session AddUserInNewAccount(const Server& server, const Session& admin, const std::string& email,
                            const std::string& password, const std::string& account_name) {
  // Builds ".../users/records" for creating a record and ".../users/records/ID" for changing one.
  auto records = [&](const std::string& collection, const std::string& id = "") {
    return server.Url("/api/collections/" + collection + "/records" + (id.empty() ? "" : "/" + id));
  };
  // User and account refer to each other, so it takes three requests: create the user, create the
  // account with that user as owner, then set the account on the user. Signing in comes last, so
  // the returned record is fetched after the account was set.
  HttpReply user = HttpJson(
      "POST", records("users"),
      {{"email", email}, {"password", password}, {"passwordConfirm", password}, {"verified", true}},
      admin.Auth());
  if (user.status != 200) return Session{"", nlohmann::json(user.body)};
  const std::string user_id = user.Json().value("id", "");
  HttpReply account = HttpJson("POST", records("accounts"),
                               {{"name", account_name}, {"owner", user_id}}, admin.Auth());
  if (account.status != 200) return Session{"", nlohmann::json(account.body)};
  HttpReply member = HttpJson("PATCH", records("users", user_id),
                              {{"account", account.Json().value("id", "")}}, admin.Auth());
  if (member.status != 200) return Session{"", nlohmann::json(member.body)};
  return SignIn(server, "users", email, password);
}

std::string UploadedDocument::DocumentId() const {
  if (!documents.is_object()) return "";
  const nlohmann::json items = documents.value("items", nlohmann::json::array());
  // The check for an empty list must come first: indexing a const JSON array past its end is
  // undefined.
  return items.empty() || !items[0].is_object() ? "" : items[0].value("id", "");
}

UploadedDocument UploadDocumentFile(const Server& server, const Session& who,
                                    const DocumentUpload& upload) {
  MultipartForm form;
  form.AddField("workspace_id", upload.workspace_id);
  form.AddField("account", upload.account);
  form.AddField("original_filename", upload.filename);
  if (upload.with_size) form.AddField("size", std::to_string(upload.bytes.size()));
  form.AddField("binary_checksum", upload.checksum);
  form.AddFile("file_data", upload.filename, upload.content_type, upload.bytes);
  auto headers = who.Auth();
  // Carries the boundary, without which the server could not split the body into its parts.
  headers.emplace_back("Content-Type", form.ContentType());
  UploadedDocument out;
  out.file =
      Http("POST", server.Url("/api/collections/vq_document_files/records"), headers, form.Body());
  // For a file id of "abc" the filter is document_file_id = 'abc', sent as
  // document_file_id%20%3D%20%27abc%27. The list is fetched once, without waiting for later
  // records.
  const std::string filter = "document_file_id = '" + out.file.Json().value("id", "") + "'";
  out.documents =
      Http("GET", server.Url("/api/collections/vq_documents/records?filter=" + UrlEncode(filter)),
           who.Auth())
          .Json();
  return out;
}

HttpReply StartDocumentProcessing(const Server& server, const Session& who, const std::string& ws,
                                  const std::string& doc) {
  return HttpJson(
      "POST",
      server.Url("/api/tallowfen/v1/workspaces/" + ws + "/documents/" + doc + "/start-processing"),
      nlohmann::json::object(), who.Auth());
}

void DataDb::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

DataDb::DataDb(const std::filesystem::path& file, Mode mode) {
  sqlite3* db = nullptr;
  // Neither mode includes SQLITE_OPEN_CREATE, so a missing file makes ok() false instead of
  // creating an empty database.
  const int flags = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed too.
    sqlite3_close(db);
    return;
  }
  db_.reset(db);
  // A read-only connection gets no such wait, so a query that meets a lock fails at once and Int()
  // gives -1.
  if (mode == Mode::kReadWrite) sqlite3_busy_timeout(db, 10'000);
}

std::string DataDb::Exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
  // The fallback text keeps a failure without a message from looking like the empty string of
  // success.
  std::string text = err ? err : "error";
  sqlite3_free(err);
  return text;
}

int64_t DataDb::Int(const std::string& sql) const {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return -1;
  // Finalizes the statement on each return path; sqlite3_close() refuses to close a connection
  // that still has open statements.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
  // A NULL column reads as 0, and a stored -1 cannot be told from a failure.
  return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace tallowfen::e2e
