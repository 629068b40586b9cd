// list_jobs() and remove_job(). The keys of a job's dict, their order and
// how each value is made from the record live in one table.
// Python.h comes first: it sets feature macros the system headers read.
#include "module/inspection.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "module/binder.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/object_state.hpp"
#include "module/scheduler_object.hpp"
#include "schedule/controls.hpp"
#include "time/zone.hpp"

namespace tickloom::py {
namespace {

PyRef text_object(const std::string& text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef optional_text_object(const std::optional<std::string>& text) {
  return text ? text_object(*text) : new_none();
}

PyRef unix_seconds_object(const std::optional<UnixSeconds>& secs) {
  return secs ? text_object(secs->text()) : new_none();
}

PyRef secs_object(Duration duration) {
  return PyRef::steal(PyFloat_FromDouble(duration.as_secs_f64()));
}

PyRef count_object(std::uint64_t count) { return PyRef::steal(PyLong_FromUnsignedLongLong(count)); }

// The object made for the previous job's value of one column, handed out
// again while the next jobs' values are the same. Jobs registered together
// share their name, schedule, next second and options, so a list of many
// jobs then holds one object for each such value instead of one per job,
// which halves what building and freeing the list costs.
template <typename Value>
class Reused {
 public:
  template <typename Make>
  PyRef get(const Value& value, Make make) {
    if (object_ && value_ == value) return PyRef::new_ref(object_.get());
    PyRef made = make();
    if (made) {
      value_ = value;
      object_ = PyRef::new_ref(made.get());
    }
    return made;
  }

 private:
  Value value_{};
  PyRef object_;
};

// The reused objects of one list_jobs() call; released with it.
struct Recent {
  Reused<std::string> name;
  Reused<std::string> schedule;
  Reused<std::optional<UnixSeconds>> last_run_at;
  Reused<std::optional<UnixSeconds>> next_run_at;
  Reused<std::optional<std::string>> last_error;
  Reused<Duration> retry_backoff;
  Reused<std::optional<Duration>> timeout;
  Reused<const NamedZone*> time_zone;
};

// The controls of a job, or none set: most jobs have no block.
const JobControls& controls_of(const JobRecord& r) {
  static const JobControls kNone;
  return r.controls ? r.controls->settings : kNone;
}

PyRef wall_seconds_object(const std::optional<WallTime>& at) {
  return at ? text_object(UnixSeconds(at->secs).text()) : new_none();
}

struct Column {
  const char* key;
  // null with an exception set on failure
  PyRef (*value)(const JobRecord& record, Recent& recent);
};

constexpr Column kColumns[] = {
    {"id", [](const JobRecord& r, Recent&) { return text_object(r.id); }},
    {"name",
     [](const JobRecord& r, Recent& recent) {
       return recent.name.get(r.name, [&] { return text_object(r.name); });
     }},
    {"schedule",
     [](const JobRecord& r, Recent& recent) {
       const std::string text = schedule_text(r.schedule);
       return recent.schedule.get(text, [&] { return text_object(text); });
     }},
    {"enabled",
     [](const JobRecord& r, Recent&) { return PyRef::steal(PyBool_FromLong(r.enabled)); }},
    {"run_count", [](const JobRecord& r, Recent&) { return count_object(r.run_count); }},
    {"error_count", [](const JobRecord& r, Recent&) { return count_object(r.error_count); }},
    {"last_run_at",
     [](const JobRecord& r, Recent& recent) {
       return recent.last_run_at.get(r.last_run_at,
                                     [&] { return unix_seconds_object(r.last_run_at); });
     }},
    {"next_run_at",
     [](const JobRecord& r, Recent& recent) {
       return recent.next_run_at.get(r.next_run_at,
                                     [&] { return unix_seconds_object(r.next_run_at); });
     }},
    {"max_retries", [](const JobRecord& r, Recent&) { return count_object(r.max_retries); }},
    {"last_error",
     [](const JobRecord& r, Recent& recent) {
       return recent.last_error.get(r.last_error,
                                    [&] { return optional_text_object(r.last_error); });
     }},
    {"retry_backoff",
     [](const JobRecord& r, Recent& recent) {
       return recent.retry_backoff.get(r.retry_backoff,
                                       [&] { return secs_object(r.retry_backoff); });
     }},
    {"timeout",
     [](const JobRecord& r, Recent& recent) {
       return recent.timeout.get(r.timeout,
                                 [&] { return r.timeout ? secs_object(*r.timeout) : new_none(); });
     }},
    {"max_instances", [](const JobRecord& r, Recent&) { return count_object(r.max_instances); }},
    {"running", [](const JobRecord& r, Recent&) { return count_object(r.running); }},
    {"coalesced_count",
     [](const JobRecord& r, Recent&) { return count_object(r.coalesced_count); }},
    {"timeout_count", [](const JobRecord& r, Recent&) { return count_object(r.timeout_count); }},
    {"time_zone",
     [](const JobRecord& r, Recent& recent) {
       const auto* cron = std::get_if<CronSchedule>(&r.schedule);
       const NamedZone* zone = cron ? cron->zone : nullptr;
       return recent.time_zone.get(zone,
                                   [&] { return zone ? text_object(zone->name) : new_none(); });
     }},
    {"start_at",
     [](const JobRecord& r, Recent&) { return wall_seconds_object(controls_of(r).start); }},
    {"end_at", [](const JobRecord& r, Recent&) { return wall_seconds_object(controls_of(r).end); }},
    {"max_runs",
     [](const JobRecord& r, Recent&) {
       const auto& runs = controls_of(r).max_runs;
       return runs ? count_object(*runs) : new_none();
     }},
    {"jitter",
     [](const JobRecord& r, Recent&) {
       const auto& jitter = controls_of(r).jitter;
       return jitter ? secs_object(*jitter) : new_none();
     }},
    {"missed_count",
     [](const JobRecord& r, Recent&) {
       return count_object(r.controls ? r.controls->missed.load(std::memory_order_relaxed) : 0);
     }},
    {"misfire_grace",
     [](const JobRecord& r, Recent&) {
       const auto& grace = controls_of(r).misfire_grace;
       return grace ? secs_object(*grace) : new_none();
     }},
};
constexpr std::size_t kColumnCount = std::size(kColumns);

// The keys, interned once and kept for the process's life, so building a
// snapshot creates no strings for them, and a dict holding every key (with
// None), which each job's dict starts as a copy of: copying it takes one
// block copy, where inserting sixteen keys into an empty dict would grow its
// table twice. Plain statics rather than guarded initialisers: interning runs
// interpreter code, which must never wait on a C++ static's guard.
struct Columns {
  PyObject* const* keys;
  PyObject* shape;
};

std::optional<Columns> columns() {
  static PyObject* keys[kColumnCount] = {};
  static PyObject* shape = nullptr;
  if (!shape) {
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      if (!keys[i]) keys[i] = PyUnicode_InternFromString(kColumns[i].key);
      if (!keys[i]) return std::nullopt;
    }
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return std::nullopt;
    for (std::size_t i = 0; i < kColumnCount; ++i) {
      if (PyDict_SetItem(dict.get(), keys[i], Py_None) < 0) return std::nullopt;
    }
    shape = dict.release();
  }
  return Columns{keys, shape};
}

PyRef record_dictionary(const JobRecord& record, const Columns& columns, Recent& recent) {
  PyRef dict = PyRef::steal(PyDict_Copy(columns.shape));
  if (!dict) return {};
  for (std::size_t i = 0; i < kColumnCount; ++i) {
    PyRef value = kColumns[i].value(record, recent);
    if (!value || PyDict_SetItem(dict.get(), columns.keys[i], value.get()) < 0) return {};
  }
  return dict;
}

}  // namespace

PyObject* scheduler_list_jobs(PyObject* self, PyObject*) {
  return guard_slot([&]() -> PyRef {
    const std::optional<Columns> shape = columns();
    if (!shape) return {};
    std::vector<JobRecord> records = state_of<SchedulerState>(self).core.registry->snapshot();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return {};
    Recent recent;
    for (std::size_t i = 0; i < records.size(); ++i) {
      PyRef dict = record_dictionary(records[i], *shape, recent);
      if (!dict) return {};
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict.release());  // steals
    }
    return list;
  });
}

