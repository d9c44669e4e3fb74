// Stored timestamps: "YYYY-MM-DD HH:MM:SS.mmmZ" in UTC, and a lenient parser for the forms that
// reach the database.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tallowfen::framework::db {

// The stored form, "2024-05-01 12:00:00.000Z" (same as base::FormatTimestamp).
std::string FormatTimestamp(base::Time t);

// Accepts, in this order:
//   "YYYY-MM-DD HH:MM:SS[.f...][Z]"              the stored form (any number of fraction digits)
//   RFC 3339 "YYYY-MM-DDTHH:MM:SS[.f...](Z|+HH:MM|-HH:MM)" (also with a blank for the 'T')
//   "YYYY-MM-DD HH:MM:SS[.f...] +0000 UTC"       offset in ±HHMM followed by a zone name
//   "YYYY-MM-DD"                                 midnight UTC
// Offsets are applied, so the result is always UTC. Anything else is an error.
base::Result<base::Time> ParseTimestamp(std::string_view text);

}  // namespace tallowfen::framework::db
