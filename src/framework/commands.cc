// The command line of the framework: the root command with its persistent flags, serve,
// superuser and migrate.
#include <algorithm>
#include <iostream>

#include "base/log/log.h"
#include "framework/app_internal.h"

namespace tallowfen::framework {
namespace {

// The auth collection that the superuser commands look up, create and delete records in.
constexpr std::string_view kSuperusers = "_superusers";

// Runs `fn`, turning an escaped exception into an error.
base::Status Guard(const App::CommandFunc& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Failf("command failed: {}", e.what());
  } catch (...) {
    return base::Fail("command failed");
  }
}

// CLI11 parses a vector from its back and consumes it, so it expects the last argument first:
// {"serve", "--dev"} goes in as {"--dev", "serve"}.
std::vector<std::string> Reversed(std::vector<std::string> args) {
  std::reverse(args.begin(), args.end());
  return args;
}

// Called by the commands themselves, not before parsing, so asking for help or mistyping a flag
// bootstraps nothing. An app its host program has already bootstrapped is used as it is.
base::Status EnsureBootstrapped(App& app) {
  if (app.IsBootstrapped()) return base::Ok();
  return app.Bootstrap();
}

// The password from the argument, else the first line of `in`.
base::Result<std::string> ReadPassword(const std::string& arg, std::istream& in) {
  if (!arg.empty()) return arg;
  std::string line;
  // getline drops the newline but keeps the carriage return of a CRLF line, which the loop below
  // strips: "abc\r" becomes "abc". Spaces are kept as part of the password.
  if (!std::getline(in, line)) return base::Fail("missing password");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return base::Fail("missing password");
  return line;
}

// Serves three commands through its two switches: create allows only a new record, update only an
// existing one, upsert both. The password is read before the lookup, so a missing one is reported
// first.
base::Status SaveSuperuser(App& app, App::Impl& m, bool allow_create, bool allow_update) {
  if (auto st = EnsureBootstrapped(app); !st) return st;
  store::Store& s = app.Store();
  if (m.su_email.empty()) return base::Fail("missing email address");
  auto password = ReadPassword(m.su_password, *m.in);
  if (!password) return base::Fail(password.error());
  auto existing = s.FindAuthRecordByEmail(kSuperusers, m.su_email);
  std::optional<store::Record> record;
  if (existing) {
    if (!allow_update) return base::Failf("superuser \"{}\" already exists", m.su_email);
    record = std::move(*existing);
  } else {
    // Only a lookup that found nothing may lead to a new record. Any other error is returned, so a
    // storage failure is not mistaken for a missing superuser.
    if (!base::Is(existing.error(), base::ErrNotFound())) return base::Fail(existing.error());
    if (!allow_create) return base::Failf("superuser \"{}\" does not exist", m.su_email);
    auto created = s.NewRecord(kSuperusers);
    if (!created) return base::Fail(created.error());
    record = std::move(*created);
    record->Set("email", m.su_email);
    record->Set("verified", true);
  }
  // For an existing superuser this is the only change; the verified flag is set on new records
  // alone.
  record->SetPassword(*password);
  if (auto st = s.Save(*record); !st) {
    std::string detail = st.error().Text();
    // Validation errors are spelled out per field and joined with "; ", as in "email: ...;
    // password: ...", in place of the general error text.
    if (const auto* errs = base::As<store::ValidationErrors>(st.error())) {
      detail.clear();
      for (const auto& [field, fe] : errs->fields) {
        if (!detail.empty()) detail += "; ";
        detail += field + ": " + fe.message;
      }
    }
    return base::Failf("failed to save superuser \"{}\": {}", m.su_email, detail);
  }
  *m.out << "Successfully saved superuser \"" << m.su_email << "\"!\n";
  return base::Ok();
}

base::Status DeleteSuperuser(App& app, App::Impl& m) {
  if (auto st = EnsureBootstrapped(app); !st) return st;
  if (m.su_email.empty()) return base::Fail("missing email address");
  auto existing = app.Store().FindAuthRecordByEmail(kSuperusers, m.su_email);
  if (!existing) {
    // A superuser that is already gone counts as success, so the command can be repeated in
    // scripts.
    if (base::Is(existing.error(), base::ErrNotFound())) {
      *m.out << "Superuser \"" << m.su_email << "\" is missing or already deleted.\n";
      return base::Ok();
    }
    return base::Fail(existing.error());
  }
  if (auto st = app.Store().Delete(*existing); !st) {
    return base::Fail(base::Wrapf(st.error(), "failed to delete superuser \"{}\"", m.su_email));
  }
  *m.out << "Successfully deleted superuser \"" << m.su_email << "\"!\n";
  return base::Ok();
}

}  // namespace

