/*
 * Runs one program in a forked child that leads its own process group, and returns what it wrote
 * and how it ended. The input is first copied into an in-memory file that becomes the child's
 * standard input, while two pipes bring its output and errors back. The parent then goes through
 * two loops: the first reads both pipes until they close or the child is killed, the second waits
 * for the child's end without reaping it. Both loops watch the deadline and the caller's stop
 * flag. Last, the group is killed, the child reaped and its wait status turned into the result,
 * unless a kill has already set one.
 */
#include "convert-standin/confine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tallowfen::convert_standin {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so no descriptor
// is closed twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Carries on after short writes and interrupted calls. A write that takes nothing counts as a
// failure, or the loop would never end.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Failf("write: {}", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The input as an in-memory file positioned at its start.
base::Result<Fd> InputFile(std::string_view input) {
  // With a file in place of a pipe, the parent need not feed input while it drains output, so the
  // two sides cannot block each other.
  Fd fd(static_cast<int>(::syscall(SYS_memfd_create, "convert-input", MFD_CLOEXEC)));
  if (fd.get() < 0) return base::Failf("memfd_create: {}", std::strerror(errno));
  if (auto w = WriteAll(fd.get(), input); !w) return base::Fail(w.error());
  // Writing left the shared offset at the end, where the child would read end of file at once.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return base::Failf("lseek: {}", std::strerror(errno));
  return fd;
}

void SetLimit(int resource, rlim_t value) {
  // Sets the soft and the hard limit alike, so an unprivileged child cannot raise it again.
  rlimit limit{value, value};
  (void)::setrlimit(resource, &limit);
}

}  // namespace

base::Result<ConfinedRun> RunConfined(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, std::string_view input,
                                      const ConfineLimits& limits, const std::atomic<bool>* stop) {
  if (argv.empty()) return base::Fail("no program to run");
  auto in = InputFile(input);
  if (!in) return base::Fail(in.error());
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of programs started by other threads. A stray copy of the
  // write end there would hold back end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // Everything the child needs is made before fork: between fork and exec it only makes system
  // calls.
  std::vector<char*> args, envp;
  // The pointers refer to the caller's strings, which stay untouched until the exec. The cast only
  // satisfies execve's signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Rounded up to whole seconds: a deadline of 1500 ms gives 2, and so a processor limit of 2 * 2
  // + 1 = 5 seconds.
  const auto deadline_seconds =
      static_cast<rlim_t>(std::chrono::ceil<std::chrono::seconds>(limits.deadline).count());
  const int in_fd = in->get(), out_fd = out_write.get(), err_fd = err_write.get();

  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return base::Failf("fork: {}", std::strerror(errno));
  // The copies made by dup2 do not carry close-on-exec, so descriptors 0, 1 and 2 survive while
  // everything from 3 up is closed. When execve fails, _exit(127) ends the child without running
  // the parent's exit handlers, and the caller sees kExited with code 127.
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    if (limits.address_space_bytes > 0) SetLimit(RLIMIT_AS, limits.address_space_bytes);
    // Processor time across all its threads, a backstop behind the deadline.
    SetLimit(RLIMIT_CPU, 2 * deadline_seconds + 1);
    // Stops regular files from growing; pipes are not subject to this limit, so output still
    // flows.
    SetLimit(RLIMIT_FSIZE, 0);
    SetLimit(RLIMIT_CORE, 0);
    SetLimit(RLIMIT_NOFILE, 256);
    // A signal mask and ignored signals outlast an exec, so both are reset for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Also here, so that the group exists before anything signals it.
  ::setpgid(pid, pid);
  // As long as the parent held a write end itself, the reads below would never see end of file.
  out_write.Reset();
  err_write.Reset();
  in->Reset();

  ConfinedRun run;
  auto deadline = started + limits.deadline;
  bool killed = false;
  // The first reason stands, since later calls return at once. The second kill reaches the child
  // even if the group could not be signalled.
  auto kill_group = [&](ConfinedRun::End why) {
    if (killed) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    killed = true;
    run.end = why;
  };
  bool out_open = true, err_open = true;
  char buf[65536];
  while ((out_open || err_open) && !killed) {
    if (stop && stop->load()) {
      kill_group(ConfinedRun::End::kStopped);
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      kill_group(ConfinedRun::End::kTimedOut);
      break;
    }
    // At most 100 ms, so that a stop request is noticed soon. The added 1 makes up for rounding
    // down: with 0.4 ms left, poll waits 1 ms instead of spinning on 0.
    int wait_ms = static_cast<int>(std::min<int64_t>(
        100, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1));
    // poll skips a negative descriptor, so a closed pipe no longer wakes the loop.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0},
                     {err_open ? err_read.get() : -1, POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int fd = i == 0 ? out_read.get() : err_read.get();
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Zero means that the last write end is closed, including those inherited by the child's own
      // children.
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 0) {
        run.out.append(buf, static_cast<size_t>(n));
        // The output is kept as read, so it may pass the cap by up to one buffer. Output of
        // exactly the cap is accepted.
        if (run.out.size() > limits.max_output_bytes) kill_group(ConfinedRun::End::kOutputTooLarge);
      } else if (run.err.size() < limits.max_error_bytes) {
        // Reading goes on past the cap so that the child does not block on a full pipe. With
        // 60,000 bytes held of 65,536, a read of 10,000 adds 5,536.
        run.err.append(
            buf, std::min<size_t>(static_cast<size_t>(n), limits.max_error_bytes - run.err.size()));
      }
    }
  }
  // Both pipes are closed (or the child was killed): wait for its end, still under the deadline.
  // It is left a zombie until whatever it left behind in its group is killed, so that the
  // group's id cannot pass to another process meanwhile.
  for (;;) {
    // Zeroed because WNOHANG reports a child that is still running as success with si_pid 0. After
    // a kill the call may block, since SIGKILL is sure to end the child.
    siginfo_t info{};
    int r =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (killed ? 0 : WNOHANG));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || info.si_pid == pid) break;
    // A child can close both outputs and keep running, so the stop flag and the deadline matter
    // here as well.
    if (stop && stop->load()) {
      kill_group(ConfinedRun::End::kStopped);
    } else if (Clock::now() >= deadline) {
      kill_group(ConfinedRun::End::kTimedOut);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  // After a kill the reason set by kill_group stays, and exit_code and signal keep their defaults.
  if (!killed) {
    if (WIFEXITED(status)) {
      run.end = ConfinedRun::End::kExited;
      run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      run.end =
          WTERMSIG(status) == SIGXCPU ? ConfinedRun::End::kTimedOut : ConfinedRun::End::kSignalled;
      run.signal = WTERMSIG(status);
    }
  }
  return run;
}

}  // namespace tallowfen::convert_standin
