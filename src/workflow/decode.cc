/*
 * Turns definition text into a WorkflowDefinition by walking the parsed YAML tree with one
 * Decoder. DecodeDefinition checks the length, parses the stream and hands the first document to
 * Decoder::Definition, which sends each known key to a reader for its type. Record readers such as
 * Step share one pattern: Struct lists the fields, each key picks a reader, and the first error
 * ends the decoding. Optional and List carry a record reader down to nested records. One budget is
 * shared by the walk, so its cost adds up over the document. Kinds and references between parts
 * are taken as written.
 */
#include "workflow/decode.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "base/strings.h"

namespace tallowfen::workflow {
namespace {

using yaml::Node;
using Fields = std::vector<std::pair<std::string, const Node*>>;

// Keeps nothing but the budget reference; results go into the records the callers pass in. A
// failed call can leave its target partly filled, so the target must then be dropped, as
// DecodeDefinition does.
class Decoder {
 public:
  // The budget must outlive the decoder.
  explicit Decoder(yaml::Budget& budget) : budget_(budget) {}

  // A null root has no fields and leaves `d` at its defaults, so `enabled` stays false. The
  // members id, account_id and updated_at are not set here, and a document key with one of those
  // names is skipped like an unknown one.
  base::Status Definition(const Node& root, WorkflowDefinition* d) {
    auto fields = Struct(root, "WorkflowDefinition");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, v] : *fields) {
      base::Status st;
      if (key == "name") {
        st = Text(*v, key, &d->name);
      } else if (key == "description") {
        st = Text(*v, key, &d->description);
      } else if (key == "version") {
        st = Text(*v, key, &d->version);
      } else if (key == "scope") {
        st = Text(*v, key, &d->scope);
      } else if (key == "trigger") {
        st = Optional<TriggerConfig>(*v, &d->trigger, &Decoder::Trigger);
      } else if (key == "steps") {
        st = List<StepDefinition>(*v, key, &d->steps, &Decoder::Step);
      } else if (key == "workflow_inputs") {
        st = List<InputDefinition>(*v, key, &d->workflow_inputs, &Decoder::Input);
      } else if (key == "workflow_outputs") {
        st = List<OutputDefinition>(*v, key, &d->workflow_outputs, &Decoder::Output);
      } else if (key == "error_handling") {
        st = Optional<ErrorHandlingConfig>(*v, &d->error_handling, &Decoder::ErrorHandling);
      } else if (key == "tags") {
        st = TextList(*v, key, &d->tags);
      } else if (key == "enabled") {
        st = Bool(*v, key, &d->enabled);
      }
      // For an unknown key no branch ran and `st` still holds its initial success, so the key is
      // skipped.
      if (!st) return st;
    }
    return base::Ok();
  }

 private:
  using Status = base::Status;

  // Puts the failure at the value's own position. `want` is message text and takes no part in the
  // check.
  Status TypeError(const Node& v, std::string_view key, std::string_view want) {
    return base::Fail(yaml::ErrorAt(
        v, fmt::format("cannot unmarshal {} into {} (key \"{}\")", v.ShortTag(), want, key)));
  }

  // The fields of a mapping; a null node has none.
  base::Result<Fields> Struct(const Node& v, std::string_view type) {
    // Charged before the kind is looked at, so null nodes count too, and a node reached by several
    // paths is charged each time.
    if (auto st = budget_.Visit(); !st) return base::Fail(st.error());
    if (v.IsNull()) return Fields{};
    if (v.kind != yaml::Kind::kMapping) {
      return base::Fail(
          yaml::ErrorAt(v, fmt::format("cannot unmarshal {} into {}", v.ShortTag(), type)));
    }
    // The pairs point into the parsed tree and must not be used after it is gone.
    return yaml::MappingFields(v, budget_);
  }

