#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "executor/dispatch.hpp"
#include "executor/loop_context.hpp"
#include "executor/thread.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

using testing::eventually;

// A gate that callbacks can wait at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A job's callable for tests: counts attempts, records the thread and the
// loop it ran for, fails its first `failures` attempts, and optionally waits
// at a gate (first attempt only, or every attempt).
class TestCallback final : public Callback {
 public:
  struct Options {
    std::uint32_t failures = 0;
    Gate* gate = nullptr;
    bool gate_every_attempt = false;
    std::function<void()> action;
  };
  TestCallback() = default;
  explicit TestCallback(Options options) : options_(std::move(options)) {}

  Outcome attempt() override {
    const std::uint32_t n = attempts_++;
    {
      std::lock_guard lock(mutex_);
      loop_thread_ = current_loop_thread();
    }
    if (options_.gate && (n == 0 || options_.gate_every_attempt)) options_.gate->pass();
    if (options_.action) options_.action();
    ++finished_;
    if (n < options_.failures) return Outcome::failed("RuntimeError: attempt " + std::to_string(n));
    return Outcome::success();
  }

  std::uint32_t attempts() const { return attempts_; }
  std::uint32_t finished() const { return finished_; }
  std::optional<platform::ThreadId> loop_thread() const {
    std::lock_guard lock(mutex_);
    return loop_thread_;
  }

 private:
  Options options_;
  std::atomic<std::uint32_t> attempts_ = 0;
  std::atomic<std::uint32_t> finished_ = 0;
  mutable std::mutex mutex_;
  std::optional<platform::ThreadId> loop_thread_;  // guarded by mutex_
};

class CountingHooks final : public WorkerHooks {
 public:
  void on_worker_start() override {
    ++started;
    if (fail_start) internal_failure("test hook refuses to start the worker");
  }
  void on_worker_end() override { ++ended; }
  std::atomic<int> started = 0;
  std::atomic<int> ended = 0;
  bool fail_start = false;
};

// Long enough that a job with this interval fires once within any test.
constexpr std::uint64_t kOnce = 60;

// One scheduler's shared state, with its loop on a thread named "tickloom".
// Hooks passed to start() must be declared before the Scheduler, so that
// they outlive its loop.
//
// The registry and the loop read one clock that stands still until the test
// moves it with advance(): a job added with an interval of 1 s comes due
// once the test has advanced the clock by 1 s, and again after each further
// second. The loop notices a move within one capped wait (200 ms).
//
// Gates handed out by gate() are opened before the loop is joined, so a test
// that fails half-way still ends.
class Scheduler {
 public:
  explicit Scheduler(std::size_t max_workers = 4) {
    core_.registry = std::make_shared<JobRegistry>(clock_);
    core_.executions = std::make_shared<ExecutionTable>();
    core_.next_execution_id = std::make_shared<std::atomic<std::uint64_t>>(0);
    core_.stop = std::make_shared<StopSignal>();
    core_.max_workers = max_workers;
  }
  ~Scheduler() {
    for (const auto& gate : gates_) gate->open();
    core_.stop->signal_stop();
    join();
  }

  Gate* gate() { return gates_.emplace_back(std::make_unique<Gate>()).get(); }

  // The job first comes due one interval from the clock's present reading.
  // The clock then moves on by a nanosecond, so that jobs of one interval
  // come due, and are admitted, in the order they were added.
  std::string add(std::shared_ptr<Callback> callback, std::uint64_t interval_secs = kOnce,
                  JobOptions options = {}) {
    std::string id = testing::add_job(
        *core_.registry, new_job_record("job", IntervalSchedule{interval_secs}, options),
        std::move(callback));
    clock_.advance(Duration::from_nanos(1));
    return id;
  }

  // Gives the core a host for runs handed over, so that workers pass their
  // attempts a context (see AttemptContext).
  void host_deferrals() { core_.deferral_host = std::make_shared<int>(0); }

  void advance(Duration d) { clock_.advance(d); }
  void advance_secs(std::uint64_t secs) { clock_.advance(Duration::from_secs(secs)); }

