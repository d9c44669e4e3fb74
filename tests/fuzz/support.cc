/*
 * Maps target names to functions for the replay test and ends the process when a target finds a
 * broken promise. Targets register during static initialisation and are looked up later.
 * `Violation` prints the message, runs the hook if one is set, then aborts.
 */
#include <cstdio>
#include <cstdlib>
#include <map>

#include "fuzz/fuzz.h"

namespace tallowfen::fuzz {
namespace {

// Created on first use, so registration works whatever order the files' statics initialise in.
std::map<std::string, TargetFn, std::less<>>& Targets() {
  static auto* targets = new std::map<std::string, TargetFn, std::less<>>();
  return *targets;
}

}  // namespace

bool RegisterTarget(const char* name, TargetFn fn) {
  Targets()[name] = fn;
  return true;
}

TargetFn FindTarget(std::string_view name) {
  auto it = Targets().find(name);
  return it == Targets().end() ? nullptr : it->second;
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : Targets()) names.push_back(name);
  return names;
}

void (*violation_hook)() = nullptr;

void Violation(std::string_view what) {
  std::fprintf(stderr, "fuzz: broken invariant: %.*s\n", static_cast<int>(what.size()),
               what.data());
  if (violation_hook) violation_hook();
  std::fflush(stderr);
  std::abort();
}

std::string Printable(std::string_view bytes, size_t max) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  // `max` counts input bytes, not output: an escaped byte can take four characters.
  if (bytes.size() > max) out += fmt::format("... ({} bytes)", bytes.size());
  return out;
}

}  // namespace tallowfen::fuzz
