// The process's monotonic time, beside the injectable clock of clock.h.
#pragma once

#include "base/context.h"

namespace tallowfen::base {

// Now on the monotonic clock: for the deadlines of real waits (condition variables, contexts) and
// for measured durations, which no fake clock drives. The time of day comes from a Clock.
SteadyTime SteadyNow();

}  // namespace tallowfen::base
