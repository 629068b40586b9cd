// The Scheduler class: constructor, dealloc and the method table. The
// methods themselves live with their concern: registration.cpp,
// inspection.cpp, job_control.cpp and run_control.cpp.
// Python.h comes first: it sets feature macros the system headers read.
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/no_destructor.hpp"
#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/inspection.hpp"
#include "module/job_control.hpp"
#include "module/lifecycle.hpp"
#include "module/object_state.hpp"
#include "module/observe.hpp"
#include "module/registration.hpp"
#include "module/run_control.hpp"
#include "module/scheduler_object.hpp"
#include "module/zone_argument.hpp"

namespace tickloom::py {
namespace {

// A scheduler's own options, beside the per-job ones in JobOptions.
struct SchedulerOptions {
  // Stays 4 when the caller passes no max_workers, because convert_u64 runs only for a given
  // argument. A given value overwrites it, so Scheduler(8) leaves 8 here. A zero gets through
  // conversion and is refused further down.
  std::uint64_t max_workers = 4;
};

// The class's text signature shows "max_workers=..." rather than the value:
// the default is the scheduler's to choose.
enum NewParameter : std::size_t { kMaxWorkers, kDefaultZone, kLoop };
// The slots follow NewParameter's order, so (*bound)[kMaxWorkers] is the first argument. Only
// max_workers may be passed by position. tz and loop carry the keyword-only flag, as the
// registration tables' controls do. The "..." default shows in the class's text signature only;
// the value actually used comes from SchedulerOptions.
constexpr Signature<3> kNewSignature{
    "Scheduler.__new__()",
    {{{"max_workers", "..."}, {"tz", "None", true}, {"loop", "None", true}}}};
// Checked at compile time, like the registration tables, so a malformed table fails the build
// rather than the first Scheduler() call.
static_assert(kNewSignature.well_formed());

// Steps run in a fixed order, and the first failing step returns an empty reference, which
// guard_slot hands back as the slot's failure. The order is: bind the arguments, convert
// max_workers, convert the tz name, refuse a zero max_workers, look the zone up, wrap the loop.
// Nothing is allocated until every argument has passed. So Scheduler(0, tz=5) reports the tz
// conversion's error, not InvalidMaxWorkers.
PyObject* scheduler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_slot([&]() -> PyRef {
    // Each slot of the bound result is null for an argument the caller left out. The `given &&`
    // tests below rely on that to keep the defaults.
    auto bound = bind_tuple(kNewSignature, args, kwargs);
    if (!bound) return {};
    SchedulerOptions options;
    // The if-with-initializer keeps `given` scoped to this one check. An absent argument skips
    // conversion entirely, rather than converting a default object.
    if (PyObject* given = (*bound)[kMaxWorkers];
        given && !convert_u64(given, kNewSignature.name(kMaxWorkers), options.max_workers)) {
      return {};
    }
    // Only the name is read here. The zone itself is looked up after max_workers is validated, so
    // a zero worker count is reported before an unknown zone.
    std::optional<std::string> zone_name;
    if (PyObject* given = (*bound)[kDefaultZone];
        given && !convert_zone_name(given, kNewSignature.name(kDefaultZone), zone_name)) {
      return {};
    }
    // Zero workers could never run a job, so it is refused here. Any nonzero count passes, and its
    // upper range is left to convert_u64.
    if (options.max_workers == 0) {
      raise_scheduler_error({ErrorKind::InvalidMaxWorkers, {}});
      return {};
    }
    // Stays null without tz. That null is what schedule_from_text later receives as `default_zone`
    // for cron jobs that name no zone of their own.
    const NamedZone* default_zone = nullptr;
    if (zone_name && !look_up_zone(*zone_name, default_zone)) return {};
    std::shared_ptr<AsyncJobs> async_jobs;
    // An explicit loop=None counts the same as leaving the argument out. Any other object must be
    // accepted by AsyncJobs::for_loop, whose empty result means the constructor fails.
    if (PyObject* given = (*bound)[kLoop]; given && given != Py_None) {
      async_jobs = AsyncJobs::for_loop(given);
      if (!async_jobs) return {};
    }
    // Held by unique_ptr until new_with_state takes it. If that call fails, the state and its
    // freshly made shared pieces are released here rather than leaked.
    auto state = std::make_unique<SchedulerState>();
    state->default_zone = default_zone;
    state->async_jobs = async_jobs;
    // Stored as the interface the workers' attempts look for.
    if (async_jobs) {
      // The same AsyncJobs object is held twice. The state keeps it under its own type for
      // cancel_pending, visit and clear. The core keeps it as a CoroutineHost for the workers. The
      // copy into state->async_jobs above must come before this move, or the state would hold
      // null.
      state->core.deferral_host = std::static_pointer_cast<CoroutineHost>(std::move(async_jobs));
    }
    // run() and start_background() copy the SchedulerCore by value. These shared_ptrs are
    // therefore what a loop shares with the scheduler: one registry, one execution table, one id
    // counter starting at 0 and one stop signal per scheduler.
    state->core.registry = std::make_shared<JobRegistry>();
    state->core.executions = std::make_shared<ExecutionTable>();
    state->core.next_execution_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    state->core.stop = std::make_shared<StopSignal>();
    state->core.max_workers = static_cast<std::size_t>(options.max_workers);
    // Listeners are attached to the core's observation before the Python object exists, so no
    // method can see a scheduler without them.
    attach_listeners(*state->core.observation);
    return new_with_state(type, std::move(state));
  });
}

// Nothing extra is torn down. A background thread captured its own copy of the core, so the
// registry, stop signal and executions it shares stay alive after this object is gone.
void scheduler_dealloc(PyObject* self) {
  // A background loop keeps running with its own core; its thread belongs to
  // the lifecycle, which joins it when it ends or at exit.
  dealloc_with_state<SchedulerState>(self, [](SchedulerState&) {});
}

// Whether a loop runs on this scheduler's core (its workers are joined
// before it stops counting). Only the interpreter's threads start loops, and
// they count one before they give the interpreter lock up or return, so
// while the caller holds the interpreter lock a false answer stays false; a
// true one may turn false at any moment, which only makes the collector keep
// the jobs a little longer.
bool loop_holds_jobs(const SchedulerState& state) { return state.core.loop_running(); }

// Carries the collector's visit function and its argument through the registry's void* callback
// interface, which knows nothing of visitproc.
struct VisitContext {
  visitproc visit;
  void* arg;
};

// Adapts the registry's untyped callback back to visitproc. It returns the visitor's result
// unchanged, so a nonzero value stops the registry's walk, as Py_VISIT would.
int visit_callable(void* object, void* context) {
  auto* visit = static_cast<VisitContext*>(context);
  return visit->visit(static_cast<PyObject*>(object), visit->arg);
}

// The collector sees the jobs' callables as ours only while no loop runs:
// a running loop owns them, and its jobs keep firing after the last
// reference to the scheduler is gone. The traversal takes only the registry
// lock, whose holders never wait for the interpreter lock, and runs no
// interpreter code, so it goes without the boundary guard; a failure to take
// the lock there ends the process rather than mislead the collector.
int scheduler_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // A type made by PyType_FromSpec is a heap type, and its instances must visit it. This is done
  // before any early return, so even a scheduler without state reports its class.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  // Null for an object whose state was never set, for example when construction failed part way.
  // Only the type is then reported.
  const SchedulerState* state = state_if_set<SchedulerState>(self);
  // With a loop running, neither listeners, coroutine runs nor callables are visited. That matches
  // scheduler_clear, which then drops nothing, so the collector never counts references it cannot
  // break.
  if (!state || loop_holds_jobs(*state)) return 0;
  // The listeners are the running loop's too, and ours only without one.
  if (int result = visit_listeners(*state->core.observation, visit, arg)) return result;
  if (state->async_jobs) {
    if (int result = state->async_jobs->visit(visit, arg)) return result;
  }
  // The context lives on this stack frame only for the duration of the synchronous walk.
  VisitContext context{visit, arg};
  return state->core.registry->visit_sole_callbacks(visit_callable, &context);
}

