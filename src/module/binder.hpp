// The one argument binder behind every method, the constructor and
// JobDecorator.__call__.
//
// A table of parameters (names in positional order, and how many are
// required: the first ones) drives it; it produces the interpreter-style
// binding messages in a fixed order: too many positional arguments first,
// then each keyword in the order it was passed (unexpected or given twice),
// then a missing required argument. A parameter that was not passed binds to
// nullptr, and the caller keeps its default: the defaults of a job's options
// are those of a default-constructed JobOptions.
//
// Example: binding ("5s", interval="5s") against every's table raises
// TypeError "Scheduler.every() got multiple values for argument 'interval'".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>

namespace tickloom::py {

template <std::size_t N>
struct Signature {
  const char* function;              // "Scheduler.every()"
  std::array<const char*, N> names;  // parameter names, positional order
  std::size_t required;              // the first `required` are required
};

// Borrowed references to the bound arguments, indexed like the names;
// nullptr where not given.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

namespace binder_detail {

struct Table {
  const char* function;
  std::span<const char* const> names;
  std::size_t required;
};

bool bind_fastcall(const Table& table, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::span<PyObject*> out);
bool bind_tuple(const Table& table, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

}  // namespace binder_detail

// Fast-call form (METH_FASTCALL | METH_KEYWORDS). None with a TypeError set
// on failure.
template <std::size_t N>
std::optional<Bound<N>> bind_fastcall(const Signature<N>& signature, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  Bound<N> out{};
  if (!binder_detail::bind_fastcall({signature.function, signature.names, signature.required}, args,
                                    nargs, kwnames, out)) {
    return std::nullopt;
  }
  return out;
}

// Tuple-and-dict form (tp_new, tp_call).
template <std::size_t N>
std::optional<Bound<N>> bind_tuple(const Signature<N>& signature, PyObject* args,
                                   PyObject* kwargs) {
  Bound<N> out{};
  if (!binder_detail::bind_tuple({signature.function, signature.names, signature.required}, args,
                                 kwargs, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tickloom::py
