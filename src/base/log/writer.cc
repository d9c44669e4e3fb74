/*
 * Holds the line sinks behind the log: one drops lines, one writes them to a descriptor, one turns
 * JSON lines into console text, and one keeps them in memory. The console form is a filter: it
 * parses a line, builds the readable text and hands it to the writer it wraps, so it does no
 * output of its own. The descriptor and in-memory writers guard their state with a mutex, while
 * the console one keeps only what it was constructed with.
 */
#include <unistd.h>

#include <cerrno>
#include <map>

#include <nlohmann/json.hpp>

#include "base/log/log.h"

namespace tallowfen::log {
namespace {

class Discard : public Writer {
 public:
  void Write(std::string_view) override {}
};

class Fd : public Writer {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // The lock keeps the lines of this process whole even when one write is partial.
    std::lock_guard<std::mutex> lock(mu_);
    // A write may take only part of the line, so the loop goes on with the remainder until nothing
    // is left.
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        // An interrupted call is retried with the same remainder; any other error drops the rest
        // of the line without reporting it.
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  // Borrowed: this class never closes the descriptor.
  int fd_;
  std::mutex mu_;
};

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGray = "\x1b[90m";

// "3:04PM INF file.cc:12 > Message key=value ..." in the style of developer consoles.
class Console : public Writer {
 public:
  Console(std::shared_ptr<Writer> out, bool color) : out_(std::move(out)), color_(color) {}

  void Write(std::string_view line) override {
    using Json = nlohmann::ordered_json;
    // With exceptions off, bad input gives a discarded value instead of a throw. The ordered JSON
    // type keeps the fields in the order they were logged.
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      out_->Write(line);
      return;
    }
    std::string text;
    auto paint = [&](std::string_view color, std::string_view s) {
      if (color_) text.append(color);
      text.append(s);
      if (color_) text.append(kReset);
    };
    if (auto it = event.find("time"); it != event.end() && it->is_string()) {
      paint(kGray, ShortTime(it->get<std::string>()));
      text += ' ';
    }
    // Stays for events written without a level or with an unknown name.
    std::string level = "???";
    std::string_view level_color = kBold;
    if (auto it = event.find("level"); it != event.end() && it->is_string()) {
      std::string name = it->get<std::string>();
      // The comma joins both assignments into the one statement governed by the if.
      if (name == "trace") level = "TRC", level_color = kMagenta;
      if (name == "debug") level = "DBG", level_color = kYellow;
      if (name == "info") level = "INF", level_color = kGreen;
      if (name == "warn") level = "WRN", level_color = kRed;
      if (name == "error" || name == "fatal" || name == "panic") {
        level = name == "error" ? "ERR" : name == "fatal" ? "FTL" : "PNC";
        level_color = kRed;
      }
    }
    paint(level_color, level);
    if (auto it = event.find("caller"); it != event.end() && it->is_string()) {
      text += ' ';
      paint(kBold, it->get<std::string>());
      text += ' ';
      paint(kCyan, ">");
    }
    if (auto it = event.find("message"); it != event.end() && it->is_string()) {
      text += ' ';
      text += OneLine(it->get<std::string>());
    }
    for (auto& [key, value] : event.items()) {
      if (key == "time" || key == "level" || key == "caller" || key == "message") continue;
      bool is_error = key == "error";
      text += ' ';
      paint(is_error ? kRed : kCyan, key + "=");
      // The replace handler matters because dump throws on invalid UTF-8 by default.
      std::string shown = value.is_string()
                              ? QuoteIfNeeded(value.get<std::string>())
                              : value.dump(-1, ' ', false, Json::error_handler_t::replace);
      if (is_error) {
        paint(kRed, shown);
      } else {
        text += shown;
      }
    }
    text += '\n';
    // Handed on in a single call, so the wrapped writer can keep the line whole.
    out_->Write(text);
  }

 private:
  // "2024-05-01T10:11:12.345Z" -> "10:11:12.345Z".
  static std::string ShortTime(const std::string& t) {
    size_t pos = t.find('T');
    return pos == std::string::npos ? t : t.substr(pos + 1);
  }
  static std::string OneLine(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
    return out;
  }
  static std::string QuoteIfNeeded(const std::string& s) {
    // For example, abc stays bare, while a=b, text with a space and the empty string become quoted
    // JSON strings, which keeps key=value pairs readable.
    bool plain = !s.empty() && s.find_first_of(" \t\r\n\"=") == std::string::npos;
    return plain ? s
                 : nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::shared_ptr<Writer> out_;
  bool color_;
};

}  // namespace

std::shared_ptr<Writer> DiscardWriter() {
  static const std::shared_ptr<Writer> writer = std::make_shared<Discard>();
  return writer;
}

std::shared_ptr<Writer> FdWriter(int fd) {
  // One writer (and one lock) per descriptor, so that lines written through separately obtained
  // writers do not mix either.
  static std::mutex mu;
  // Never deleted, so logging during static destruction still finds its writers.
  static auto* writers = new std::map<int, std::shared_ptr<Writer>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& writer = (*writers)[fd];
  if (!writer) writer = std::make_shared<Fd>(fd);
  return writer;
}

std::shared_ptr<Writer> ConsoleWriter(std::shared_ptr<Writer> out, bool color) {
  // A null target becomes the discarding writer, so Console can call it unchecked.
  return std::make_shared<Console>(out ? std::move(out) : DiscardWriter(), color);
}

void CaptureWriter::Write(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> CaptureWriter::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void CaptureWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

bool CaptureWriter::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                            base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs with the mutex held, so it must not call Lines or Clear on this writer. It
  // is tested before waiting and again at the timeout, and that last result is returned.
  return cv_.wait_for(lock, timeout, [&] { return pred(lines_); });
}

}  // namespace tallowfen::log
