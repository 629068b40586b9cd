// Which dispatch loops are running in the process, and which loop each
// thread serves.
//
// A thread serves a loop while it runs that loop or works in its pool; the
// record is a thread-local stack of frames, since a job may run a loop of its
// own on its worker. The running-loop list lets interpreter exit stop every
// loop of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/platform.hpp"
#include "executor/stop_signal.hpp"

namespace tickloom {

// While alive, the constructing thread serves the loop running on
// `loop_thread`. Frames nest and must be destroyed in reverse order, on the
// thread that made them.
class ServedLoopFrame {
 public:
  explicit ServedLoopFrame(platform::ThreadId loop_thread);
  ~ServedLoopFrame();
  ServedLoopFrame(const ServedLoopFrame&) = delete;
  ServedLoopFrame& operator=(const ServedLoopFrame&) = delete;

  // Whether the calling thread serves the loop running on `loop_thread`, in
  // any frame.
  static bool serves(platform::ThreadId loop_thread);

 private:
  friend std::optional<platform::ThreadId> current_loop_thread();
  friend std::vector<platform::ThreadId> served_loop_threads();
  platform::ThreadId loop_thread_;
  const ServedLoopFrame* outer_;
};

// Lists the calling thread's loop among the running loops for the object's
// lifetime and marks the thread as serving it. A loop registered after
// stop_all_running_loops() has its stop signalled at once, so it stops
// before its first pass.
class LoopRegistration {
 public:
  explicit LoopRegistration(std::shared_ptr<StopSignal> stop);
  ~LoopRegistration();
  LoopRegistration(const LoopRegistration&) = delete;
  LoopRegistration& operator=(const LoopRegistration&) = delete;

 private:
  ServedLoopFrame frame_;
  std::uint64_t serial_ = 0;
};

// The thread running the dispatch loop that the calling thread serves: the
// loop's own thread, or the loop thread of the pool the calling worker
// belongs to. None on any other thread.
std::optional<platform::ThreadId> current_loop_thread();

// Every loop the calling thread serves, innermost first; empty on a thread
// that serves none.
std::vector<platform::ThreadId> served_loop_threads();

// Signals every running loop of the process to stop, without waiting.
void signal_all_running_loops();

// For interpreter exit: signals every running loop of the process to stop
// and waits until each has returned, except the loop that the calling thread
// serves, which is only signalled (waiting for it would wait for ourselves).
// Loops that start afterwards stop before their first pass.
void stop_all_running_loops();

// The same in two halves, so that a caller can wait in slices and attend to
// something else (the interpreter's signals) in between. The first half
// closes the list, signals every loop and returns the loops to wait for; the
// second waits at most `slice` and says whether all of them have returned.
using AwaitedLoops = std::vector<std::uint64_t>;
AwaitedLoops close_and_signal_running_loops();
bool wait_for_loops_to_end(const AwaitedLoops& loops, std::chrono::milliseconds slice);

}  // namespace tickloom
