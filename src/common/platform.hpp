// Everything that depends on the operating system, behind one small
// interface. No other file names a system call or tests which system it is
// built for; each system has its own implementation of what is declared here:
//
//   platform_unix.cpp      what every POSIX system offers the same way
//                          (clocks, thread ids and names, error text, local
//                          zone, files, fork handlers, process exit), in
//                          every POSIX build; platform_unix.hpp holds what
//                          the POSIX files share, for them alone
//   platform_linux.cpp     Linux's own calls (pthread_cond_clockwait,
//                          pthread_tryjoin_np, getrandom, real-time signals,
//                          /proc, timer slack), in the default Linux build
//   platform_posix.cpp     the portable stand-ins for those, using only what
//                          macOS also offers; CMake's TICKLOOM_PLATFORM=posix
//                          builds them on Linux, so that they run in our tests
//
// CMake compiles exactly one of the last two (CONTRIBUTING.md, "The platform
// layer"). The interface speaks in plain values: error numbers are the
// system's (errno values on POSIX), clock readings are seconds and
// nanoseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tickloom::platform {

// ---- Clocks -------------------------------------------------------------

// A reading of the monotonic clock: time since an unspecified origin (the
// system's start), never going back, not counting any change of the wall
// clock.
struct MonotonicReading {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9
};

// A reading of the wall clock: seconds since 1970-01-01T00:00:00Z, floored
// (negative before 1970), and the nanoseconds into that second.
struct WallReading {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9
};

// The monotonic clock (CLOCK_MONOTONIC), to the nanosecond the system keeps.
MonotonicReading monotonic_clock();
// The wall clock (CLOCK_REALTIME), as precise as the system keeps it.
WallReading wall_clock();
// A clock like the monotonic one that also counts the time the system spent
// suspended (Linux: CLOCK_BOOTTIME). Where the system offers none that
// differs from monotonic_clock(), it is that clock, and no suspend shows.
MonotonicReading suspend_counting_clock();
// The monotonic clock `span` from now, saturating at the latest reading.
MonotonicReading monotonic_after(std::chrono::nanoseconds span);

// ---- Waits --------------------------------------------------------------

// Waits on `cv`, giving `lock` up meanwhile, until notified, woken
// spuriously, or monotonic_clock() reaches `deadline`. Returns
// std::cv_status::timeout only once the deadline has passed, so a caller that
// waits again after every other return never ends its wait early; a change of
// the wall clock neither shortens nor stretches the wait. `lock` is held
// again on return. A deadline too far away for the system to express waits
// for a notification alone.
std::cv_status wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonotonicReading deadline);

// ---- Threads ------------------------------------------------------------

// A thread's identity, comparable while the thread exists.
class ThreadId {
 public:
  ThreadId() = default;
  friend bool operator==(ThreadId, ThreadId) = default;

 private:
  friend struct ThreadIdAccess;  // the implementation's conversions
  std::uintptr_t value_ = 0;
};

// The calling thread's identity.
ThreadId current_thread();

// The thread that Python's threading module knows by `ident` (what
// threading.get_ident() returns on it).
ThreadId thread_from_python_ident(unsigned long ident);

// Whether the calling thread is the process's first thread, the one that ran
// main().
bool is_process_main_thread();

// A thread started by Thread::start(), owned until it is joined. Destroying
// a handle without joining neither waits for the thread nor stops it: its
// owner must join it first (or, in a forked child where it does not exist,
// forget() it).
class Thread {
 public:
  Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  // Starts `body` on a new thread whose stack holds at least `stack_bytes`.
  // Returns 0, or the system's error number when it refuses the thread
  // (`out` is then left as it was). The thread lets go of `body` when it
  // returns.
  static int start(Thread& out, std::size_t stack_bytes, std::function<void()> body);

  bool started() const { return state_ != nullptr; }
  // The thread's identity; only while started().
  ThreadId id() const;
  // Waits for the thread to end and lets go of it. Returns 0 or the error
  // number; the handle is empty afterwards either way.
  int join();
  // Joins the thread if it has ended, without waiting for it to end. Returns
  // 0 when it did (the handle is then empty), EBUSY while the thread runs,
  // else the error number.
  int try_join();
  // Lets go of a thread that ran in the parent of a forked child: it does
  // not exist here and can never be joined.
  void forget();

