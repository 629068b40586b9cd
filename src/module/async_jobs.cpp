// Python.h comes first: it sets feature macros the system headers read.
#include "module/async_jobs.hpp"

#include <Python.h>

#include <optional>
#include <utility>

#include "common/no_destructor.hpp"
#include "module/errors.hpp"
#include "module/object_state.hpp"
#include "module/py_callback.hpp"

namespace tickloom::py {
namespace {

constexpr char kLoopClosed[] = "the event loop given as Scheduler(loop=...) is closed";
constexpr char kLoopNotRunning[] = "the event loop given as Scheduler(loop=...) is not running";
constexpr char kCancelledByShutdown[] = "CancelledError: the run was cancelled by shutdown()";

// The driver of one run on the loop. `run` is the _AsyncRun below; `coro`
// the coroutine of the attempt under way, or None when the next attempt is
// still to be called; `time_left` the seconds to the execution's deadline,
// or None. Each outcome is reported to `run`, which records it once.
constexpr char kDriverSource[] = R"PY(
import asyncio

async def drive(run, coro, time_left):
    timer = None
    if time_left is not None:
        timer = asyncio.get_running_loop().call_later(
            time_left, run.expire, asyncio.current_task())
    try:
        while True:
            try:
                if coro is None:
                    coro = run.call()
                    if coro is None:
                        return
                await coro
            except asyncio.CancelledError as exc:
                run.cancelled(exc)
                raise
            except BaseException as exc:
                coro = None
                delay = run.failed(exc)
                del exc
                if delay is None:
                    return
                try:
                    await asyncio.sleep(delay)
                except asyncio.CancelledError as exc:
                    run.cancelled(exc)
                    raise
            else:
                run.succeeded()
                return
    finally:
        if timer is not None:
            timer.cancel()
)PY";

// The driver and asyncio's pieces, made once and kept for the process's life
// (never released: the interpreter may be gone by the time static
// destructors run).
struct AsyncPieces {
  PyRef drive;
  PyRef submit;      // asyncio.run_coroutine_threadsafe
  PyRef loop_class;  // asyncio.AbstractEventLoop
  PyObject* run_class = nullptr;
};
AsyncPieces& pieces() {
  static NoDestructor<AsyncPieces> made;
  return *made;
}

// One run on the loop, as the driver sees it.
struct AsyncRunState {
  std::shared_ptr<DeferredRun> run;
  PyRef callable;
  PyRef future;   // what run_coroutine_threadsafe() returned
  PyRef pending;  // the set this run is in, until it is finished
  bool expired = false;
};

AsyncRunState& run_state(PyObject* self) { return state_of<AsyncRunState>(self); }

// Takes a finished run out of the pending set.
void settle(PyObject* self) {
  AsyncRunState& state = run_state(self);
  if (!state.run->finished() || !state.pending) return;
  PyRef pending = std::move(state.pending);
  if (PySet_Discard(pending.get(), self) < 0) PyErr_Clear();
}

PyObject* run_call(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    AsyncRunState& state = run_state(self);
    state.run->attempt_starting();
    PyRef result = call_job(state.callable.get());
    if (!result || is_coroutine(result.get())) return result;
    // A callable that returned a plain value this time has run.
    state.run->finish(Outcome::success());
    settle(self);
    return new_none();
  });
}

PyObject* run_failed(PyObject* self, PyObject* exception) {
  return guard_slot([&]() -> PyRef {
    const std::optional<double> delay =
        run_state(self).run->attempt_failed(failure_of_exception(exception));
    settle(self);
    return delay ? PyRef::steal(PyFloat_FromDouble(*delay)) : new_none();
  });
}

PyObject* run_succeeded(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    run_state(self).run->finish(Outcome::success());
    settle(self);
    return new_none();
  });
}

// The task was cancelled: by the deadline's timer, by shutdown() (which has
// finished the run already), or by someone else (the application ending its
// loop), which ends the run as a failure, without a retry or a traceback.
PyObject* run_cancelled(PyObject* self, PyObject* exception) {
  return guard_slot([&]() -> PyRef {
    AsyncRunState& state = run_state(self);
    if (state.expired) {
      state.run->time_out();
    } else {
      Outcome failed = Outcome::failed(describe_exception(exception));
      failed.cause = std::make_shared<PyRef>(PyRef::new_ref(exception));
      state.run->finish(std::move(failed));
    }
    settle(self);
    return new_none();
  });
}

