/*
 * Sends requests to one Ollama server and turns its replies into JSON, or into errors when
 * something fails. Embed, List and Show share Call, which reads a whole reply and parses it as one
 * document; Chat streams instead and passes each parsed object to a handler. Both ways build their
 * requests through Build and treat a status outside 200 to 299 as a failure.
 */
#include "llm/ollama/client.h"

#include <fmt/format.h>

#include "base/json.h"
#include "framework/httpclient/describe.h"
#include "framework/httpclient/ndjson.h"

namespace tallowfen::llm::ollama {
namespace {

// The URL (with its port digits) stays out of the text: the upstream classification reads it.
base::Error TransportError(std::string_view method, std::string_view path, const base::Error& e) {
  // The cause, when there is one, replaces the outer error's text; otherwise the error itself is
  // used.
  std::optional<base::Error> inner = e.Cause();
  const base::Error& cause = inner ? *inner : e;
  return base::Error(fmt::format("{} {}: {}", method, path, cause.Text()), cause);
}

base::Error StatusError(std::string_view path, int status, std::string_view body) {
  // Up to 512 bytes of the raw body serve as the message, unless the body is JSON with an "error"
  // string, which is then used in full.
  std::string message(body.substr(0, 512));
  if (auto parsed = base::ParseJson(body)) {
    if (auto e = base::StringField(*parsed, "error")) message = *e;
  }
  return base::Error::WithPayload(fmt::format("{}: status {}: {}", path, status, message),
                                  framework::httpclient::StatusFailure{status},
                                  base::ErrorKind::kUnavailable);  // the provider refused
}

}  // namespace

// Trailing slashes are dropped because the paths begin with one, so "host/" and "host" give the
// same request URL.
OllamaClient::OllamaClient(std::string base_url, std::map<std::string, std::string> headers)
    : base_url_(std::move(base_url)), headers_(std::move(headers)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

framework::httpclient::Request OllamaClient::Build(std::string_view method, std::string_view path,
                                                   std::string body) const {
  framework::httpclient::Request r;
  r.method = std::string(method);
  r.url = base_url_ + std::string(path);
  r.headers.Set("Accept", "application/x-ndjson");
  // Tested before the body is moved out below; List sends no body and so gets no Content-Type.
  if (!body.empty()) r.headers.Set("Content-Type", "application/json");
  for (const auto& [name, value] : headers_) r.headers.Set(name, value);
  r.body = std::move(body);
  return r;
}

base::Result<nlohmann::json> OllamaClient::Call(const base::Context& ctx, std::string_view method,
                                                std::string_view path, std::string body) const {
  auto response = http_.Do(ctx, Build(method, path, std::move(body)));
  if (!response) return base::Fail(TransportError(method, path, response.error()));
  if (response->status < 200 || response->status >= 300)
    return base::Fail(StatusError(path, response->status, response->body));
  auto parsed = base::ParseJson(response->body);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "{}: decode reply", path));
  return parsed;
}

base::Status OllamaClient::Chat(const base::Context& ctx, const nlohmann::json& request,
                                const ChatHandler& handler) const {
  int status = 0;
  std::string error_body;
  std::optional<base::Error> failure;
  framework::httpclient::NdjsonParser parser;
  // Returning false stops the stream; the reason is left in failure, which Chat reads once
  // DoStream has returned.
  auto handle = [&](std::vector<base::Result<nlohmann::json>> objects) {
    for (auto& o : objects) {
      if (!o) {
        failure = base::Wrap("decode chat response", o.error());
        return false;
      }
      // A server can still report an error inside a stream that began with a success status.
      if (auto e = base::StringField(*o, "error")) {
        failure = base::Error(fmt::format("/api/chat: {}", *e));
        return false;
      }
      if (auto st = handler(*o); !st) {
        failure = st.error();
        return false;
      }
    }
    return true;
  };
  base::Status st = http_.DoStream(
      ctx, Build("POST", "/api/chat", base::DumpJson(request)),
      [&](const framework::httpclient::Response& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view bytes) {
        // The body of a failed reply is collected as plain text, not parsed as chat objects.
        // Appending stops once 65536 bytes are reached, though the last piece may go past that;
        // the rest is read and dropped.
        if (status < 200 || status >= 300) {
          if (error_body.size() < (1 << 16)) error_body.append(bytes);
          return true;
        }
        return handle(parser.Feed(bytes));
      });
  // Checked first, so that a recorded reason wins over whatever DoStream reports for a stream that
  // was stopped early.
  if (failure) return base::Fail(*failure);
  if (!st) return base::Fail(TransportError("POST", "/api/chat", st.error()));
  if (status < 200 || status >= 300)
    return base::Fail(StatusError("/api/chat", status, error_body));
  // Handles a last line that had no newline, which would otherwise be lost. The return value is
  // not needed because failure is checked next.
  handle(parser.Finish());
  if (failure) return base::Fail(*failure);
  return base::Ok();
}

base::Result<nlohmann::json> OllamaClient::Embed(const base::Context& ctx,
                                                 const nlohmann::json& request) const {
  return Call(ctx, "POST", "/api/embed", base::DumpJson(request));
}

base::Result<nlohmann::json> OllamaClient::List(const base::Context& ctx) const {
  return Call(ctx, "GET", "/api/tags", "");
}

base::Result<nlohmann::json> OllamaClient::Show(const base::Context& ctx,
                                                const nlohmann::json& request) const {
  return Call(ctx, "POST", "/api/show", base::DumpJson(request));
}

}  // namespace tallowfen::llm::ollama
