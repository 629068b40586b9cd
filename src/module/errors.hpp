// Turning failures into Python exceptions, in one place.
//
// Rules of use: every function here sets the pending Python exception and
// returns nothing useful; callers return NULL (or -1) right after.
#pragma once

#include <Python.h>

#include <string_view>

#include "common/error.hpp"

namespace tickloom::py {

// A Python exception is already set; the surface returns NULL for it.
struct PythonErrorSet {};

// Sets the exception for a SchedulerError: ValueError, RuntimeError or
// KeyError with the message as its single argument.
void raise_scheduler_error(const SchedulerError& error);

// Sets `InternalFailure(message)`; the class derives from BaseException and
// is created on first use.
void raise_internal_failure(const char* message);

// Sets ValueError(message).
void raise_value_error(const char* message);

// Sets TypeError "'int' object is not an instance of 'str'" (or "'None' is
// not an instance of 'str'").
void raise_type_mismatch(PyObject* value, const char* expected);

// Adds "while processing '<name>'" to the pending exception through its
// add_note() where the interpreter has it; any failure of that is discarded
// and the pending exception stays the one the conversion raised.
void add_parameter_note(const char* name);

// Converts a C++ exception caught at the surface into a Python exception.
// Call only from a catch block.
void raise_from_current_exception();

}  // namespace tickloom::py