PyObject* run_expire(PyObject* self, PyObject* task) {
  return guard_slot([&]() -> PyRef {
    run_state(self).expired = true;
    return PyRef::steal(PyObject_CallMethod(task, "cancel", nullptr));
  });
}

int run_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (AsyncRunState* state = state_if_set<AsyncRunState>(self)) {
    Py_VISIT(state->callable.get());
    Py_VISIT(state->future.get());
    Py_VISIT(state->pending.get());
  }
  return 0;
}

int run_clear(PyObject* self) {
  if (AsyncRunState* state = state_if_set<AsyncRunState>(self)) {
    PyRef callable = std::move(state->callable);
    PyRef future = std::move(state->future);
    PyRef pending = std::move(state->pending);
  }
  return 0;
}

void run_dealloc(PyObject* self) {
  // An unfinished run gives its slot back as its state goes.
  dealloc_with_state<AsyncRunState>(self, [](AsyncRunState&) {});
}

PyMethodDef run_methods[] = {
    {"call", run_call, METH_NOARGS, nullptr},
    {"failed", run_failed, METH_O, nullptr},
    {"succeeded", run_succeeded, METH_NOARGS, nullptr},
    {"cancelled", run_cancelled, METH_O, nullptr},
    {"expire", run_expire, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>("One run of an async job on the scheduler's event loop.")},
    {Py_tp_methods, run_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(run_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(run_clear)},
    {0, nullptr},
};

PyType_Spec run_spec = {
    "tickloom._AsyncRun",
    sizeof(ObjectWithState<AsyncRunState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    run_slots,
};

// Closes a coroutine that will never run, so the interpreter does not warn
// that it was never awaited. Keeps any pending exception.
void close_unawaited(const PyRef& coroutine) {
  FetchedError kept;
  PyRef closed = PyRef::steal(PyObject_CallMethod(coroutine.get(), "close", nullptr));
  PyErr_Clear();
  kept.restore();
}

// The failure of a run that never reached the loop.
Outcome refused(const PyRef& coroutine, const char* why) {
  close_unawaited(coroutine);
  PyErr_SetString(PyExc_RuntimeError, why);
  return failure_from_current_error();
}

}  // namespace

int prepare_async_jobs() {
  AsyncPieces& made = pieces();
  if (made.run_class) return 0;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return -1;
  PyRef submit = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "run_coroutine_threadsafe"));
  PyRef loop_class = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "AbstractEventLoop"));
  if (!submit || !loop_class) return -1;
  PyRef globals = PyRef::steal(PyDict_New());
  if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) {
    return -1;
  }
  PyRef code =
      PyRef::steal(Py_CompileString(kDriverSource, "<tickloom async driver>", Py_file_input));
  if (!code) return -1;
  PyRef ran = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return -1;
  PyObject* drive = PyDict_GetItemString(globals.get(), "drive");  // borrowed
  if (!drive) {
    PyErr_SetString(PyExc_SystemError, "the async driver did not define drive()");
    return -1;
  }
  PyObject* run_class = PyType_FromSpec(&run_spec);
  if (!run_class) return -1;
  made.drive = PyRef::new_ref(drive);
  made.submit = std::move(submit);
  made.loop_class = std::move(loop_class);
  made.run_class = run_class;
  return 0;
}

std::shared_ptr<AsyncJobs> AsyncJobs::for_loop(PyObject* loop) {
  if (prepare_async_jobs() < 0) return nullptr;
  const int is_loop = PyObject_IsInstance(loop, pieces().loop_class.get());
  if (is_loop < 0) return nullptr;
  if (is_loop == 0) {
    PyErr_Format(PyExc_TypeError, "loop must be an asyncio event loop or None, not %R", loop);
    return nullptr;
  }
  PyRef pending = PyRef::steal(PySet_New(nullptr));
  if (!pending) return nullptr;
  auto jobs = std::make_shared<AsyncJobs>();
  jobs->loop_ = PyRef::new_ref(loop);
  jobs->submit_ = PyRef::new_ref(pieces().submit.get());
  jobs->pending_ = std::move(pending);
  return jobs;
}

