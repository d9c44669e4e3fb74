// Starting a child program from a test process that runs threads.
//
// Between fork and exec, the child of a threaded process may call only async-signal-safe
// functions: another thread may have held a lock at the moment of the fork (the allocator's,
// the environment's), and the child, which has only the forking thread, would wait for it
// forever. The sanitizers' allocators have no fork handler, so a single malloc there can hang
// the child before it has run a line. Spawn prepares every argument, the environment and the
// paths before the fork; the child only moves descriptors, sets limits and executes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowfen::testing {

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  // Added to the parent's environment; an empty value unsets the variable.
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;  // empty: the parent's
  // The child's standard descriptors: a descriptor of the parent's to give it (-1: inherited), or
  // a file to create (truncated, mode 0600), which wins over the descriptor; one path for both
  // makes them share the file.
  int stdin_fd = -1, stdout_fd = -1, stderr_fd = -1;
  std::filesystem::path stdout_path, stderr_path;
  // Descriptors of the parent's the child closes (the other ends of its pipes).
  std::vector<int> close_fds;
  // The child's limit of open descriptors (soft and hard), when set.
  std::optional<uint64_t> max_open_files;
};

// The child's process id, or -1 when it could not be forked. A child that cannot change to
// `cwd`, set its limit or open its files exits with 126; one whose program does not run, 127.
pid_t Spawn(const SpawnOptions& options);

}  // namespace tallowfen::testing
