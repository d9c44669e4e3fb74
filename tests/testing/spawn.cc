/*
 * Starts a child process with its own arguments, environment, standard streams, directory and
 * limits. Strings and pointer arrays are prepared before fork(), because in a threaded parent the
 * child may make only async-signal-safe calls, which rules out allocating. The child then sets
 * itself up and calls execve(); it exits with 126 when a setup step fails and 127 when the program
 * cannot be run.
 */
#include "testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace tallowfen::testing {
namespace {

// The parent's environment with `changes` applied, as "NAME=value" texts.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    if (!changes.contains(name)) out.emplace_back(*e);
  }
  for (const auto& [name, value] : changes) {
    // An empty value removes the variable, since the loop above has already left out the inherited
    // one.
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

// Makes `fd` the child's descriptor `target`; async-signal-safe.
bool MoveTo(int fd, int target) { return fd < 0 || fd == target || dup2(fd, target) == target; }

}  // namespace

pid_t Spawn(const SpawnOptions& options) {
  // Everything the child reads is made here, before the fork.
  const std::string program = options.program.string();
  std::vector<std::string> args = options.args;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Environment(options.env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `env`, which must stay unchanged until execve().
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  const std::string out_path = options.stdout_path.string();
  const std::string err_path = options.stderr_path.string();
  rlimit files{};
  if (options.max_open_files) files.rlim_cur = files.rlim_max = rlim_t(*options.max_open_files);
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  // The parent returns here, also with -1 when fork() failed.
  if (pid != 0) return pid;
  // The child: async-signal-safe calls only from here on.
  int out_fd = options.stdout_fd, err_fd = options.stderr_fd;
  if (!out_path.empty()) out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err_path.empty()) {
    // One path for both streams shares one descriptor and so one file offset; two separate opens
    // would overwrite each other's output.
    err_fd =
        err_path == out_path ? out_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if ((!out_path.empty() && out_fd < 0) || (!err_path.empty() && err_fd < 0)) _exit(126);
  if (!MoveTo(options.stdin_fd, 0) || !MoveTo(out_fd, 1) || !MoveTo(err_fd, 2)) _exit(126);
  for (int fd : options.close_fds) {
    if (fd > 2) close(fd);
  }
  // Comes after the output files are opened, so their relative paths start from the parent's
  // directory, while a relative program path starts from `cwd`.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  // Set after the opens and dup2() calls, so a low limit cannot make those fail.
  if (options.max_open_files && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
  // The test runner may block signals; the child starts with none blocked.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(program.c_str(), argv.data(), envp.data());
  _exit(127);
}

}  // namespace tallowfen::testing