Outcome AsyncJobs::hand_over(AttemptContext& context, PyRef coroutine, PyObject* callable) {
  if (!loop_) return refused(coroutine, kLoopClosed);
  PyRef closed = PyRef::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr));
  if (!closed) {
    close_unawaited(coroutine);
    return failure_from_current_error();
  }
  if (PyObject_IsTrue(closed.get()) == 1) return refused(coroutine, kLoopClosed);
  PyRef running = PyRef::steal(PyObject_CallMethod(loop_.get(), "is_running", nullptr));
  if (!running) {
    close_unawaited(coroutine);
    return failure_from_current_error();
  }
  if (PyObject_IsTrue(running.get()) != 1) return refused(coroutine, kLoopNotRunning);

  // From here on the run is the loop's: whatever fails below finishes it.
  std::shared_ptr<DeferredRun> run = context.hand_over();
  const std::optional<double> time_left = run->seconds_to_deadline();
  auto state = std::make_unique<AsyncRunState>();
  state->run = run;
  state->callable = PyRef::new_ref(callable);
  state->pending = PyRef::new_ref(pending_.get());
  PyRef self =
      new_with_state(reinterpret_cast<PyTypeObject*>(pieces().run_class), std::move(state));
  if (!self) {
    close_unawaited(coroutine);
    run->finish(failure_from_current_error());
    return Outcome::handed_over_elsewhere();
  }
  // In the set before the loop can see the run: the submission runs Python
  // code, which may let the loop's thread take the interpreter lock.
  if (PySet_Add(pending_.get(), self.get()) < 0) {
    close_unawaited(coroutine);
    run->finish(failure_from_current_error());
    return Outcome::handed_over_elsewhere();
  }
  PyRef left = time_left ? PyRef::steal(PyFloat_FromDouble(*time_left)) : new_none();
  PyRef driver;
  if (left) {
    driver = PyRef::steal(PyObject_CallFunctionObjArgs(pieces().drive.get(), self.get(),
                                                       coroutine.get(), left.get(), nullptr));
  }
  PyRef future;
  if (driver) {
    future = PyRef::steal(
        PyObject_CallFunctionObjArgs(submit_.get(), driver.get(), loop_.get(), nullptr));
  }
  if (!future) {
    if (driver) close_unawaited(driver);
    close_unawaited(coroutine);
    run->finish(failure_from_current_error());
    settle(self.get());
    return Outcome::handed_over_elsewhere();
  }
  run_state(self.get()).future = std::move(future);
  return Outcome::handed_over_elsewhere();
}

void AsyncJobs::cancel_pending() {
  if (!pending_) return;
  PyRef runs = PyRef::steal(PySequence_List(pending_.get()));
  if (!runs) {
    PyErr_Clear();
    return;
  }
  PyRef closed = PyRef::steal(PyObject_CallMethod(loop_.get(), "is_closed", nullptr));
  const bool loop_closed = !closed || PyObject_IsTrue(closed.get()) == 1;
  PyErr_Clear();
  for (Py_ssize_t i = 0, n = PyList_Size(runs.get()); i < n; ++i) {
    PyObject* self = PyList_GetItem(runs.get(), i);  // borrowed
    AsyncRunState& state = run_state(self);
    state.run->finish(Outcome::failed(kCancelledByShutdown));
    settle(self);
    if (state.future && !loop_closed) {
      PyRef cancelled = PyRef::steal(PyObject_CallMethod(state.future.get(), "cancel", nullptr));
      PyErr_Clear();
    }
  }
}

void AsyncJobs::clear() {
  PyRef loop = std::move(loop_);
  PyRef pending = std::move(pending_);
}

int AsyncJobs::visit(visitproc visit, void* arg) const {
  Py_VISIT(loop_.get());
  Py_VISIT(pending_.get());
  return 0;
}

}  // namespace tickloom::py
