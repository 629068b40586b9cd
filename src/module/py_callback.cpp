#include "module/py_callback.hpp"

#include <memory>
#include <optional>

#include "common/no_destructor.hpp"
#include "executor/loop_context.hpp"
#include "executor/thread.hpp"
#include "module/errors.hpp"
#include "module/lifecycle.hpp"
#include "module/python_thread.hpp"
#include "module/system_exit.hpp"

namespace tickloom::py {
namespace {

constexpr char kCoroutineMessage[] =
    "job returned a coroutine, which nothing awaits; the scheduler calls jobs on worker threads, "
    "so register a plain function that submits the coroutine to your event loop (for example "
    "with asyncio.run_coroutine_threadsafe(coro, loop))";

// UTF-8 of `text`; a lone surrogate becomes one U+FFFD per byte of its
// three-byte surrogatepass form.
std::string utf8_replacing_surrogates(PyObject* text) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(text, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!bytes) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  char* data = nullptr;
  Py_ssize_t length = 0;
  PyBytes_AsStringAndSize(bytes.get(), &data, &length);
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    // Surrogates U+D800..U+DFFF encode as ED A0..BF xx.
    if (byte == 0xED && i + 2 < length &&
        (static_cast<unsigned char>(data[i + 1]) & 0xE0) == 0xA0) {
      for (int k = 0; k < 3; ++k) out += "\xEF\xBF\xBD";
      i += 2;
      continue;
    }
    out += static_cast<char>(byte);
  }
  return out;
}

// Sets the TypeError of a job that returned a coroutine with no event loop
// to run it on. Where exceptions take notes (3.11 on), a note names the
// option that runs it, for the traceback printed to standard error; the
// message, and so last_error, stay as they always were.
void raise_unawaited_coroutine() {
  PyRef error = PyRef::steal(PyObject_CallFunction(PyExc_TypeError, "s", kCoroutineMessage));
  if (!error) return;
  if (PyObject_HasAttrString(error.get(), "add_note")) {
    PyRef noted = PyRef::steal(PyObject_CallMethod(
        error.get(), "add_note", "s",
        "to run coroutine jobs on an asyncio event loop, create the scheduler with "
        "Scheduler(loop=loop)"));
    PyErr_Clear();
  }
  PyErr_SetObject(PyExc_TypeError, error.get());
}

// collections.abc.Coroutine, looked up once at import and kept for the
// process's life (never released: the interpreter may be gone by the time
// static destructors run). Filled by prepare_callbacks() rather than by a
// function-local static's initialiser: that runs Python code, which can give
// the interpreter lock to a thread that then waits on the static's guard.
PyRef& coroutine_abc() {
  static NoDestructor<PyRef> abc;
  return *abc;
}

}  // namespace

bool is_coroutine(PyObject* result) {
  // Most jobs return None; the ABC's instance check costs more than the call
  // of a small job.
  if (result == Py_None || !coroutine_abc()) return false;
  int found = PyObject_IsInstance(result, coroutine_abc().get());
  if (found < 0) {
    PyErr_Clear();
    return false;
  }
  return found == 1;
}

int prepare_callbacks() {
  if (coroutine_abc()) return 0;
  PyRef abc = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  coroutine_abc() = PyRef::steal(PyObject_GetAttrString(abc.get(), "Coroutine"));
  return coroutine_abc() ? 0 : -1;
}

std::string describe_exception(PyObject* exception) {
  std::string text = "<unknown>";
  PyRef qualname = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    text = utf8_replacing_surrogates(qualname.get());
  }
  PyErr_Clear();
  text += ": ";
  PyRef str = PyRef::steal(PyObject_Str(exception));
  if (str) {
    text += utf8_replacing_surrogates(str.get());
  } else {
    PyErr_Clear();
    text += "<exception str() failed>";
  }
  return text;
}

PyRef call_job(PyObject* callable) {
  const std::uint64_t generation = lifecycle::generation_before_job();
  PyRef result = PyRef::steal(PyObject_CallNoArgs(callable));
  lifecycle::end_if_forked_in_job(generation, result);
  return result;
}

Outcome failure_of_exception(PyObject* exception) {
  std::string text = describe_exception(exception);
  if (PyErr_GivenExceptionMatches(exception, PyExc_SystemExit)) {
    forward_system_exit(exception);
  } else {
    print_job_exception(exception);
  }
  Outcome failed = Outcome::failed(std::move(text));
  // Kept for the listeners' events; released with the outcome, under the
  // worker's turn.
  failed.cause = std::make_shared<PyRef>(PyRef::new_ref(exception));
  return failed;
}

Outcome failure_from_current_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  FetchedError error;
  if (!error.value()) return Outcome::failed("<unknown>");
  return failure_of_exception(error.value());
}

Outcome PyCallback::attempt() { return attempt_in(nullptr); }

Outcome PyCallback::attempt(AttemptContext& context) { return attempt_in(&context); }

Outcome PyCallback::attempt_in(AttemptContext* context) {
  if (lifecycle::exiting())
    return Outcome::failed("the interpreter is exiting; the run was skipped");
  std::optional<GilAcquire> gil;
  if (!holds_interpreter_lock()) gil.emplace();
  PyRef result = call_job(callable_.get());
  if (result && is_coroutine(result.get())) {
    if (context && context->deferral_host()) {
      return static_cast<CoroutineHost*>(context->deferral_host().get())
          ->hand_over(*context, std::move(result), callable_.get());
    }
    // Close it so the interpreter does not warn later that it was never
    // awaited, and fail the run: reporting success would hide that nothing ran.
    PyRef closed = PyRef::steal(PyObject_CallMethod(result.get(), "close", nullptr));
    PyErr_Clear();
    result.reset();
    raise_unawaited_coroutine();
  }
  if (result) return Outcome::success();
  return failure_from_current_error();
}

thread_local PyGILState_STATE PythonWorkerHooks::outer_state_{};
thread_local PyThreadState* PythonWorkerHooks::saved_state_ = nullptr;
thread_local bool PythonWorkerHooks::in_turn_ = false;

void PythonWorkerHooks::on_worker_start() {
  if (lifecycle::exiting()) return;
  outer_state_ = PyGILState_Ensure();
  name_python_thread(spawned_thread_name());
  saved_state_ = PyEval_SaveThread();
}

void PythonWorkerHooks::begin_turn() {
  if (!saved_state_ || in_turn_ || lifecycle::exiting()) return;
  ThreadStateLock::take(saved_state_);
  in_turn_ = true;
}

void PythonWorkerHooks::end_turn() {
  if (!in_turn_) return;
  in_turn_ = false;
  saved_state_ = ThreadStateLock::give();
}

void PythonWorkerHooks::on_worker_end() {
  if (!saved_state_) return;
  // Once the interpreter is exiting, taking the lock could end this thread
  // under us; the state is left for the process exit to reclaim.
  if (lifecycle::exiting()) return;
  PyEval_RestoreThread(saved_state_);
  saved_state_ = nullptr;
  forget_python_thread();
  PyGILState_Release(outer_state_);
}

}  // namespace tickloom::py
