// A small text-template engine: compile once, execute many times, from any number of threads.
//
// Language (a subset of the common "{{ }}" template syntax):
//   {{.name}}  {{.a.b.c}}  {{.}}       write a value: the data itself, or a field reached by a
//                                      dotted path through JSON objects
//   {{if .x}}...{{end}}                conditional; {{else}} and {{else if .y}} branches; nests
//   {{/* comment */}}                  writes nothing
//   {{- ...}}  {{... -}}               trim the white space before / after the action (the dash
//                                      must be followed / preceded by a space)
// A value is written as text: strings as they are, numbers in decimal (floating-point numbers in
// their shortest form, with an exponent below 1e-4 and from 1e+06 on, as %v prints them),
// true/false, lists as
// "[a b]", objects as "map[k:v]"; a missing field or a null is written as "<no value>".
// A condition is false for a missing field, null, false, 0, "" and an empty list or object.
// Reaching a field of a text, number, boolean or list is an execution error; a field below a
// missing one is missing. Functions, pipelines, variables and range/with are not supported and
// fail to parse. Parse errors read "template: NAME:LINE: message", execution errors
// "template: NAME:LINE:COL: executing \"NAME\" at <.path>: message".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tallowfen::base {

class Template {
 public:
  // Compiles `text`; `name` labels the template's errors.
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Renders the template over a JSON value (normally an object).
  Result<std::string> Execute(const nlohmann::json& data) const;
  // Renders the template over a map of texts.
  Result<std::string> Execute(const std::map<std::string, std::string>& data) const;

  const std::string& Name() const;
  const std::string& Text() const;

 private:
  struct Impl;
  explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Parse and Execute in one step.
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const nlohmann::json& data);
Result<std::string> RenderTemplate(std::string_view name, std::string_view text,
                                   const std::map<std::string, std::string>& data);

}  // namespace tallowfen::base