  void start(WorkerHooks* hooks = nullptr) {
    WorkerHooks& used = hooks ? *hooks : default_hooks_;
    Result<NativeThread> spawned = NativeThread::spawn("tickloom", [this, &used] {
      dispatch_loop(core_, used);
      loop_returned_ = true;
    });
    ASSERT_TRUE(spawned.ok());
    thread_ = std::move(spawned).value();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool loop_returned() const { return loop_returned_; }
  platform::ThreadId loop_thread() const { return thread_.native_id(); }

  JobRecord record(const std::string& id) const { return testing::record_of(*core_.registry, id); }

  const SchedulerCore& core() const { return core_; }
  StopSignal& stop() { return *core_.stop; }
  ExecutionTable& executions() { return *core_.executions; }
  // Firings admitted and not yet finished, queued or running: the slots the
  // jobs have taken.
  std::size_t pending() const {
    std::size_t taken = 0;
    for (const JobRecord& record : core_.registry->snapshot()) taken += record.running;
    return taken;
  }

 private:
  FakeClock clock_;
  SchedulerCore core_;
  WorkerHooks default_hooks_;
  std::vector<std::unique_ptr<Gate>> gates_;
  NativeThread thread_;
  std::atomic<bool> loop_returned_ = false;
};

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), &closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::size_t count_named(const std::string& name) {
  const auto names = thread_names();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

TEST(DispatchLoop, RunsDueJobAndRecordsSuccess) {
  Scheduler scheduler;
  auto callback = std::make_shared<TestCallback>();
  const std::string job = scheduler.add(callback);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).run_count == 1; }));
  const JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.error_count, 0u);
  EXPECT_TRUE(r.last_run_at.has_value());
  EXPECT_EQ(callback->attempts(), 1u);
  // The callback ran for this loop, on a worker of its pool.
  EXPECT_TRUE(callback->loop_thread().has_value() &&
              *callback->loop_thread() == scheduler.loop_thread());
  EXPECT_EQ(current_loop_thread(), std::nullopt);
}

// The collector asks whether a loop runs on a core; a loop counts until its
// last worker has been joined, and a count a starter takes covers the time
// before its loop's thread gets going.
TEST(DispatchLoop, CountsAsRunningOnItsCoreUntilItsLastWorkerIsJoined) {
  Scheduler scheduler(1);
  Gate* gate = scheduler.gate();
  auto blocked = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  scheduler.add(blocked);
  scheduler.advance_secs(kOnce);
  EXPECT_FALSE(scheduler.core().loop_running());
  {
    const CountedLoop counted(scheduler.core());
    const CountedLoop handed_over(counted);
    EXPECT_TRUE(scheduler.core().loop_running());
  }
  EXPECT_FALSE(scheduler.core().loop_running());

  scheduler.start();
  ASSERT_TRUE(eventually([&] { return blocked->attempts() == 1; }));
  EXPECT_TRUE(scheduler.core().loop_running());
  scheduler.stop().signal_stop();
  // The loop cannot end while its worker is held at the gate.
  EXPECT_TRUE(scheduler.core().loop_running());
  gate->open();
  scheduler.join();
  EXPECT_FALSE(scheduler.core().loop_running());
}

TEST(DispatchLoop, FiresAgainEveryInterval) {
  Scheduler scheduler;
  auto callback = std::make_shared<TestCallback>();
  const std::string job = scheduler.add(callback, 1);
  scheduler.start();
  for (std::uint64_t runs = 1; runs <= 3; ++runs) {
    scheduler.advance_secs(1);
    ASSERT_TRUE(eventually([&] { return scheduler.record(job).run_count == runs; }));
  }
  EXPECT_EQ(scheduler.record(job).coalesced_count, 0u);
  EXPECT_EQ(callback->attempts(), 3u);
}

TEST(DispatchLoop, RetriesFailuresAndRecordsTheLastOne) {
  Scheduler scheduler;
  JobOptions retrying;
  retrying.max_retries = 2;
  retrying.retry_backoff = Duration::from_millis(1);
  auto failing = std::make_shared<TestCallback>(TestCallback::Options{.failures = ~0u});
  auto recovering = std::make_shared<TestCallback>(TestCallback::Options{.failures = 2});
  const std::string failing_job = scheduler.add(failing, kOnce, retrying);
  const std::string recovering_job = scheduler.add(recovering, kOnce, retrying);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  ASSERT_TRUE(eventually([&] {
    return scheduler.pending() == 0 && failing->attempts() == 3 && recovering->attempts() == 3;
  }));
  const JobRecord failed = scheduler.record(failing_job);
  EXPECT_EQ(failed.error_count, 1u);
  EXPECT_EQ(failed.run_count, 0u);
  EXPECT_EQ(failed.last_error, "RuntimeError: attempt 2");
  const JobRecord recovered = scheduler.record(recovering_job);
  EXPECT_EQ(recovered.run_count, 1u);
  EXPECT_EQ(recovered.error_count, 0u);
  EXPECT_EQ(recovered.last_error, std::nullopt);
}

