// A client of one Ollama server's HTTP API: chat (one JSON object per line when streamed),
// embed, tags and show. Configured headers replace any value a request already had.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "framework/httpclient/httpclient.h"

namespace tallowfen::llm::ollama {

using ChatHandler = std::function<base::Status(const nlohmann::json& response)>;

class OllamaClient {
 public:
  OllamaClient(std::string base_url, std::map<std::string, std::string> headers);

  // Calls `handler` once per response object, in arrival order; its error ends the call.
  base::Status Chat(const base::Context& ctx, const nlohmann::json& request,
                    const ChatHandler& handler) const;
  base::Result<nlohmann::json> Embed(const base::Context& ctx, const nlohmann::json& request) const;
  base::Result<nlohmann::json> List(const base::Context& ctx) const;
  base::Result<nlohmann::json> Show(const base::Context& ctx, const nlohmann::json& request) const;

  const std::string& base_url() const { return base_url_; }

 private:
  framework::httpclient::Request Build(std::string_view method, std::string_view path,
                                       std::string body) const;
  base::Result<nlohmann::json> Call(const base::Context& ctx, std::string_view method,
                                    std::string_view path, std::string body) const;

  std::string base_url_;
  std::map<std::string, std::string> headers_;  // values never logged
  framework::httpclient::Client http_;
};

}  // namespace tallowfen::llm::ollama
