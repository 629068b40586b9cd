// The platform layer's parts that every POSIX system offers the same way
// (common/platform.hpp); platform_linux.cpp or platform_posix.cpp adds the
// rest.
#include "common/platform_unix.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tickloom::platform {

namespace {

constexpr char kSystemZoneFolder[] = "/usr/share/zoneinfo";

// A file descriptor that closes itself.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// strerror_r comes in two shapes: the GNU one returns the text (which may
// or may not live in `buffer`), the XSI one (macOS's) returns 0 and fills
// `buffer`.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string();
}

}  // namespace

std::int64_t nanos_between(MonotonicReading from, MonotonicReading to) {
  // Whole seconds first: 292 years of nanoseconds fill an int64.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / kNanosPerSecond) - 1;
  const bool ahead = to.secs > from.secs || (to.secs == from.secs && to.nanos >= from.nanos);
  const MonotonicReading& later = ahead ? to : from;
  const MonotonicReading& earlier = ahead ? from : to;
  const std::uint64_t secs = later.secs - earlier.secs;
  if (secs > kMaxSecs) {
    return ahead ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  const std::int64_t nanos = static_cast<std::int64_t>(secs) * kNanosPerSecond +
                             static_cast<std::int64_t>(later.nanos) -
                             static_cast<std::int64_t>(earlier.nanos);
  return ahead ? nanos : -nanos;
}

MonotonicReading monotonic_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

WallReading wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is never negative, so tv_sec is already the floor for readings
  // before 1970.
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

MonotonicReading monotonic_after(std::chrono::nanoseconds span) {
  const MonotonicReading now = monotonic_clock();
  const std::int64_t count = std::max<std::int64_t>(span.count(), 0);
  const auto secs = static_cast<std::uint64_t>(count / kNanosPerSecond);
  std::uint64_t nanos = now.nanos + static_cast<std::uint64_t>(count % kNanosPerSecond);
  std::uint64_t carry = 0;
  if (nanos >= static_cast<std::uint64_t>(kNanosPerSecond)) {
    nanos -= static_cast<std::uint64_t>(kNanosPerSecond);
    carry = 1;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (now.secs > kMax - secs - carry) {
    return {kMax, static_cast<std::uint32_t>(kNanosPerSecond - 1)};
  }
  return {now.secs + secs + carry, static_cast<std::uint32_t>(nanos)};
}

ThreadId current_thread() { return ThreadIdAccess::from(::pthread_self()); }

ThreadId thread_from_python_ident(unsigned long ident) {
  // The interpreter's ident of a thread is its pthread_t, cast.
  return ThreadIdAccess::from_value(static_cast<std::uintptr_t>(ident));
}

std::string current_thread_name() {
  // The extra room covers systems that keep more than Linux's 15 bytes.
  char name[64] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

void rethrow_if_thread_exit() {
#if defined(__GLIBCXX__)
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
#endif
}

void park_thread() {
  for (;;) ::pause();
}

int install_fork_handlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child);
}

void exit_immediately(int status) { ::_exit(status); }

void exit_as_interrupted() {
  // Delivered to this very thread before raise() returns.
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
  ::_exit(128 + SIGINT);
}

std::string error_text(int code) {
  char buffer[256] = {};
  return strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
}

FileRead read_regular_file(const std::string& path, std::size_t max_bytes,
                           std::vector<unsigned char>& bytes) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return {FileStatus::Absent};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {FileStatus::Absent};
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return {FileStatus::TooLarge};
  }
  // Read to the end rather than trust the size, which may change under us,
  // up to one byte past the limit to notice a file that grew beyond it.
  const std::size_t limit = max_bytes + 1;
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (filled == limit) break;
      bytes.resize(std::min(limit, 2 * filled));
    }
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {FileStatus::Failed, errno};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) return {FileStatus::TooLarge};
  bytes.resize(filled);
  return {FileStatus::Read};
}

std::optional<std::int32_t> local_utc_offset(std::int64_t unix_secs) {
  const auto t = static_cast<time_t>(unix_secs);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

std::vector<std::string> system_zone_folders() {
  std::vector<std::string> folders;
  if (const char* tzdir = std::getenv("TZDIR"); tzdir && *tzdir) folders.emplace_back(tzdir);
  folders.emplace_back(kSystemZoneFolder);
  return folders;
}

}  // namespace tickloom::platform