// Drops every job, which releases the callables (with no lock of ours held).
// A loop that came to run in the meantime keeps its jobs.
int scheduler_clear(PyObject* self) {
  // Always returns 0, including for an object without state. guard_slot wraps the body so that
  // dropping callables, which may run interpreter code, happens inside the boundary guard.
  return guard_slot([&] {
    SchedulerState* state = state_if_set<SchedulerState>(self);
    // The same test as scheduler_traverse. Clearing only what traversal reported keeps the two
    // consistent: a scheduler whose loop runs keeps everything.
    if (state && !loop_holds_jobs(*state)) {
      clear_listeners(*state->core.observation);
      if (state->async_jobs) state->async_jobs->clear();
      // The registry is cleared last, after the listeners and the coroutine runs, which may also
      // refer to job callables.
      state->core.registry->clear();
    }
    return 0;
  });
}

// The docstrings after their text signature, which the binder's tables
// write (see signed_doc()).
constexpr char kEveryDoc[] =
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
    "  of queueing up.\n"
    "\n"
    "Keyword-only controls, also taken by `cron()`:\n"
    "- `start`, `end` (`datetime`, default `None`): no firing before `start`\n"
    "  or after `end` (inclusive). Aware datetimes are instants; naive ones\n"
    "  are read in the scheduler's `tz`, else local time. With `start`, the\n"
    "  firings fall on the grid start + k * interval, also when `start` is\n"
    "  past (the first firing is then the next grid point from now).\n"
    "- `max_runs` (positive int, default `None`): the job fires at most this\n"
    "  often (coalesced firings do not count), then stays listed with\n"
    "  `next_run_at` None.\n"
    "- `jitter` (seconds or an interval such as `\"30s\"`, default `None`):\n"
    "  each firing is delayed by a random amount from 0 to `jitter`, which\n"
    "  must be shorter than the interval. The schedule does not drift:\n"
    "  `next_run_at` shows the delayed time, the next one is computed from\n"
    "  the undelayed one.\n"
    "- `misfire_grace` (seconds or an interval such as `\"10m\"`, default\n"
    "  `None`): a firing that would start more than this after its due time\n"
    "  is missed: it does not run, counts in `missed_count`, and the job\n"
    "  moves on to its next due time. Time the machine spent suspended\n"
    "  counts as lateness. `None` runs a late firing once, however late.\n"
    "  Also taken by `at()`.";
