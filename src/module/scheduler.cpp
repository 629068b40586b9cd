// The Scheduler class: constructor, registration calls, inspection and run
// control.
// Python.h comes first: it sets feature macros the system headers read.
#include <Python.h>
#include <unistd.h>

#include <cmath>
#include <new>
#include <utility>

#include "common/no_destructor.hpp"
#include "cron/cron.hpp"
#include "executor/dispatch.hpp"
#include "executor/loop_context.hpp"
#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/objects.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"
#include "schedule/interval.hpp"

namespace tickloom::py {
namespace {

constexpr char kMaxWorkersMessage[] =
    "max_workers must be at least 1; a scheduler with no workers never runs anything";
constexpr char kRetryBackoffMessage[] =
    "retry_backoff must be a non-negative number of seconds (0 disables the wait)";
constexpr char kTimeoutMessage[] =
    "timeout must be a positive number of seconds, or None for no timeout";
constexpr char kMaxInstancesMessage[] =
    "max_instances must be at least 1; a job that can never run is a typo, not a config";

SchedulerState& state_of(PyObject* self) {
  return *reinterpret_cast<SchedulerObject*>(self)->state;
}

// Runs `body` as an entry from the interpreter: marks the lock as held,
// empties the pending release list, and turns any C++ failure into a
// Python exception so none crosses into the interpreter.
template <class Body>
PyObject* entry(Body&& body) noexcept {
  InterpreterEntry guard;
  try {
    return body();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Constructor.

constexpr const char* kNewNames[] = {"max_workers"};
constexpr Signature kNewSignature{"Scheduler.__new__()", kNewNames, 1, 0};

PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_tuple(kNewSignature, args, kwargs, bound)) return nullptr;
    std::uint64_t max_workers = 4;
    if (bound[0] && !convert_u64(bound[0], "max_workers", max_workers)) return nullptr;
    if (max_workers == 0) {
      raise_value_error(kMaxWorkersMessage);
      return nullptr;
    }
    auto state = std::make_unique<SchedulerState>();
    state->shares.registry = std::make_shared<JobRegistry>();
    state->shares.executions = std::make_shared<ExecutionTable>();
    state->shares.next_execution_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    state->shares.stop = std::make_shared<StopSignal>();
    state->shares.max_workers = static_cast<std::size_t>(max_workers);

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;  // `state` is released on the way out
    reinterpret_cast<SchedulerObject*>(self)->state = state.release();
    return self;
  });
}

