/* The interpreter's own floor for running a Python callable from a native thread.
 *
 * native_calls(fn, calls, threads=1) starts `threads` native threads. Each keeps one thread state
 * for its whole life and, per call, takes the interpreter lock, calls `fn` with no arguments and
 * releases the lock again: the least work any scheduler whose workers are native threads must do
 * per run. The calling thread waits for them without the interpreter lock.
 *
 * Returns (wall seconds from the first thread's start to the last thread's end, CPU seconds of
 * those threads together, calls that raised). A bench tool, built by bench/benchutil.py against
 * the interpreter that runs the benchmarks; not part of the wheel.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>
#include <time.h>

typedef struct {
  PyObject* fn;
  long calls;
  struct timespec start, end;
  double cpu;
  long failed;
  pthread_barrier_t* ready;
} Worker;

static double seconds(const struct timespec* t) { return t->tv_sec + t->tv_nsec * 1e-9; }

static void* worker_main(void* arg) {
  Worker* w = arg;
  PyGILState_STATE outer = PyGILState_Ensure();
  PyThreadState* state = PyEval_SaveThread();
  pthread_barrier_wait(w->ready);
  struct timespec cpu0, cpu1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  clock_gettime(CLOCK_MONOTONIC, &w->start);
  for (long i = 0; i < w->calls; ++i) {
    PyEval_RestoreThread(state);
    PyObject* result = PyObject_CallNoArgs(w->fn);
    if (result == NULL) {
      PyErr_Clear();
      ++w->failed;
    } else {
      Py_DECREF(result);
    }
    state = PyEval_SaveThread();
  }
  clock_gettime(CLOCK_MONOTONIC, &w->end);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  w->cpu = seconds(&cpu1) - seconds(&cpu0);
  PyEval_RestoreThread(state);
  PyGILState_Release(outer);
  return NULL;
}

static PyObject* native_calls(PyObject* self, PyObject* args) {
  (void)self;
  PyObject* fn;
  long calls;
  int threads = 1;
  if (!PyArg_ParseTuple(args, "Ol|i", &fn, &calls, &threads)) return NULL;
  if (!PyCallable_Check(fn) || calls < 1 || threads < 1 || threads > 64) {
    PyErr_SetString(PyExc_ValueError, "a callable, calls >= 1, 1 <= threads <= 64");
    return NULL;
  }
  Worker workers[64];
  pthread_t ids[64];
  pthread_barrier_t ready;
  pthread_barrier_init(&ready, NULL, (unsigned)threads);
  int started = 0;
  for (int i = 0; i < threads; ++i) {
    workers[i] = (Worker){.fn = fn, .calls = calls, .ready = &ready};
  }
  Py_BEGIN_ALLOW_THREADS;
  for (; started < threads; ++started) {
    if (pthread_create(&ids[started], NULL, worker_main, &workers[started]) != 0) break;
  }
  if (started == threads) {
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  }
  Py_END_ALLOW_THREADS;
  pthread_barrier_destroy(&ready);
  if (started != threads) {
    /* Threads already started wait at the barrier for ever; a bench tool may just give up. */
    PyErr_SetString(PyExc_OSError, "pthread_create failed");
    return NULL;
  }
  double first = seconds(&workers[0].start), last = seconds(&workers[0].end), cpu = 0;
  long failed = 0;
  for (int i = 0; i < threads; ++i) {
    if (seconds(&workers[i].start) < first) first = seconds(&workers[i].start);
    if (seconds(&workers[i].end) > last) last = seconds(&workers[i].end);
    cpu += workers[i].cpu;
    failed += workers[i].failed;
  }
  return Py_BuildValue("(ddl)", last - first, cpu, failed);
}

static PyMethodDef methods[] = {
    {"native_calls", native_calls, METH_VARARGS,
     "native_calls(fn, calls, threads=1) -> (wall_s, cpu_s, failed)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "benchfloor", NULL, -1, methods};

PyMODINIT_FUNC PyInit_benchfloor(void) { return PyModule_Create(&module); }
