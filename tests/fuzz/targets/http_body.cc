// Request bodies as handlers decode them. The first byte picks the Content-Type; the rest is the
// body. A JSON body is one value within the depth limit, all of whose texts are UTF-8, and it
// reads back the same once written; URL-encoded forms read back the same once written; every
// type goes through the event's decoding (JSON, forms, multipart read whole) as a handler sees it.
#include <nlohmann/json.hpp>

#include "framework/http/body.h"
#include "framework/http/event.h"
#include "fuzz/fuzz.h"

namespace tallowfen::fuzz::http_body_target {
namespace {

int Depth(const nlohmann::json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, Depth(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace
}  // namespace tallowfen::fuzz::http_body_target

TALLOWFEN_FUZZ_TARGET(http_body) {
  using namespace tallowfen;
  using namespace tallowfen::framework::http;
  using tallowfen::fuzz::http_body_target::Depth;
  static const char* const kTypes[] = {
      "application/json",
      "application/x-www-form-urlencoded",
      "multipart/form-data; boundary=XyZ",
      "multipart/form-data; boundary=\"a b\"",
      "text/plain",
      "",
      "application/json; charset=utf-8",
      "multipart/form-data",
  };
  fuzz::Input in(data);
  uint8_t mode = in.Byte();
  std::string body(in.Rest());

  if (auto value = ParseJsonBody(body)) {
    FUZZ_CHECK(Depth(*value) <= kMaxJsonDepth + 1, "JSON body {} levels deep accepted",
               Depth(*value));
    std::string written;
    try {
      written = value->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
      fuzz::Violation(fmt::format("accepted JSON body holds text that is not UTF-8: {}", e.what()));
    }
    auto again = ParseJsonBody(written);
    FUZZ_CHECK(again && *again == *value, "JSON body {} reads differently once written",
               fuzz::Printable(written));
  }

  if (auto form = ParseQuery(body)) {
    std::string written = EncodeQuery(*form);
    auto again = ParseQuery(written);
    FUZZ_CHECK(again && *again == *form, "form {} written as {} reads differently",
               fuzz::Printable(body), fuzz::Printable(written));
  }
  if (auto decoded = PercentDecode(body, mode & 0x80)) {
    std::string encoded = PercentEncode(*decoded);
    auto again = PercentDecode(encoded);
    FUZZ_CHECK(again && *again == *decoded, "percent-encoding {} does not read back",
               fuzz::Printable(encoded));
  }

  Headers headers;
  headers.Add("Content-Type", kTypes[mode & 7]);
  Request request("POST", "/api/items", std::move(headers),
                  body.empty() ? nullptr : std::make_shared<const std::string>(body),
                  "127.0.0.1:1");
  Event event(std::move(request), base::Context::Background());
  (void)event.BodyData();
  (void)event.JsonBody();
  if (auto form = event.Multipart()) {
    for (const auto& [field, files] : (*form)->files) {
      for (const auto& file : files) (void)file.bytes();
    }
  }
}
