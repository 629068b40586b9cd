// The platform layer's portable stand-ins (common/platform.hpp) for the
// Linux calls of platform_linux.cpp, using only what macOS also offers: no
// pthread_cond_clockwait (nor pthread_condattr_setclock), no
// pthread_tryjoin_np, no real-time signals, no getrandom, no /proc, no timer
// slack, and a pthread_setname_np that names only the calling thread.
// CMake's TICKLOOM_PLATFORM=posix builds this file on Linux in place of
// platform_linux.cpp, so that these paths run in our tests; macOS builds it
// too. Where macOS and Linux spell the same thing differently, the two
// spellings stand side by side below, and the Linux one serves only that
// test build.
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <utility>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include "common/platform_unix.hpp"

namespace tickloom::platform {

namespace {

// Waits on `cond` for at most `nanos`. macOS waits on the relative time
// itself, which no change of the wall clock touches. Elsewhere the one timed
// wait every POSIX system has ends at a wall-clock reading, so it waits a
// slice at a time: a wall clock set forward ends only the slice in progress
// early, and the caller, which measures its deadline on the monotonic clock,
// waits again for what is left; one set back stretches only that slice.
int wait_relative(pthread_cond_t* cond, pthread_mutex_t* mutex, std::int64_t nanos) {
#if defined(__APPLE__)
  const timespec span{static_cast<time_t>(nanos / kNanosPerSecond),
                      static_cast<long>(nanos % kNanosPerSecond)};
  return ::pthread_cond_timedwait_relative_np(cond, mutex, &span);
#else
  // The longest timed wait made on the wall clock in one go; a longer one
  // is a series of these.
  constexpr std::int64_t kWallWaitSliceNanos = 250'000'000;
  nanos = std::min(nanos, kWallWaitSliceNanos);
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  const std::int64_t end_nanos = until.tv_nsec + nanos;
  until.tv_sec += static_cast<time_t>(end_nanos / kNanosPerSecond);
  until.tv_nsec = static_cast<long>(end_nanos % kNanosPerSecond);
  return ::pthread_cond_timedwait(cond, mutex, &until);
#endif
}

extern "C" void interrupt_only(int) {}

// Without real-time signals, the wake-up signal is one whose default action
// is to do nothing, so that a stray one (after someone else reset its
// handler) can do no harm: SIGURG (out-of-band socket data, which nearly
// nobody asks for), else SIGWINCH. Each is taken only while nobody handles
// it. Given a handler that does nothing and no SA_RESTART, it only makes
// the blocking call of the thread it is sent to return EINTR. -1 when
// neither is free.
int choose_wake_signal() {
  for (int signal : {SIGURG, SIGWINCH}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction ours {};
    ours.sa_handler = interrupt_only;
    sigemptyset(&ours.sa_mask);
    if (sigaction(signal, &ours, nullptr) == 0) return signal;
  }
  return -1;
}

// macOS's getentropy() gives at most 256 bytes a call, as does glibc's.
constexpr std::size_t kMaxEntropyBytes = 256;

// The thread's last act, also when the system ends it by unwinding its
// stack: try_join() joins only once it is done.
struct MarkEnded {
  std::atomic<bool>& ended;
  ~MarkEnded() { ended.store(true, std::memory_order_release); }
};

struct Launch {
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> ended;
};

void* run_body(void* raw) {
  const std::unique_ptr<Launch> launch(static_cast<Launch*>(raw));
  const MarkEnded mark{*launch->ended};
  launch->body();
  return nullptr;
}

}  // namespace

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonotonicReading deadline) {
  const std::int64_t left = nanos_between(monotonic_clock(), deadline);
  if (left <= 0) return std::cv_status::timeout;
  if (left == std::numeric_limits<std::int64_t>::max()) {
    cv.wait(lock);
    return std::cv_status::no_timeout;
  }
  wait_relative(cv.native_handle(), lock.mutex()->native_handle(), left);
  return nanos_between(monotonic_clock(), deadline) > 0 ? std::cv_status::no_timeout
                                                        : std::cv_status::timeout;
}

bool is_process_main_thread() {
#if defined(__APPLE__)
  return ::pthread_main_np() == 1;
#else
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
#endif
}

// pthread_tryjoin_np() is Linux's alone: the thread says when it is done.
struct Thread::State {
  pthread_t thread;
  std::shared_ptr<std::atomic<bool>> ended;
};

Thread::Thread() = default;
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept = default;
Thread::~Thread() = default;

int Thread::start(Thread& out, std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { ::pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  if (int rc = ::pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) return rc;
  auto state = std::make_unique<State>();
  state->ended = std::make_shared<std::atomic<bool>>(false);
  auto launch = std::make_unique<Launch>(Launch{std::move(body), state->ended});
  if (int rc = ::pthread_create(&state->thread, &attr, &run_body, launch.get()); rc != 0) {
    return rc;
  }
  static_cast<void>(launch.release());  // the new thread owns it now
  out.state_ = std::move(state);
  return 0;
}

ThreadId Thread::id() const { return ThreadIdAccess::from(state_->thread); }

int Thread::join() {
  const std::unique_ptr<State> state = std::move(state_);
  return ::pthread_join(state->thread, nullptr);
}

int Thread::try_join() {
  if (!state_->ended->load(std::memory_order_acquire)) return EBUSY;
  // Marked ended, the thread has nothing left to run but its own exit, so
  // this join waits for no more than that.
  return join();
}

void Thread::forget() { state_.reset(); }

void name_current_thread(const std::string& name) {
  // macOS keeps 63 bytes and Linux 15; each refuses a longer name outright.
  constexpr std::size_t kLongestKeptThreadName = 63;
  for (std::size_t keep : {kLongestKeptThreadName, kShortestKeptThreadName}) {
    const std::string kept = name.substr(0, keep);
#if defined(__APPLE__)
    if (::pthread_setname_np(kept.c_str()) == 0) return;
#else
    if (::pthread_setname_np(::pthread_self(), kept.c_str()) == 0) return;
#endif
  }
}

std::optional<std::uint64_t> system_thread_limit() {
#if defined(__APPLE__)
  // The most threads one process may run.
  int limit = 0;
  std::size_t size = sizeof limit;
  if (::sysctlbyname("kern.num_taskthreads", &limit, &size, nullptr, 0) != 0 || limit <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit);
#else
  // Without /proc: the most threads the user may run (RLIMIT_NPROC counts
  // threads on Linux; on macOS it counts processes, hence sysctl there).
  rlimit limit{};
  if (::getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
#endif
}

PreciseWakeups::PreciseWakeups() = default;
PreciseWakeups::~PreciseWakeups() = default;

bool interrupt_blocking_call(std::optional<ThreadId> thread) {
  // Only a thread whose id is known can be reached: a signal to the process
  // may go to any of its threads.
  if (!thread) return false;
  static const int signal = choose_wake_signal();
  if (signal < 0) return false;
  ::pthread_kill(ThreadIdAccess::native(*thread), signal);
  return true;
}

bool fill_random(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const std::size_t chunk = std::min(size - filled, kMaxEntropyBytes);
    if (::getentropy(bytes + filled, chunk) != 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += chunk;
  }
  return true;
}

// macOS's CLOCK_MONOTONIC already counts sleep, and it has no clock that
// stands still while the monotonic one runs on; Linux has CLOCK_BOOTTIME.
MonotonicReading suspend_counting_clock() {
#ifdef CLOCK_BOOTTIME
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
#else
  return monotonic_clock();
#endif
}

}  // namespace tickloom::platform
