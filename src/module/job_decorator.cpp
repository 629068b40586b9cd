// JobDecorator: applying it registers a job and hands the function back
// unchanged.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/job_decorator.hpp"

#include <Python.h>

#include <utility>

#include "module/binder.hpp"
#include "module/errors.hpp"
#include "module/job_entry.hpp"
#include "module/object_state.hpp"

namespace tickloom::py {
namespace {

enum CallParameter : std::size_t { kCallback };
constexpr Signature<1> kCallSignature{"JobDecorator.__call__()", {{{"callback"}}}};
static_assert(kCallSignature.well_formed());

// Implements applying the decorator. It binds the one callback argument by position or keyword,
// then registers a job from this decorator's stored schedule, options, controls and registry.
// Applying the same decorator again registers another job. The job id that register_job returns is
// dropped, because the decorated name must stay bound to the function.
PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_tuple(kCallSignature, args, kwargs);
    // An empty reference passes the failure from binding straight out as the slot's result.
    if (!bound) return {};
    PyObject* callback = (*bound)[kCallback];
    const auto& state = state_of<DecoratorState>(self);
    // A failed registration returns empty, with the Python exception already set by register_job.
    if (!register_job(*state.registry, state.schedule, state.options, state.controls, callback,
                      state.text_as_passed)) {
      return {};
    }
    // The callback is borrowed from the argument tuple, so a new reference is what the caller
    // receives.
    return PyRef::new_ref(callback);
  });
}

void decorator_dealloc(PyObject* self) {
  dealloc_with_state<DecoratorState>(self, [](DecoratorState&) {});
}

// Instances of a type made by PyType_FromSpec hold their type, so the type is visited too.
// state_if_set skips an object whose state is not attached yet.
int decorator_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  if (const DecoratorState* state = state_if_set<DecoratorState>(self)) {
    Py_VISIT(state->scheduler.get());
  }
  return 0;
}

int decorator_clear(PyObject* self) {
  return guard_slot([&] {
    // Moved out first: dropping the Scheduler may run code that reaches us.
    if (DecoratorState* state = state_if_set<DecoratorState>(self)) {
      // The local takes the reference and leaves state->scheduler empty. The reference is then
      // released at the closing brace, so any code that reaches this object sees the field already
      // cleared.
      PyRef scheduler = std::move(state->scheduler);
    }
    return 0;
  });
}

PyType_Slot decorator_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Returned by `every()`/`cron()` when called without a `callback`, i.e.\n"
                    "when used as a decorator (`@scheduler.every(\"5s\")` or\n"
                    "`@scheduler.cron(\"0 * * * *\")`). Python applies a decorator by calling it\n"
                    "with the decorated function, which is exactly what `__call__` here does:\n"
                    "register the job, then hand the original function back unchanged so it\n"
                    "keeps working as a normal, directly-callable function.")},
    {Py_tp_call, reinterpret_cast<void*>(decorator_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decorator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(decorator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(decorator_clear)},
    {0, nullptr},
};

// Instantiation is disallowed and no tp_new is given, so new_decorator is the only way to create
// one. Py_TPFLAGS_HAVE_GC is what makes the traverse and clear slots take part.
PyType_Spec decorator_spec = {
    "tickloom.JobDecorator",
    sizeof(ObjectWithState<DecoratorState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_HAVE_GC,
    decorator_slots,
};

}  // namespace

PyObject* decorator_class() {
  static PyObject* cls = nullptr;
  // If creation fails, cls stays null, so the next call tries again instead of caching the
  // failure.
  if (!cls) cls = PyType_FromSpec(&decorator_spec);
  return cls;
}

PyRef new_decorator(DecoratorState state) {
  // The state is owned before the class lookup. If the class cannot be made, the unique_ptr
  // destroys the state, including its Scheduler reference.
  auto owned = std::make_unique<DecoratorState>(std::move(state));
  auto* type = reinterpret_cast<PyTypeObject*>(decorator_class());
  if (!type) return {};
  return new_with_state(type, std::move(owned));
}

}  // namespace tickloom::py