TEST(DispatchLoop, CoalescesFiringsWhileAtMaxInstances) {
  Scheduler scheduler;
  Gate* gate = scheduler.gate();
  auto blocked = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  const std::string job = scheduler.add(blocked, 1);
  scheduler.advance_secs(1);
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return blocked->attempts() == 1; }));
  scheduler.advance_secs(1);
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).coalesced_count == 1; }));
  const JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.running, 1u);
  EXPECT_EQ(blocked->attempts(), 1u);
  EXPECT_EQ(scheduler.pending(), 1u);
  gate->open();
}

// run_job(): a request the loop admits at its next pass, which the wake
// starts at once; like a due firing it takes a slot or is coalesced, and it
// moves no schedule. The clock stands still throughout: nothing comes due.
TEST(DispatchLoop, RequestedFiringsRunOrCoalesceAndLeaveTheSchedule) {
  Scheduler scheduler;
  Gate* gate = scheduler.gate();
  auto blocked = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  const std::string job = scheduler.add(blocked);
  const std::optional<UnixSeconds> next_run_at = scheduler.record(job).next_run_at;
  JobRegistry& registry = *scheduler.core().registry;
  scheduler.start();
  ASSERT_TRUE(registry.request_run(job));
  scheduler.stop().wake();
  ASSERT_TRUE(eventually([&] { return blocked->attempts() == 1; }));
  ASSERT_TRUE(registry.request_run(job));
  scheduler.stop().wake();
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).coalesced_count == 1; }));
  gate->open();
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).run_count == 1; }));
  const JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.next_run_at, next_run_at);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(blocked->attempts(), 1u);
}

TEST(DispatchLoop, TimeoutFreesTheSlotAndTheLateOutcomeIsDropped) {
  Scheduler scheduler;
  Gate* gate = scheduler.gate();
  JobOptions options;
  options.timeout = Duration::from_millis(50);
  auto blocked = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  const std::string job = scheduler.add(blocked, kOnce, options);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return blocked->attempts() == 1; }));
  EXPECT_EQ(scheduler.record(job).timeout_count, 0u);
  // The deadline counts on the loop's clock, from the pass that admitted it.
  scheduler.advance(Duration::from_millis(50));
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).timeout_count == 1; }));
  JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.error_count, 1u);
  EXPECT_EQ(r.last_error,
            "execution exceeded its timeout of 50ms; the scheduler stopped waiting on it (the "
            "callback may still be running)");
  EXPECT_EQ(blocked->finished(), 0u);  // the callable still runs
  EXPECT_EQ(scheduler.executions().size(), 1u);

  gate->open();
  ASSERT_TRUE(eventually([&] { return scheduler.executions().size() == 0; }));
  r = scheduler.record(job);
  EXPECT_EQ(r.run_count, 0u);
  EXPECT_EQ(r.error_count, 1u);
  EXPECT_EQ(r.last_run_at, std::nullopt);
}

