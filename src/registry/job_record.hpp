// The per-job record: identity, schedule, options, counters and the times and
// last error that list_jobs() reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "schedule/controls.hpp"
#include "schedule/schedule.hpp"
#include "time/duration.hpp"
#include "time/unix_text.hpp"

namespace tickloom {

struct JobOptions {
  std::uint32_t max_retries = 0;
  Duration retry_backoff = Duration::from_millis(500);
  std::optional<Duration> timeout;
  std::uint32_t max_instances = 1;
};

// A job's controls (schedule/controls.hpp) and the registry's progress
// against them. Only jobs that set a control have one, so the many that do
// not pay a pointer for them and nothing more. `settings` never changes once
// the job is stored; the progress changes under the registry lock only, and
// snapshots, which share the block, read only the settings.
struct ControlledJob {
  explicit ControlledJob(const JobControls& s) : settings(s) {}

  JobControls settings;
  std::uint64_t admitted = 0;  // firings admitted (claimed, not coalesced)
  Duration pending_delay;      // the jitter added to the job's current due time
  // With a misfire grace: Clock::read_suspended() when the current due time
  // was placed, so that the time the machine sleeps before it comes due
  // counts as lateness (firing_lateness(), schedule/controls.hpp).
  Duration suspended_at_placement;
  // How late the current due time already was when placed: a one-shot
  // registered after its instant comes due at once, that much late.
  Duration late_at_placement;
  // Firings missed for coming later than the grace. Written under the
  // registry lock; atomic so that a listing reads it from the shared block.
  std::atomic<std::uint64_t> missed{0};
};

// What list_jobs() reports of a job; its own table gives the order of the
// keys. Fields are grouped by size so the record packs without padding:
// there is one per job, so each byte counts for every job registered.
struct JobRecord {
  std::string id;
  std::string name;
  Schedule schedule;
  std::uint64_t run_count = 0;
  std::uint64_t error_count = 0;
  std::uint64_t coalesced_count = 0;
  std::uint64_t timeout_count = 0;
  OptionalUnixSeconds last_run_at;
  OptionalUnixSeconds next_run_at;
  std::optional<std::string> last_error;
  // Null for a job without controls. Kept apart from `schedule`, so a job
  // whose schedule is replaced keeps them.
  std::shared_ptr<ControlledJob> controls;
  Duration retry_backoff;
  std::optional<Duration> timeout;
  std::uint32_t max_retries = 0;
  std::uint32_t max_instances = 1;
  std::uint32_t running = 0;
  bool enabled = true;  // false while the job is paused
};

// A random version-4 UUID in its 36-character text form, from the system's
// CSPRNG (platform::fill_random()).
// Calls internal_failure("could not retrieve random bytes for uuid:
// unexpected situation") when the system cannot supply the bytes.
std::string new_job_id();

// Formats 16 bytes as a version-4 UUID (the version and variant bits are
// set here). Pure; new_job_id() feeds it random bytes.
std::string uuid_v4_text(const unsigned char (&bytes)[16]);

// A fresh record with a new id; counters zero, times and error absent;
// a max_instances of 0 is stored as 1.
JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options);
// The same, with `controls` when it sets any (a block of the job's own, since
// its progress is the job's).
JobRecord new_job_record(std::string name, Schedule schedule, const JobOptions& options,
                         const JobControls& controls);

}  // namespace tickloom