void scheduler_dealloc(PyObject* self) {
  InterpreterEntry guard;
  auto* object = reinterpret_cast<SchedulerObject*>(self);
  std::unique_ptr<SchedulerState> state(std::exchange(object->state, nullptr));
  if (state) {
    std::optional<NativeThread> background;
    {
      std::lock_guard lock(state->background_mutex);
      background = std::exchange(state->background, std::nullopt);
    }
    // The loop keeps running with its own shares; the handle is kept so the
    // exit hook can join the thread rather than leave it detached.
    if (background) adopt_orphan_thread(std::move(*background), state->shares.stop);
    state.reset();
  }
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// every() and cron().

constexpr const char* kEveryNames[] = {"interval",      "callback", "max_retries",
                                       "retry_backoff", "timeout",  "max_instances"};
constexpr const char* kCronNames[] = {"expression",    "callback", "max_retries",
                                      "retry_backoff", "timeout",  "max_instances"};
constexpr Signature kEverySignature{"Scheduler.every()", kEveryNames, 6, 1};
constexpr Signature kCronSignature{"Scheduler.cron()", kCronNames, 6, 1};

enum class Kind { Every, Cron };

// Seconds to a duration; values of 2^64 s or more have no duration and are
// rejected with the option's own message.
bool to_duration(double seconds, const char* message, Duration& out) {
  auto duration = duration_from_secs_f64(seconds == 0.0 ? 0.0 : seconds);
  if (!duration) {
    raise_value_error(message);
    return false;
  }
  out = *duration;
  return true;
}

PyObject* register_call(PyObject* self, Kind kind, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  const Signature& signature = kind == Kind::Every ? kEverySignature : kCronSignature;
  PyObject* bound[6];
  if (!bind_fastcall(signature, args, nargs, kwnames, bound)) return nullptr;
  SchedulerState& state = state_of(self);

  std::string text;
  if (!convert_text(bound[0], signature.names[0], text)) return nullptr;
  PyObject* callback = bound[1] == Py_None ? nullptr : bound[1];
  JobOptions options;
  double retry_backoff = 0.5;
  std::optional<double> timeout;
  if (bound[2] && !convert_u32(bound[2], "max_retries", options.max_retries)) return nullptr;
  if (bound[3] && !convert_f64(bound[3], "retry_backoff", retry_backoff)) return nullptr;
  if (bound[4] && bound[4] != Py_None) {
    double value = 0;
    if (!convert_f64(bound[4], "timeout", value)) return nullptr;
    timeout = value;
  }
  if (bound[5] && !convert_u32(bound[5], "max_instances", options.max_instances)) return nullptr;

  std::optional<Schedule> schedule;
  if (kind == Kind::Every) {
    auto parsed = parse_interval(text);
    if (!parsed.ok()) {
      raise_scheduler_error(parsed.error());
      return nullptr;
    }
    // A due time that the monotonic clock cannot hold would never fire;
    // refuse it here, where the caller can still hear about it.
    if (!interval_first_due(parsed.value(), system_clock().read())) {
      raise_scheduler_error({ErrorKind::InvalidInterval, text});
      return nullptr;
    }
    schedule.emplace(std::move(parsed).value());
  } else {
    auto parsed = parse_cron(text);
    if (!parsed.ok()) {
      raise_scheduler_error(parsed.error());
      return nullptr;
    }
    schedule.emplace(std::move(parsed).value());
  }

  if (!(retry_backoff >= 0.0) || std::isinf(retry_backoff)) {
    raise_value_error(kRetryBackoffMessage);
    return nullptr;
  }
  if (timeout && (!(*timeout > 0.0) || std::isinf(*timeout))) {
    raise_value_error(kTimeoutMessage);
    return nullptr;
  }
  if (options.max_instances == 0) {
    raise_value_error(kMaxInstancesMessage);
    return nullptr;
  }
  if (!to_duration(retry_backoff, kRetryBackoffMessage, options.retry_backoff)) return nullptr;
  if (timeout) {
    Duration value;
    if (!to_duration(*timeout, kTimeoutMessage, value)) return nullptr;
    options.timeout = value;
  }

  if (!callback) {
    return new_decorator(DecoratorState{std::move(*schedule), options, state.shares.registry,
                                        state.shares.executions, state.shares.next_execution_id,
                                        std::move(text)});
  }
  auto id = register_job(*state.shares.registry, *schedule, options, callback, text);
  if (!id) return nullptr;
  return PyUnicode_FromStringAndSize(id->data(), static_cast<Py_ssize_t>(id->size()));
}

PyObject* scheduler_every(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return entry([&] { return register_call(self, Kind::Every, args, nargs, kwnames); });
}

PyObject* scheduler_cron(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return entry([&] { return register_call(self, Kind::Cron, args, nargs, kwnames); });
}

// ---------------------------------------------------------------------------
// list_jobs() and remove_job().

enum Key {
  kId,
  kName,
  kSchedule,
  kEnabled,
  kRunCount,
  kErrorCount,
  kLastRunAt,
  kNextRunAt,
  kMaxRetries,
  kLastError,
  kRetryBackoff,
  kTimeout,
  kMaxInstances,
  kRunning,
  kCoalescedCount,
  kTimeoutCount,
  kKeyCount
};

// The sixteen keys, made once and kept, so building a snapshot costs no
// string creation for them.
PyObject* const* dictionary_keys() {
  static PyObject* keys[kKeyCount] = {};
  static bool ready = false;
  if (!ready) {
    static constexpr const char* names[kKeyCount] = {"id",
                                                     "name",
                                                     "schedule",
                                                     "enabled",
                                                     "run_count",
                                                     "error_count",
                                                     "last_run_at",
                                                     "next_run_at",
                                                     "max_retries",
                                                     "last_error",
                                                     "retry_backoff",
                                                     "timeout",
                                                     "max_instances",
                                                     "running",
                                                     "coalesced_count",
                                                     "timeout_count"};
    for (int i = 0; i < kKeyCount; ++i) {
      if (!keys[i]) keys[i] = PyUnicode_InternFromString(names[i]);
      if (!keys[i]) return nullptr;
    }
    ready = true;
  }
  return keys;
}

PyObject* text_object(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* optional_text_object(const std::optional<std::string>& text) {
  if (!text) return new_none();
  return text_object(*text);
}

PyObject* record_dictionary(const JobRecord& record, PyObject* const* keys) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  PyRef values[kKeyCount];
  values[kId] = PyRef::steal(text_object(record.id));
  values[kName] = PyRef::steal(text_object(record.name));
  values[kSchedule] = PyRef::steal(text_object(schedule_text(record.schedule)));
  values[kEnabled] = PyRef::steal(PyBool_FromLong(record.enabled));
  values[kRunCount] = PyRef::steal(PyLong_FromUnsignedLongLong(record.run_count));
  values[kErrorCount] = PyRef::steal(PyLong_FromUnsignedLongLong(record.error_count));
  values[kLastRunAt] = PyRef::steal(optional_text_object(record.last_run_at));
  values[kNextRunAt] = PyRef::steal(optional_text_object(record.next_run_at));
  values[kMaxRetries] = PyRef::steal(PyLong_FromUnsignedLong(record.max_retries));
  values[kLastError] = PyRef::steal(optional_text_object(record.last_error));
  values[kRetryBackoff] = PyRef::steal(PyFloat_FromDouble(record.retry_backoff.as_secs_f64()));
  values[kTimeout] = record.timeout
                         ? PyRef::steal(PyFloat_FromDouble(record.timeout->as_secs_f64()))
                         : PyRef::new_ref(Py_None);
  values[kMaxInstances] = PyRef::steal(PyLong_FromUnsignedLong(record.max_instances));
  values[kRunning] = PyRef::steal(PyLong_FromUnsignedLong(record.running));
  values[kCoalescedCount] = PyRef::steal(PyLong_FromUnsignedLongLong(record.coalesced_count));
  values[kTimeoutCount] = PyRef::steal(PyLong_FromUnsignedLongLong(record.timeout_count));
  for (int i = 0; i < kKeyCount; ++i) {
    if (!values[i] || PyDict_SetItem(dict.get(), keys[i], values[i].get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* scheduler_list_jobs(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    PyObject* const* keys = dictionary_keys();
    if (!keys) return nullptr;
    std::vector<JobRecord> records = state_of(self).shares.registry->snapshot();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyObject* dict = record_dictionary(records[i], keys);
      if (!dict) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict);  // steals
    }
    return list.release();
  });
}

constexpr const char* kRemoveNames[] = {"job_id"};
constexpr Signature kRemoveSignature{"Scheduler.remove_job()", kRemoveNames, 1, 1};

PyObject* scheduler_remove_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(kRemoveSignature, args, nargs, kwnames, bound)) {
      return nullptr;
    }
    std::string id;
    if (!convert_text(bound[0], "job_id", id)) return nullptr;
    // The removed callable is released inside remove(), after the registry
    // lock is dropped, with the interpreter lock held: its finalisers may
    // call back into this scheduler.
    if (!state_of(self).shares.registry->remove(id)) {
      raise_scheduler_error({ErrorKind::JobNotFound, std::move(id)});
      return nullptr;
    }
    return new_none();
  });
}

