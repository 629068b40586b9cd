// JobDecorator: what every()/cron() return without a callback. Applying it
// registers a job and hands the function back unchanged.
// Python.h comes first: it sets feature macros the system headers read.
#include <Python.h>

#include <utility>

#include "module/binder.hpp"
#include "module/errors.hpp"
#include "module/objects.hpp"
#include "module/py_callback.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

constexpr const char* kCallNames[] = {"callback"};
constexpr Signature kCallSignature{"JobDecorator.__call__()", kCallNames, 1, 1};

std::string name_of(PyObject* callable) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(callable, "__name__"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  // No usable __name__ (missing, raising, not a str, not encodable).
  PyErr_Clear();
  return "job";
}

PyObject* decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  InterpreterEntry guard;
  try {
    PyObject* bound[1];
    if (!bind_tuple(kCallSignature, args, kwargs, bound)) return nullptr;
    const DecoratorState& state = *reinterpret_cast<DecoratorObject*>(self)->state;
    if (!register_job(*state.registry, state.schedule, state.options, bound[0],
                      state.text_as_passed)) {
      return nullptr;
    }
    return PyRef::new_ref(bound[0]).release();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

void decorator_dealloc(PyObject* self) {
  InterpreterEntry guard;
  auto* object = reinterpret_cast<DecoratorObject*>(self);
  std::unique_ptr<DecoratorState> state(std::exchange(object->state, nullptr));
  state.reset();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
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
    {0, nullptr},
};

PyType_Spec decorator_spec = {
    "tickloom.JobDecorator",
    sizeof(DecoratorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    decorator_slots,
};

}  // namespace

PyObject* decorator_class() {
  static PyObject* cls = nullptr;
  if (!cls) cls = PyType_FromSpec(&decorator_spec);
  return cls;
}

PyObject* new_decorator(DecoratorState state) {
  auto owned = std::make_unique<DecoratorState>(std::move(state));
  auto* type = reinterpret_cast<PyTypeObject*>(decorator_class());
  if (!type) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  reinterpret_cast<DecoratorObject*>(self)->state = owned.release();
  return self;
}

std::optional<std::string> register_job(JobRegistry& registry, const Schedule& schedule,
                                        const JobOptions& options, PyObject* callable,
                                        const std::string& schedule_text_as_passed) {
  JobRecord record = new_job_record(name_of(callable), schedule, options);
  auto callback = std::make_shared<PyCallback>(PyRef::new_ref(callable));
  Result<std::string> id = registry.add(std::move(record), std::move(callback));
  if (!id.ok()) {
    raise_scheduler_error({id.error().kind, schedule_text_as_passed});
    return std::nullopt;
  }
  return std::move(id).value();
}

}  // namespace tickloom::py
