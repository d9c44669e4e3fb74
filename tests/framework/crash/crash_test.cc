// The crash report of fatal signals and uncaught exceptions, each in a child process.
#include "framework/crash/crash.h"

#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

// Outside any anonymous namespace and not inlined, so that the binary exports its name and the
// report shows it as a frame.
[[gnu::noinline]] void CrashTestThrowSomewhereDeep() {
  throw std::runtime_error("the ledger is unbalanced");
}

namespace tallowfen::framework::crash {
namespace {

// "panic: <message>", then at least one frame ("... [0x...]"), then an empty line.
std::string Report(const std::string& message) {
  return "^panic: " + message + "\n(.*\\[0x[0-9a-f]+\\]\n)+\n$";
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// On a thread of its own, so that nothing (such as the test framework) catches the exception.
void ThrowUncaught() {
  InstallCrashHandler(4);
  std::thread(CrashTestThrowSomewhereDeep).join();
}

TEST_F(CrashTest, UncaughtExceptionIsReportedWhereItWasThrown) {
  EXPECT_EXIT(ThrowUncaught(), ::testing::ExitedWithCode(4), Report("the ledger is unbalanced"));
  // The stack was not unwound first: the throwing function is among the frames.
  EXPECT_EXIT(ThrowUncaught(), ::testing::ExitedWithCode(4), "CrashTestThrowSomewhereDeep");
}

TEST_F(CrashTest, FatalSignalsAreReported) {
  struct Case {
    int sig;
    std::string message;
  };
  const Case cases[] = {
      {SIGSEGV, "signal SIGSEGV: segmentation violation at address 0x[0-9a-f]+"},
      {SIGBUS, "signal SIGBUS: bus error at address 0x[0-9a-f]+"},
      {SIGFPE, "signal SIGFPE: floating-point exception"},
      {SIGILL, "signal SIGILL: illegal instruction"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          InstallCrashHandler(4);
          raise(c.sig);
        },
        ::testing::ExitedWithCode(4), Report(c.message))
        << c.sig;
  }
  EXPECT_EXIT(
      {
        InstallCrashHandler(7);
        std::abort();
      },
      ::testing::ExitedWithCode(7), Report("signal SIGABRT: abort"));
}

TEST_F(CrashTest, ANullPointerWriteIsReported) {
  EXPECT_EXIT(
      {
        InstallCrashHandler(4);
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      ::testing::ExitedWithCode(4),
      Report("signal SIGSEGV: segmentation violation at address 0x0"));
}

}  // namespace
}  // namespace tallowfen::framework::crash
