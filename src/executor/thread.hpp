// Named operating-system threads with an explicit 2 MiB stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/platform.hpp"

namespace tickloom {

inline constexpr std::size_t kThreadStackBytes = 2 * 1024 * 1024;

// The system's text for an error number followed by " (os error N)", e.g.
// "Resource temporarily unavailable (os error 11)".
std::string os_error_text(int code);

// The whole name the calling thread was spawned with (the system keeps only
// its first 15 bytes); empty on a thread NativeThread did not start.
const std::string& spawned_thread_name();

// The most threads the system runs at once (Linux's threads-max), or None
// when the system does not say (platform::system_thread_limit()).
std::optional<std::uint64_t> system_thread_limit();

// An owned thread. It must be joined (or handed to someone who will join it)
// before the handle is destroyed; destroying a joinable handle is an
// internal failure, never a silent detach: the destructor writes the
// internal-failure diagnostic and then joins the thread (on the thread itself,
// where a join could never return, it ends the process). Moving a handle
// onto a joinable one applies the same rule to the overwritten thread.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  ~NativeThread();

  // Starts `body` on a new thread named `name` (Linux keeps the first 15
  // bytes). When the system refuses the thread, returns a ThreadStart error
  // whose payload is os_error_text() of the error number.
  static Result<NativeThread> spawn(std::string name, std::function<void()> body);

  bool joinable() const { return thread_.started(); }
  // The thread's id; valid while joinable.
  platform::ThreadId native_id() const { return thread_.id(); }
  bool is_current() const;
  void join();
  // For a forked child holding the handle of a thread that ran in the parent:
  // that thread does not exist here and can never be joined, so the handle
  // lets go of it without waiting.
  void forget_after_fork() { thread_.forget(); }
  // Joins the thread if it has already ended, without waiting; returns
  // whether it did (the handle is then no longer joinable).
  bool try_join();

 private:
  platform::Thread thread_;
};

}  // namespace tickloom
