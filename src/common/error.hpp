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

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <utility>
#include <variant>

namespace tickloom {

enum class ErrorKind : std::uint8_t {
  InvalidInterval,  // payload: the interval text as passed
  InvalidCron,      // payload: the expression text as passed
  AlreadyRunning,   // no payload
  ThreadStart,      // payload: OS message followed by " (os error N)"
  JobNotFound,      // payload: the job id as passed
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
                                   std::source_location where = std::source_location::current());

// The name the calling thread carries in the kernel ("?" when unknown).
std::string current_thread_name();

}  // namespace tickloom
