// Python references and the interpreter lock.
//
// Rules of use:
// - `PyRef` owns exactly one strong reference. Build one with
//   `PyRef::steal(p)` (take over a new reference, e.g. a call's result) or
//   `PyRef::new_ref(p)` (count a borrowed one). `release()` is the only way
//   to hand the reference back to a raw pointer.
// - A reference may be released only while the interpreter lock is held.
//   `PyRef`'s destructor checks `holds_interpreter_lock()`; on a thread
//   without the lock it puts the reference on the pending release list
//   instead, which `drain_pending_releases()` empties at every entry from
//   the interpreter and whenever a thread of ours takes the lock.
// - Every entry from the interpreter runs under an `InterpreterEntry`; every
//   place that gives the lock up or takes it uses `GilRelease` /
//   `GilAcquire`. These keep `holds_interpreter_lock()` truthful (the
//   limited API has no way to ask). The one exception is a worker thread's
//   own thread state (PythonWorkerHooks): it is made when the worker starts
//   and given back when it ends, two calls apart, so no scope can own it.
#pragma once

#include <Python.h>

#include <utility>

namespace tickloom::py {

// Whether the calling thread holds the interpreter lock, as tracked by the
// guards below.
bool holds_interpreter_lock();

// Releases `object` now when the lock is held, else defers it.
void release_or_defer(PyObject* object);

// Releases every deferred reference. Requires the interpreter lock.
void drain_pending_releases();

class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* object) { return PyRef(object); }
  static PyRef new_ref(PyObject* object) {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) replace(std::exchange(other.object_, nullptr));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }
  // Drops the reference now (or defers it; see above).
  void reset() { replace(nullptr); }

 private:
  // Takes over `object` (a new reference), dropping the one held.
  void replace(PyObject* object) {
    PyObject* old = std::exchange(object_, object);
    if (old) release_or_defer(old);
  }

  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A new reference to None. Use instead of Py_RETURN_NONE: some interpreter
// headers (3.13.0) expand that to a bare `return Py_None` even when building
// for the 3.10 stable ABI, whose None is not immortal; every such return
// would steal a reference from it.
inline PyRef new_none() { return PyRef::new_ref(Py_None); }

// Marks the calling thread as holding the interpreter lock for the guard's
// life (the interpreter called us), and empties the pending release list.
class InterpreterEntry {
 public:
  InterpreterEntry();
  ~InterpreterEntry();
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

 private:
  bool previous_;
};

// Gives the interpreter lock up for the guard's life (PyEval_SaveThread).
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
  bool previous_;
};

// The interpreter lock of a thread that keeps one thread state for its life
// (a worker), taken and given up in separate calls because the span has no
// single scope (a worker's turn). take() restores `state`, marks the lock as
// held and empties the pending release list; give() marks it released and
// returns the state saved. Requires a thread state of the calling thread.
class ThreadStateLock {
 public:
  static void take(PyThreadState* state);
  [[nodiscard]] static PyThreadState* give();
};

// Takes the interpreter lock for the guard's life (PyGILState_Ensure), on
// any thread, and empties the pending release list.
class GilAcquire {
 public:
  GilAcquire();
  ~GilAcquire();
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
  bool previous_;
};

}  // namespace tickloom::py
