// The one argument binder behind every method, the constructor and
// JobDecorator.__call__.
//
// A table of parameters (names in positional order, each with the default
// its text signature shows; the required ones, without a default, come
// first, and the keyword-only ones, each with a default, last) drives it.
// It produces the interpreter-style binding messages in a fixed order: too
// many positional arguments first, then each keyword in the order it was
// passed (unexpected or given twice), then a missing required argument. A
// parameter that was not passed binds to nullptr and the caller keeps its
// default value: for a job's options, those of a default-constructed
// JobOptions, which the shown defaults describe. The same table writes the
// method's text signature, so introspection and binding cannot disagree.
//
// Example: binding ("5s", interval="5s") against every's table raises
// TypeError "Scheduler.every() got multiple values for argument 'interval'".
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace tickloom::py {

struct Parameter {
  const char* name;
  const char* default_text = nullptr;  // as the text signature shows it; null: required
  bool keyword_only = false;           // after a '*' in the text signature
};

template <std::size_t N>
struct Signature {
  const char* function;                 // "Scheduler.every()"
  std::array<Parameter, N> parameters;  // positional order, required ones first

  constexpr const char* name(std::size_t index) const { return parameters[index].name; }
  constexpr std::size_t required() const {
    std::size_t count = 0;
    while (count < N && !parameters[count].default_text) ++count;
    return count;
  }
  // How many may be passed by position: those before the keyword-only ones.
  constexpr std::size_t positional() const {
    std::size_t count = 0;
    while (count < N && !parameters[count].keyword_only) ++count;
    return count;
  }
  // Every parameter named (a table shorter than N leaves nameless ones at
  // the end), none required after one with a default, and the keyword-only
  // ones last, none of them required. Each table is checked with
  // static_assert where it is defined.
  constexpr bool well_formed() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (!parameters[i].name || (i >= required() && !parameters[i].default_text)) return false;
      if (i >= positional() && !parameters[i].keyword_only) return false;
    }
    return required() <= positional();
  }
};

// Whether a text signature starts with the instance ($self), as a method's
// does, or not, as a class's (its constructor's) does.
enum class Receiver { Self, None };

// The text signature an interpreter reads from the start of a docstring,
// ending in the "--" line: for every's table, "every" and Receiver::Self,
// "every($self, interval, callback=None, ...)\n--\n\n"; keyword-only
// parameters follow a "*", as in "cron($self, ..., *, tz=None)".
std::string text_signature(const char* name, std::span<const Parameter> parameters,
                           Receiver receiver);

// Borrowed references to the bound arguments, indexed like the names;
// nullptr where not given.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

namespace binder_detail {

struct Table {
  const char* function;
  std::span<const Parameter> parameters;
  std::size_t required;
  std::size_t positional;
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
  if (!binder_detail::bind_fastcall(
          {signature.function, signature.parameters, signature.required(), signature.positional()},
          args, nargs, kwnames, out)) {
    return std::nullopt;
  }
  return out;
}

// Tuple-and-dict form (tp_new, tp_call).
template <std::size_t N>
std::optional<Bound<N>> bind_tuple(const Signature<N>& signature, PyObject* args,
                                   PyObject* kwargs) {
  Bound<N> out{};
  if (!binder_detail::bind_tuple(
          {signature.function, signature.parameters, signature.required(), signature.positional()},
          args, kwargs, out)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tickloom::py
