// Turning `tz` arguments into zones. Python.h comes first: it sets feature
// macros the system headers read.
#include "module/zone_argument.hpp"

#include <Python.h>

#include <utility>
#include <vector>

#include "common/platform.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/py_ref.hpp"

namespace tickloom::py {
namespace {

// The zone folder of the tzdata package (tzdata/zoneinfo beside its
// __init__.py), left empty when the package cannot be imported or has no
// file on disk. False with an exception set only when importing it failed
// for another reason than its absence.
bool tzdata_zone_folder(std::optional<std::string>& out) {
  PyRef module = PyRef::steal(PyImport_ImportModule("tzdata"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
    PyErr_Clear();
    return true;
  }
  PyRef file = PyRef::steal(PyObject_GetAttrString(module.get(), "__file__"));
  PyRef encoded;
  if (file && PyUnicode_Check(file.get())) {
    encoded = PyRef::steal(PyUnicode_EncodeFSDefault(file.get()));
  }
  char* path = nullptr;
  Py_ssize_t size = 0;
  if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &path, &size) < 0) {
    PyErr_Clear();  // a package without a usable __file__ simply has no folder of ours
    return true;
  }
  const std::string init(path, static_cast<std::size_t>(size));
  if (const std::size_t slash = init.rfind('/'); slash != std::string::npos) {
    out = init.substr(0, slash) + "/zoneinfo";
  }
  return true;
}

}  // namespace

bool convert_zone_name(PyObject* value, const char* parameter, std::optional<std::string>& out) {
  if (value == Py_None) {
    out.reset();
    return true;
  }
  PyObject* name = value;
  PyRef key;
  if (!PyUnicode_Check(value)) {
    key = PyRef::steal(PyObject_GetAttrString(value, "key"));
    if (!key) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        add_parameter_note(parameter);
        return false;
      }
      PyErr_Clear();
    }
    // Also for a key of None: a ZoneInfo read from a file has no name to
    // look up.
    if (!key || !PyUnicode_Check(key.get())) {
      raise_type_mismatch(value, "str");
      add_parameter_note(parameter);
      return false;
    }
    name = key.get();
  }
  std::string text;
  if (!convert_text(name, parameter, text)) return false;
  out = std::move(text);
  return true;
}

bool look_up_zone(const std::string& name, const NamedZone*& out) {
  // Asked at each lookup, so a change of TZDIR applies to the zones named
  // after it.
  std::vector<std::string> folders = platform::system_zone_folders();
  Result<const NamedZone*> found = find_zone(name, folders);
  if (!found.ok()) {
    // Only now is tzdata worth importing: most systems have every zone.
    std::optional<std::string> tzdata;
    if (!tzdata_zone_folder(tzdata)) return false;
    if (tzdata) {
      folders.push_back(std::move(*tzdata));
      found = find_zone(name, folders);
    }
  }
  if (!found.ok()) {
    raise_scheduler_error(found.error());
    return false;
  }
  out = found.value();
  return true;
}

}  // namespace tickloom::py
