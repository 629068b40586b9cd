// The shape both of our Python classes share: an instance is a header and
// one owning pointer to its C++ state, created in the constructor and
// destroyed in the dealloc, so that the state's members can be ordinary
// C++ objects with their own constructors and destructors.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "module/errors.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {

template <class State>
struct ObjectWithState {
  PyObject ob_base;
  State* state;  // owned
};

template <class State>
State& state_of(PyObject* self) {
  return *reinterpret_cast<ObjectWithState<State>*>(self)->state;
}

// A new instance of `type` that owns `state`; null with an exception set
// (and `state` destroyed) when the interpreter cannot allocate it.
template <class State>
PyRef new_with_state(PyTypeObject* type, std::unique_ptr<State> state) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef self = PyRef::steal(alloc(type, 0));
  if (self) reinterpret_cast<ObjectWithState<State>*>(self.get())->state = state.release();
  return self;
}

// The dealloc slot: hands the state to `before_destroy` (which may move
// parts of it elsewhere), destroys it, then frees the instance and drops the
// reference every heap-type instance holds on its type. The memory is freed
// even when `before_destroy` fails.
template <class State, class BeforeDestroy>
void dealloc_with_state(PyObject* self, BeforeDestroy&& before_destroy) {
  guard_slot([&] {
    auto* object = reinterpret_cast<ObjectWithState<State>*>(self);
    std::unique_ptr<State> state(std::exchange(object->state, nullptr));
    if (state) before_destroy(*state);
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace tickloom::py
