/*
 * Reads std::chrono::steady_clock, which changes to the system's time leave alone.
 */
#include "base/monotonic.h"

#include <chrono>

namespace tallowfen::base {

SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }

}  // namespace tallowfen::base