PyObject* scheduler_next_run_times(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kNextRunTimesSignature, args, nargs, kwnames);
    if (!bound) return {};
    std::string id;
    if (!convert_text((*bound)[kJobId], kNextRunTimesSignature.name(kJobId), id)) return {};
    std::size_t count = 5;
    if (PyObject* given = (*bound)[kCount]) {
      if (PyBool_Check(given) || !PyLong_Check(given)) {
        raise_type_mismatch(given, "int");
        add_parameter_note(kNextRunTimesSignature.name(kCount));
        return {};
      }
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(given, &overflow);
      if (value == -1 && PyErr_Occurred()) return {};
      if (overflow != 0 || value < 0 || static_cast<unsigned long long>(value) > kMaxPreviewCount) {
        raise_scheduler_error({ErrorKind::InvalidCount, {}});
        return {};
      }
      count = static_cast<std::size_t>(value);
    }
    auto input = state_of<SchedulerState>(self).core.registry->preview_input(id);
    if (!input) {
      raise_scheduler_error({ErrorKind::JobNotFound, std::move(id)});
      return {};
    }
    std::vector<UnixSeconds> times;
    if (input->next && count > 0) {
      // The search may walk years of a cron expression: other threads run
      // meanwhile.
      GilRelease released;
      times = upcoming_due_times(input->schedule, input->controls, *input->next, input->admitted,
                                 count, input->local ? *input->local : system_zone());
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(times.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < times.size(); ++i) {
      PyRef text = text_object(times[i].text());
      if (!text) return {};
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text.release());  // steals
    }
    return list;
  });
}

PyObject* scheduler_remove_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guard_slot([&]() -> PyRef {
    auto bound = bind_fastcall(kRemoveSignature, args, nargs, kwnames);
    if (!bound) return {};
    std::string id;
    if (!convert_text((*bound)[kJobId], kRemoveSignature.name(kJobId), id)) return {};
    // The removed callable is released inside remove(), after the registry
    // lock is dropped, with the interpreter lock held: its finalisers may
    // call back into this scheduler.
    if (!state_of<SchedulerState>(self).core.registry->remove(id)) {
      raise_scheduler_error({ErrorKind::JobNotFound, std::move(id)});
      return {};
    }
    return new_none();
  });
}

}  // namespace tickloom::py