// Once stopped, the loop sweeps no more but waits for its workers. A run that
// outlasts its deadline meanwhile is still a time-out; one that ends in time
// is a success.
TEST(DispatchLoop, ARunOutlastingItsTimeoutDuringShutdownIsATimeout) {
  Scheduler scheduler(2);
  Gate* gate = scheduler.gate();
  JobOptions short_timeout;
  short_timeout.timeout = Duration::from_millis(50);
  JobOptions long_timeout;
  long_timeout.timeout = Duration::from_secs(3600);
  auto overdue = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  auto timely = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  const std::string overdue_job = scheduler.add(overdue, kOnce, short_timeout);
  const std::string timely_job = scheduler.add(timely, kOnce, long_timeout);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return overdue->attempts() == 1 && timely->attempts() == 1; }));
  scheduler.stop().signal_stop();
  scheduler.advance(Duration::from_millis(50));
  gate->open();
  scheduler.join();

  const JobRecord late = scheduler.record(overdue_job);
  EXPECT_EQ(late.timeout_count, 1u);
  EXPECT_EQ(late.error_count, 1u);
  EXPECT_EQ(late.run_count, 0u);
  EXPECT_EQ(late.running, 0u);
  EXPECT_EQ(late.last_run_at, std::nullopt);
  EXPECT_EQ(late.last_error, timeout_message(Duration::from_millis(50)));
  const JobRecord in_time = scheduler.record(timely_job);
  EXPECT_EQ(in_time.run_count, 1u);
  EXPECT_EQ(in_time.timeout_count + in_time.error_count, 0u);
  EXPECT_EQ(scheduler.executions().size(), 0u);
}

// A callable whose attempts hand their run over, as a coroutine job does to
// an event loop; the test then drives each run as that loop would.
class HandingOver final : public Callback {
 public:
  Outcome attempt() override { return Outcome::failed("called without a context"); }
  Outcome attempt(AttemptContext& context) override {
    std::lock_guard lock(mutex_);
    runs_.push_back(context.hand_over());
    return Outcome::handed_over_elsewhere();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::shared_ptr<DeferredRun> take(std::size_t i) {
    std::lock_guard lock(mutex_);
    return std::move(runs_.at(i));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<DeferredRun>> runs_;
};

struct HandOverCase {
  const char* name;
  JobOptions options;
  // Drives the run handed over, as its event loop would.
  std::function<void(DeferredRun&)> drive;
  std::uint64_t run_count, error_count, timeout_count;
  std::optional<std::string> last_error;
};

class HandedOverRuns : public ::testing::TestWithParam<HandOverCase> {};

// The run keeps the job's slot while it is elsewhere (a firing due then
// coalesces), and its end is recorded once, as its driver reports it.
TEST_P(HandedOverRuns, KeepTheSlotUntilTheirEndIsReportedOnce) {
  const HandOverCase& c = GetParam();
  Scheduler scheduler;
  scheduler.host_deferrals();
  auto callable = std::make_shared<HandingOver>();
  const std::string job = scheduler.add(callable, 1, c.options);
  scheduler.start();
  scheduler.advance_secs(1);
  ASSERT_TRUE(eventually([&] { return callable->count() == 1; }));
  std::shared_ptr<DeferredRun> run = callable->take(0);
  EXPECT_EQ(run->attempt(), 1u);
  EXPECT_EQ(scheduler.record(job).running, 1u);
  scheduler.advance_secs(1);
  ASSERT_TRUE(eventually([&] { return scheduler.record(job).coalesced_count == 1; }));
  EXPECT_EQ(callable->count(), 1u);

  c.drive(*run);
  EXPECT_TRUE(run->finished());
  EXPECT_FALSE(run->finish(Outcome::success()));
  EXPECT_FALSE(run->time_out());
  const JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.run_count, c.run_count);
  EXPECT_EQ(r.error_count, c.error_count);
  EXPECT_EQ(r.timeout_count, c.timeout_count);
  if (c.last_error) {
    EXPECT_EQ(r.last_error, c.last_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DispatchLoop, HandedOverRuns,
    ::testing::Values(HandOverCase{"Succeeds",
                                   {},
                                   [](DeferredRun& run) { run.finish(Outcome::success()); },
                                   1,
                                   0,
                                   0,
                                   std::nullopt},
                      HandOverCase{"RetriesOnceThenFails",
                                   {.max_retries = 1, .retry_backoff = Duration{}},
                                   [](DeferredRun& run) {
                                     EXPECT_EQ(run.attempt_failed(Outcome::failed("E: 1")), 0.0);
                                     EXPECT_FALSE(run.finished());
                                     run.attempt_starting();
                                     EXPECT_EQ(run.attempt(), 2u);
                                     EXPECT_EQ(run.attempt_failed(Outcome::failed("E: 2")),
                                               std::nullopt);
                                   },
                                   0,
                                   1,
                                   0,
                                   "E: 2"},
                      HandOverCase{"TimesOutAtItsDeadline",
                                   {.timeout = Duration::from_secs(5)},
                                   [](DeferredRun& run) {
                                     // The clock moved 1 s since the firing was admitted.
                                     EXPECT_EQ(run.seconds_to_deadline(), 4.0);
                                     EXPECT_TRUE(run.time_out());
                                   },
                                   0,
                                   1,
                                   1,
                                   std::nullopt}),
    [](const ::testing::TestParamInfo<HandOverCase>& info) { return info.param.name; });

TEST(DispatchLoop, AHandedOverRunDroppedUnfinishedGivesItsSlotBack) {
  Scheduler scheduler;
  scheduler.host_deferrals();
  auto callable = std::make_shared<HandingOver>();
  const std::string job = scheduler.add(callable, 1);
  scheduler.start();
  scheduler.advance_secs(1);
  ASSERT_TRUE(eventually([&] { return callable->count() == 1; }));
  EXPECT_EQ(scheduler.record(job).running, 1u);
  callable->take(0).reset();
  const JobRecord r = scheduler.record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.run_count + r.error_count, 0u);
}

TEST(DispatchLoop, RemovedJobIsNotCalled) {
  Scheduler scheduler(1);
  Gate* gate = scheduler.gate();
  auto holder = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  auto removed = std::make_shared<TestCallback>();
  scheduler.add(holder);
  // A time-out that never passes gives the second firing an executions
  // entry, which shows when its item has been dealt with.
  JobOptions watched;
  watched.timeout = Duration::from_secs(3600);
  const std::string removed_job = scheduler.add(removed, kOnce, watched);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  // Both are admitted in the first pass; the single worker is held by the
  // first, so the second waits in the channel while its job goes away.
  ASSERT_TRUE(eventually([&] { return holder->attempts() == 1; }));
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 2; }));
  ASSERT_EQ(scheduler.executions().size(), 1u);
  ASSERT_TRUE(scheduler.core().registry->remove(removed_job));
  gate->open();
  ASSERT_TRUE(eventually([&] { return scheduler.executions().size() == 0; }));
  EXPECT_EQ(removed->attempts(), 0u);
}

