// The process's crash report. Once installed, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) or an exception that nothing catches (std::terminate) writes
//
//   panic: <what happened>
//   <the stack, one frame a line>
//   <an empty line>
//
// to standard error and ends the process with the given exit code. An uncaught exception is
// reported where it was thrown: the stack is not unwound before std::terminate runs, so the
// frames lead to the throw. Frames carry function names for the symbols the binary exports
// (link with -rdynamic); otherwise the module and offset.
//
// Thread-safety: InstallCrashHandler is called once, on the main thread, before the work it
// guards; the handlers may then run on any thread (the first crash reports, later ones wait).
#pragma once

#include <string_view>

namespace tallowfen::framework::crash {

// Installs the signal handlers (on an alternate stack for the calling thread, so that a stack
// overflow there is reported too) and the terminate handler. Calling it again changes the exit
// code only.
void InstallCrashHandler(int exit_code);

// Writes "panic: <message>\n", the calling thread's stack and "\n" to `fd`. Async-signal-safe
// once InstallCrashHandler has run (the unwinder is loaded then).
void WritePanicReport(int fd, std::string_view message);

}  // namespace tallowfen::framework::crash
