// `datetime.datetime` arguments (at()'s `when`, the `start` and `end` of
// every() and cron()) as instants. The limited API has no datetime C API,
// so the fields are read as attributes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "time/duration.hpp"
#include "time/zone.hpp"

namespace tickloom::py {

// A datetime's fields: its local wall time counted like Unix seconds, and
// for an aware one the UTC offset its utcoffset() gives.
struct DateTimeArgument {
  std::int64_t local_secs = 0;
  std::uint32_t nanos = 0;
  std::optional<std::int64_t> utc_offset_micros;  // None: naive
  std::string text;                               // str() of it, for messages
};

// False with TypeError "'int' object is not an instance of
// 'datetime.datetime'" (and the note naming `parameter`) for anything but a
// datetime.datetime (or subclass); a datetime.date is refused too.
bool convert_datetime(PyObject* value, const char* parameter, DateTimeArgument& out);

// The instant: an aware datetime by its offset, a naive one as a local time
// in `zone` (the earliest instant it occurs at, as the cron search reads
// repeated times). False with ValueError when the clocks skip it in that
// zone; `zone_name` names the zone in the message. Needs the interpreter
// lock only to raise.
bool resolve_datetime(const DateTimeArgument& value, const char* parameter, const ZoneRules& zone,
                      std::string_view zone_name, WallTime& out);

}  // namespace tickloom::py