 private:
  struct State;  // each implementation's own
  std::unique_ptr<State> state_;
};

// Names the calling thread. The system keeps as much of `name` as it can
// (Linux: the first 15 bytes, macOS: 63); a name it refuses outright is cut
// to the first 15 bytes, which every system keeps.
void name_current_thread(const std::string& name);

// The name the calling thread carries in the system, or empty when unknown.
std::string current_thread_name();

// Called from inside a `catch (...)` handler on a thread of ours: rethrows
// the exception in flight when it is the system ending the thread under us
// (glibc's pthread_exit() and cancellation unwind the stack as an exception
// that must travel on to the thread's start), and returns otherwise.
void rethrow_if_thread_exit();

// The most threads the system runs at once (Linux: kernel.threads-max;
// macOS: the most one process may run), or none where the system does not
// say.
std::optional<std::uint64_t> system_thread_limit();

// While alive, asks the system to wake the calling thread from a timed wait
// as close to its deadline as it can, rather than batching wake-ups (Linux's
// "timer slack", 50 µs by default), and gives the thread its own setting
// back afterwards. Does nothing where the system has no such setting.
class PreciseWakeups {
 public:
  PreciseWakeups();
  ~PreciseWakeups();
  PreciseWakeups(const PreciseWakeups&) = delete;
  PreciseWakeups& operator=(const PreciseWakeups&) = delete;

 private:
  // The setting to give back; 0 when none was changed (always, where the
  // system has no such setting).
  [[maybe_unused]] long previous_ = 0;
};

// Makes a blocking system call that `thread` is in (or, without one, the
// process's first thread) return early, as if interrupted, and does nothing
// else to the thread: a waiting interpreter then runs its pending calls. The
// means (a signal nobody else handles) is chosen on the first call. Returns
// false when it cannot reach the thread: the system offers no free means (on
// this call and every later one), or no thread was given where the process's
// first thread cannot be told from the others (the portable build).
bool interrupt_blocking_call(std::optional<ThreadId> thread);

// Blocks the calling thread for ever, using no processor time.
[[noreturn]] void park_thread();

// ---- Processes ----------------------------------------------------------

// Registers handlers that run around every fork(): `prepare` before it in
// the parent, `parent` and `child` after it in each process. Any of them may
// be null. Returns 0 or the error number. Systems without fork() accept and
// never call them.
int install_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)());

// Ends the process at once with `status`, running no exit handlers and
// flushing nothing.
[[noreturn]] void exit_immediately(int status);

// Ends the process the way an uncaught Ctrl-C does: by the interrupt
// signal's default action where there is one, else with status 130.
[[noreturn]] void exit_as_interrupted();

// ---- Errors, randomness, files ------------------------------------------

// The system's text for an error number ("Resource temporarily unavailable"
// for EAGAIN), or empty when it has none.
std::string error_text(int code);

// Fills `bytes` with `size` bytes from the system's cryptographically
// secure generator. Returns false when the system cannot give them.
bool fill_random(unsigned char* bytes, std::size_t size);

enum class FileStatus { Read, Absent, TooLarge, Failed };

struct FileRead {
  FileStatus status;
  int error = 0;  // the error number, for Failed
};

// Reads the regular file at `path` into `bytes`, up to `max_bytes`.
// Anything that is not a regular file (a folder, a FIFO, which would block a
// plain open, a device) counts as Absent, as does a path that cannot be
// opened; a file longer than `max_bytes` is TooLarge.
FileRead read_regular_file(const std::string& path, std::size_t max_bytes,
                           std::vector<unsigned char>& bytes);

// ---- Time zones ---------------------------------------------------------

// The offset from UTC in seconds of the process's local zone (the TZ
// variable, else the system's zone setting) at `unix_secs`, by the C
// library's rules; none when the library has no answer for that instant.
std::optional<std::int32_t> local_utc_offset(std::int64_t unix_secs);

// The folders that hold the system's IANA zone files, most specific first:
// $TZDIR (as the C library reads it, at each call) when set, then the
// system's own folder. Empty on a system without one.
std::vector<std::string> system_zone_folders();

}  // namespace tickloom::platform
