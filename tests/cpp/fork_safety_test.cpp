// fork() while a loop runs and other threads use every lock: each child must
// find the locks free and an idle copy of the state, and the parent must go on
// as before.
#include "common/fork_safety.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "executor/dispatch.hpp"
#include "executor/executions.hpp"
#include "executor/loop_context.hpp"
#include "executor/scheduler_core.hpp"
#include "executor/stop_signal.hpp"
#include "executor/thread.hpp"
#include "executor/worker_hooks.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// Installing the fork handlers is for the whole process, so each case runs in
// a process of its own and reports a broken expectation with REQUIRE_IN_CHILD.

// A callable that blocks until released, so that its run stays in progress.
class HeldCallback final : public Callback {
 public:
  Outcome attempt() override {
    std::unique_lock lock(mutex_);
    ++entered_;
    entered_cv_.notify_all();
    released_cv_.wait(lock, [this] { return released_; });
    return Outcome::success();
  }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return entered_cv_.wait_for(lock, 10s, [this] { return entered_ > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_cv_;
  std::condition_variable released_cv_;
  int entered_ = 0;        // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

// Forks; the child runs `body` under a deadline of its own (SIGALRM ends a
// child that hangs on a lock) and exits with its result. Returns the child's
// wait status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(10);
    const int code = body();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void forks_of_a_busy_scheduler_get_free_locks_and_an_idle_copy() {
  REQUIRE_IN_CHILD(install_fork_handlers() == 0);
  // The system's clock: a test clock's own lock would be copied held too.
  SchedulerCore core;
  core.registry = std::make_shared<JobRegistry>();
  core.executions = std::make_shared<ExecutionTable>();
  core.next_execution_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  core.stop = std::make_shared<StopSignal>();
  core.max_workers = 2;

  auto held = std::make_shared<HeldCallback>();
  const std::string held_job =
      testing::add_job(*core.registry, new_job_record("held", IntervalSchedule{1}, {}), held);
  WorkerHooks hooks;
  Result<NativeThread> loop = NativeThread::spawn("tickloom", [&] { dispatch_loop(core, hooks); });
  REQUIRE_IN_CHILD(loop.ok());
  REQUIRE_IN_CHILD(held->wait_entered());

  // Threads that take the registry, executions and stop-signal locks without
  // pause, and wait on the stop signal, so that forks land while they hold them.
  std::atomic<bool> done = false;
  std::jthread lister([&] {
    while (!done) core.registry->snapshot();
  });
  std::jthread opener([&] {
    while (!done) {
      const std::uint64_t id = core.next_execution_id->fetch_add(1);
      core.executions->open_execution(id, nullptr, Duration::from_secs(1), monotonic_now());
      core.executions->finish(id);
    }
  });
  std::jthread waiter([&] {
    while (!done) core.stop->wait_for(Duration::from_millis(1));
  });

  for (int i = 0; i < 50; ++i) {
    const int status = in_child([&]() -> int {
      const JobRecord record = testing::record_of(*core.registry, held_job);
      if (record.running != 0) return 2;  // the run in progress is the parent's
      if (core.executions->size() != 0) return 3;
      // The parent's loop is not waited for: it does not exist here.
      stop_all_running_loops();
      testing::add_job(*core.registry, new_job_record("new", IntervalSchedule{1}, {}), held);
      if (core.registry->size() != 2) return 4;
      core.stop->signal_stop();
      core.stop->wait_for(Duration::from_secs(5));
      return core.stop->stopped() ? 0 : 5;
    });
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "fork %d: child status %d\n", i, status);
    }
    REQUIRE_IN_CHILD(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  done = true;

  // The parent's run is still in progress, and its loop still running.
  REQUIRE_IN_CHILD(testing::record_of(*core.registry, held_job).running == 1);
  REQUIRE_IN_CHILD(!core.stop->stopped());
  held->release();
  REQUIRE_IN_CHILD(
      eventually([&] { return testing::record_of(*core.registry, held_job).run_count == 1; }));
  core.stop->signal_stop();
  NativeThread thread = std::move(loop).value();
  thread.join();
}

TEST(ForkSafety, ForksOfABusySchedulerGetFreeLocksAndAnIdleCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        forks_of_a_busy_scheduler_get_free_locks_and_an_idle_copy();
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ForkSafety, GenerationCountsForksInTheChildOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        REQUIRE_IN_CHILD(install_fork_handlers() == 0);
        const std::uint64_t before = fork_generation();
        const int status = in_child([&] { return fork_generation() == before + 1 ? 0 : 1; });
        REQUIRE_IN_CHILD(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        REQUIRE_IN_CHILD(fork_generation() == before);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tickloom
