// Cron expressions of scheduled triggers: the normalisation of names and of a lone Sunday 7, the
// workflow check and the framework's parser. The check and the parser agree on the normalised
// text; a parsed schedule's next fire time lies after the start and is due, in UTC and in a zone
// with summer time.
#include <date/tz.h>

#include "framework/cron/schedule.h"
#include "fuzz/fuzz.h"
#include "workflow/cron_expression.h"

TALLOWFEN_FUZZ_TARGET(cron) {
  using namespace tallowfen;
  namespace cron = tallowfen::framework::cron;
  static const date::time_zone* berlin = *cron::LocateZone("Europe/Berlin");
  std::string normalized = workflow::NormalizeWorkflowCronExpression(data);
  auto checked = workflow::CheckWorkflowCronExpression(data);
  auto schedule = cron::Schedule::Parse(normalized);
  FUZZ_CHECK(checked.has_value() == schedule.has_value(),
             "the check and the parser disagree on {} (normalised {})", fuzz::Printable(data),
             fuzz::Printable(normalized));
  if (!schedule) return;
  // 2026-03-29 00:30 UTC, the night of a spring-forward in Berlin.
  const base::Time start = base::Time(std::chrono::seconds(1774744200));
  for (const date::time_zone* zone : {cron::UtcZone(), berlin}) {
    auto next = schedule->Next(start, zone);
    if (!next) continue;
    FUZZ_CHECK(*next > start, "next fire time of {} is not after the start", normalized);
    FUZZ_CHECK(schedule->IsDue(*next, zone), "next fire time of {} is not due", normalized);
    auto after = schedule->Next(*next, zone);
    FUZZ_CHECK(!after || *after > *next, "fire times of {} do not advance", normalized);
  }
}
