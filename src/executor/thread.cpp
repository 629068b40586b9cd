#include "executor/thread.hpp"

#include <cerrno>
#include <exception>
#include <utility>

#include "common/error.hpp"
#include "common/platform.hpp"

namespace tickloom {

namespace {

struct StartPacket {
  std::string name;
  std::function<void()> body;
};

thread_local std::string tl_thread_name;

void thread_entry(StartPacket& packet) {
  tl_thread_name = packet.name;
  // Named from inside the thread, which cannot race with the thread ending
  // (naming it from the creator could), and which is all some systems allow.
  platform::name_current_thread(packet.name);
  std::function<void()> body = std::move(packet.body);
  try {
    body();
  } catch (const InternalError&) {
    // internal_failure() has already written the diagnostic; the thread's
    // failure is discarded when it is joined.
  } catch (...) {
    // pthread_exit() (which the interpreter calls on a thread that wants the
    // lock after finalisation began) unwinds as an exception that must go on.
    platform::rethrow_if_thread_exit();
    // An exception escaping a thread would terminate the process. Report it
    // the same way as any other violated invariant, then let the thread end.
    report_internal_failure("unexpected exception ended thread '" + current_thread_name() + "'");
  }
}

}  // namespace

const std::string& spawned_thread_name() { return tl_thread_name; }

std::optional<std::uint64_t> system_thread_limit() { return platform::system_thread_limit(); }

std::string os_error_text(int code) {
  std::string text = platform::error_text(code);
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text + " (os error " + std::to_string(code) + ")";
}

NativeThread::NativeThread(NativeThread&& other) noexcept : thread_(std::move(other.thread_)) {}

NativeThread& NativeThread::operator=(NativeThread&& other) noexcept {
  if (this != &other) {
    // Overwriting a running thread's handle would lose it; moving it into a
    // local first applies the same contract as destruction.
    NativeThread previous(std::move(*this));
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// A joinable handle at destruction is a bug of the owner. Detaching would
// leave a thread running code whose owner is gone, so the handle writes the
// internal-failure diagnostic and then joins. On the thread itself a join
// could never return, so that case ends the process instead of hanging it.
NativeThread::~NativeThread() {
  if (!joinable()) return;
  report_internal_failure("thread handle destroyed while its thread was still joinable");
  if (is_current()) std::terminate();
  join();
}

Result<NativeThread> NativeThread::spawn(std::string name, std::function<void()> body) {
  NativeThread thread;
  const int rc = platform::Thread::start(
      thread.thread_, kThreadStackBytes,
      [packet = StartPacket{std::move(name), std::move(body)}]() mutable { thread_entry(packet); });
  if (rc != 0) return SchedulerError{ErrorKind::ThreadStart, os_error_text(rc)};
  return thread;
}

bool NativeThread::is_current() const {
  return joinable() && thread_.id() == platform::current_thread();
}

void NativeThread::join() {
  if (!joinable()) internal_failure("join of a thread handle that is not joinable");
  if (is_current()) internal_failure("a thread cannot join itself");
  if (int rc = thread_.join(); rc != 0) {
    internal_failure("joining the thread failed: " + os_error_text(rc));
  }
}

bool NativeThread::try_join() {
  if (!joinable()) internal_failure("join of a thread handle that is not joinable");
  if (is_current()) return false;
  const int rc = thread_.try_join();
  if (rc == EBUSY) return false;
  if (rc != 0) internal_failure("joining the ended thread failed: " + os_error_text(rc));
  return true;
}

}  // namespace tickloom
