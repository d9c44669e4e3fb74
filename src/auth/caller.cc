/*
 * Stores and reads the acting caller under one shared context key, so both functions must keep
 * using the same key.
 */
#include "auth/caller.h"

#include <utility>

#include "log/log.h"

namespace tallowfen::auth {

const CallerInfo* CallerFromContext(const base::Context& ctx) {
  return ctx.Value(log::CallerInfoKey<CallerInfo>());
}

base::Context WithCaller(const base::Context& ctx, CallerInfo caller) {
  return ctx.WithValue(log::CallerInfoKey<CallerInfo>(), std::move(caller));
}

}  // namespace tallowfen::auth
