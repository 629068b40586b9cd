#include "executor/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "common/error.hpp"

namespace tickloom {

namespace {

// Linux keeps at most 15 bytes of a thread name (16 with the terminator);
// pthread_setname_np refuses longer names outright, so cut them here.
constexpr std::size_t kMaxThreadNameBytes = 15;

struct StartPacket {
  std::string name;
  std::function<void()> body;
};

thread_local std::string tl_thread_name;

void* thread_entry(void* raw) {
  std::unique_ptr<StartPacket> packet(static_cast<StartPacket*>(raw));
  tl_thread_name = packet->name;
  const std::string name = packet->name.substr(0, kMaxThreadNameBytes);
  // Naming from inside the thread cannot race with the thread ending, which
  // naming it from the creator could.
  pthread_setname_np(pthread_self(), name.c_str());
  std::function<void()> body = std::move(packet->body);
  packet.reset();
  try {
    body();
  } catch (const InternalError&) {
    // internal_failure() has already written the diagnostic; the thread's
    // failure is discarded when it is joined.
  } catch (abi::__forced_unwind&) {
    // pthread_exit() (which the interpreter calls on a thread that wants the
    // lock after finalisation began) unwinds as an exception that must go on.
    throw;
  } catch (...) {
    // An exception escaping a thread would terminate the process. Report it
    // the same way as any other violated invariant, then let the thread end.
    report_internal_failure("unexpected exception ended thread '" + name + "'");
  }
  return nullptr;
}

// strerror_r comes in two shapes: the GNU one returns the text (which may
// or may not live in `buffer`), the XSI one returns 0 and fills `buffer`.
[[maybe_unused]] std::string strerror_result(const char* text, const char*) { return text; }
[[maybe_unused]] std::string strerror_result(int rc, const char* buffer) {
  return rc == 0 ? std::string(buffer) : std::string();
}

}  // namespace

const std::string& spawned_thread_name() { return tl_thread_name; }

std::optional<std::uint64_t> system_thread_limit() {
  std::FILE* file = std::fopen("/proc/sys/kernel/threads-max", "re");
  if (!file) return std::nullopt;
  unsigned long long limit = 0;
  const bool read = std::fscanf(file, "%llu", &limit) == 1;
  std::fclose(file);
  if (!read) return std::nullopt;
  return static_cast<std::uint64_t>(limit);
}

std::string os_error_text(int code) {
  char buffer[256] = {};
  std::string text = strerror_result(strerror_r(code, buffer, sizeof buffer), buffer);
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text + " (os error " + std::to_string(code) + ")";
}

NativeThread::NativeThread(NativeThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    // Overwriting a running thread's handle would lose it; moving it into a
    // local first applies the same contract as destruction.
    NativeThread previous(std::move(*this));
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

// A joinable handle at destruction is a bug of the owner. Detaching would
// leave a thread running code whose owner is gone, so the handle writes the
// internal-failure diagnostic and then joins. On the thread itself a join
// could never return, so that case ends the process instead of hanging it.
NativeThread::~NativeThread() {
  if (!joinable_) return;
  report_internal_failure("thread handle destroyed while its thread was still joinable");
  if (is_current()) std::terminate();
  join();
}

Result<NativeThread> NativeThread::spawn(std::string name, std::function<void()> body) {
  const auto refused = [](int code) {
    return SchedulerError{ErrorKind::ThreadStart, os_error_text(code)};
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return refused(rc);
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } attr_guard{&attr};
  if (int rc = pthread_attr_setstacksize(&attr, kThreadStackBytes); rc != 0) return refused(rc);

  auto packet = std::make_unique<StartPacket>(StartPacket{std::move(name), std::move(body)});
  NativeThread thread;
  if (int rc = pthread_create(&thread.id_, &attr, &thread_entry, packet.get()); rc != 0) {
    return refused(rc);
  }
  packet.release();  // the new thread owns it now
  thread.joinable_ = true;
  return thread;
}

bool NativeThread::is_current() const { return joinable_ && pthread_equal(id_, pthread_self()); }

void NativeThread::join() {
  if (!joinable_) internal_failure("join of a thread handle that is not joinable");
  if (is_current()) internal_failure("a thread cannot join itself");
  joinable_ = false;
  if (int rc = pthread_join(id_, nullptr); rc != 0) {
    internal_failure("pthread_join failed: " + os_error_text(rc));
  }
}

bool NativeThread::try_join() {
  if (!joinable_) internal_failure("join of a thread handle that is not joinable");
  if (is_current()) return false;
  const int rc = pthread_tryjoin_np(id_, nullptr);
  if (rc == EBUSY) return false;
  if (rc != 0) internal_failure("pthread_tryjoin_np failed: " + os_error_text(rc));
  joinable_ = false;
  return true;
}

}  // namespace tickloom
