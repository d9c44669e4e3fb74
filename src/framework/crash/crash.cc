#include "framework/crash/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace tallowfen::framework::crash {
namespace {

constexpr int kMaxFrames = 128;
constexpr size_t kAltStackBytes = 64 * 1024;

std::atomic<int> exit_code{4};
std::atomic<bool> installed{false};
std::atomic<bool> crashing{false};
alignas(16) char alt_stack[kAltStackBytes];

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Only one thread reports; another one crashing meanwhile waits for the process to end.
void EnterCrash() {
  if (crashing.exchange(true)) {
    for (;;) ::pause();
  }
}

struct SignalName {
  int sig;
  const char* text;
};
constexpr SignalName kFatalSignals[] = {
    {SIGSEGV, "signal SIGSEGV: segmentation violation"},
    {SIGBUS, "signal SIGBUS: bus error"},
    {SIGFPE, "signal SIGFPE: floating-point exception"},
    {SIGILL, "signal SIGILL: illegal instruction"},
    {SIGABRT, "signal SIGABRT: abort"},
};

// "0x" and the hexadecimal digits of `value`, into `out` (at least 19 bytes).
std::string_view Hex(uintptr_t value, char* out) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0 && n < 16);
  out[0] = '0';
  out[1] = 'x';
  for (int i = 0; i < n; ++i) out[2 + i] = digits[n - 1 - i];
  return std::string_view(out, 2 + n);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  EnterCrash();
  const char* text = "fatal signal";
  for (const SignalName& s : kFatalSignals) {
    if (s.sig == sig) text = s.text;
  }
  // The message is assembled in a fixed buffer: nothing here may allocate.
  char message[160];
  size_t len = 0;
  auto append = [&](std::string_view part) {
    size_t n = part.size() < sizeof(message) - len ? part.size() : sizeof(message) - len;
    memcpy(message + len, part.data(), n);
    len += n;
  };
  append(text);
  if ((sig == SIGSEGV || sig == SIGBUS) && info != nullptr) {
    char hex[20];
    append(" at address ");
    append(Hex(reinterpret_cast<uintptr_t>(info->si_addr), hex));
  }
  WritePanicReport(STDERR_FILENO, std::string_view(message, len));
  ::_exit(exit_code.load());
}

void OnTerminate() {
  EnterCrash();
  // Not a signal context: the exception may be inspected. Its text is copied into a fixed
  // buffer so that the report itself allocates nothing more.
  char message[1024];
  size_t len = 0;
  auto set = [&](const char* a, const char* b) {
    len = 0;
    for (const char* part : {a, b}) {
      for (; part != nullptr && *part != '\0' && len < sizeof(message); ++part)
        message[len++] = *part;
    }
  };
  set("std::terminate called without an active exception", nullptr);
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      set(e.what(), nullptr);
    } catch (...) {
      set("unknown exception", nullptr);
    }
  }
  WritePanicReport(STDERR_FILENO, std::string_view(message, len));
  ::_exit(exit_code.load());
}

}  // namespace

void WritePanicReport(int fd, std::string_view message) {
  WriteAll(fd, "panic: ");
  WriteAll(fd, message);
  WriteAll(fd, "\n");
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, fd);
  WriteAll(fd, "\n");
}

void InstallCrashHandler(int code) {
  exit_code.store(code);
  if (installed.exchange(true)) return;
  // The first backtrace() loads the unwinder, which allocates: done here, not in a handler.
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t stack{};
  stack.ss_sp = alt_stack;
  stack.ss_size = sizeof(alt_stack);
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const SignalName& s : kFatalSignals) ::sigaction(s.sig, &action, nullptr);
  std::set_terminate(OnTerminate);
}

}  // namespace tallowfen::framework::crash
