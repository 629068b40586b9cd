#include "executor/worker_pool.hpp"

#include <cxxabi.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "executor/firings.hpp"
#include "executor/loop_context.hpp"
#include "executor/policy.hpp"

namespace tickloom {

namespace {

constexpr const char* kRemovedBeforeRun = "job was removed before it ran";

// Why a pool of `n` workers can never start, checked before any thread does:
// spawning until the system says no would first start tens of thousands of
// threads, and the list of their handles may not even fit in memory.
std::optional<SchedulerError> impossible_pool_size(std::size_t n) {
  const std::optional<std::uint64_t> limit = system_thread_limit();
  if (!limit || n <= *limit) return std::nullopt;
  return SchedulerError{ErrorKind::ThreadStart, os_error_text(EAGAIN) + "; " + std::to_string(n) +
                                                    " workers exceed the system's limit of " +
                                                    std::to_string(*limit) + " threads"};
}

// How long a worker runs queued items back to back in one turn before it
// gives the runtime lock up, so that the application's own threads get
// their turn while a long queue drains. Checked after each item.
constexpr std::chrono::microseconds kTurnBudget{500};

}  // namespace

// What every worker of the pool holds for its whole life.
struct WorkerPool::Shared {
  SchedulerCore core;
  WorkerHooks& hooks;
  pthread_t loop_thread;
  Firings firings;
  WorkChannel channel;

  Shared(const SchedulerCore& c, WorkerHooks& h, pthread_t loop)
      : core(c),
        hooks(h),
        loop_thread(loop),
        firings(*core.registry, *core.executions, *core.next_execution_id, *core.stop) {}

  void run_item(const WorkItem& item) {
    std::optional<JobRegistry::RunParameters> params = core.registry->run_parameters(item.job);
    if (!params) {
      firings.complete(item, Outcome::failed(kRemovedBeforeRun));
      return;
    }
    const Outcome outcome =
        run_attempts(*params->callback, params->max_retries, params->retry_backoff,
                     item.execution_id, *core.stop, core.registry->clock(), hooks);
    firings.complete(item, outcome);
    // The callable goes before the next item, while the turn still holds the
    // interpreter lock, so a removed job's callable is released at once
    // rather than deferred to whoever takes the lock next.
    params.reset();
  }

  // Gives back the running slot and entry of an execution that will never be
  // completed. Never throws: it runs on the way out of a failing worker.
  void abandon(const WorkItem& item) noexcept {
    try {
      firings.abandon(item);
    } catch (const InternalError&) {
      // The diagnostic is written; the slot stays taken.
    }
  }

  // One turn: takes the runtime lock, then items in order until the queue is
  // empty or the budget is spent. `in_flight` holds the item being run and
  // `on_the_way` stays true until the first take(), for the failure path.
  void run_turn(std::optional<WorkItem>& in_flight, bool& on_the_way) {
    const WorkerTurn turn(hooks);
    const auto budget_end = std::chrono::steady_clock::now() + kTurnBudget;
    while ((in_flight = channel.take(std::exchange(on_the_way, false)))) {
      run_item(*in_flight);
      in_flight.reset();
      if (std::chrono::steady_clock::now() >= budget_end) break;
    }
  }

  void worker_main() {
    ServedLoopFrame frame(loop_thread);
    std::exception_ptr failure;
    std::optional<WorkItem> in_flight;
    bool started = false;
    bool on_the_way = false;
    try {
      hooks.on_worker_start();
      started = true;
      while (channel.await_turn()) {
        on_the_way = true;
        run_turn(in_flight, on_the_way);
      }
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being ended under us (pthread_exit); let it go
    } catch (...) {
      failure = std::current_exception();
    }
    // A worker that fails leaves the pool for good: its own item and, if it
    // was the last receiver, every item still queued would otherwise keep a
    // running slot and an executions entry for ever.
    if (in_flight) abandon(*in_flight);
    for (const WorkItem& stranded : channel.detach_receiver(on_the_way)) abandon(stranded);
    if (started) {
      try {
        hooks.on_worker_end();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
};

WorkerPool::WorkerPool(const SchedulerCore& core, WorkerHooks& hooks, pthread_t loop_thread)
    : shared_(std::make_shared<Shared>(core, hooks, loop_thread)) {}

WorkerPool::~WorkerPool() {
  try {
    close_and_join();
  } catch (const InternalError&) {
    // The diagnostic is written; a destructor has nowhere to report it.
  }
}

Result<std::size_t> WorkerPool::start(std::size_t n) {
  if (std::optional<SchedulerError> refused = impossible_pool_size(n)) return std::move(*refused);
  try {
    workers_.reserve(n);
  } catch (const std::bad_alloc&) {
    return SchedulerError{ErrorKind::ThreadStart, os_error_text(ENOMEM)};
  } catch (const std::length_error&) {
    return SchedulerError{ErrorKind::ThreadStart, os_error_text(ENOMEM)};
  }
  for (std::size_t i = workers_.size(); i < n; ++i) {
    // Counted before the thread exists, so that a submit right after start()
    // can never find the pool without receivers.
    shared_->channel.attach_receiver();
    Result<NativeThread> spawned = NativeThread::spawn(
        "tickloom-worker-" + std::to_string(i), [shared = shared_] { shared->worker_main(); });
    if (!spawned.ok()) {
      shared_->channel.detach_receiver();
      close_and_join();
      return std::move(spawned).error();
    }
    workers_.push_back(std::move(spawned).value());
  }
  return workers_.size();
}

bool WorkerPool::submit_batch(std::vector<WorkItem>& items) {
  return shared_->channel.send_batch(items);
}

void WorkerPool::close_and_join() {
  shared_->channel.close();
  for (NativeThread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace tickloom
