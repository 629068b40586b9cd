// The shape both of our Python classes share: an instance is a header and
// one owning pointer to its C++ state, created in the constructor and
// destroyed in the dealloc, so that the state's members can be ordinary
// C++ objects with their own constructors and destructors.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "module/errors.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {

template <class State>
struct ObjectWithState {
  PyObject ob_base;
  State* state;        // owned
  PyObject* weakrefs;  // the interpreter's list of weak references to us
};

template <class State>
State& state_of(PyObject* self) {
  return *reinterpret_cast<ObjectWithState<State>*>(self)->state;
}

// The state, or null before the constructor has set it (the collector may
// look at an instance that far).
template <class State>
State* state_if_set(PyObject* self) {
  return reinterpret_cast<ObjectWithState<State>*>(self)->state;
}

// The member that tells the interpreter where the weak reference list lives,
// for the class's Py_tp_members.
template <class State>
PyMemberDef weakref_member() {
  return {"__weaklistoffset__", T_PYSSIZET,
          static_cast<Py_ssize_t>(offsetof(ObjectWithState<State>, weakrefs)), READONLY, nullptr};
}

// A new instance of `type` that owns `state`; null with an exception set
// (and `state` destroyed) when the interpreter cannot allocate it.
template <class State>
PyRef new_with_state(PyTypeObject* type, std::unique_ptr<State> state) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyRef self = PyRef::steal(alloc(type, 0));
  if (self) {
    auto* object = reinterpret_cast<ObjectWithState<State>*>(self.get());
    object->weakrefs = nullptr;
    object->state = state.release();
  }
  return self;
}

// The dealloc slot of a class that takes part in the cycle collector: takes
// the instance out of the collector's view, clears weak references to it,
// hands the state to `before_destroy` (which may move parts of it
// elsewhere), destroys it, then frees the instance and drops the reference
// every heap-type instance holds on its type. The memory is freed even when
// `before_destroy` fails.
template <class State, class BeforeDestroy>
void dealloc_with_state(PyObject* self, BeforeDestroy&& before_destroy) {
  PyObject_GC_UnTrack(self);
  guard_slot([&] {
    auto* object = reinterpret_cast<ObjectWithState<State>*>(self);
    if (object->weakrefs) PyObject_ClearWeakRefs(self);
    std::unique_ptr<State> state(std::exchange(object->state, nullptr));
    if (state) before_destroy(*state);
  });
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace tickloom::py