// Options are bound to fields of `m`, which parsing writes to directly, so `m` must outlive the
// root command. The root has to exist before the default commands are added, because AddCommand
// attaches them to it.
void BindCommandLine(App& app, App::Impl& m) {
  m.root = std::make_unique<CLI::App>(m.options.description, m.options.name);
  CLI::App& root = *m.root;
  // Lets a sub-command pass flags it does not know up to its parent, so "serve --dir x" works like
  // "--dir x serve".
  root.fallthrough(true);
  // Parsing fills a separate field; data_dir takes the value over only once a parse has succeeded.
  root.add_option("--dir", m.data_dir_flag, "the data directory")->capture_default_str();
  root.add_flag("--dev", m.dev, "development mode (more logging)");
  root.add_option("--encryptionEnv", m.encryption_env,
                  "the name of the environment variable whose value encrypts the settings");
  if (m.options.default_commands) {
    app.AddSuperuserCommand();
    app.AddServeCommand();
  }
}

CLI::App& App::RootCommand() { return *impl_->root; }

CLI::App& App::AddCommand(std::string name, std::string description, CommandFunc run,
                          CLI::App* parent) {
  Impl& m = *impl_;
  CLI::App* where = parent ? parent : m.root.get();
  CLI::App* sub = where->add_subcommand(std::move(name), std::move(description));
  sub->fallthrough(true);
  // Functions are found by the command's address, which stays valid because the parent owns the
  // sub-command. One added without a function gets no entry, and Execute prints its help instead.
  if (run) m.commands[sub] = std::move(run);
  return *sub;
}

CLI::App& App::AddServeCommand() {
  Impl& m = *impl_;
  // Repeated calls return the command already added; registering the name twice would make CLI11
  // throw. The address is read when the command runs, so a parsed --http value takes effect.
  if (m.serve_cmd) return *m.serve_cmd;
  CLI::App& cmd = AddCommand("serve", "Starts the web server (default)",
                             [this] { return Serve(impl_->http_address); });
  cmd.add_option("--http", m.http_address, "the address to listen on")->capture_default_str();
  m.serve_cmd = &cmd;
  return cmd;
}

CLI::App& App::AddSuperuserCommand() {
  Impl& m = *impl_;
  if (m.superuser_cmd) return *m.superuser_cmd;
  CLI::App& cmd = AddCommand("superuser", "Manages superusers", nullptr);
  // Exactly one sub-command is required, so "superuser" alone is a parse error.
  cmd.require_subcommand(1);
  struct Sub {
    const char* name;
    const char* help;
    bool create, update;
  };
  for (Sub s : {Sub{"create", "Creates a new superuser", true, false},
                Sub{"upsert", "Creates or updates a superuser", true, true},
                Sub{"update", "Changes the password of a superuser", false, true}}) {
    // `s` is captured by value because the loop variable is gone by the time the command runs.
    CLI::App& c = AddCommand(
        s.name, s.help, [this, s] { return SaveSuperuser(*this, *impl_, s.create, s.update); },
        &cmd);
    // Names without dashes are positional. All four sub-commands share these two fields, which
    // works because one of them runs per parse and Execute clears both beforehand.
    c.add_option("email", m.su_email, "the superuser's e-mail address")->required();
    c.add_option("password", m.su_password,
                 "the password (read from standard input when not given)");
  }
  CLI::App& del = AddCommand(
      "delete", "Deletes a superuser", [this] { return DeleteSuperuser(*this, *impl_); }, &cmd);
  del.add_option("email", m.su_email, "the superuser's e-mail address")->required();
  m.superuser_cmd = &cmd;
  return cmd;
}

CLI::App& App::AddMigrateCommand(MigrateCommandOptions options) {
  Impl& m = *impl_;
  // Stored before the early return, so a later call still replaces the options; the "up" command
  // reads them when it runs.
  m.migrate_options = options;
  if (m.migrate_cmd) return *m.migrate_cmd;
  CLI::App& cmd = AddCommand("migrate", "Applies or reverts migrations", nullptr);
  cmd.require_subcommand(1);
  AddCommand(
      "up", "Applies every pending migration",
      [this]() -> base::Status {
        if (auto st = EnsureBootstrapped(*this); !st) return st;
        store::MigrationRunner runner(Store(), Migrations());
        auto applied = runner.Up();
        if (!applied) return base::Fail(base::Wrap("failed to apply migrations", applied.error()));
        if (applied->empty()) *impl_->out << "No new migrations to apply.\n";
        for (const auto& name : *applied) *impl_->out << "Applied " << name << "\n";
        if (impl_->migrate_options.automigrate) {
          log::Debug().Msg("Automigrate has no effect: migrations are registered in code");
        }
        return base::Ok();
      },
      &cmd);
  CLI::App& down = AddCommand(
      "down", "Reverts the last applied migrations",
      [this]() -> base::Status {
        if (auto st = EnsureBootstrapped(*this); !st) return st;
        // Refuses zero and negative counts before a runner is built. Without an argument the count
        // is 1.
        if (impl_->migrate_down_count < 1) return base::Fail("the count must be at least 1");
        store::MigrationRunner runner(Store(), Migrations());
        auto reverted = runner.Down(impl_->migrate_down_count);
        if (!reverted)
          return base::Fail(base::Wrap("failed to revert migrations", reverted.error()));
        if (reverted->empty()) *impl_->out << "No migrations to revert.\n";
        for (const auto& name : *reverted) *impl_->out << "Reverted " << name << "\n";
        return base::Ok();
      },
      &cmd);
  down.add_option("count", m.migrate_down_count, "how many migrations to revert")
      ->capture_default_str();
  m.migrate_cmd = &cmd;
  return cmd;
}