TEST(DispatchLoop, ShutdownLetsEveryQueuedItemMakeItsFirstAttempt) {
  Scheduler scheduler(1);
  Gate* gate = scheduler.gate();
  auto holder = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  scheduler.add(holder);
  JobOptions retrying;
  retrying.max_retries = 3;
  retrying.retry_backoff = Duration::from_millis(1);
  std::vector<std::shared_ptr<TestCallback>> queued;
  std::vector<std::string> queued_jobs;
  for (int i = 0; i < 5; ++i) {
    queued.push_back(std::make_shared<TestCallback>(TestCallback::Options{.failures = ~0u}));
    queued_jobs.push_back(scheduler.add(queued.back(), kOnce, retrying));
  }
  scheduler.advance_secs(kOnce);
  scheduler.start();
  ASSERT_TRUE(eventually([&] { return holder->attempts() == 1; }));
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 6; }));

  scheduler.stop().signal_stop();
  gate->open();
  scheduler.join();
  EXPECT_TRUE(scheduler.loop_returned());
  EXPECT_EQ(scheduler.pending(), 0u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(queued[i]->attempts(), 1u) << "item " << i;
    const JobRecord r = scheduler.record(queued_jobs[i]);
    EXPECT_EQ(r.error_count, 1u);
    EXPECT_EQ(r.running, 0u);
    EXPECT_EQ(r.last_error, "RuntimeError: attempt 0");
  }
}

// Worker turns that take a stand-in for the interpreter lock, as the module's
// hooks take the real one.
class LockingHooks final : public WorkerHooks {
 public:
  void begin_turn() override {
    lock_.lock();
    holder_ = std::this_thread::get_id();
  }
  void end_turn() override {
    holder_ = std::thread::id();
    lock_.unlock();
  }
  bool held_here() const { return holder_ == std::this_thread::get_id(); }

 private:
  std::mutex lock_;
  std::atomic<std::thread::id> holder_{};
};

