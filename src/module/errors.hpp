// The interpreter boundary: the one guard every entry from the interpreter
// runs under, and the turning of failures into Python exceptions.
//
// Rules of use:
// - Every method, slot, dealloc, the module's exec step and the exit hook
//   run their body through `guard_slot()`. Nothing else catches C++
//   exceptions on the way to the interpreter.
// - Every `raise_*` function sets the pending Python exception and returns
//   nothing useful; callers return their failure value right after.
// - None of them may be called while one of our mutexes is held (the lock
//   order, common/mutex.hpp): making an exception object runs interpreter
//   code (a collection, a finaliser) that may call back into the module.
#pragma once

#include <Python.h>

#include <type_traits>

#include "common/error.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {

// Sets the exception for a SchedulerError: ValueError, RuntimeError or
// KeyError with the message as its single argument.
void raise_scheduler_error(const SchedulerError& error);

// Sets `InternalFailure(message)`; the class derives from BaseException and
// is created on first use.
void raise_internal_failure(const char* message);

// Sets TypeError "'int' object is not an instance of 'str'" (or "'None' is
// not an instance of 'str'").
void raise_type_mismatch(PyObject* value, const char* expected);

// Adds "while processing '<name>'" to the pending exception through its
// add_note() where the interpreter has it; any failure of that is discarded
// and the pending exception stays the one the conversion raised.
void add_parameter_note(const char* name);

// Converts a C++ exception caught at the boundary into a Python exception.
// Call only from a catch block.
void raise_from_current_exception();

// The pending exception, taken out of the interpreter and normalised, so
// that other interpreter calls can run before it is restored or dropped.
// Requires the interpreter lock for its whole life.
class FetchedError {
 public:
  FetchedError();
  FetchedError(const FetchedError&) = delete;
  FetchedError& operator=(const FetchedError&) = delete;

  // The exception instance; null only when nothing was pending.
  PyObject* value() const { return value_.get(); }
  // Makes it the pending exception again; the object is empty afterwards.
  void restore();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Runs `body` as an entry from the interpreter: marks the lock as held,
// empties the pending release list, and turns any C++ exception into a
// Python one, so none crosses into the interpreter. What the slot returns
// follows from the body:
// - PyRef  -> PyObject*: the new reference, or NULL with an exception set;
// - int    -> int: the body's value, or -1 with an exception set;
// - void   -> void (deallocs, which cannot fail): an exception is reported
//   through sys.unraisablehook, as the interpreter does for a failing
//   finaliser.
template <class Body>
auto guard_slot(Body&& body) noexcept {
  InterpreterEntry entry;
  using Returned = std::invoke_result_t<Body&>;
  if constexpr (std::is_same_v<Returned, PyRef>) {
    try {
      return body().release();
    } catch (...) {
      raise_from_current_exception();
      return static_cast<PyObject*>(nullptr);
    }
  } else if constexpr (std::is_same_v<Returned, int>) {
    try {
      return body();
    } catch (...) {
      raise_from_current_exception();
      return -1;
    }
  } else {
    static_assert(std::is_void_v<Returned>, "a slot body returns PyRef, int or nothing");
    try {
      body();
    } catch (...) {
      raise_from_current_exception();
      PyErr_WriteUnraisable(nullptr);
    }
  }
}

}  // namespace tickloom::py
