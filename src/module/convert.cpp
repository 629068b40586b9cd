/*
 * Turns Python argument objects into C++ values. On failure each function returns false, leaves
 * the interpreter's exception pending and attaches a note naming the parameter. convert_u32 reuses
 * convert_u64 and adds only the range check.
 */
#include "module/convert.hpp"

#include "module/errors.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {

bool convert_text(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_type_mismatch(value, "str");
    add_parameter_note(name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) {
    add_parameter_note(name);
    return false;
  }
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool convert_u64(PyObject* value, const char* name, std::uint64_t& out) {
  PyRef index;
  if (!PyLong_Check(value)) {
    // Anything that is not an int goes through __index__. The new reference is held in `index` so
    // `value` stays valid until the conversion below has read it.
    index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
      add_parameter_note(name);
      return false;
    }
    value = index.get();
  }
  unsigned long long result = PyLong_AsUnsignedLongLong(value);
  // 2^64-1 is a valid result, so -1 is an error only when an exception is pending, such as
  // OverflowError for a negative int.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    add_parameter_note(name);
    return false;
  }
  out = result;
  return true;
}

bool convert_u32(PyObject* value, const char* name, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!convert_u64(value, name, wide)) return false;
  // For example, 4294967296 (2^32) is refused, while 4294967295 passes.
  if (wide > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_parameter_note(name);
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool convert_f64(PyObject* value, const char* name, double& out) {
  double result = PyFloat_AsDouble(value);
  // -1.0 is a legitimate float, so only a pending exception marks failure.
  if (result == -1.0 && PyErr_Occurred()) {
    add_parameter_note(name);
    return false;
  }
  out = result;
  return true;
}

}  // namespace tickloom::py