TEST(DispatchLoop, RunsItemsInOrderUnderTheTurnAndCarriesOnPastAJobThatBlocks) {
  LockingHooks hooks;
  Scheduler scheduler(4);
  Gate* gate = scheduler.gate();
  std::mutex order_mutex;
  std::vector<int> order;
  // The first job blocks the way a Python call to sleep() does: it gives the
  // lock up while it waits, and takes it back after.
  auto blocker = std::make_shared<TestCallback>(TestCallback::Options{.action = [&] {
    EXPECT_TRUE(hooks.held_here());
    const WorkerTurnPause blocking(hooks);
    gate->pass();
  }});
  scheduler.add(blocker);
  constexpr int kQuick = 20;
  std::vector<std::shared_ptr<TestCallback>> quick;
  for (int i = 0; i < kQuick; ++i) {
    quick.push_back(std::make_shared<TestCallback>(TestCallback::Options{.action = [&, i] {
      EXPECT_TRUE(hooks.held_here()) << "job " << i << " ran outside a turn";
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }}));
    scheduler.add(quick.back());
  }
  scheduler.advance_secs(kOnce);
  scheduler.start(&hooks);

  // Every job due after the blocker runs while it still blocks, and they start
  // in the order they came due.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(order_mutex);
    return order.size() == kQuick;
  }));
  EXPECT_EQ(blocker->attempts(), 1u);
  EXPECT_EQ(blocker->finished(), 0u);
  {
    std::lock_guard lock(order_mutex);
    for (int i = 0; i < kQuick; ++i) EXPECT_EQ(order[i], i);
  }
  gate->open();
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 0; }));
  EXPECT_EQ(blocker->finished(), 1u);
}

TEST(DispatchLoop, StoppedBeforeStartRunsNothingAndReturns) {
  CountingHooks hooks;
  Scheduler scheduler(3);
  auto callback = std::make_shared<TestCallback>();
  const std::string job = scheduler.add(callback);
  scheduler.advance_secs(kOnce);
  scheduler.stop().signal_stop();
  scheduler.start(&hooks);
  scheduler.join();
  EXPECT_TRUE(scheduler.loop_returned());
  EXPECT_EQ(callback->attempts(), 0u);
  EXPECT_EQ(scheduler.record(job).running, 0u);
  // The pool was still started and joined.
  EXPECT_EQ(hooks.started, 3);
  EXPECT_EQ(hooks.ended, 3);
}

TEST(DispatchLoop, NamesItsWorkersAndCallsTheirHooks) {
  CountingHooks hooks;
  Scheduler scheduler(3);
  ASSERT_EQ(count_named("tickloom-worker"), 0u);
  scheduler.start(&hooks);
  ASSERT_TRUE(eventually([&] { return hooks.started == 3; }));
  // The kernel keeps 15 bytes: "tickloom-worker-0" shows as "tickloom-worker".
  EXPECT_TRUE(eventually([] { return count_named("tickloom-worker") == 3; }));
  EXPECT_EQ(count_named("tickloom"), 1u);
  EXPECT_EQ(hooks.ended, 0);
  scheduler.stop().signal_stop();
  scheduler.join();
  EXPECT_EQ(hooks.ended, 3);
  EXPECT_EQ(count_named("tickloom-worker"), 0u);
}

TEST(DispatchLoop, WorkItemNoWorkerCanTakeGivesBackSlotAndEntry) {
  CountingHooks hooks;
  Scheduler scheduler(2);
  hooks.fail_start = true;  // every worker fails before taking an item
  auto callback = std::make_shared<TestCallback>();
  const std::string job = scheduler.add(callback);
  const auto first_next_run_at = scheduler.record(job).next_run_at;
  scheduler.start(&hooks);
  // Due once every worker has failed, so that usually each has already gone
  // and the channel refuses the item; if one is slow to go, the item is
  // stranded in the channel instead, and the last worker gives it back.
  ASSERT_TRUE(eventually([&] { return hooks.started == 2; }));
  scheduler.advance_secs(kOnce);
  // Either way the firing consumed its tick and left nothing behind.
  ASSERT_TRUE(eventually([&] {
    const JobRecord r = scheduler.record(job);
    return r.next_run_at != first_next_run_at && r.running == 0 && scheduler.pending() == 0;
  }));
  EXPECT_EQ(callback->attempts(), 0u);
  EXPECT_EQ(hooks.ended, 0);  // a worker that never started never ends
}

