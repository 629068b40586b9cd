#include "module/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

PyObject* internal_failure_class() {
  // Created once per process and never freed, like the two public classes.
  // A plain static rather than a guarded initialiser: creating the class
  // runs interpreter code, which must never wait on a C++ static's guard.
  static PyObject* cls = nullptr;
  if (!cls) {
    cls = PyErr_NewExceptionWithDoc(
        "tickloom.InternalFailure",
        "An internal invariant of the scheduler was violated. Derives from "
        "BaseException so that handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

void set_with_message(PyObject* cls, const std::string& text) {
  PyRef message =
      PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!message) return;
  // KeyError must carry the text as its single argument (PyErr_SetObject
  // would unpack a tuple and treat a str as the argument anyway).
  PyErr_SetObject(cls, message.get());
}

}  // namespace

void raise_scheduler_error(const SchedulerError& error) {
  PyObject* cls = PyExc_ValueError;
  switch (error.kind) {
    case ErrorKind::InvalidInterval:
    case ErrorKind::InvalidCron:
    case ErrorKind::InvalidMaxWorkers:
    case ErrorKind::InvalidRetryBackoff:
    case ErrorKind::InvalidTimeout:
    case ErrorKind::InvalidMaxInstances:
    case ErrorKind::UnknownTimeZone:
    case ErrorKind::InvalidMaxRuns:
    case ErrorKind::InvalidJitter:
    case ErrorKind::InvalidMisfireGrace:
    case ErrorKind::InvalidCount:
    case ErrorKind::InvalidWindow:
    case ErrorKind::JitterTooLong:
    case ErrorKind::SkippedLocalTime:
    case ErrorKind::RescheduleNeedsOneSchedule:
    case ErrorKind::RescheduleZoneWithoutCron:
      cls = PyExc_ValueError;
      break;
    case ErrorKind::AlreadyRunning:
    case ErrorKind::ThreadStart:
      cls = PyExc_RuntimeError;
      break;
    case ErrorKind::JobNotFound:
      cls = PyExc_KeyError;
      break;
  }
  set_with_message(cls, message(error));
}

void raise_internal_failure(const char* message) {
  PyObject* cls = internal_failure_class();
  if (!cls) return;  // the class itself could not be made; that error is set
  set_with_message(cls, message && *message ? message : "internal failure in tickloom");
}

void raise_type_mismatch(PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  std::string type_name = "<failed to extract type name>";
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &size)) {
      type_name.assign(text, static_cast<std::size_t>(size));
    }
  }
  PyErr_Clear();
  std::string text = "'" + type_name + "' object is not an instance of '" + expected + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

void add_parameter_note(const char* name) {
  FetchedError error;
  if (error.value()) {
    PyRef add_note = PyRef::steal(PyObject_GetAttrString(error.value(), "add_note"));
    if (add_note) {
      PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
      if (note) {
        PyRef result =
            PyRef::steal(PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr));
      }
    }
    // No add_note before 3.11, or the note failed: keep the original error.
    PyErr_Clear();
  }
  error.restore();
}

void raise_from_current_exception() {
  try {
    throw;
  } catch (const InternalError& error) {
    raise_internal_failure(error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_internal_failure(error.what());
  } catch (...) {
    raise_internal_failure(nullptr);
  }
}

FetchedError::FetchedError() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalising keeps the traceback beside the instance; attach it, so that
  // whoever holds only the instance still sees where it came from.
  if (traceback && value) PyException_SetTraceback(value, traceback);
  type_ = PyRef::steal(type);
  value_ = PyRef::steal(value);
  traceback_ = PyRef::steal(traceback);
}

void FetchedError::restore() {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

}  // namespace tickloom::py
