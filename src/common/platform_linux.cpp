// The platform layer's Linux calls (common/platform.hpp), in the default
// build on Linux; platform_unix.cpp holds what Linux shares with every POSIX
// system, platform_posix.cpp the portable stand-ins for what follows.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "common/platform_unix.hpp"

namespace tickloom::platform {

namespace {

void* run_body(void* raw) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

extern "C" void interrupt_only(int) {}

// A real-time signal nobody handles, given a handler that does nothing and
// no SA_RESTART: delivered to a thread, it only makes its blocking call
// return EINTR. A signal of the interpreter's own (SIGINT) would raise
// KeyboardInterrupt instead. -1 when none is free.
int choose_wake_signal() {
  for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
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

}  // namespace

std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonotonicReading deadline) {
  timespec until{};
  if (!to_timespec(deadline, until)) {
    cv.wait(lock);
    return std::cv_status::no_timeout;
  }
  ::pthread_cond_clockwait(cv.native_handle(), lock.mutex()->native_handle(), CLOCK_MONOTONIC,
                           &until);
  return nanos_between(monotonic_clock(), deadline) > 0 ? std::cv_status::no_timeout
                                                        : std::cv_status::timeout;
}

bool is_process_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

struct Thread::State {
  pthread_t thread;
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
  auto packet = std::make_unique<std::function<void()>>(std::move(body));
  if (int rc = ::pthread_create(&state->thread, &attr, &run_body, packet.get()); rc != 0) {
    return rc;
  }
  static_cast<void>(packet.release());  // the new thread owns it now
  out.state_ = std::move(state);
  return 0;
}

ThreadId Thread::id() const { return ThreadIdAccess::from(state_->thread); }

int Thread::join() {
  const std::unique_ptr<State> state = std::move(state_);
  return ::pthread_join(state->thread, nullptr);
}

int Thread::try_join() {
  const int rc = ::pthread_tryjoin_np(state_->thread, nullptr);
  if (rc == 0) state_.reset();
  return rc;
}

void Thread::forget() { state_.reset(); }

void name_current_thread(const std::string& name) {
  // Linux refuses a name longer than it keeps, so it is cut first.
  ::pthread_setname_np(::pthread_self(), name.substr(0, kShortestKeptThreadName).c_str());
}

std::optional<std::uint64_t> system_thread_limit() {
  std::FILE* file = std::fopen("/proc/sys/kernel/threads-max", "re");
  if (!file) return std::nullopt;
  unsigned long long limit = 0;
  const bool read = std::fscanf(file, "%llu", &limit) == 1;
  std::fclose(file);
  if (!read) return std::nullopt;
  return static_cast<std::uint64_t>(limit);
}

// Linux lets a sleeping thread wake up to its "timer slack" after the
// requested time, to batch wake-ups; 1 ns is the least it takes.
PreciseWakeups::PreciseWakeups() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
  if (previous_ > 0) {
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  } else {
    previous_ = 0;
  }
}

PreciseWakeups::~PreciseWakeups() {
  if (previous_ > 0) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
}

bool interrupt_blocking_call(std::optional<ThreadId> thread) {
  static const int signal = choose_wake_signal();
  if (signal < 0) return false;
  if (thread) {
    ::pthread_kill(ThreadIdAccess::native(*thread), signal);
  } else {
    ::syscall(SYS_tgkill, ::getpid(), ::getpid(), signal);
  }
  return true;
}

bool fill_random(unsigned char* bytes, std::size_t size) {
  // getrandom() may be interrupted by a signal before the pool is ready, and
  // is allowed to return fewer bytes than asked, so both cases just ask
  // again for what is still missing.
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

MonotonicReading suspend_counting_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace tickloom::platform