// Like kEveryDoc, this text follows a text signature that signed_doc builds from the matching
// table. It carries no signature line of its own.
constexpr char kCronDoc[] =
    "Schedules a job from a 5-field Unix cron expression\n"
    "(`minute hour day-of-month month day-of-week`), e.g.\n"
    "`scheduler.cron(\"0 9 * * 1-5\", fn)` for \"weekdays at 9am\". Same two\n"
    "calling conventions as `every()`: a direct call returns the job id,\n"
    "and `@scheduler.cron(\"0 * * * *\")` returns a decorator. Times are\n"
    "evaluated in the system's local timezone. An invalid expression\n"
    "raises `ValueError` immediately, at registration time.\n"
    "\n"
    "`tz` (keyword-only) matches the expression against another zone's\n"
    "wall clock: an IANA name such as `\"Europe/London\"` or a\n"
    "`zoneinfo.ZoneInfo`. Without it a job takes the zone given to\n"
    "`Scheduler(tz=...)`, if any. An unknown zone raises `ValueError`.\n"
    "\n"
    "`start`, `end`, `max_runs` and `jitter` (keyword-only) work as in\n"
    "`every()`; naive datetimes are read in the job's zone. `jitter` must be\n"
    "shorter than the shortest gap between two fire times of the expression.\n"
    "`misfire_grace` (keyword-only) works as in `every()`.";
