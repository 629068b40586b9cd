// The one argument binder behind every method, the constructor and
// JobDecorator.__call__.
//
// A table of parameters (names, and how many are required: the first ones)
// drives it; it produces the interpreter-style binding messages in a fixed
// order: too many positional arguments first, then each keyword in the
// order it was passed (unexpected or given twice), then a missing required
// argument.
//
// Example: binding ("5s", interval="5s") against every's table raises
// TypeError "Scheduler.every() got multiple values for argument 'interval'".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace tickloom::py {

struct Signature {
  const char* function;      // "Scheduler.every()"
  const char* const* names;  // parameter names, positional order
  std::size_t count;         // number of parameters
  std::size_t required;      // the first `required` are required
};

// Borrowed references to the bound arguments; nullptr where not given.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

// Fast-call form (METH_FASTCALL | METH_KEYWORDS). Returns false with a
// TypeError set on failure. `out` must have signature.count slots.
bool bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out);

// Tuple-and-dict form (tp_new, tp_call).
bool bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace tickloom::py
