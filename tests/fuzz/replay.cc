// The replay test: every target over each file of its corpus, then over inputs mutated from the
// corpus (and the target's dictionary) for TALLOWFEN_FUZZ_SECONDS seconds (default 2). The
// mutations are seeded by the target's name, so a run repeats exactly; the input that fails is
// written to fuzz-failure-<target>.bin in the working directory (or $TALLOWFEN_FUZZ_FAILURE_DIR)
// and can be replayed with the target's AFL++ binary or added to the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "fuzz/fuzz.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace tallowfen::fuzz {
namespace {

namespace fs = std::filesystem;

// The failure hooks are plain functions without arguments, so the running input is kept in these
// globals, which must be set before each call of the target.
std::string current_target;
std::string current_label;
std::string current_input;

// Writes the input that is running, for a sanitizer's report or a broken invariant.
void SaveCurrentInput() {
  const char* dir = std::getenv("TALLOWFEN_FUZZ_FAILURE_DIR");
  fs::path path = fs::path(dir ? dir : ".") / ("fuzz-failure-" + current_target + ".bin");
  std::ofstream(path, std::ios::binary) << current_input;
  std::fprintf(stderr, "fuzz: target %s failed on %s; the input is in %s: %s\n",
               current_target.c_str(), current_label.c_str(), path.c_str(),
               Printable(current_input).c_str());
}

// An empty file, or one that cannot be opened, gives an empty string: the copy sets only the
// stream's fail bit.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tokens of an AFL++ dictionary: lines `name="text"` or `"text"`, with \\, \" and \xNN.
std::vector<std::string> ReadDictionary(const fs::path& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t open = line.find('"');
    size_t close = line.rfind('"');
    // A line with a single quote has `close == open` and is skipped; a `name=` before the first
    // quote is ignored.
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] == '\\' && i + 1 < close) {
        // Both hex digits must lie before the closing quote. In `"\x41"` the backslash is at 1 and
        // the closing quote at 5, so 4 < 5 holds, `A` is added, and `i` moves to 4, the last
        // digit.
        if (line[i + 1] == 'x' && i + 3 < close) {
          token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
          i += 3;
        } else {
          token += line[++i];
        }
      } else {
        token += line[i];
      }
    }
    tokens.push_back(token);
  }
  return tokens;
}

// A small havoc mutator in the manner of AFL's: a few random edits of one corpus input.
class Mutator {
 public:
  Mutator(std::string_view seed, std::vector<std::string> corpus, std::vector<std::string> dict)
      : rng_(std::hash<std::string_view>()(seed)),
        corpus_(std::move(corpus)),
        dict_(std::move(dict)) {
    // `Next` and the splice index the corpus without a check, so it must hold at least one entry,
    // if only an empty one.
    if (corpus_.empty()) corpus_.emplace_back();
  }

  // Edits a copy, so the corpus stays as loaded. The 64 KiB cap comes after all one to six edits,
  // since inserts and splices can make the text grow.
  std::string Next() {
    std::string s = corpus_[Pick(corpus_.size())];
    size_t edits = 1 + Pick(6);
    for (size_t i = 0; i < edits; ++i) Edit(s);
    if (s.size() > 64 * 1024) s.resize(64 * 1024);
    return s;
  }

 private:
  // Uniform over 0 to n - 1; without the check, n = 0 would wrap to the largest `size_t`.
  size_t Pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  void Edit(std::string& s) {
    static const char kInteresting[] = {0,   1,   0x7f, '\x80', '\xff', '"', '\'', '\\', '\n', '\r',
                                        '{', '}', '[',  ']',    ':',    ',', '-',  '.',  '%',  ' '};
    // May equal the size, so an insert can append; the erase below has to rule that position out.
    size_t at = Pick(s.size() + 1);
    switch (Pick(9)) {
      case 0:
        if (!s.empty()) s[Pick(s.size())] ^= static_cast<char>(1 << Pick(8));
        break;
      case 1:
        if (!s.empty()) s[Pick(s.size())] = kInteresting[Pick(sizeof(kInteresting))];
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(Pick(256)));
        break;
      case 3:
        // Removes 1 to 16 bytes but never past the end: with 10 bytes and `at` 8, at most 2.
        if (at < s.size()) s.erase(at, 1 + Pick(std::min<size_t>(16, s.size() - at)));
        break;
      case 4:
        if (!s.empty()) {
          size_t from = Pick(s.size());
          size_t len = 1 + Pick(std::min<size_t>(32, s.size() - from));
          // `substr` makes a copy first, so the insert does not read from the string it is
          // shifting.
          s.insert(at, s.substr(from, len));
        }
        break;
      case 5:
      // Two of the nine draws insert a dictionary token; without a dictionary they change nothing.
      case 6:
        if (!dict_.empty()) s.insert(at, dict_[Pick(dict_.size())]);
        break;
      // Joins the head of this text to the tail of a corpus entry: `abcdef` cut at 2 and `12345`
      // from 3 give `ab45`. With `from` at the end of the other entry, this only truncates.
      case 7: {
        const std::string& other = corpus_[Pick(corpus_.size())];
        size_t from = Pick(other.size() + 1);
        s = s.substr(0, at) + other.substr(from);
        break;
      }
      default:
        if (!s.empty()) {
          size_t from = Pick(s.size());
          size_t len = 1 + Pick(std::min<size_t>(8, s.size() - from));
          for (size_t i = 0; i < len; ++i) s[from + i] = static_cast<char>(Pick(256));
        }
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> corpus_;
  std::vector<std::string> dict_;
};

// `atof` gives 0 for text that is no number; the deadline has then passed at once and only the
// corpus runs.
double ReplaySeconds() {
  const char* value = std::getenv("TALLOWFEN_FUZZ_SECONDS");
  return value ? std::atof(value) : 2.0;
}

class Replay : public ::testing::TestWithParam<std::string> {};

TEST_P(Replay, Target) {
  const std::string& name = GetParam();
  TargetFn fn = FindTarget(name);
  ASSERT_NE(fn, nullptr);
  fs::path dir = fs::path(FUZZ_CORPUS_DIR) / name;
  ASSERT_TRUE(fs::is_directory(dir)) << "no corpus for " << name << " in " << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting fixes which file each of the mutator's seeded picks
  // lands on.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "empty corpus for " << name;

  current_target = name;
  violation_hook = &SaveCurrentInput;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(&SaveCurrentInput);
#endif
  std::vector<std::string> corpus;
  for (const auto& file : files) {
    current_label = file.filename().string();
    current_input = ReadFile(file);
    // The target gets a view of the global string itself, so that string must not change until the
    // call returns.
    fn(current_input);
    corpus.push_back(current_input);
  }

  fs::path dict_path = fs::path(FUZZ_DICT_DIR) / (name + ".dict");
  Mutator mutator(name, corpus,
                  fs::exists(dict_path) ? ReadDictionary(dict_path) : std::vector<std::string>());
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(ReplaySeconds()));
  size_t runs = 0;
  // The time is checked only between runs, so a slow input can overrun the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    current_label = "mutated input " + std::to_string(runs);
    current_input = mutator.Next();
    fn(current_input);
    ++runs;
  }
  std::printf("%s: %zu corpus inputs, %zu mutated inputs\n", name.c_str(), files.size(), runs);
  violation_hook = nullptr;
}

// googletest evaluates the generator during its initialisation, not at static initialisation, so
// targets registered by other files' statics are already in the list.
INSTANTIATE_TEST_SUITE_P(Corpus, Replay, ::testing::ValuesIn(TargetNames()),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
}  // namespace tallowfen::fuzz
