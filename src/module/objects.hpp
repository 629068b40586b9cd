// The two Python classes and the state behind them.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>

#include "executor/shares.hpp"
#include "executor/thread.hpp"
#include "registry/job_record.hpp"
#include "schedule/schedule.hpp"

namespace tickloom::py {

// Everything a Scheduler owns. The shares in `shares` are reference counted:
// running loops, workers and JobDecorators hold their own.
struct SchedulerState {
  SchedulerCore shares;
  std::mutex background_mutex;             // the background slot's lock
  std::optional<NativeThread> background;  // guarded by background_mutex
};

struct SchedulerObject {
  PyObject_HEAD SchedulerState* state;  // owned; see scheduler.cpp
};

struct DecoratorState {
  Schedule schedule;
  JobOptions options;
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<ExecutionTable> executions;                     // held, not used
  std::shared_ptr<std::atomic<std::uint64_t>> next_execution_id;  // held, not used
  std::string text_as_passed;  // for the error of a due time out of range
};

struct DecoratorObject {
  PyObject_HEAD DecoratorState* state;  // owned; see job_decorator.cpp
};

// The class objects, created on first use and kept for the process's life.
// Return a borrowed reference, or NULL with an exception set.
PyObject* scheduler_class();
PyObject* decorator_class();

// Wraps a new DecoratorState in a JobDecorator.
PyObject* new_decorator(DecoratorState state);

// The registration step shared by every()/cron() and JobDecorator.__call__:
// names the job after the callable, builds its record and adds it. Returns
// the id, or None with a Python exception set (ValueError with
// `schedule_text_as_passed` for an interval whose first due time cannot be
// represented).
std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed);

// Background threads whose Scheduler is gone or whose shutdown() came from
// one of their own workers: joined at interpreter exit instead of detached.
// The stop signal comes along so that the exit hook can stop a loop that had
// not yet started when everything else was stopped.
void adopt_orphan_thread(NativeThread thread, std::shared_ptr<StopSignal> stop);

// Registered with atexit: stops every live loop and joins every thread of
// ours that is not serving the calling thread.
PyObject* exit_hook(PyObject* module, PyObject* unused);

}  // namespace tickloom::py
