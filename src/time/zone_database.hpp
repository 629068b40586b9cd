// Time zones by IANA name ("Europe/London"), read from zoneinfo folders
// of TZif files and kept for the life of the process.
//
// Impure: reads files. Which folders to search is the caller's choice (the
// module passes $TZDIR, /usr/share/zoneinfo and the tzdata package's).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "time/tzif.hpp"

namespace tickloom {

// A zone and the name it was found under.
struct NamedZone {
  std::string name;
  TzifZone rules;
};

// Whether `name` names a file inside a folder without any way out of it:
// not empty, relative, no empty, "." or ".." parts, no NUL and no
// backslash. Example: "America/Argentina/Salta" passes; "../etc/passwd",
// "/etc/localtime" and "Europe//London" do not.
bool is_safe_zone_name(std::string_view name);

// The zone `name` from the first of `folders` that holds a regular file of
// that name (folders without one are passed over). Zones once read are
// kept for the life of the process and shared: every later call with the
// same name and folders returns the same zone without touching the disk, so
// ten thousand jobs in one zone hold one copy, and the pointer stays valid
// for ever. A changed file is not read again. Thread-safe.
//
// Fails with ErrorKind::UnknownTimeZone for a name that is_safe_zone_name()
// refuses, a name no folder holds, or a file that is not a valid TZif file
// (or larger than 1 MiB, far beyond any real zone).
Result<const NamedZone*> find_zone(std::string_view name, std::span<const std::string> folders);

}  // namespace tickloom
