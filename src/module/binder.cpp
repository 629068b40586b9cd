/*
 * Binds a call's arguments into an array of borrowed slots indexed by a parameter table, and
 * writes the same table out as a text signature. Both binding forms first check the positional
 * count and copy positional arguments into the leading slots. They then place each keyword through
 * one shared routine and finally check the required prefix, so errors always surface in that
 * order. Binding stops at the first error, leaving its TypeError set.
 */
#include "module/binder.hpp"

#include <cstring>
#include <string_view>
#include <utility>

namespace tickloom::py::binder_detail {
namespace {

// The wording depends on whether every positional parameter is required: with required 1,
// positional 3 and 4 given, the message reads "takes from 1 to 3 positional arguments but 4 were
// given".
bool too_many_positional(const Table& sig, Py_ssize_t given) {
  if (static_cast<std::size_t>(given) <= sig.positional) return false;
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.positional) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 sig.function, sig.positional, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 sig.function, sig.required, sig.positional, given, verb);
  }
  return true;
}

// Places one keyword argument; false with TypeError set on failure.
bool bind_keyword(const Table& sig, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s keywords must be strings", sig.function);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &size);
  if (!text) {
    // A str that UTF-8 cannot hold (a lone surrogate) names no parameter of
    // ours; it is simply an unexpected keyword.
    PyErr_Clear();
  }
  std::string_view name = text ? std::string_view(text, static_cast<std::size_t>(size)) : "";
  // The `text` test skips the search for an undecodable key, so it falls through to the
  // unexpected-keyword error, which prints the original key with %U.
  for (std::size_t i = 0; text && i < sig.parameters.size(); ++i) {
    if (name == sig.parameters[i].name) {
      // A filled slot, set by position or by an earlier keyword, means the parameter was given
      // twice.
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.function,
                     sig.parameters[i].name);
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", sig.function, key);
  return false;
}

bool check_required(const Table& sig, std::span<PyObject*> out) {
  // The required parameters lead the table, so checking that prefix is enough; only the first gap
  // is reported.
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s missing 1 required positional argument: '%s'", sig.function,
                   sig.parameters[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_fastcall(const Table& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   std::span<PyObject*> out) {
  // This check runs before any copy, so nargs never exceeds the positional count and the writes
  // below stay within `out`.
  if (too_many_positional(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Keyword values follow the positional ones in `args`, so keyword k's value sits at
      // args[nargs + k].
      if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool bind_tuple(const Table& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  Py_ssize_t nargs = PyTuple_Size(args);
  if (too_many_positional(sig, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    // A dict iterates in insertion order, which is the order the caller
    // passed the keywords in.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

}  // namespace tickloom::py::binder_detail

namespace tickloom::py {

std::string text_signature(const char* name, std::span<const Parameter> parameters,
                           Receiver receiver) {
  std::string text = std::string(name) + "(";
  const char* separator = "";
  if (receiver == Receiver::Self) {
    text += "$self";
    separator = ", ";
  }
  bool starred = false;
  for (const Parameter& parameter : parameters) {
    // The first parameter gets no comma unless $self came first; for example, "f" with a and b="1"
    // and no receiver gives "f(a, b=1)".
    text += std::exchange(separator, ", ");
    // The "*, " marker is written only once, before the first keyword-only parameter.
    if (parameter.keyword_only && !std::exchange(starred, true)) text += "*, ";
    text += parameter.name;
    if (parameter.default_text) text += std::string("=") + parameter.default_text;
  }
  return text + ")\n--\n\n";
}

}  // namespace tickloom::py
