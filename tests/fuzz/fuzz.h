// Fuzz targets: each file of targets/ defines one function over bytes that hands them to a
// parser of outside input and checks what the parser promises (a value that survives being
// written out and read back, a cut on a code point, SQL that SQLite accepts). The same function
// is the entry point of an AFL++ binary in the fuzzing build (scripts/fuzz) and one case of the
// replay test in every other build, which runs it over its corpus and over mutated inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tallowfen::fuzz {

using TargetFn = void (*)(std::string_view data);

// Records a target for the replay test; returns true so that it can initialise a static.
bool RegisterTarget(const char* name, TargetFn fn);
// The registered target of that name, or nullptr.
TargetFn FindTarget(std::string_view name);
// The names of the registered targets, in order.
std::vector<std::string> TargetNames();

// Called by Violation before it aborts (the replay test names the input there).
extern void (*violation_hook)();

// A broken promise: prints what broke (and, in the replay, which input) and aborts, which the
// fuzzer records as a crash.
[[noreturn]] void Violation(std::string_view what);

// Reads an input from the front: selector bytes, lengths, slices. Reading past the end gives
// zeros and empty slices, so every input is usable.
class Input {
 public:
  explicit Input(std::string_view data) : data_(data) {}
  uint8_t Byte() {
    if (data_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  bool Bool() { return Byte() & 1; }
  // Up to `n` bytes.
  std::string_view Take(size_t n) {
    std::string_view s = data_.substr(0, n);
    data_.remove_prefix(s.size());
    return s;
  }
  // The text up to the next `sep` (which is consumed), or the rest.
  std::string_view Until(char sep) {
    size_t at = data_.find(sep);
    std::string_view s = data_.substr(0, at);
    data_.remove_prefix(at == std::string_view::npos ? data_.size() : at + 1);
    return s;
  }
  std::string_view Rest() {
    std::string_view s = data_;
    data_ = {};
    return s;
  }
  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }

 private:
  std::string_view data_;
};

// Text for messages: the bytes with non-printable ones escaped, cut at `max` bytes.
std::string Printable(std::string_view bytes, size_t max = 400);

}  // namespace tallowfen::fuzz

#define FUZZ_CHECK(cond, ...)                                            \
  do {                                                                   \
    if (!(cond)) ::tallowfen::fuzz::Violation(fmt::format(__VA_ARGS__)); \
  } while (0)

// TALLOWFEN_FUZZ_TARGET(name) { ...body over `data`... } defines the target `name`. In an AFL++
// binary (TALLOWFEN_FUZZ_SINGLE) it is LLVMFuzzerTestOneInput; elsewhere it is registered for
// the replay test.
#ifdef TALLOWFEN_FUZZ_SINGLE
#define TALLOWFEN_FUZZ_TARGET(name)                                                  \
  static void FuzzTarget_##name(std::string_view data);                              \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {         \
    FuzzTarget_##name(std::string_view(reinterpret_cast<const char*>(bytes), size)); \
    return 0;                                                                        \
  }                                                                                  \
  static void FuzzTarget_##name(std::string_view data)
#else
#define TALLOWFEN_FUZZ_TARGET(name)                                 \
  static void FuzzTarget_##name(std::string_view data);             \
  [[maybe_unused]] static const bool fuzz_registered_##name =       \
      ::tallowfen::fuzz::RegisterTarget(#name, &FuzzTarget_##name); \
  static void FuzzTarget_##name(std::string_view data)
#endif