void App::SetServeHttp(std::string address) {
  std::lock_guard<std::mutex> g(impl_->cli_mu);
  impl_->http_address = std::move(address);
  // The help text copied the default when the option was added, so it has to be updated here. If
  // serve is added later, it picks up the new address by itself.
  if (impl_->serve_cmd) {
    if (CLI::Option* o = impl_->serve_cmd->get_option_no_throw("--http")) {
      o->default_str(impl_->http_address);
    }
  }
}

std::string App::ServeHttp() const {
  std::lock_guard<std::mutex> g(impl_->cli_mu);
  return impl_->http_address;
}

std::string App::HelpText() const { return impl_->root->help(); }

// Reads only the leading flags, ahead of Execute: from {"--dir", "d", "serve", "--http", "x"} it
// parses {"--dir", "d"} and stops at "serve". It runs no command and prints nothing; a help
// request comes back as ErrHelpRequested.
base::Status App::ParseFlags(const std::vector<std::string>& args) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> g(m.cli_mu);
  // The arguments before the first sub-command; a value follows a flag that takes one.
  std::vector<std::string> before;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) before.push_back(a);
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      before.push_back(a);
      if (a.find('=') == std::string::npos) {
        const CLI::Option* opt = m.root->get_option_no_throw(a);
        // Takes the next argument along when the flag needs a value, or "d" in "--dir d" would
        // pass for the sub-command. "--dev" takes none, and "--dir=d" already holds its own.
        if (opt && opt->get_items_expected_min() > 0 && i + 1 < args.size())
          before.push_back(args[++i]);
      }
      continue;
    }
    break;  // the first positional argument is the sub-command
  }
  try {
    auto rev = Reversed(before);
    m.root->parse(rev);
  } catch (const CLI::CallForHelp&) {
    return base::Fail(ErrHelpRequested());
  } catch (const CLI::CallForAllHelp&) {
    return base::Fail(ErrHelpRequested());
  } catch (const CLI::ParseError& e) {
    return base::Fail(base::Wrap("parse flags", base::Error(e.what())));
  }
  m.data_dir = m.data_dir_flag;
  return base::Ok();
}

// Parses, picks the command and copies its function under the lock, then runs it after the lock is
// released. Help is printed here and still returned as ErrHelpRequested, so the caller can tell it
// from a completed command.
base::Status App::Execute(const std::vector<std::string>& args) {
  Impl& m = *impl_;
  CommandFunc run;
  {
    std::lock_guard<std::mutex> g(m.cli_mu);
    CLI::App* selected = m.root.get();
    // Values of an earlier run must not leak into this one.
    m.su_email.clear();
    // The password argument is optional: a leftover value would be used in place of reading
    // standard input.
    m.su_password.clear();
    m.migrate_down_count = 1;
    try {
      auto rev = Reversed(args);
      m.root->parse(rev);
    } catch (const CLI::CallForHelp&) {
      *m.out << m.root->help();
      return base::Fail(ErrHelpRequested());
    } catch (const CLI::CallForAllHelp&) {
      *m.out << m.root->help("", CLI::AppFormatMode::All);
      return base::Fail(ErrHelpRequested());
    } catch (const CLI::ParseError& e) {
      return base::Fail(base::Error(e.what()));
    }
    m.data_dir = m.data_dir_flag;
    while (!selected->get_subcommands().empty()) selected = selected->get_subcommands().front();
    // The loop above follows the parsed sub-commands down to the innermost, "create" for
    // "superuser create". Still being at the root means none was named: serve is the default if it
    // was added, else help is shown.
    if (selected == m.root.get()) {
      if (!m.serve_cmd) {
        *m.out << m.root->help();
        return base::Ok();
      }
      selected = m.serve_cmd;
    }
    auto it = m.commands.find(selected);
    if (it == m.commands.end()) {
      *m.out << selected->help();
      return base::Ok();
    }
    // A copy, because the map is guarded by the lock that ends with this block.
    run = it->second;
  }
  // Outside the lock: serve runs until stopped, and a stop may come from a command line run.
  return Guard(run);
}

}  // namespace tallowfen::framework
