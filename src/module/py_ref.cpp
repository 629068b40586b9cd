#include "module/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include "common/fork_safety.hpp"
#include "common/mutex.hpp"
#include "common/no_destructor.hpp"

namespace tickloom::py {
namespace {

thread_local bool tl_holds_lock = false;

// A forked child keeps the list: its references are the child's to release
// as much as the parent's.
struct PendingReleases final : ForkParticipant {
  Mutex mutex;
  std::vector<PyObject*> objects GUARDED_BY(mutex);
  ForkEnlistment fork_enlistment{LockRank::Leaf, *this};

  void before_fork() override ACQUIRE(mutex) { mutex.lock(); }
  void after_fork_in_parent() override RELEASE(mutex) { mutex.unlock(); }
  void after_fork_in_child() override RELEASE(mutex) { mutex.unlock(); }
};

PendingReleases& pending() {
  static NoDestructor<PendingReleases> list;
  return *list;
}

// Lets every entry skip the mutex when nothing is pending, which is almost
// always.
std::atomic<bool> g_pending_nonempty{false};

}  // namespace

bool holds_interpreter_lock() { return tl_holds_lock; }

void release_or_defer(PyObject* object) {
  if (tl_holds_lock) {
    Py_DECREF(object);
    return;
  }
  auto& list = pending();
  MutexLock lock(list.mutex);
  list.objects.push_back(object);
  g_pending_nonempty.store(true, std::memory_order_release);
}

void drain_pending_releases() {
  if (!g_pending_nonempty.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    auto& list = pending();
    MutexLock lock(list.mutex);
    objects.swap(list.objects);
    g_pending_nonempty.store(false, std::memory_order_release);
  }
  // Finalisers may run here and call back into the module (even defer more
  // references); no lock of ours is held.
  for (PyObject* object : objects) Py_DECREF(object);
}

InterpreterEntry::InterpreterEntry() : previous_(std::exchange(tl_holds_lock, true)) {
  drain_pending_releases();
}
InterpreterEntry::~InterpreterEntry() { tl_holds_lock = previous_; }

GilRelease::GilRelease()
    : state_(PyEval_SaveThread()), previous_(std::exchange(tl_holds_lock, false)) {}
GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  tl_holds_lock = previous_;
}

void ThreadStateLock::take(PyThreadState* state) {
  PyEval_RestoreThread(state);
  tl_holds_lock = true;
  drain_pending_releases();
}

PyThreadState* ThreadStateLock::give() {
  tl_holds_lock = false;
  return PyEval_SaveThread();
}

GilAcquire::GilAcquire()
    : state_(PyGILState_Ensure()), previous_(std::exchange(tl_holds_lock, true)) {
  drain_pending_releases();
}
GilAcquire::~GilAcquire() {
  tl_holds_lock = previous_;
  PyGILState_Release(state_);
}

}  // namespace tickloom::py