constexpr char kAtDoc[] =
    "Registers a job that fires once, at `when` (a `datetime.datetime`):\n"
    "an aware datetime is an instant; a naive one is read in the zone `tz`\n"
    "(keyword-only), else the scheduler's `tz`, else local time. A repeated\n"
    "local time means its first occurrence; a local time the clocks skip\n"
    "raises `ValueError`. A time already past fires on the next pass. Same\n"
    "two calling conventions and per-job options as `every()`. After its\n"
    "firing the job stays listed, with `next_run_at` None, until removed, so\n"
    "its outcome can be read; `list_jobs()` shows it as \"once at <Unix\n"
    "seconds>\".\n"
    "`misfire_grace` (keyword-only) works as in `every()`: a one-shot\n"
    "found later than it is spent without running (`next_run_at` None)\n"
    "and counted in `missed_count`.";
// The bounds stated here describe the checks in the method this text is paired with; the text only
// reports them. signed_doc pairs it with kNextRunTimesSignature.
constexpr char kNextRunTimesDoc[] =
    "Up to `count` coming due times of a job, as Unix seconds text like\n"
    "`next_run_at`, without jitter, honouring `start`, `end` and\n"
    "`max_runs`: shorter when the schedule ends first. Raises `KeyError` for\n"
    "an unknown id, as `remove_job()` does; `count` goes from 0 to 100000.";
constexpr char kAddListenerDoc[] =
    "Calls `callback(event)` for each event of the scheduler's runs, with a\n"
    "read-only `tickloom.Event`. `events` names the kinds wanted (\"started\",\n"
    "\"succeeded\", \"failed\", \"retrying\", \"timed_out\", \"coalesced\");\n"
    "None means all. The events of one run arrive in order, on the worker\n"
    "that ran it, after its outcome is recorded; \"coalesced\" on whichever\n"
    "worker is free next, never on the dispatch loop. A listener that raises\n"
    "is reported through `sys.unraisablehook` and counted in `stats()`; the\n"
    "job's outcome stays as it was. Raises `TypeError` for a callback that\n"
    "is not callable, `ValueError` for an unknown event name.\n"
    "\"missed\" is a firing later than its job's `misfire_grace`, which did\n"
    "not run; it arrives as \"coalesced\" does.";
constexpr char kRemoveListenerDoc[] =
    "Stops calling a listener that `add_listener()` registered (the first\n"
    "one that is, or equals, `callback`). Raises `ValueError` if there is\n"
    "none, as `list.remove()` does.";
constexpr char kRemoveJobDoc[] =
    "Unregisters a job by id, so it never runs again. Raises `KeyError`\n"
    "if no job with that id exists (mirrors `dict.pop()`'s semantics on a\n"
    "missing key, which is the closest Python analogue).";

constexpr char kPauseJobDoc[] =
    "Pauses a job: none of its firings is admitted until `resume_job()`.\n"
    "Runs already in progress finish normally. While paused, the job's\n"
    "`enabled` in `list_jobs()` is False and its `next_run_at` None.\n"
    "Pausing a paused job does nothing. Raises `KeyError` for an unknown\n"
    "id, as `remove_job()` does.";
constexpr char kResumeJobDoc[] =
    "Resumes a paused job. Its next firing is the schedule's next due time\n"
    "strictly after now: firings missed while paused are not made up (an\n"
    "interval job keeps its phase). Resuming a job that is not paused does\n"
    "nothing. Raises `KeyError` for an unknown id, as `remove_job()` does.";
constexpr char kRunJobDoc[] =
    "Admits one firing of the job now, outside its schedule, which stays\n"
    "as it was (`next_run_at` unchanged). The firing goes the way of a due\n"
    "one: with `max_instances` runs in progress it is coalesced and\n"
    "counted; otherwise it runs with the job's retries and time-out and\n"
    "counts in its counters. Returns at once, without waiting for the run.\n"
    "A running loop is woken and starts it within about a millisecond;\n"
    "with no loop running, the firing waits for the first pass of the next\n"
    "`run()` or `start_background()`. A paused job runs too: an explicit\n"
    "request wins over the pause, which stays. Raises `KeyError` for an\n"
    "unknown id, as `remove_job()` does.";
