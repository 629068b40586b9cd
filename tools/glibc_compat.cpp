// Stand-ins for the few glibc symbols newer than the wheel's glibc floor that
// the build machine's static libstdc++ (and code inlined from its headers)
// refer to. Linked
// into the module with hidden visibility, so the module's own references bind
// here and nothing is exported. Every stand-in keeps the documented contract
// of the glibc function it replaces.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>

#define HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// glibc 2.32 keeps this flag true while the process has one thread, letting
// libstdc++ skip atomic reference counts. Zero means "assume threads", which
// is always correct, merely not the fastest.
HIDDEN char __libc_single_threaded = 0;

// glibc 2.36. libstdc++ only uses it for std::random_device.
HIDDEN uint32_t arc4random(void) {
  uint32_t value = 0;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
  size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t got = getrandom(bytes + filled, sizeof value - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      abort();  // as glibc's own arc4random does when the kernel has no randomness
    }
  }
  return value;
}

// glibc 2.30. A condition variable made with default attributes waits on
// CLOCK_REALTIME, so a steady deadline is turned into a wall-clock one for a
// slice at a time: when the slice ends first, report a spurious wake-up
// (allowed by the contract; every caller re-checks), so a wall-clock step
// never stretches a wait by more than one slice. The slice is longer than the
// dispatch loop's longest sleep (200 ms), so an idle loop still wakes once
// per sleep rather than once per slice.
HIDDEN int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* deadline) {
  if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  constexpr int64_t kNs = 1000000000;
  constexpr int64_t kSliceNs = 250000000;
  struct timespec now_steady, now_wall;
  clock_gettime(CLOCK_MONOTONIC, &now_steady);
  clock_gettime(CLOCK_REALTIME, &now_wall);
  int64_t left =
      (deadline->tv_sec - now_steady.tv_sec) * kNs + (deadline->tv_nsec - now_steady.tv_nsec);
  if (left <= 0) return ETIMEDOUT;
  const bool sliced = left > kSliceNs;
  if (sliced) left = kSliceNs;
  const int64_t wall = now_wall.tv_nsec + left;
  struct timespec until;
  until.tv_sec = now_wall.tv_sec + wall / kNs;
  until.tv_nsec = wall % kNs;
  const int rc = pthread_cond_timedwait(cond, mutex, &until);
  if (rc == ETIMEDOUT && sliced) return 0;
  return rc;
}

}  // extern "C"
