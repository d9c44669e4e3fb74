// Captures the process logger's lines (as JSON objects) for the life of the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace tallowfen::app::testing {

class LogCapture {
 public:
  LogCapture() : previous_(log::ProcessLogger()), previous_level_(log::GlobalLevel()) {
    log::SetGlobalLevel(log::Level::kDebug);
    log::SetProcessLogger(log::ProcessLogger().Output(writer_));
  }
  ~LogCapture() {
    log::SetProcessLogger(previous_);
    log::SetGlobalLevel(previous_level_);
  }
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : writer_->Lines()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // "message|service" of every entry, in order, for entries that have a "service" field.
  std::vector<std::string> ServiceEvents() const {
    std::vector<std::string> out;
    for (const nlohmann::json& e : Entries()) {
      if (e.contains("service")) {
        out.push_back(e["message"].get<std::string>() + "|" + e["service"].get<std::string>());
      }
    }
    return out;
  }

 private:
  std::shared_ptr<log::CaptureWriter> writer_ = std::make_shared<log::CaptureWriter>();
  log::Logger previous_;
  log::Level previous_level_;
};

}  // namespace tallowfen::app::testing
