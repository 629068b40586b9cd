#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "executor/executions.hpp"
#include "executor/firings.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::FakeClock;
using testing::NoopCallback;

constexpr MonotonicTime kPass{5000, 0};

// A registry on a clock that stands still, well before the passes of the
// tests, and an executions table, with firings moving through both the way
// the dispatch loop and its workers move them.
//
// Every job comes due once a minute, and each is due in every pass: jobs
// come due in the order they were added (the clock moves on by a
// millisecond after each), and a job admitted moves on by a minute, behind
// every other job, so admitting one firing at a time goes round the jobs in
// that order.
class FiringsTest : public ::testing::Test {
 protected:
  std::string add_job(std::optional<Duration> timeout, std::uint32_t max_instances = 1) {
    JobOptions options;
    options.timeout = timeout;
    options.max_instances = max_instances;
    std::string id =
        testing::add_job(registry_, new_job_record("job", IntervalSchedule{60}, options),
                         std::make_shared<NoopCallback>());
    clock_.advance(Duration::from_millis(1));
    return id;
  }

  // Admits the next firing, expected to be one of `job`, in a slice of one
  // of the pass that began at `pass`.
  WorkItem admit(const std::string& job, MonotonicTime pass = kPass) {
    std::vector<WorkItem> batch;
    firings_.admit_due(pass, 1, batch);
    EXPECT_EQ(batch.size(), 1u);
    if (batch.size() != 1) return {};
    EXPECT_EQ(JobRegistry::id_of(batch[0].job), job);
    return std::move(batch[0]);
  }

  JobRecord record(const std::string& job) const { return testing::record_of(registry_, job); }

  static MonotonicTime at(std::uint64_t millis_after_pass) {
    return *kPass.checked_add(Duration::from_millis(millis_after_pass));
  }

  FakeClock clock_;
  JobRegistry registry_{clock_};
  ExecutionTable table_;
  std::atomic<std::uint64_t> counter_ = 0;
  StopSignal stop_;
  Firings firings_{registry_, table_, counter_, stop_};
};

TEST_F(FiringsTest, IdsCountFromZeroAndOnlyTimedExecutionsAreEntered) {
  const std::string untimed = add_job(std::nullopt, 3);
  const std::string timed = add_job(Duration::from_secs(1), 3);
  EXPECT_EQ(admit(untimed).execution_id, 0u);
  EXPECT_EQ(admit(timed).execution_id, 1u);
  const WorkItem last = admit(untimed);
  EXPECT_EQ(last.execution_id, 2u);
  EXPECT_FALSE(last.watched);
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_EQ(record(untimed).running, 2u);
  firings_.complete(last, Outcome::success());
  EXPECT_EQ(record(untimed).running, 1u);
  EXPECT_EQ(record(untimed).run_count, 1u);
}

TEST_F(FiringsTest, AdmitDueOpensAnExecutionForEachClaimedFiringOfThePass) {
  const std::string timed = add_job(Duration::from_millis(1500));
  const std::string other = add_job(std::nullopt);
  clock_.advance(Duration::from_secs(60));
  const MonotonicTime pass = clock_.read().mono;

  std::vector<WorkItem> batch;
  EXPECT_FALSE(firings_.admit_due(pass, 16, batch));  // a short slice: nothing due is left
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(
      std::set<std::string>({JobRegistry::id_of(batch[0].job), JobRegistry::id_of(batch[1].job)}),
      std::set<std::string>({timed, other}));
  EXPECT_EQ(std::set<std::uint64_t>({batch[0].execution_id, batch[1].execution_id}),
            std::set<std::uint64_t>({0, 1}));
  EXPECT_EQ(table_.size(), 1u);  // the timed one
  EXPECT_EQ(record(timed).running, 1u);
  EXPECT_EQ(table_.earliest_deadline(), *pass.checked_add(Duration::from_millis(1500)));
  for (const WorkItem& item : batch) {
    if (JobRegistry::id_of(item.job) == other) firings_.complete(item, Outcome::success());
  }
  EXPECT_EQ(record(other).run_count, 1u);

  // Next tick: the job still running is coalesced, the other claimed; full
  // slices say that more may be due.
  clock_.advance(Duration::from_secs(60));
  const MonotonicTime next = clock_.read().mono;
  std::vector<WorkItem> second;
  EXPECT_TRUE(firings_.admit_due(next, 1, second));
  EXPECT_TRUE(firings_.admit_due(next, 1, second));
  EXPECT_FALSE(firings_.admit_due(next, 1, second));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(JobRegistry::id_of(second[0].job), other);
  EXPECT_EQ(record(timed).coalesced_count, 1u);
  EXPECT_EQ(record(timed).running, 1u);
  EXPECT_EQ(table_.size(), 1u);
}