// ---------------------------------------------------------------------------
// Run control.

PythonWorkerHooks& worker_hooks() {
  static PythonWorkerHooks hooks;  // stateless; its state is per thread
  return hooks;
}

// A thread that gave the interpreter lock up and finds the interpreter
// exiting must not take it back: the interpreter would end the thread from
// inside our frames (or, on newer versions, block it for ever). Such a thread
// can only be a daemon thread, which the process exit does not wait for.
[[noreturn]] void park_until_process_exit() {
  for (;;) ::pause();
}

PyObject* scheduler_run(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    SchedulerCore shares = state_of(self).shares;
    std::optional<std::string> failure;
    {
      GilRelease unlocked;
      try {
        dispatch_loop(shares, worker_hooks());
      } catch (const InternalError& error) {
        failure = error.what();
      }
      if (interpreter_exiting()) park_until_process_exit();
    }
    // The shares (and any callable they kept alive) go with the lock held.
    if (failure) {
      raise_internal_failure(failure->c_str());
      return nullptr;
    }
    return new_none();
  });
}

PyObject* scheduler_start_background(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    SchedulerState& state = state_of(self);
    std::lock_guard lock(state.background_mutex);
    if (state.background) {
      raise_scheduler_error({ErrorKind::AlreadyRunning, {}});
      return nullptr;
    }
    auto spawned = NativeThread::spawn("tickloom", [shares = state.shares]() mutable {
      try {
        dispatch_loop(shares, worker_hooks());
      } catch (...) {
        // The diagnostic has been written where the failure happened; the
        // thread simply ends and shutdown() collects it.
      }
      // Dropping the shares here may drop the last reference to callables;
      // without the interpreter lock they go to the pending release list.
      shares = {};
    });
    if (!spawned.ok()) {
      raise_scheduler_error(spawned.error());
      return nullptr;
    }
    state.background = std::move(spawned).value();
    return new_none();
  });
}

PyObject* scheduler_shutdown(PyObject* self, PyObject*) {
  return entry([&]() -> PyObject* {
    SchedulerState& state = state_of(self);
    state.shares.stop->signal_stop();
    std::optional<NativeThread> background;
    {
      std::lock_guard lock(state.background_mutex);
      background = std::exchange(state.background, std::nullopt);
    }
    if (!background) return new_none();
    std::optional<pthread_t> serving = current_loop_thread();
    if (serving && pthread_equal(*serving, background->native_id())) {
      // Called from a job of that very loop: the loop waits for this worker,
      // so waiting for the loop would never end. The stop is signalled; the
      // thread is joined later.
      adopt_orphan_thread(std::move(*background), state.shares.stop);
      return new_none();
    }
    {
      GilRelease unlocked;
      background->join();
      if (interpreter_exiting()) park_until_process_exit();
    }
    return new_none();
  });
}

