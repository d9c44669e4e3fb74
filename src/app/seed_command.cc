/*
 * Implements database seeding from YAML and the generation of password hash lines for seed files.
 * A configuration value is first resolved to a path on disk, with embedded files copied out to
 * temporary ones, because the seeder reads from a path. The command then runs the seeder on that
 * file, or on a directory's YAML files in sorted order, and finally calls the cleanup that came
 * with the path. Both commands share one state object, which the option parser fills before their
 * callbacks read it.
 */
#include "app/seed_command.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "framework/app.h"
#include "framework/http/static.h"
#include "framework/security/crypto.h"
#include "framework/security/password.h"
#include "framework/security/random.h"
#include "log/log.h"
#include "seed/seed.h"

namespace tallowfen::app {
namespace {

namespace fs = std::filesystem;

// The comparison is case-sensitive, so "users.yml" passes and "users.YAML" does not.
bool IsYamlName(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// Replaces the content of an existing file. The mode is set exactly, whatever the process's umask
// gave the new file.
base::Status WriteFile0600(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a full disk may show only here; the stream is therefore
  // tested after the close and not just after the write.
  out.close();
  if (!out) return base::Fail(fmt::format("write {}", path.string()));
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return base::Fail(ec.message());
  return base::Ok();
}

std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// An argument other than "-" is returned unchanged. For "-" one line is read, and an empty line
// fails just as the end of input does. Trailing carriage returns are dropped, so "secret" typed
// with a CRLF ending gives "secret", while spaces are kept as part of the password.
base::Result<std::string> ReadPasswordArg(const std::string& arg, std::istream& in) {
  if (arg != "-") return arg;
  std::string line;
  if (!std::getline(in, line)) return base::Fail("missing password on standard input");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return base::Fail("missing password on standard input");
  return line;
}

}  // namespace

base::Status RunSeedFromYAML(framework::App& app, const fs::path& file,
                             const SeedRuntime& runtime) {
  return seed::RunSeedFromYAML(app, file, runtime.variables, runtime.secrets);
}

// On success the caller owns the directory and must remove it. Once the directory exists, each
// failure goes through the local fail helper, which deletes it with whatever was already written.
base::Result<fs::path> MaterializeAllEmbeddedSeedYAML(const framework::http::FileSet& seed_files) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return base::Fail(base::Wrap("create temp seed directory", base::Error(ec.message())));
  // mkdtemp replaces the six X characters in place, so the template must be a writable string, and
  // afterwards it holds the real directory name.
  std::string pattern = (tmp / "seed-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return base::Fail(base::Wrap("create temp seed directory", base::Error(std::strerror(errno))));
  fs::path dir = pattern;
  auto fail = [&](base::Error err) -> base::Result<fs::path> {
    fs::remove_all(dir, ec);
    return base::Fail(std::move(err));
  };
  int written = 0;
  for (const std::string& name : seed_files.Names()) {
    // Names with a slash lie in subdirectories and are skipped, as are files that are not YAML.
    // This also keeps each target directly inside the new directory, where no subdirectories are
    // created.
    if (name.find('/') != std::string::npos || !IsYamlName(name)) continue;
    const framework::http::StaticFile* f = seed_files.Find(name);
    if (!f || !f->bytes)
      return fail(base::Wrap(fmt::format("read embedded seed file {}", Quoted(name)),
                             base::Error("file does not exist")));
    if (auto st = WriteFile0600(dir / name, *f->bytes); !st)
      return fail(base::Wrap(fmt::format("write seed file {}", Quoted(name)), st.error()));
    ++written;
  }
  // An empty set is an error, so that a run with nothing to seed does not report success.
  if (written == 0) return fail(base::Error("no YAML seed files found in embedded data/seed"));
  return dir;
}

// The caller must call the returned cleanup once it has finished with the path. For a path given
// by the user the cleanup does nothing, and the path is not checked for existence here.
base::Result<SeedPath> ResolveSeedConfigPath(const std::string& value,
                                             const framework::http::FileSet& seed_files) {
  if (value.empty()) {
    auto dir = MaterializeAllEmbeddedSeedYAML(seed_files);
    if (!dir) return base::Fail(dir.error());
    fs::path d = *dir;
    // The cleanup holds its own copy of the path, since it runs after this function has returned.
    // Its error code is ignored, so a failed removal does not fail the command.
    return SeedPath{d, [d] {
                      std::error_code ec;
                      fs::remove_all(d, ec);
                    }};
  }
  constexpr std::string_view kEmbedded = "embedded:";
  if (!value.starts_with(kEmbedded)) return SeedPath{value, [] {}};
  // For "embedded:a.yaml" the nine-character prefix is cut off and "a.yaml" is looked up. The name
  // must be a plain file name; ".." is refused anywhere in it, so "a..b.yaml" fails too. The
  // extension is not checked.
  std::string name = value.substr(kEmbedded.size());
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    return base::Fail(fmt::format("invalid embedded seed filename {}", Quoted(name)));
  const framework::http::StaticFile* f = seed_files.Find(name);
  if (!f || !f->bytes)
    return base::Fail(base::Wrap(fmt::format("read embedded seed file {}", Quoted(name)),
                                 base::Error("file does not exist")));
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return base::Fail(base::Wrap("create temp seed file", base::Error(ec.message())));
  std::string pattern = (tmp / "seed-embedded-XXXXXX").string();
  // mkstemp both creates and opens the file, so no other process can take the name in between. The
  // resulting name has no YAML extension, which is fine because the command tests extensions only
  // when it lists a directory.
  int fd = mkstemp(pattern.data());
  if (fd < 0)
    return base::Fail(base::Wrap("create temp seed file", base::Error(std::strerror(errno))));
  fs::path file = pattern;
  const std::string& bytes = *f->bytes;
  // A write may accept only part of the data, so the loop continues from the offset reached: if 4
  // of 10 bytes are taken, the next call starts at byte 4 with 6 left.
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      // errno is saved first because closing and removing the file may overwrite it.
      int err = errno;
      ::close(fd);
      fs::remove(file, ec);
      return base::Fail(base::Wrap("write temp seed file", base::Error(std::strerror(err))));
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a write error that was delayed until now, so the file counts as complete
  // only after it succeeds.
  if (::close(fd) != 0) {
    int err = errno;
    fs::remove(file, ec);
    return base::Fail(base::Wrap("close temp seed file", base::Error(std::strerror(err))));
  }
  return SeedPath{file, [file] {
                    std::error_code remove_ec;
                    fs::remove(file, remove_ec);
                  }};
}

// Base64 carries 6 bits per character, so the 32 characters kept hold the first 24 bytes of the
// input. 32 bytes encode to 43 characters, of which 11 are dropped; an input under 24 bytes would
// give a shorter key.
std::string SeedTokenKey(std::string_view random_bytes) {
  return framework::security::Base64UrlEncode(random_bytes).substr(0, 32);
}

// The app is captured by pointer and must outlive the registered callbacks.
void AddSeedCommand(framework::App& app, SeedCommandOptions options) {
  struct State {
    SeedCommandOptions options;
    std::string seed_config;
    std::string password;
  };
  // The callbacks run after this function has returned, and the options are bound to strings
  // inside this object. The callbacks share its ownership, so those strings stay valid for them.
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // Lets the callback dereference the set without a null check; the default seeding then ends with
  // the error for an empty set.
  if (!state->options.seed_files)
    state->options.seed_files = std::make_shared<const framework::http::FileSet>();
  framework::App* a = &app;

  CLI::App& seed = app.AddCommand(
      "seed", "Seed the database with test data from a YAML configuration file",
      [a, state]() -> base::Status {
        SeedRuntime runtime = state->options.runtime ? state->options.runtime() : SeedRuntime{};
        auto resolved = ResolveSeedConfigPath(state->seed_config, *state->options.seed_files);
        if (!resolved) {
          log::Fatal().Err(resolved.error()).Msg("Failed to resolve seed config path");
          return base::Fail(resolved.error());
        }
        std::error_code ec;
        fs::file_status info = fs::status(resolved->path, ec);
        // A missing path may be reported through the error code or through the file status, so
        // both are tested, and the message has a fixed text for the second case.
        if (ec || !fs::exists(info)) {
          log::Fatal()
              .Err(base::Error(ec ? ec.message() : "no such file or directory"))
              .Msg("Failed to stat config path");
          return base::Fail("stat");
        }
        if (fs::is_directory(info)) {
          log::Info().Msgf("Starting YAML-based database seeding from directory: {}",
                           resolved->path.string());
          std::vector<std::string> files;
          // An error while opening or advancing ends the loop just as the last entry does; the
          // test of the error code after the loop tells the two apart. Subdirectories are not
          // entered, even one whose name ends in ".yaml".
          for (fs::directory_iterator it(resolved->path, ec), end; !ec && it != end;
               it.increment(ec)) {
            if (it->is_directory()) continue;
            if (IsYamlName(it->path().filename().string()))
              files.push_back((resolved->path / it->path().filename()).string());
          }
          if (ec) {
            log::Fatal().Err(base::Error(ec.message())).Msg("Failed to read directory");
            return base::Fail("read directory");
          }
          // Directory order is unspecified, so sorting makes runs repeatable and lets file names
          // set the order. It compares text, so "10-b.yaml" runs before "2-a.yaml". The first
          // failing file stops the run, after the earlier ones have been processed.
          std::sort(files.begin(), files.end());
          for (const std::string& file : files) {
            log::Info().Msgf("Processing seed file: {}", file);
            if (auto st = RunSeedFromYAML(*a, file, runtime); !st) {
              log::Fatal().Err(st.error()).Msgf("Failed to seed database from file: {}", file);
              return st;
            }
          }
          log::Info().Msg("Directory seeding completed successfully!");
        } else {
          log::Info().Msg("Starting YAML-based database seeding...");
          if (auto st = RunSeedFromYAML(*a, resolved->path, runtime); !st) {
            log::Fatal().Err(st.error()).Msg("Failed to seed database");
            return st;
          }
          log::Info().Msg("Seeding completed successfully!");
        }
        // Must follow the seeding, which still reads from this path.
        resolved->cleanup();
        return base::Ok();
      });
  seed.add_option("--seed-config", state->seed_config,
                  "Path to seed YAML file or directory; use embedded:filename for a single file "
                  "from data/seed (default: all embedded YAML, e.g. sample-v0.1.yaml and "
                  "wf-step-templates.yaml)");

  CLI::App& hash = app.AddCommand(
      "password-hash", "Generate a bcrypt password hash for use in seed files",
      [state]() -> base::Status {
        std::istream& in = state->options.in ? *state->options.in : std::cin;
        std::ostream& out = state->options.out ? *state->options.out : std::cout;
        auto password = ReadPasswordArg(state->password, in);
        if (!password) {
          log::Fatal().Err(password.error()).Msg("Failed to generate password hash");
          return base::Fail(password.error());
        }
        auto hashed = framework::security::HashPassword(*password, 10);
        if (!hashed) {
          log::Fatal().Err(hashed.error()).Msg("Failed to generate password hash");
          return base::Fail(hashed.error());
        }
        auto raw = framework::security::RandomBytes(32);
        if (!raw) {
          log::Fatal().Err(raw.error()).Msg("Failed to generate token key");
          return base::Fail(raw.error());
        }
        // Neither a bcrypt hash nor URL-safe base64 contains "|", so the line splits at one
        // unambiguous place.
        std::string line = *hashed + "|" + SeedTokenKey(*raw);
        out << line << "\n" << std::flush;
        return base::Ok();
      },
      &seed);
  hash.add_option("password", state->password,
                  "the password to hash (\"-\" reads it from standard input)")
      ->required();
}

}  // namespace tallowfen::app
