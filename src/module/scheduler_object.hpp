// The Scheduler class and the state behind each instance. Its methods live
// with their concern: registration.hpp, inspection.hpp, job_control.hpp,
// run_control.hpp.
#pragma once

#include <Python.h>

#include <mutex>
#include <optional>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "executor/scheduler_core.hpp"
#include "module/async_jobs.hpp"
#include "time/zone_database.hpp"

namespace tickloom::py {

// Everything a Scheduler owns. The parts in `core` are reference counted:
// running loops and workers hold their own, JobDecorators the registry.
// A forked child finds the background slot empty (fork.cpp). The background
// thread itself belongs to the lifecycle (adopted when it starts), so that
// the exit hook joins it whole, whoever else still holds the Scheduler.
struct SchedulerState final : private ForkParticipant {
  SchedulerCore core;
  // Cron jobs' zone unless cron() names one; null for local time. Set once,
  // by the constructor.
  const NamedZone* default_zone = nullptr;
  // The event loop that runs coroutine jobs (also the core's deferral
  // host); null without one. Set once, by the constructor.
  std::shared_ptr<AsyncJobs> async_jobs;
  Mutex background_mutex;                                 // the background slot's lock
  bool background GUARDED_BY(background_mutex) = false;   // started and not shut down
  ForkEnlistment fork_enlistment{LockRank::Leaf, *this};  // last: see ForkEnlistment

 private:
  void before_fork() override ACQUIRE(background_mutex);
  void after_fork_in_parent() override RELEASE(background_mutex);
  void after_fork_in_child() override RELEASE(background_mutex);
};

// The class object, created on first use and kept for the process's life.
// A borrowed reference, or NULL with an exception set.
PyObject* scheduler_class();

}  // namespace tickloom::py
