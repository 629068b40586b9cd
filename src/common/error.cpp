/*
 * Turns each SchedulerError into the text the user reads, taking apart the NUL-separated payloads
 * of the kinds that carry several values. It also reports broken invariants:
 * report_internal_failure writes one stderr line naming the thread and source location, and
 * internal_failure writes that line and then throws InternalError with the same message. A kind
 * outside the enumeration counts as such a failure.
 */
#include "common/error.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "common/platform.hpp"

namespace tickloom {
namespace {

// The parts of a payload split by NULs; missing ones read as empty.
std::vector<std::string> payload_parts(const std::string& payload, std::size_t count) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  // Splits off at most count - 1 leading parts, and the rest of the payload becomes the last part,
  // extra NULs included. For example, "a\0b\0c" with count 2 gives "a" and "b\0c".
  while (parts.size() + 1 < count) {
    const std::size_t split = payload.find('\0', from);
    if (split == std::string::npos) break;
    parts.push_back(payload.substr(from, split - from));
    from = split + 1;
  }
  // Always runs, even when no NUL was found, so an empty payload still yields one empty part.
  parts.push_back(payload.substr(from));
  // Pads a short payload with empty strings so that callers can index up to count - 1 without
  // checking. For example, "a" with count 3 gives "a", "", "". It never shrinks the list, since
  // the loop stops at count parts.
  parts.resize(count);
  return parts;
}

}  // namespace

std::string message(const SchedulerError& error) {
  switch (error.kind) {
    case ErrorKind::InvalidInterval:
      return "invalid interval '" + error.payload + "': expected formats like '10s', '5m' or '1h'";
    case ErrorKind::InvalidCron:
      return "invalid cron expression '" + error.payload +
             "': expected 5 fields like '0 * * * *' (minute hour day-of-month month day-of-week)";
    case ErrorKind::AlreadyRunning:
      return "scheduler is already running in the background";
    case ErrorKind::ThreadStart:
      return "failed to start background thread: " + error.payload;
    case ErrorKind::JobNotFound:
      return "no job registered with id '" + error.payload + "'";
    case ErrorKind::InvalidMaxWorkers:
      return "max_workers must be at least 1; a scheduler with no workers never runs anything";
    case ErrorKind::InvalidRetryBackoff:
      return "retry_backoff must be a non-negative number of seconds (0 disables the wait)";
    case ErrorKind::InvalidTimeout:
      return "timeout must be a positive number of seconds, or None for no timeout";
    case ErrorKind::InvalidMaxInstances:
      return "max_instances must be at least 1; a job that can never run is a typo, not a config";
    case ErrorKind::RescheduleNeedsOneSchedule:
      return "reschedule_job() takes exactly one of every and cron";
    case ErrorKind::RescheduleZoneWithoutCron:
      return "tz applies only to a cron schedule: pass it together with cron";
    case ErrorKind::UnknownTimeZone: {
      // The split is at the last NUL, so a NUL inside the refused name stays in the quoted name
      // part. A payload with no NUL at all is quoted whole, with no reason.
      const std::size_t split = error.payload.rfind('\0');
      if (split == std::string::npos) return "unknown time zone '" + error.payload + "'";
      return "unknown time zone '" + error.payload.substr(0, split) +
             "': " + error.payload.substr(split + 1);
    }
    case ErrorKind::InvalidMaxRuns:
      return "max_runs must be a positive number of firings, or None for no limit";
    case ErrorKind::InvalidJitter:
      return "jitter must be a non-negative number of seconds, an interval such as '30s', or "
             "None for no jitter";
    case ErrorKind::InvalidMisfireGrace:
      return "misfire_grace must be a non-negative number of seconds, an interval such as '10m', "
             "or None to run late firings however late";
    case ErrorKind::InvalidCount:
      return "count must be a number of due times from 0 to " + std::to_string(kMaxPreviewCount);
    case ErrorKind::InvalidWindow: {
      const auto parts = payload_parts(error.payload, 2);
      return "start must not be after end: start is " + parts[0] + " and end " + parts[1] +
             " (Unix seconds)";
    }
    case ErrorKind::JitterTooLong: {
      const auto parts = payload_parts(error.payload, 3);
      // Any third part other than exactly "cron", an empty one included, is worded as an interval
      // limit.
      const std::string limit = parts[2] == "cron"
                                    ? "the shortest gap between the cron expression's fire times, "
                                    : "the interval, ";
      return "jitter must be shorter than " + limit + parts[1] + "; got " + parts[0];
    }
    case ErrorKind::SkippedLocalTime: {
      const auto parts = payload_parts(error.payload, 3);
      return parts[0] + " " + parts[1] + " does not occur in " + parts[2] +
             ": the clocks skip that local time; pass an aware datetime or another time";
    }
  }
  // A kind outside the enumeration means memory was corrupted; there is no
  // message worth inventing for it.
  internal_failure("unknown error kind " + std::to_string(static_cast<int>(error.kind)));
}

void report_internal_failure(const std::string& message, SourceLocation where) noexcept {
  // Naming the thread allocates; a diagnostic without the name beats none.
  std::string thread;
  try {
    thread = current_thread_name();
  } catch (...) {
    thread = "?";
  }
  // One fprintf call, so that diagnostics from two threads never interleave
  // within a line.
  std::fprintf(stderr, "tickloom: internal failure on thread '%s' at %s:%u: %s\n", thread.c_str(),
               where.file_name(), static_cast<unsigned>(where.line()), message.c_str());
  // Flushed at once so the line reaches the stream before the throw that follows in
  // internal_failure.
  std::fflush(stderr);
}

void internal_failure(std::string message, SourceLocation where) {
  // Reports before throwing, so the diagnostic is written even when whoever catches the exception
  // drops its message.
  report_internal_failure(message, where);
  throw InternalError(std::move(message));
}

std::string current_thread_name() {
  std::string name = platform::current_thread_name();
  // An empty name from the platform is shown as "?", the same marker used when fetching the name
  // fails.
  return name.empty() ? "?" : name;
}

}  // namespace tickloom
