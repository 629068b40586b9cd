// Error values that travel through the core and become Python exceptions
// only at the module surface.
//
// Rules of use:
// - An operation that can fail for a reason the caller should hear about
//   returns `Result<T>`: either its value or a `SchedulerError`.
// - A violated invariant (something that "cannot happen") calls
//   `internal_failure()`, which writes a diagnostic to stderr and throws
//   `InternalError`. Only the module surface catches it and turns it into
//   the Python `InternalFailure` exception; no C++ exception ever reaches
//   the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace tickloom {

// Where a diagnostic was raised: std::source_location where the library has
// it, else the same two members from the compiler builtins (libstdc++ only
// offers std::source_location to compilers with __builtin_source_location,
// which clang gained in version 15).
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

// The most due times next_run_times() lists at once: an open-ended schedule
// has no last one, and a list of billions would only exhaust the memory.
inline constexpr std::size_t kMaxPreviewCount = 100'000;

enum class ErrorKind : std::uint8_t {
  InvalidInterval,  // payload: the interval text as passed
  InvalidCron,      // payload: the expression text as passed
  AlreadyRunning,   // no payload
  ThreadStart,      // payload: OS message followed by " (os error N)"
  JobNotFound,      // payload: the job id as passed
  // The per-scheduler and per-job options; no payload.
  InvalidMaxWorkers,
  InvalidRetryBackoff,
  InvalidTimeout,
  InvalidMaxInstances,
  // payload: the zone name as passed, a NUL, then why it was refused (the
  // name holds no NUL unless it was refused for that).
  UnknownTimeZone,
  // The scheduling controls. No payload:
  InvalidMaxRuns,
  InvalidJitter,
  InvalidCount,  // next_run_times(): below 0 or above kMaxPreviewCount
  // payload: the start and the end as Unix seconds, split by a NUL.
  InvalidWindow,
  // payload: the jitter, the limit (both as duration text) and what the
  // limit is ("interval" or "cron"), split by NULs.
  JitterTooLong,
  // payload: the parameter's name, the local time as passed and the zone's
  // name, split by NULs.
  SkippedLocalTime,
  // reschedule_job()'s choice of schedule; no payload.
  RescheduleNeedsOneSchedule,
  RescheduleZoneWithoutCron,
  // A scheduling control; no payload.
  InvalidMisfireGrace,
};

struct SchedulerError {
  ErrorKind kind;
  std::string payload;
};

// The user-facing text of an error, e.g.
// "invalid interval ' 5x ': expected formats like '10s', '5m' or '1h'".
std::string message(const SchedulerError& error);

// A value or a SchedulerError. Deliberately tiny: the core only needs
// ok()/value()/error().
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(SchedulerError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  SchedulerError& error() & { return std::get<1>(v_); }
  SchedulerError&& error() && { return std::get<1>(std::move(v_)); }
  const SchedulerError& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, SchedulerError> v_;
};

// Thrown by internal_failure(); caught only at the module surface (or at
// the top of a thread of our own).
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Writes "tickloom: internal failure on thread '<name>' at <file>:<line>:
// <message>" to stderr, then throws InternalError(message).
[[noreturn]] void internal_failure(std::string message,
                                   SourceLocation where = SourceLocation::current());

// Writes the same diagnostic as internal_failure() and returns: for places
// that have nobody to throw to (destructors, the top of a thread).
void report_internal_failure(const std::string& message,
                             SourceLocation where = SourceLocation::current()) noexcept;

// The name the calling thread carries in the kernel ("?" when unknown).
std::string current_thread_name();

}  // namespace tickloom
