/*
 * Helps process start-up with two things: finding the subcommand in the raw arguments, and turning
 * a failure into a report an operator can act on. The argument scan works on the text alone,
 * without knowing which flags exist. For failures, hints are chosen mostly by matching words in
 * the error text and can then be printed under the error by the report formatter. The functions
 * keep no state and print nothing themselves.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include "importer/provider.h"

namespace tallowfen::app {
namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// An empty argument counts as a value; a lone "-" counts as a flag.
bool LooksLikeFlagValue(const std::string& arg) { return arg.empty() || arg[0] != '-'; }

}  // namespace

// Returns an index into args, or -1 when there is no subcommand; the scan starts at 1 to pass over
// the program name. A flag without "=" takes the next word as its value unless that word starts
// with "-". So "app --dir data serve" gives 3, and "app --dir=data serve" gives 2. After "--" the
// next argument is taken whatever it looks like.
int SubcommandArgIndex(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return i + 1 < args.size() ? static_cast<int>(i + 1) : -1;
    if (LooksLikeFlagValue(a)) return static_cast<int>(i);
    if (a.find('=') == std::string::npos && i + 1 < args.size() && LooksLikeFlagValue(args[i + 1]))
      ++i;
  }
  return -1;
}

// The result is also empty when the argument found is itself an empty string.
std::string FirstPositionalSubcommand(const std::vector<std::string>& args) {
  int at = SubcommandArgIndex(args);
  return at < 0 ? std::string() : args[at];
}

// No error stays no error, so a caller can pass on an outcome without testing it first.
std::optional<base::Error> WrapServeError(std::string_view context,
                                          const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return base::Wrap(context, *err);
}

// The tests are independent and case-sensitive, so one error can collect several groups of hints,
// in the order below. No error, or one that matches nothing, gives an empty list.
std::vector<std::string> StartupHints(const std::optional<base::Error>& err) {
  std::vector<std::string> hints;
  if (!err) return hints;
  // Hints for the operator, printed beside the error at start-up: they decide no answer, and a
  // failure of an outside library or service says what it is only in its words.
  const std::string& text = err->Text();
  auto add = [&](std::initializer_list<std::string_view> lines) {
    for (auto l : lines) hints.emplace_back(l);
  };
  if (base::As<importer::UnreachableError>(*err) ||
      Contains(text, "docling importer unreachable") || Contains(text, "importer unreachable")) {
    add({"Start Docling-serve before running tallowfen serve (Personal edition requires it).",
         "See README.md, section \"Running locally\": scripts/run starts a stand-in of the "
         "conversion service on the port of importer.url.",
         "Confirm importer.url in your config matches the Docling port (default "
         "http://localhost:8491).",
         "Check nothing else is bound to that port and Docling logs for startup errors."});
  }
  if (Contains(text, "embedding model dimension") || Contains(text, "VQ_VECTOR_DIMENSIONS")) {
    add({"Set vector.dimensions to match your embedding model output size.",
         "Verify llm.embedding_model is pulled in Ollama: ollama pull <model>",
         "Confirm Ollama is running at llm.url (default http://localhost:11434)."});
  }
  // A refused connection alone could concern any service, so it counts only when the text also
  // holds Ollama's default port.
  if (Contains(text, "ollama") ||
      (Contains(text, "connection refused") && Contains(text, "11434"))) {
    add(
        {"Start Ollama (default http://localhost:11434) and pull the models named in your config "
         "(llm.model, llm.embedding_model)."});
  }
  if (Contains(text, "encryption")) {
    add(
        {"Make sure server.encryption_key points to a readable file (see config.example.yaml, the "
         "personal edition's example configuration).",
         "If secrets/encryption_key is missing, scripts/run creates it (or run: mkdir -p secrets "
         "&& openssl rand -hex 32 > secrets/encryption_key)."});
  }
  // A text with "vec0 table" also meets the next test, so it gets these six lines followed by the
  // rebuild hint. The inserted-vector message alone gets just these six.
  if (Contains(text, "schema_dimension_mismatch") || Contains(text, "vec0 table") ||
      Contains(text, "Dimension mismatch for inserted vector")) {
    add(
        {"The sqlite-vec table in the framework's database (<data dir>/data.db, tf_data/data.db by "
         "default) was created with a different vector.dimensions than the current config.",
         "This happens when one data directory served two configurations of different widths "
         "(for example 1024 and 768).",
         "Fix A: use a separate data directory (--dir) per edition or configuration.",
         "Fix B: reset vectors (stops the mismatch; re-run document embedding afterward):",
         "    sqlite3 tf_data/data.db \"DROP TABLE IF EXISTS vq_vec_chunks; DELETE FROM "
         "vq_vec_collection_registry;\"",
         "Then restart tallowfen and re-process affected documents."});
  }
  if (Contains(text, "sqlite-vec") || Contains(text, "vec0")) {
    add(
        {"Rebuild with native SQLite extension support, the embedded web front end, full-text "
         "search and the personal edition: scripts/setup && scripts/build (sqlite-vec's vec0.so "
         "must be present)."});
  }
  return hints;
}

// Only supplies the text; the caller has to check that both settings are off.
std::string LoggingDestinationHint() {
  return "logging.stderr_output and logging.framework_forward are both off, so the application's "
         "own log entries are written nowhere; set logging.stderr_output: true for console output "
         "during local development, or logging.framework_forward: true to keep them in the "
         "framework's log store.";
}

// With the label "serve", the error "x" and one hint "a", the result is the line "serve: x"
// followed by an indented arrow line with "a". Every line ends in a newline, and without hints
// only the first remains.
std::string FormatExitReport(std::string_view label, const base::Error& err,
                             const std::vector<std::string>& hints) {
  std::string out = fmt::format("{}: {}\n", label, err.Text());
  for (const std::string& h : hints) out += fmt::format("  → {}\n", h);
  return out;
}

}  // namespace tallowfen::app
