// JobDecorator: what every()/cron() return without a callback.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "module/py_ref.hpp"
#include "registry/job_record.hpp"
#include "registry/registry.hpp"
#include "schedule/controls.hpp"
#include "schedule/schedule.hpp"

namespace tickloom::py {

// What applying the decorator needs: the job's schedule and options, and
// the registry to add it to. Nothing of the scheduler's executor.
struct DecoratorState {
  Schedule schedule;
  JobOptions options;
  JobControls controls;  // each job it registers gets its own copy
  std::shared_ptr<JobRegistry> registry;
  std::string text_as_passed;  // for the error of a due time out of range
  // The Scheduler it came from. The registry's callables count as that
  // Scheduler's in the cycle collector, so a decorator that outlives the
  // statement reaches them through it.
  PyRef scheduler;
};

// The class object, created on first use and kept for the process's life.
// A borrowed reference, or NULL with an exception set.
PyObject* decorator_class();

// Wraps a new DecoratorState in a JobDecorator; null with an exception set.
PyRef new_decorator(DecoratorState state);

}  // namespace tickloom::py
