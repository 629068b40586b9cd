// Python.h comes first: it sets feature macros the system headers read.
#include "module/datetime_argument.hpp"

#include <Python.h>

#include "module/errors.hpp"
#include "module/py_ref.hpp"
#include "time/civil.hpp"
#include "time/local_time.hpp"

namespace tickloom::py {
namespace {

// False with the exception set when the attribute is missing, is not an int, or does not fit a
// long long.
bool int_attribute(PyObject* object, const char* name, long long& out) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) return false;
  out = PyLong_AsLongLong(value.get());
  return !(out == -1 && PyErr_Occurred());
}

// Whether `value` is a datetime.datetime; -1 with an exception set.
int is_datetime(PyObject* value) {
  // The module is imported and looked up on every call. Either failure leaves its exception
  // pending.
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return -1;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!cls) return -1;
  return PyObject_IsInstance(value, cls.get());
}

}  // namespace

bool convert_datetime(PyObject* value, const char* parameter, DateTimeArgument& out) {
  const int datetime = is_datetime(value);
  // -1 means the import or isinstance check already raised, so only 0 gets the type-mismatch
  // error.
  if (datetime <= 0) {
    if (datetime == 0) raise_type_mismatch(value, "datetime.datetime");
    add_parameter_note(parameter);
    return false;
  }
  long long year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
  if (!int_attribute(value, "year", year) || !int_attribute(value, "month", month) ||
      !int_attribute(value, "day", day) || !int_attribute(value, "hour", hour) ||
      !int_attribute(value, "minute", minute) || !int_attribute(value, "second", second) ||
      !int_attribute(value, "microsecond", micro)) {
    add_parameter_note(parameter);
    return false;
  }
  // The wall time is counted as if it were UTC. For example, 1970-01-02 01:00:00 gives 1*86400 +
  // 3600 = 90000.
  out.local_secs =
      days_from_civil({year, static_cast<int>(month), static_cast<int>(day)}) * kSecsPerDay +
      hour * 3600 + minute * 60 + second;
  out.nanos = static_cast<std::uint32_t>(micro) * 1000;
  // Cleared so that an `out` reused from an aware argument does not keep its old offset.
  out.utc_offset_micros.reset();
  PyRef offset = PyRef::steal(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) {
    add_parameter_note(parameter);
    return false;
  }
  if (offset.get() != Py_None) {
    long long days = 0, seconds = 0, micros = 0;
    if (!int_attribute(offset.get(), "days", days) ||
        !int_attribute(offset.get(), "seconds", seconds) ||
        !int_attribute(offset.get(), "microseconds", micros)) {
      add_parameter_note(parameter);
      return false;
    }
    // A timedelta keeps seconds in 0..86399 and lets days go negative. For UTC-5 that is days -1
    // and seconds 68400, giving -18000000000.
    out.utc_offset_micros = (days * kSecsPerDay + seconds) * 1'000'000 + micros;
  }
  // The str() text is kept only for error messages.
  PyRef text = PyRef::steal(PyObject_Str(value));
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
  if (!utf8) {
    add_parameter_note(parameter);
    return false;
  }
  out.text = utf8;
  return true;
}

bool resolve_datetime(const DateTimeArgument& value, const char* parameter, const ZoneRules& zone,
                      std::string_view zone_name, WallTime& out) {
  if (value.utc_offset_micros) {
    // Offsets lie within a day, so microseconds of the local time fit.
    const std::int64_t micros =
        value.local_secs * 1'000'000 + value.nanos / 1000 - *value.utc_offset_micros;
    // Floor division keeps the fraction non-negative before 1970. For example, -1500000 micros
    // becomes secs -2 and nanos 500000000.
    out = {floor_div(micros, 1'000'000),
           static_cast<std::uint32_t>(floor_mod(micros, 1'000'000)) * 1000};
    return true;
  }
  const std::optional<std::int64_t> instant = earliest_instant_of_local(zone, value.local_secs);
  if (!instant) {
    // The parameter, the datetime's text and the zone name travel joined by NUL separators.
    raise_scheduler_error({ErrorKind::SkippedLocalTime, std::string(parameter) + '\0' + value.text +
                                                            '\0' + std::string(zone_name)});
    return false;
  }
  // A naive time keeps its own sub-second part on the earliest instant.
  out = {*instant, value.nanos};
  return true;
}

}  // namespace tickloom::py
