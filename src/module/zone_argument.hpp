// The `tz` argument of Scheduler() and cron(): a zone's IANA name, or an
// object whose `key` names one (zoneinfo.ZoneInfo), looked up in the zone
// folders: $TZDIR when set, /usr/share/zoneinfo, then the tzdata package's
// when it is installed.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "time/zone_database.hpp"

namespace tickloom::py {

// The name a `tz` argument gives, or None for None (local time). False with
// the type-mismatch TypeError set, the note naming `parameter` added, for
// anything but a str or an object whose `key` attribute is a str.
bool convert_zone_name(PyObject* value, const char* parameter, std::optional<std::string>& out);

// The zone of that name. False with ValueError "unknown time zone '<name>':
// ..." set when no zone folder has a valid zone of that name. Runs no
// interpreter code unless the system's folders lack the zone, when it
// imports tzdata to find that package's folder.
bool look_up_zone(const std::string& name, const NamedZone*& out);

}  // namespace tickloom::py
