// Zone rules read from a TZif file (RFC 8536), the format of the tz
// database's compiled zones. Pure: the caller supplies the file's bytes.
//
// Versions 1 to 3 are read (and 4, which differs only in leap-second
// records); a version 2+ file is read from its 64-bit data, and its footer's
// POSIX TZ rule (time/posix_tz.hpp) governs every instant after the last
// transition. Before the first transition the offset of local time type 0
// holds. Leap-second records are skipped, as Python's zoneinfo skips them:
// instants are Unix seconds, which count no leap seconds.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "time/posix_tz.hpp"
#include "time/zone.hpp"

namespace tickloom {

// Offsets by binary search over a table of changes; past the table, the
// rule directly. Immutable once made, so any number of threads may share
// one.
class TzifZone final : public ZoneRules {
 public:
  struct Transition {
    std::int64_t at;      // Unix seconds
    std::int32_t offset;  // seconds east of UTC, in force from `at` on
  };

  // From the explicit transitions (strictly ascending), the offset before
  // the first, and the rule for the instants after the last (for all
  // instants when there is no transition). The rule's changes over the next
  // two centuries or so are added to the table, so that lookups in any
  // likely year cost one binary search.
  // Example: {{-2717650800, -18000}, ...} with initial -17762 and the rule
  // "EST5EDT,M3.2.0,M11.1.0" describes America/New_York.
  TzifZone(std::span<const Transition> transitions, std::int32_t initial_offset,
           std::optional<PosixTz> rule);

  std::int32_t offset_at(std::int64_t utc_secs) const override;

 private:
  // The instants at which the offset changes, and the offset from each on.
  std::vector<std::int64_t> starts_;
  std::vector<std::int32_t> offsets_;
  std::int32_t initial_offset_;
  // With a rule, it answers from this instant on, not the table.
  std::optional<PosixTz> rule_;
  std::int64_t rule_from_ = std::numeric_limits<std::int64_t>::max();
};

// The zone a TZif file describes, or why its bytes are not one: a static
// text such as "truncated data" (empty exactly when `zone` is set).
struct TzifRead {
  std::optional<TzifZone> zone;
  std::string_view error;
};

// Reads a whole TZif file. Anything that breaks the format is refused,
// never guessed at: a wrong magic or version, counts that contradict each
// other or the size, transitions out of order, a transition to a type that
// does not exist, an offset beyond RFC 8536's bounds (25 hours west, 26
// east), a footer that is not a POSIX TZ rule, bytes after the end.
TzifRead parse_tzif(std::span<const unsigned char> bytes);

}  // namespace tickloom
