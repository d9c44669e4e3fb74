#include "framework/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowfen::framework::http {
namespace {

TEST(PercentDecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::optional<std::string> want;
  } cases[] = {
      {"", false, ""},
      {"plain/text", false, "plain/text"},
      {"a%20b%2Fc", false, "a b/c"},
      {"%41%62", false, "Ab"},
      {"%e2%82%ac end", false, "\xe2\x82\xac end"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"a+b+%2B", true, "a b +"},
      {"%00", false, std::string(1, '\0')},
      {"ends%", false, std::nullopt},
      {"ends%4", false, std::nullopt},
      {"bad%zz", false, std::nullopt},
      {"bad%4g tail", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PercentDecode(c.text, c.plus_as_space), c.want);
  }
}

}  // namespace
}  // namespace tallowfen::framework::http
