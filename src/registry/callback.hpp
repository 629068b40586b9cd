// What the core knows of a job's callable: something it can attempt once.
//
// The core never sees a Python object. The module surface implements
// Callback over a Python callable (calling it under the interpreter lock
// that the worker holds for its turn, and deferring the final reference release when the destroying
// thread does not hold that lock); tests implement it with plain C++.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tickloom {

// The final outcome of a run, or the result of one attempt.
struct Outcome {
  std::optional<std::string> failure;  // absent on success
  // The embedder's own object for the failure (the module's: the exception),
  // opaque to the core, which only passes it on to the event sink; null on
  // success, and when the embedder keeps none.
  std::shared_ptr<void> cause;

  // Not an end at all: the attempt was handed over (see AttemptContext) and
  // its run ends later, elsewhere. Counts as ok(), so no retry follows here.
  bool handed_over = false;

  static Outcome success() { return {}; }
  static Outcome failed(std::string text) { return {std::move(text), nullptr}; }
  static Outcome handed_over_elsewhere() { return {std::nullopt, nullptr, true}; }
  bool ok() const { return !failure.has_value(); }
};

// A run taken over from its worker: it holds the job's running slot (and
// its execution's deadline) until finish() or time_out(), called once by
// whoever drives it (under the module: an asyncio event loop's thread, with
// the interpreter lock held). Every method may be called from any thread; none
// waits for anything but the scheduler's short locks.
class DeferredRun {
 public:
  virtual ~DeferredRun() = default;
  // The attempt under way, from 1.
  virtual std::uint32_t attempt() const = 0;
  // The span left before the execution's deadline, zero once it has passed;
  // none for a job without a time-out.
  virtual std::optional<double> seconds_to_deadline() const = 0;
  // The failure of the attempt under way. Returns the back-off, in
  // seconds, before the next attempt, which then counts as under way; none
  // when no attempt follows (the retries are spent, or the scheduler is
  // stopping), in which case the run has finished with `failure`.
  virtual std::optional<double> attempt_failed(Outcome failure) = 0;
  // The next attempt begins (after attempt_failed() gave a back-off).
  virtual void attempt_starting() = 0;
  // Ends the run with `outcome` (success or the last failure). Once:
  // later calls, and time_out(), change nothing. Returns whether this call
  // ended it.
  virtual bool finish(Outcome outcome) = 0;
  // Ends the run as timed out, as the sweep would have declared it.
  virtual bool time_out() = 0;
  virtual bool finished() const = 0;
};

// What an attempt may use beyond the call itself.
class AttemptContext {
 public:
  virtual ~AttemptContext() = default;
  // The embedder's own host for runs that end elsewhere, as it gave it to the
  // scheduler (see SchedulerCore); null when it gave none.
  virtual const std::shared_ptr<void>& deferral_host() const = 0;
  // Takes the run over from the worker. The attempt then returns
  // Outcome::handed_over_elsewhere(), and the returned run must be finished
  // by whoever holds it; dropped unfinished, it gives its slot back.
  virtual std::shared_ptr<DeferredRun> hand_over() = 0;
};

class Callback {
 public:
  virtual ~Callback() = default;
  // Calls the job once. Called on a worker thread that holds no lock of the
  // scheduler; under the module, the worker's turn already holds the
  // interpreter lock.
  virtual Outcome attempt() = 0;
  // The same with the run's context at hand, for a callable that may hand
  // its run over (see AttemptContext). By default the plain attempt().
  virtual Outcome attempt(AttemptContext& /*context*/) { return attempt(); }

  // Reports each object of the embedder that this callback keeps alive to
  // `visit`, stopping at the first nonzero result, which it returns. The
  // embedder's garbage collector uses it to see the references the core
  // holds; a callback that holds none reports nothing.
  using Visitor = int (*)(void* object, void* context);
  virtual int visit_held(Visitor, void*) const { return 0; }
};

using CallbackPtr = std::shared_ptr<Callback>;

}  // namespace tickloom