constexpr char kRescheduleJobDoc[] =
    "Gives a job a new schedule: exactly one of `every` (an interval such\n"
    "as \"5m\") or `cron` (an expression, with `tz` as in `cron()`). The\n"
    "next firing is computed from now. The id, callable, options,\n"
    "counters and paused state stay; runs in progress are unaffected.\n"
    "Invalid input raises as registration does and leaves the job as it\n"
    "was; neither or both of `every` and `cron`, or `tz` without `cron`,\n"
    "raise `ValueError`. Raises `KeyError` for an unknown id, as\n"
    "`remove_job()` does.";

// Entries with a null docstring get theirs from signed_doc when scheduler_class first runs. That
// is why the fastcall methods write nullptr, and why the table is not const. The double cast
// through void (*)() is the usual way to store a fastcall function in the PyCFunction field. The
// METH_FASTCALL flag tells the interpreter how to call it back.
PyMethodDef scheduler_methods[] = {
    {"every", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_every)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"cron", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_cron)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_at)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"next_run_times",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_next_run_times)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"list_jobs", scheduler_list_jobs, METH_NOARGS,
     "list_jobs($self)\n--\n\n"
     "A snapshot of every registered job's current state, as a list of\n"
     "dicts with keys: id, name, schedule, enabled, run_count, error_count,\n"
     "last_run_at, next_run_at, max_retries, last_error. Plain dicts\n"
     "(rather than a dedicated pyclass) keep this easy to\n"
     "print/inspect/serialize from Python.\n"
     "`time_zone` is the IANA name of a cron job's zone; None for local\n"
     "time and for interval jobs.\n"
     "`start_at`, `end_at` (Unix seconds text), `max_runs` and `jitter`\n"
     "(seconds) are the job's controls; None where not set.\n"
     "`missed_count` counts the firings missed for being later than\n"
     "`misfire_grace` (seconds; None where not set)."},
    {"remove_job",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_remove_job)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"pause_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_pause_job)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"resume_job",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_resume_job)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"run_job", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_run_job)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"reschedule_job",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_reschedule_job)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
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
    {"add_listener",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_add_listener)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"remove_listener",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scheduler_remove_listener)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"stats", scheduler_stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "A health snapshot as a dict, read without waiting for the loop:\n"
     "loop_running, seconds_since_pass (None before the first pass; keeps\n"
     "growing while a loop is stuck), passes, workers, busy_workers,\n"
     "queued, jobs; the totals runs, errors, timeouts, coalesced,\n"
     "listener_errors, events_dropped; and over the last `window` runs (at\n"
     "most 1024) lateness_p50, lateness_p99, duration_p50, duration_p99\n"
     "in seconds (None before the first run).\n"
     "`missed` totals the firings not run for being later than their job's\n"
     "`misfire_grace`."},
    {nullptr, nullptr, 0, nullptr},
};

// weakref.ref(scheduler) works, so that code holding a scheduler from its
// own jobs can break the cycle itself.
PyMemberDef scheduler_members[] = {weakref_member<SchedulerState>(), {}};