// A claimed firing's execution is opened after the registry lock is
// released. In between, nothing can tell the slot from one whose execution
// is open: a sweep finds nothing to time out, and a snapshot shows only the
// running count. A claim let go of there gives its slot back.
TEST_F(FiringsTest, BetweenClaimAndOpeningOnlyTheRunningCountShows) {
  const std::string job = add_job(Duration::from_millis(1));
  {
    std::vector<JobRegistry::ClaimedFiring> claims;
    ASSERT_EQ(registry_.claim_due_jobs(kPass, 1, claims), 1u);
    EXPECT_EQ(firings_.sweep_timeouts(at(60'000)), 0u);
    const JobRecord r = record(job);
    EXPECT_EQ(r.running, 1u);
    EXPECT_EQ(r.run_count + r.error_count + r.timeout_count + r.coalesced_count, 0u);
    EXPECT_EQ(table_.size(), 0u);
  }
  EXPECT_EQ(record(job).running, 0u);
  // The job is admitted afresh; its execution is opened and watched.
  const WorkItem item = admit(job);
  EXPECT_TRUE(item.watched);
  EXPECT_EQ(firings_.sweep_timeouts(at(1)), 1u);
}

TEST_F(FiringsTest, SweepDeclaresTimeoutAtTheDeadlineOnce) {
  const std::string job = add_job(Duration::from_millis(1500));
  admit(job);
  EXPECT_EQ(table_.earliest_deadline(), at(1500));

  EXPECT_EQ(firings_.sweep_timeouts(at(1499)), 0u);
  EXPECT_EQ(record(job).running, 1u);

  EXPECT_EQ(firings_.sweep_timeouts(at(1500)), 1u);
  const JobRecord r = record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.timeout_count, 1u);
  EXPECT_EQ(r.error_count, 1u);
  EXPECT_EQ(r.last_error,
            "execution exceeded its timeout of 1.5s; the scheduler stopped waiting on it (the "
            "callback may still be running)");
  // The entry stays, marked, until its worker completes; it no longer sets a
  // deadline and is never declared timed out twice.
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
  EXPECT_EQ(firings_.sweep_timeouts(at(60'000)), 0u);
  EXPECT_EQ(record(job).timeout_count, 1u);
}

TEST_F(FiringsTest, LateCompletionAfterTimeoutChangesNothing) {
  // Two slots, so a wrongly freed second slot would show in `running`.
  const std::string job = add_job(Duration::from_millis(100), 2);
  const WorkItem late = admit(job);
  firings_.sweep_timeouts(at(100));
  const WorkItem current = admit(job, at(200));
  const JobRecord before = record(job);
  ASSERT_EQ(before.running, 1u);

  for (const Outcome& outcome : {Outcome::success(), Outcome::failed("ValueError: late")}) {
    firings_.complete(late, outcome);
    const JobRecord after = record(job);
    EXPECT_EQ(after.running, 1u);
    EXPECT_EQ(after.run_count, 0u);
    EXPECT_EQ(after.error_count, before.error_count);
    EXPECT_EQ(after.last_error, before.last_error);
    EXPECT_EQ(after.last_run_at, std::nullopt);
  }
  EXPECT_EQ(table_.size(), 1u);

  firings_.complete(current, Outcome::success());
  const JobRecord done = record(job);
  EXPECT_EQ(done.running, 0u);
  EXPECT_EQ(done.run_count, 1u);
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_TRUE(done.last_run_at.has_value());
  EXPECT_EQ(table_.size(), 0u);
}

// When the loop is told to stop, it stops sweeping and waits for its workers
// to finish what they run. A run that ends past its deadline then is
// declared timed out exactly as a sweep would have declared it, and its
// outcome is dropped; a run that ends in time counts as usual. Before the
// stop, a run that ends late, before the sweep reached it, counts as it
// ended.
TEST_F(FiringsTest, ARunEndingPastItsDeadlineOnceStoppedCountsAsATimeout) {
  const std::string swept = add_job(Duration::from_millis(1500));
  const std::string late = add_job(Duration::from_millis(1500));
  const std::string timely = add_job(Duration::from_secs(5));
  const std::string racing = add_job(Duration::from_millis(1500));
  const std::string stranded = add_job(Duration::from_millis(1500));
  const WorkItem swept_item = admit(swept);
  const WorkItem late_item = admit(late);
  const WorkItem timely_item = admit(timely);
  const WorkItem racing_item = admit(racing);
  const WorkItem stranded_item = admit(stranded);
  clock_.set(at(1600), WallTime{1'700'000'100, 0});
  firings_.complete(racing_item, Outcome::success());
  stop_.signal_stop();
  firings_.complete(late_item, Outcome::success());
  firings_.complete(timely_item, Outcome::failed("ValueError: in time"));
  // An item that never reached a worker counts the same time-out.
  firings_.abandon(stranded_item);
  EXPECT_EQ(firings_.sweep_timeouts(at(1600)), 1u);  // only `swept` was left to declare

  const JobRecord by_sweep = record(swept);
  const JobRecord by_end = record(late);
  EXPECT_EQ(by_end.timeout_count, 1u);
  EXPECT_EQ(by_end.timeout_count, by_sweep.timeout_count);
  EXPECT_EQ(by_end.error_count, by_sweep.error_count);
  EXPECT_EQ(by_end.run_count, by_sweep.run_count);
  EXPECT_EQ(by_end.running, by_sweep.running);
  EXPECT_EQ(by_end.last_error, by_sweep.last_error);
  EXPECT_EQ(by_end.last_error, timeout_message(Duration::from_millis(1500)));
  EXPECT_EQ(by_end.last_run_at, by_sweep.last_run_at);
  EXPECT_EQ(by_end.last_run_at, std::nullopt);

  EXPECT_EQ(record(timely).error_count, 1u);
  EXPECT_EQ(record(timely).timeout_count, 0u);
  EXPECT_EQ(record(timely).last_error, "ValueError: in time");
  EXPECT_EQ(record(racing).run_count, 1u);
  EXPECT_EQ(record(racing).timeout_count, 0u);
  EXPECT_EQ(record(stranded).timeout_count, 1u);
  EXPECT_EQ(record(stranded).running, 0u);
  EXPECT_EQ(table_.size(), 1u);  // `swept`'s, until its worker completes
}

TEST_F(FiringsTest, CompletionRecordsOutcomeOnce) {
  const std::string job = add_job(Duration::from_secs(1));
  const WorkItem item = admit(job);
  firings_.complete(item, Outcome::failed("RuntimeError: x"));
  // A timed execution is completed once: a repeat finds no entry.
  firings_.complete(item, Outcome::failed("RuntimeError: again"));
  const JobRecord r = record(job);
  EXPECT_EQ(r.error_count, 1u);
  EXPECT_EQ(r.run_count, 0u);
  EXPECT_EQ(r.last_error, "RuntimeError: x");
  EXPECT_EQ(r.running, 0u);
}

TEST_F(FiringsTest, CompletionOfRemovedJobOnlyDropsTheEntry) {
  const std::string job = add_job(Duration::from_secs(1));
  const WorkItem item = admit(job);
  ASSERT_TRUE(registry_.remove(job));
  firings_.complete(item, Outcome::failed("job was removed before it ran"));
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
}

TEST_F(FiringsTest, AbandonGivesBackSlotAndEntryAndRecordsNothing) {
  const std::string job = add_job(Duration::from_secs(1));
  const WorkItem item = admit(job);
  firings_.abandon(item);
  const JobRecord r = record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.run_count + r.error_count + r.timeout_count, 0u);
  EXPECT_EQ(r.last_run_at, std::nullopt);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
  // The job can be admitted again: its single slot is free.
  admit(job);
}

TEST_F(FiringsTest, AbandonAfterTimeoutDoesNotFreeASecondSlot) {
  const std::string job = add_job(Duration::from_millis(10), 2);
  const WorkItem timed_out = admit(job);
  firings_.sweep_timeouts(at(10));
  admit(job, at(20));
  firings_.abandon(timed_out);
  EXPECT_EQ(record(job).running, 1u);
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(FiringsTest, EarliestDeadlineFollowsPendingDeadlines) {
  const std::string unbounded = add_job(std::nullopt);
  const std::string slow = add_job(Duration::from_secs(5));
  const std::string quick = add_job(Duration::from_millis(300));
  const std::string quicker = add_job(Duration::from_millis(300));
  admit(unbounded);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
  admit(slow);
  const WorkItem quick_item = admit(quick);
  admit(quicker, at(100));
  EXPECT_EQ(table_.earliest_deadline(), at(300));

  firings_.complete(quick_item, Outcome::success());
  EXPECT_EQ(table_.earliest_deadline(), at(400));

  // The sweep takes every deadline at or before now, and only those.
  EXPECT_EQ(firings_.sweep_timeouts(at(400)), 1u);
  EXPECT_EQ(table_.earliest_deadline(), at(5000));
  EXPECT_EQ(record(quicker).timeout_count, 1u);
  EXPECT_EQ(record(slow).timeout_count, 0u);
}

TEST_F(FiringsTest, SweepOfManyPendingTouchesOnlyTheDue) {
  std::vector<std::string> jobs;
  for (int i = 0; i < 10'000; ++i) jobs.push_back(add_job(Duration::from_secs(1)));
  // Deadlines spread over 10 s; the sweep at 2.5 s must take exactly the
  // executions admitted in the first 1.5 s.
  for (std::uint64_t i = 0; i < jobs.size(); ++i) admit(jobs[i], at(i));
  EXPECT_EQ(firings_.sweep_timeouts(at(2500)), 1501u);
  EXPECT_EQ(table_.earliest_deadline(), at(2501));
  std::uint64_t timed_out = 0;
  std::uint64_t running = 0;
  for (const JobRecord& r : registry_.snapshot()) {
    timed_out += r.timeout_count;
    running += r.running;
  }
  EXPECT_EQ(timed_out, 1501u);
  EXPECT_EQ(running, 10'000u - 1501u);
}

TEST_F(FiringsTest, CoalescedOrAbsentFiringOpensNoExecution) {
  const std::string job = add_job(Duration::from_secs(1));
  admit(job);
  std::vector<WorkItem> batch;
  EXPECT_TRUE(firings_.admit_due(at(10), 1, batch));  // its one slot is taken
  EXPECT_EQ(record(job).coalesced_count, 1u);
  EXPECT_EQ(record(job).running, 1u);
  ASSERT_TRUE(registry_.remove(job));
  EXPECT_FALSE(firings_.admit_due(at(20), 1, batch));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(table_.size(), 1u);
}

// The table on its own says what happened and records nothing anywhere.
TEST(ExecutionTable, FinishReportsTheJobAndWhetherItTimedOut) {
  FakeClock clock;
  JobRegistry registry{clock};
  const std::string quick_id = testing::add_job(
      registry, new_job_record("a", IntervalSchedule{1}, {}), std::make_shared<NoopCallback>());
  JobRegistry::EntryRef quick_job;
  {
    std::vector<JobRegistry::ClaimedFiring> claims;
    clock.advance(Duration::from_secs(1));
    ASSERT_EQ(registry.claim_due_jobs(clock.read().mono, 1, claims), 1u);
    quick_job = std::move(claims.front()).take_slot();
    ASSERT_EQ(JobRegistry::id_of(quick_job), quick_id);
  }
  ExecutionTable table;
  EXPECT_TRUE(table.open_execution(7, quick_job, Duration::from_millis(1), kPass));
  EXPECT_TRUE(table.open_execution(8, nullptr, Duration::from_secs(60), kPass));
  // A deadline past the clock's range is never entered.
  EXPECT_FALSE(table.open_execution(9, nullptr, Duration::from_secs(1), kLatestMonotonic));
  EXPECT_EQ(table.sweep_timeouts(*kPass.checked_add(Duration::from_millis(1))),
            std::vector<JobRegistry::EntryRef>{quick_job});

  const std::optional<FinishedExecution> timed_out = table.finish(7);
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->job, quick_job);
  EXPECT_TRUE(timed_out->timed_out);
  EXPECT_EQ(timed_out->deadline, *kPass.checked_add(Duration::from_millis(1)));
  const std::optional<FinishedExecution> finished = table.finish(8);
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->timed_out);
  EXPECT_FALSE(table.finish(8).has_value());
  EXPECT_FALSE(table.finish(9).has_value());
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace tickloom
