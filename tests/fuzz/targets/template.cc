// The text-template engine: a template text compiled and, when it compiles, executed over JSON
// data of every kind and over a map of texts. Compiling and executing never crash, and the same
// data gives the same text each time.
#include <nlohmann/json.hpp>

#include "base/template.h"
#include "fuzz/fuzz.h"

TALLOWFEN_FUZZ_TARGET(template) {
  using namespace tallowfen;
  static const nlohmann::json data_json = {
      {"name", "Zoë"},
      {"n", 0},
      {"x", 1.5e-7},
      {"big", 12345678.0},
      {"list", {1, "a", nullptr, {{"k", "v"}}}},
      {"map", {{"a", {{"b", {{"c", "deep"}}}}}, {"empty", nlohmann::json::object()}}},
      {"flag", false},
      {"null", nullptr},
      {"text", "日本語 text"}};
  static const std::map<std::string, std::string> data_map = {
      {"name", "Zoë"}, {"empty", ""}, {"query", "what is <b>?"}};
  auto compiled = base::Template::Parse("fuzz", data);
  if (!compiled) return;
  auto first = compiled->Execute(data_json);
  auto second = compiled->Execute(data_json);
  FUZZ_CHECK(first.has_value() == second.has_value() && (!first || *first == *second),
             "two runs of {} differ", fuzz::Printable(data));
  (void)compiled->Execute(data_map);
  (void)compiled->Execute(nlohmann::json("a text as the data"));
  (void)compiled->Execute(nlohmann::json());
}