// stop_all_running_loops() marks the process as exiting: every loop that
// starts afterwards stops before its first pass. Each case therefore runs in
// a process of its own, and reports a broken expectation with REQUIRE_IN_CHILD.

void stops_every_loop_and_waits_for_its_running_callbacks() {
  std::atomic<bool> returned = false;
  std::jthread stopper;  // joined after the schedulers have ended
  CountingHooks second_hooks;
  Scheduler first;
  Scheduler second;
  Gate* gate = first.gate();
  auto blocked = std::make_shared<TestCallback>(TestCallback::Options{.gate = gate});
  first.add(blocked);
  first.advance_secs(kOnce);
  first.start();
  second.start(&second_hooks);
  // A loop counts as running once it has started its workers; one still
  // being spawned is not yet listed.
  REQUIRE_IN_CHILD(
      eventually([&] { return blocked->attempts() == 1 && second_hooks.started == 4; }));

  stopper = std::jthread([&] {
    stop_all_running_loops();
    returned = true;
  });
  REQUIRE_IN_CHILD(eventually([&] { return first.stop().stopped() && second.stop().stopped(); }));
  REQUIRE_IN_CHILD(eventually([&] { return second.loop_returned(); }));
  // The first loop cannot end while its worker is held at the gate; the
  // wait in slices says so each time.
  const AwaitedLoops awaited = close_and_signal_running_loops();
  REQUIRE_IN_CHILD(awaited.size() == 1);
  REQUIRE_IN_CHILD(!wait_for_loops_to_end(awaited, std::chrono::milliseconds(20)));
  REQUIRE_IN_CHILD(!returned);
  gate->open();
  REQUIRE_IN_CHILD(eventually([&] { return returned.load(); }));
  REQUIRE_IN_CHILD(wait_for_loops_to_end(awaited, std::chrono::milliseconds(0)));
  // The loop has left the running list; its thread returns just after.
  REQUIRE_IN_CHILD(eventually([&] { return first.loop_returned(); }));

  // A loop that starts afterwards makes no pass.
  Scheduler late;
  auto never = std::make_shared<TestCallback>();
  late.add(never);
  late.advance_secs(kOnce);
  late.start();
  late.join();
  REQUIRE_IN_CHILD(late.loop_returned());
  REQUIRE_IN_CHILD(never->attempts() == 0);
}

void from_a_job_does_not_wait_for_its_own_loop() {
  std::atomic<bool> stop_returned = false;
  Scheduler other;
  Scheduler scheduler;
  Gate* other_gate = other.gate();
  auto held = std::make_shared<TestCallback>(TestCallback::Options{.gate = other_gate});
  other.add(held);
  other.advance_secs(kOnce);
  other.start();
  REQUIRE_IN_CHILD(eventually([&] { return held->attempts() == 1; }));

  auto stopping = std::make_shared<TestCallback>(TestCallback::Options{.action = [&] {
    stop_all_running_loops();
    stop_returned = true;
  }});
  scheduler.add(stopping);
  scheduler.advance_secs(kOnce);
  scheduler.start();
  REQUIRE_IN_CHILD(eventually([&] { return stopping->attempts() == 1; }));
  // The job's call waits for the other loop, whose callback is still held.
  REQUIRE_IN_CHILD(eventually([&] { return other.stop().stopped(); }));
  REQUIRE_IN_CHILD(!stop_returned);
  other_gate->open();
  REQUIRE_IN_CHILD(eventually([&] { return stop_returned.load(); }));
  // Its own loop was only signalled; it ends once the job has returned.
  REQUIRE_IN_CHILD(scheduler.stop().stopped());
  REQUIRE_IN_CHILD(eventually([&] { return scheduler.loop_returned(); }));
}

class StopAllRunningLoops : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  static void run_alone(void (*body)()) {
    body();
    std::fflush(nullptr);
    std::_Exit(0);
  }
};

TEST_F(StopAllRunningLoops, StopsEveryLoopAndWaitsForItsRunningCallbacks) {
  EXPECT_EXIT(run_alone(stops_every_loop_and_waits_for_its_running_callbacks),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(StopAllRunningLoops, FromAJobDoesNotWaitForItsOwnLoop) {
  EXPECT_EXIT(run_alone(from_a_job_does_not_wait_for_its_own_loop), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
}  // namespace tickloom