  // Takes the scalar as written, without resolving its type: an unquoted `version: 1.10` gives
  // "1.10" and not the number 1.1. A list or mapping fails.
  Status Text(const Node& v, std::string_view key, std::string* out) {
    if (auto st = budget_.Visit(); !st) return st;
    // Tested before the copy, so that null gives an empty text and not the written form of null.
    if (v.IsNull()) {
      out->clear();
      return base::Ok();
    }
    if (!v.IsScalar()) return TypeError(v, key, "string");
    *out = v.value;
    return base::Ok();
  }

  // Keeps null apart from empty text: null gives no value, an empty string a present, empty one.
  // Null has to be handled before calling Text, which would turn it into an empty string.
  Status OptText(const Node& v, std::string_view key, std::optional<std::string>* out) {
    if (v.IsNull()) {
      out->reset();
      return base::Ok();
    }
    std::string s;
    if (auto st = Text(v, key, &s); !st) return st;
    *out = std::move(s);
    return base::Ok();
  }

  // An integer; a float without fraction is accepted.
  Status Int(const Node& v, std::string_view key, std::optional<int64_t>* out) {
    if (auto st = budget_.Visit(); !st) return st;
    if (v.IsNull()) {
      out->reset();
      return base::Ok();
    }
    if (!v.IsScalar()) return TypeError(v, key, "int");
    auto value = yaml::ScalarValue(v);
    if (!value) return base::Fail(value.error());
    if (value->is_number_integer()) {
      *out = value->get<int64_t>();
      return base::Ok();
    }
    if (value->is_number_float()) {
      double d = value->get<double>();
      // The cast is defined only within the range of int64_t, which ends near 9.223e18, so the
      // bound stays just below that; infinity and NaN are ruled out first. 30.0 is read as 30,
      // while 2.5 differs from its truncated 2 and ends in the type error.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        *out = static_cast<int64_t>(d);
        return base::Ok();
      }
    }
    return TypeError(v, key, "int");
  }
  // Null becomes 0 here, for fields such as max_attempts that cannot tell a missing value from
  // zero. The optional overload, which `timeout` uses, keeps the difference. The type of the
  // target field picks the overload.
  Status Int(const Node& v, std::string_view key, int64_t* out) {
    std::optional<int64_t> o;
    if (auto st = Int(v, key, &o); !st) return st;
    *out = o.value_or(0);
    return base::Ok();
  }

  // Integers are accepted and widened, so `min: 5` gives 5.0. A scalar that resolves to text or a
  // boolean fails.
  Status Number(const Node& v, std::string_view key, std::optional<double>* out) {
    if (auto st = budget_.Visit(); !st) return st;
    if (v.IsNull()) {
      out->reset();
      return base::Ok();
    }
    if (!v.IsScalar()) return TypeError(v, key, "float64");
    auto value = yaml::ScalarValue(v);
    if (!value) return base::Fail(value.error());
    if (!value->is_number()) return TypeError(v, key, "float64");
    *out = value->get<double>();
    return base::Ok();
  }

  // Null is read as false, so `enabled:` without a value disables the definition just as a missing
  // key does. Numbers and texts are refused and not converted: 1 does not count as true.
  Status Bool(const Node& v, std::string_view key, bool* out) {
    if (auto st = budget_.Visit(); !st) return st;
    if (v.IsNull()) {
      *out = false;
      return base::Ok();
    }
    if (!v.IsScalar()) return TypeError(v, key, "bool");
    auto value = yaml::ScalarValue(v);
    if (!value) return base::Fail(value.error());
    if (!value->is_boolean()) return TypeError(v, key, "bool");
    *out = value->get<bool>();
    return base::Ok();
  }

  Status TextList(const Node& v, std::string_view key, std::vector<std::string>* out) {
    if (auto st = budget_.Visit(); !st) return st;
    // Cleared before the null check, so null gives an empty list and a second read replaces the
    // entries instead of adding to them.
    out->clear();
    if (v.IsNull()) return base::Ok();
    if (v.kind != yaml::Kind::kSequence) return TypeError(v, key, "[]string");
    // A null item becomes an empty string, so positions match the document: [a, null, b] gives
    // three entries, the second one empty. The error for a bad item names the key of the list.
    for (const Node* item : v.items) {
      std::string s;
      if (auto st = Text(*item, key, &s); !st) return st;
      out->push_back(std::move(s));
    }
    return base::Ok();
  }

  // A mapping of any values; null when absent.
  Status Mapping(const Node& v, std::string_view key, Value* out) {
    if (v.IsNull()) {
      *out = nullptr;
      return base::Ok();
    }
    if (v.kind != yaml::Kind::kMapping) return TypeError(v, key, "map[string]interface {}");
    // The whole subtree is converted in this call and its inner nodes reach no other reader of
    // this class, so the budget has to go along.
    auto value = yaml::ToValue(v, budget_);
    if (!value) return base::Fail(value.error());
    *out = std::move(*value);
    return base::Ok();
  }

  // Accepts every kind of value, for `default` and the entries of `enum`. A default that does not
  // suit the declared `type` therefore still decodes.
  Status Any(const Node& v, Value* out) {
    auto value = yaml::ToValue(v, budget_);
    if (!value) return base::Fail(value.error());
    *out = std::move(*value);
    return base::Ok();
  }

  // A member function that fills one record. Optional and List take it as an argument, so a new
  // record type needs just its own reader.
  template <class T>
  using StructFn = Status (Decoder::*)(const Node&, T*);

  // The record is decoded into a fresh value and stored only on success. An empty mapping gives a
  // present record with default fields, unlike null, which gives none.
  template <class T>
  Status Optional(const Node& v, std::optional<T>* out, StructFn<T> fn) {
    if (v.IsNull()) {
      out->reset();
      return base::Ok();
    }
    T value;
    if (auto st = (this->*fn)(v, &value); !st) return st;
    *out = std::move(value);
    return base::Ok();
  }

  // A null entry becomes an empty optional and is not dropped, so an index in `out` is also the
  // position in the document. Users of the result must test an entry before reading it. A bad
  // entry ends the list with the earlier ones already stored.
  template <class T>
  Status List(const Node& v, std::string_view key, std::vector<std::optional<T>>* out,
              StructFn<T> fn) {
    if (auto st = budget_.Visit(); !st) return st;
    out->clear();
    if (v.IsNull()) return base::Ok();
    if (v.kind != yaml::Kind::kSequence) return TypeError(v, key, "a list");
    for (const Node* item : v.items) {
      std::optional<T> entry;
      if (auto st = Optional<T>(*item, &entry, fn); !st) return st;
      out->push_back(std::move(entry));
    }
    return base::Ok();
  }

  // `kind` is not compared with the other keys: a "manual" trigger may carry a schedule, and a
  // "scheduled" one may lack it, so users of the result must test both.
  Status Trigger(const Node& v, TriggerConfig* t) {
    auto fields = Struct(v, "TriggerConfig");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "kind") {
        st = Text(*f, key, &t->kind);
      } else if (key == "contexts") {
        st = TextList(*f, key, &t->contexts);
      } else if (key == "schedule") {
        st = Optional<ScheduleSpec>(*f, &t->schedule, &Decoder::Schedule);
      } else if (key == "event_pattern") {
        st = Optional<EventPattern>(*f, &t->event_pattern, &Decoder::Event);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // The cron text is not parsed here, and a missing timezone stays empty, which the record defines
  // as UTC.
  Status Schedule(const Node& v, ScheduleSpec* s) {
    auto fields = Struct(v, "ScheduleSpec");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "cron_expression") {
        st = Text(*f, key, &s->cron_expression);
      } else if (key == "timezone") {
        st = Text(*f, key, &s->timezone);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // After a successful read `conditions` is a mapping or null, never a list or scalar.
  Status Event(const Node& v, EventPattern* e) {
    auto fields = Struct(v, "EventPattern");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "event_type") {
        st = Text(*f, key, &e->event_type);
      } else if (key == "conditions") {
        st = Mapping(*f, key, &e->conditions);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // A mapping without `mode` still gives a present record, with an empty mode.
  Status ErrorHandling(const Node& v, ErrorHandlingConfig* e) {
    auto fields = Struct(v, "ErrorHandlingConfig");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      if (key == "mode") {
        if (auto st = Text(*f, key, &e->mode); !st) return st;
      }
    }
    return base::Ok();
  }

  // The numeric bounds are optional, so a missing `min` differs from a `min` of 0. They are not
  // compared with each other: min 5 with max 3 decodes.
  Status Rule(const Node& v, ValidationRule* r) {
    auto fields = Struct(v, "ValidationRule");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "min") {
        st = Number(*f, key, &r->min);
      } else if (key == "max") {
        st = Number(*f, key, &r->max);
      } else if (key == "min_length") {
        st = Int(*f, key, &r->min_length);
      } else if (key == "max_length") {
        st = Int(*f, key, &r->max_length);
      } else if (key == "pattern") {
        st = Text(*f, key, &r->pattern);
      } else if (key == "enum") {
        r->enum_values.clear();
        if (!f->IsNull()) {
          // The entries keep their own types, which TextList would lose: [1, "1"] holds a number
          // and a text.
          if (f->kind != yaml::Kind::kSequence) {
            st = TypeError(*f, key, "[]interface {}");
          } else {
            for (const Node* item : f->items) {
              Value value;
              // The break leaves just the item loop; `st` carries the error to the check after the
              // key chain.
              if (st = Any(*item, &value); !st) break;
              r->enum_values.push_back(std::move(value));
            }
          }
        }
      } else if (key == "schema") {
        st = Mapping(*f, key, &r->schema);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // For the integer fields a missing key, null and 0 all end as 0. Negative numbers decode as
  // well.
  Status Retry(const Node& v, RetryPolicy* r) {
    auto fields = Struct(v, "RetryPolicy");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "max_attempts") {
        st = Int(*f, key, &r->max_attempts);
      } else if (key == "backoff") {
        st = Text(*f, key, &r->backoff);
      } else if (key == "initial_delay") {
        st = Int(*f, key, &r->initial_delay);
      } else if (key == "max_delay") {
        st = Int(*f, key, &r->max_delay);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // `lookup` is the one text here that tells null from empty; the others read null as an empty
  // string.
  Status Input(const Node& v, InputDefinition* in) {
    auto fields = Struct(v, "InputDefinition");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "name") {
        st = Text(*f, key, &in->name);
      } else if (key == "type") {
        st = Text(*f, key, &in->type);
      } else if (key == "required") {
        st = Bool(*f, key, &in->required);
      } else if (key == "default") {
        st = Any(*f, &in->default_value);
      } else if (key == "description") {
        st = Text(*f, key, &in->description);
      } else if (key == "validation") {
        st = Optional<ValidationRule>(*f, &in->validation, &Decoder::Rule);
      } else if (key == "lookup") {
        st = OptText(*f, key, &in->lookup);
      } else if (key == "allowed_values") {
        st = TextList(*f, key, &in->allowed_values);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // A missing `value_source` stays empty, which the record treats as "provided". An `expression`
  // is stored whatever the source says.
  Status StepInput(const Node& v, StepInputDefinition* in) {
    auto fields = Struct(v, "StepInputDefinition");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "name") {
        st = Text(*f, key, &in->name);
      } else if (key == "type") {
        st = Text(*f, key, &in->type);
      } else if (key == "value_source") {
        st = Text(*f, key, &in->value_source);
      } else if (key == "expression") {
        st = Text(*f, key, &in->expression);
      } else if (key == "required") {
        st = Bool(*f, key, &in->required);
      } else if (key == "default") {
        st = Any(*f, &in->default_value);
      } else if (key == "description") {
        st = Text(*f, key, &in->description);
      } else if (key == "validation") {
        st = Optional<ValidationRule>(*f, &in->validation, &Decoder::Rule);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  Status StepOutput(const Node& v, StepOutputDefinition* out) {
    auto fields = Struct(v, "StepOutputDefinition");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "name") {
        st = Text(*f, key, &out->name);
      } else if (key == "type") {
        st = Text(*f, key, &out->type);
      } else if (key == "format") {
        st = Text(*f, key, &out->format);
      } else if (key == "description") {
        st = Text(*f, key, &out->description);
      } else if (key == "schema") {
        st = Mapping(*f, key, &out->schema);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  // `step_id` and `field` are not looked up here: the `steps` key may not have been read yet.
  Status Output(const Node& v, OutputDefinition* out) {
    auto fields = Struct(v, "OutputDefinition");
    if (!fields) return base::Fail(fields.error());
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "name") {
        st = Text(*f, key, &out->name);
      } else if (key == "step_id") {
        st = Text(*f, key, &out->step_id);
      } else if (key == "field") {
        st = Text(*f, key, &out->field);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  Status Step(const Node& v, StepDefinition* s) {
    auto fields = Struct(v, "StepDefinition");
    if (!fields) return base::Fail(fields.error());
    // The record starts with an empty mapping, which would hide a missing key. With null, a step
    // without `config` differs from one with `config: {}`, while a null config ends up like a
    // missing one. This has to precede the loop, or it would wipe the value just read.
    s->config = nullptr;
    for (const auto& [key, f] : *fields) {
      Status st;
      if (key == "name") {
        st = Text(*f, key, &s->name);
      } else if (key == "description") {
        st = Text(*f, key, &s->description);
      } else if (key == "kind") {
        st = Text(*f, key, &s->kind);
      } else if (key == "config") {
        st = Mapping(*f, key, &s->config);
      } else if (key == "inputs") {
        st = List<StepInputDefinition>(*f, key, &s->inputs, &Decoder::StepInput);
      } else if (key == "outputs") {
        st = List<StepOutputDefinition>(*f, key, &s->outputs, &Decoder::StepOutput);
      } else if (key == "save_as") {
        st = Text(*f, key, &s->save_as);
      } else if (key == "on_error") {
        st = Text(*f, key, &s->on_error);
      } else if (key == "timeout") {
        st = Int(*f, key, &s->timeout);
      } else if (key == "retry") {
        st = Optional<RetryPolicy>(*f, &s->retry, &Decoder::Retry);
      }
      if (!st) return st;
    }
    return base::Ok();
  }

  yaml::Budget& budget_;
};

}  // namespace

// The result owns its texts and values, so it stays valid after the parsed stream is destroyed on
// return.
base::Result<WorkflowDefinition> DecodeDefinition(std::string_view text,
                                                  const yaml::Limits& limits) {
  // Comes first, so an overlong text is refused before any parsing. It counts characters, not
  // bytes; a text of exactly 120000 passes and one of 120001 fails.
  if (base::RuneCount(text) > kMaxDefinitionChars) {
    return base::Fail(
        fmt::format("yaml: the document is longer than {} characters", kMaxDefinitionChars));
  }
  auto stream = yaml::Stream::Parse(text, limits);
  if (!stream) return base::Fail(stream.error());
  WorkflowDefinition def;
  // Without documents there is no front element to take. The default definition returned here is
  // disabled and has no name or steps.
  if (stream->Documents().empty()) return def;
  yaml::Budget budget(limits);
  Decoder decoder(budget);
  // Later documents in the stream are not decoded. On failure the partly filled `def` is dropped
  // and just the error goes out.
  if (auto st = decoder.Definition(*stream->Documents().front(), &def); !st)
    return base::Fail(st.error());
  return def;
}

}  // namespace tallowfen::workflow
