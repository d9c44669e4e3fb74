// The request head as the server reads it: Beast's parser with the server's header limit, then
// the request the handlers see (decoded path, query values, headers), the router's match, the
// request path split into segments and the header values the server takes apart (media type,
// multipart boundary, parameters, HTTP dates). A query string that parsed is written back and
// parses to the same values; a date that parsed is formatted and parses to the same time.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "framework/http/body.h"
#include "framework/http/event.h"
#include "framework/http/router.h"
#include "fuzz/fuzz.h"

TALLOWFEN_FUZZ_TARGET(http_head) {
  using namespace tallowfen;
  using namespace tallowfen::framework::http;
  namespace bhttp = boost::beast::http;
  static const std::shared_ptr<const CompiledRoutes> routes = [] {
    Router router;
    Handler none = [](Event&) { return base::Ok(); };
    router.GET("/api/items/{id}", none);
    router.POST("/api/items", none);
    router.GET("/api/files/{collection}/{id}/{name...}", none);
    router.Group("/api/tallowfen/v1").GET("/workspaces/{id}/documents", none);
    router.GET("/{path...}", none);
    auto compiled = router.Compile();
    if (!compiled) std::abort();
    return *compiled;
  }();

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  boost::system::error_code ec;
  std::string_view rest = data;
  while (!parser.is_header_done() && !rest.empty()) {
    size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(std::min(used, rest.size()));
    if (ec == bhttp::error::need_more && used == 0) break;
    if (ec && ec != bhttp::error::need_more) return;
  }
  if (!parser.is_header_done()) return;

  auto view = [](boost::beast::string_view s) { return std::string_view(s.data(), s.size()); };
  auto& msg = parser.get();
  Headers headers;
  for (const auto& field : msg) headers.Add(view(field.name_string()), view(field.value()));
  std::string target(view(msg.target()));
  Request request(std::string(view(msg.method_string())), target, std::move(headers), nullptr,
                  "127.0.0.1:1", msg.version() == 10 ? 10 : 11);
  RouteMatch match = routes->Match(request.method(), request.raw_path());
  for (const auto& [name, value] : match.values) (void)request.PathValue(name);
  (void)SplitRequestPath(request.raw_path());

  if (auto parsed = ParseQuery(request.raw_query())) {
    std::string written = EncodeQuery(*parsed);
    auto again = ParseQuery(written);
    FUZZ_CHECK(again && *again == *parsed, "query {} written as {} reads differently",
               fuzz::Printable(request.raw_query()), fuzz::Printable(written));
  }
  for (const auto& [name, value] : request.query()) (void)request.Query(name);

  std::string content_type = request.Header("Content-Type");
  std::string media = MediaType(content_type);
  FUZZ_CHECK(media.find(';') == std::string::npos, "media type {} keeps a parameter", media);
  (void)MultipartBoundary(content_type);
  (void)HeaderParam(content_type, "charset");
  PartDisposition disposition = ParsePartDisposition(request.Header("Content-Disposition"));
  (void)disposition;
  if (auto when = ParseHttpDate(request.Header("If-Modified-Since"))) {
    std::string written = FormatHttpDate(*when);
    auto again = ParseHttpDate(written);
    FUZZ_CHECK(again && *again == *when, "date {} written as {} reads differently",
               fuzz::Printable(request.Header("If-Modified-Since")), written);
  }
}