// ---------------------------------------------------------------------------
// The class.

PyMethodDef scheduler_methods[] = {
    {"every", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_every)),
     METH_FASTCALL | METH_KEYWORDS,
     "every($self, interval, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, "
     "max_instances=1)\n--\n\n"
     "Two calling conventions:\n"
     "- `scheduler.every(\"5s\", hello)`: registers immediately, returns the job id (str).\n"
     "- `@scheduler.every(\"5s\")`: returns an `EveryDecorator`, which registers\n"
     "  the job once Python applies it to the decorated function.\n"
     "\n"
     "Per-job tuning, identical in either convention:\n"
     "- `max_retries` (default 0): extra attempts on failure before a tick\n"
     "  counts as an error.\n"
     "- `retry_backoff` (default 0.5s): base delay between retries. The wait\n"
     "  doubles per attempt, is capped at 30s, and is jittered so retries\n"
     "  don't line up. Pass `0` for the old back-to-back behaviour.\n"
     "- `timeout` (default `None`): seconds after which the scheduler stops\n"
     "  waiting on an execution. It frees the job's slot and records the\n"
     "  timeout \xe2\x80\x94 it does **not** kill the callback, which Python gives no\n"
     "  safe way to do from another thread.\n"
     "- `max_instances` (default 1): how many runs of this job may overlap.\n"
     "  At the limit, a due tick is coalesced (skipped and counted) instead\n"
     "  of queueing up."},
    {"cron", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_cron)),
     METH_FASTCALL | METH_KEYWORDS,
     "cron($self, expression, callback=None, max_retries=0, retry_backoff=0.5, timeout=None, "
     "max_instances=1)\n--\n\n"
     "Schedules a job from a 5-field Unix cron expression\n"
     "(`minute hour day-of-month month day-of-week`), e.g.\n"
     "`scheduler.cron(\"0 9 * * 1-5\", fn)` for \"weekdays at 9am\". Same two\n"
     "calling conventions as `every()`: a direct call returns the job id,\n"
     "and `@scheduler.cron(\"0 * * * *\")` returns a decorator. Times are\n"
     "evaluated in the system's local timezone. An invalid expression\n"
     "raises `ValueError` immediately, at registration time."},
    {"list_jobs", scheduler_list_jobs, METH_NOARGS,
     "list_jobs($self)\n--\n\n"
     "A snapshot of every registered job's current state, as a list of\n"
     "dicts with keys: id, name, schedule, enabled, run_count, error_count,\n"
     "last_run_at, next_run_at, max_retries, last_error. Plain dicts\n"
     "(rather than a dedicated pyclass) keep this easy to\n"
     "print/inspect/serialize from Python."},
    {"remove_job",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_remove_job)),
     METH_FASTCALL | METH_KEYWORDS,
     "remove_job($self, job_id)\n--\n\n"
     "Unregisters a job by id, so it never runs again. Raises `KeyError`\n"
     "if no job with that id exists (mirrors `dict.pop()`'s semantics on a\n"
     "missing key, which is the closest Python analogue)."},
    {"run", scheduler_run, METH_NOARGS,
     "run($self)\n--\n\n"
     "Blocks the calling thread, executing due jobs until `shutdown()` is\n"
     "called. Releases the GIL while idle/sleeping so other Python threads\n"
     "(e.g. one calling `shutdown()`) can keep running."},
    {"start_background", scheduler_start_background, METH_NOARGS,
     "start_background($self)\n--\n\n"
     "Spawns the same loop used by `run()` on a dedicated OS thread and\n"
     "returns immediately, so the caller (e.g. FastAPI's event loop) never\n"
     "blocks."},
    {"shutdown", scheduler_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Signals a running `run()`/background loop to stop, then (if running\n"
     "in background) waits for that thread to actually finish. Safe to\n"
     "call from any thread, including from inside a job callback."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot scheduler_slots[] = {
    {Py_tp_doc, const_cast<char*>("Scheduler(max_workers=...)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
    {Py_tp_methods, scheduler_methods},
    {0, nullptr},
};

PyType_Spec scheduler_spec = {
    "tickloom.Scheduler", sizeof(SchedulerObject), 0, Py_TPFLAGS_DEFAULT, scheduler_slots,
};

}  // namespace

PyObject* scheduler_class() {
  static PyObject* cls = nullptr;
  if (!cls) cls = PyType_FromSpec(&scheduler_spec);
  return cls;
}

}  // namespace tickloom::py