// Py_tp_doc must stay at index 0, because scheduler_class writes the class docstring into
// scheduler_slots[0] by position.
PyType_Slot scheduler_slots[] = {
    {Py_tp_doc, nullptr},  // see scheduler_class()
    {Py_tp_new, reinterpret_cast<void*>(scheduler_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(scheduler_dealloc)},
    {Py_tp_methods, scheduler_methods},
    {Py_tp_members, scheduler_members},
    {Py_tp_traverse, reinterpret_cast<void*>(scheduler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(scheduler_clear)},
    {0, nullptr},
};

// The instance size holds the object header together with its SchedulerState. Py_TPFLAGS_HAVE_GC
// is what makes the interpreter call the traverse and clear slots. Without it, cycles through job
// callables would never be collected.
PyType_Spec scheduler_spec = {
    "tickloom.Scheduler",
    sizeof(ObjectWithState<SchedulerState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    scheduler_slots,
};

// The docstring of a method that takes arguments: its text signature,
// written from the binder's table, then its text. Null for the methods
// without arguments, whose docstrings scheduler_methods spells out.
const char* signed_doc(std::string_view method) {
  // Kept for the process's life: the method table points into them.
  static NoDestructor<std::string> every(
      text_signature("every", kEverySignature.parameters, Receiver::Self) + kEveryDoc);
  // Each string is built once, on the first call that reaches its line, and lives for the process.
  // The method table keeps pointers to these strings.
  static NoDestructor<std::string> cron(
      text_signature("cron", kCronSignature.parameters, Receiver::Self) + kCronDoc);
  static NoDestructor<std::string> remove_job(
      text_signature("remove_job", kRemoveSignature.parameters, Receiver::Self) + kRemoveJobDoc);
  static NoDestructor<std::string> at(
      text_signature("at", kAtSignature.parameters, Receiver::Self) + kAtDoc);
  static NoDestructor<std::string> next_run_times(
      text_signature("next_run_times", kNextRunTimesSignature.parameters, Receiver::Self) +
      kNextRunTimesDoc);
  static NoDestructor<std::string> pause_job(
      text_signature("pause_job", kPauseSignature.parameters, Receiver::Self) + kPauseJobDoc);
  static NoDestructor<std::string> resume_job(
      text_signature("resume_job", kResumeSignature.parameters, Receiver::Self) + kResumeJobDoc);
  static NoDestructor<std::string> run_job(
      text_signature("run_job", kRunSignature.parameters, Receiver::Self) + kRunJobDoc);
  static NoDestructor<std::string> reschedule_job(
      text_signature("reschedule_job", kRescheduleSignature.parameters, Receiver::Self) +
      kRescheduleJobDoc);
  // Names are matched by exact text. Each returned pointer stays valid because its NoDestructor
  // string is never freed.
  if (method == "at") return at->c_str();
  if (method == "next_run_times") return next_run_times->c_str();
  if (method == "every") return every->c_str();
  if (method == "cron") return cron->c_str();
  // These two are built only once some lookup gets past the four checks above. scheduler_class
  // asks for "remove_job" before "add_listener", so both exist before their own turn.
  static NoDestructor<std::string> add_listener(
      text_signature("add_listener", kAddListenerSignature.parameters, Receiver::Self) +
      kAddListenerDoc);
  static NoDestructor<std::string> remove_listener(
      text_signature("remove_listener", kRemoveListenerSignature.parameters, Receiver::Self) +
      kRemoveListenerDoc);
  if (method == "remove_job") return remove_job->c_str();
  if (method == "pause_job") return pause_job->c_str();
  if (method == "resume_job") return resume_job->c_str();
  if (method == "run_job") return run_job->c_str();
  if (method == "reschedule_job") return reschedule_job->c_str();
  if (method == "add_listener") return add_listener->c_str();
  if (method == "remove_listener") return remove_listener->c_str();
  // Null for any name without a case here, so a fastcall method added to scheduler_methods but not
  // here keeps a null docstring.
  return nullptr;
}

}  // namespace

// The class is created once and cached. If PyType_FromSpec fails, cls stays null and a later call
// tries again. The method docs set on the first try are kept, so signed_doc is not asked twice for
// them.
PyObject* scheduler_class() {
  static PyObject* cls = nullptr;
  if (!cls) {
    for (PyMethodDef& method : scheduler_methods) {
      // ml_name is null only in the sentinel, which ends the loop's useful work. Methods that
      // spell out their docstring keep it.
      if (method.ml_name && !method.ml_doc) method.ml_doc = signed_doc(method.ml_name);
    }
    // PyType_FromSpec copies the class's docstring.
    std::string class_doc = text_signature("Scheduler", kNewSignature.parameters, Receiver::None);
    // Points the doc slot at the local string only for the span of the call, since PyType_FromSpec
    // copies the docstring.
    scheduler_slots[0].pfunc = class_doc.data();
    cls = PyType_FromSpec(&scheduler_spec);
    // Reset straight away, so the static slot table never holds a pointer into class_doc after it
    // is destroyed at the end of this block.
    scheduler_slots[0].pfunc = nullptr;
  }
  // Null when creation failed, with the interpreter's exception from PyType_FromSpec still set for
  // the caller to report.
  return cls;
}

}  // namespace tickloom::py
