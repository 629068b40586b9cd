#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "executor/executions.hpp"
#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::FakeClock;

class NoopCallback final : public Callback {
 public:
  Outcome attempt() override { return Outcome::success(); }
};

constexpr MonotonicTime kPass{5000, 0};

// A registry on a still clock and an executions table, with helpers that
// admit firings the way the dispatch loop does.
class ExecutionsTest : public ::testing::Test {
 protected:
  std::string add_job(std::optional<Duration> timeout, std::uint32_t max_instances = 1) {
    JobOptions options;
    options.timeout = timeout;
    options.max_instances = max_instances;
    auto id = registry_.add(new_job_record("job", IntervalSchedule{60}, options),
                            std::make_shared<NoopCallback>());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  // Claims a firing of `job` admitted by the pass at `pass`.
  std::uint64_t admit(const std::string& job, MonotonicTime pass = kPass) {
    const auto claim = registry_.claim_due(job, [&](const std::optional<Duration>& timeout) {
      return table_.open_execution(job, timeout, pass, counter_);
    });
    EXPECT_EQ(claim.kind, JobRegistry::ClaimKind::Claimed);
    return claim.execution_id;
  }

  JobRecord record(const std::string& job) const {
    for (const JobRecord& r : registry_.snapshot()) {
      if (r.id == job) return r;
    }
    ADD_FAILURE() << "no job " << job;
    return {};
  }

  static MonotonicTime at(std::uint64_t millis_after_pass) {
    return *kPass.checked_add(Duration::from_millis(millis_after_pass));
  }

  FakeClock clock_;
  JobRegistry registry_{clock_};
  ExecutionTable table_;
  std::atomic<std::uint64_t> counter_ = 0;
};

TEST_F(ExecutionsTest, IdsCountFromZero) {
  const std::string job = add_job(std::nullopt, 3);
  EXPECT_EQ(admit(job), 0u);
  EXPECT_EQ(admit(job), 1u);
  EXPECT_EQ(admit(job), 2u);
  EXPECT_EQ(table_.size(), 3u);
}

TEST_F(ExecutionsTest, SweepDeclaresTimeoutAtTheDeadlineOnce) {
  const std::string job = add_job(Duration::from_millis(1500));
  admit(job);
  EXPECT_EQ(table_.earliest_deadline(), at(1500));

  EXPECT_EQ(table_.sweep_timeouts(at(1499), registry_), 0u);
  EXPECT_EQ(record(job).running, 1u);

  EXPECT_EQ(table_.sweep_timeouts(at(1500), registry_), 1u);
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
  EXPECT_EQ(table_.sweep_timeouts(at(60'000), registry_), 0u);
  EXPECT_EQ(record(job).timeout_count, 1u);
}

TEST_F(ExecutionsTest, LateCompletionAfterTimeoutChangesNothing) {
  // Two slots, so a wrongly freed second slot would show in `running`.
  const std::string job = add_job(Duration::from_millis(100), 2);
  const std::uint64_t late = admit(job);
  table_.sweep_timeouts(at(100), registry_);
  const std::uint64_t current = admit(job, at(200));
  const JobRecord before = record(job);
  ASSERT_EQ(before.running, 1u);

  for (const Outcome& outcome : {Outcome::success(), Outcome::failed("ValueError: late")}) {
    table_.complete_execution(late, outcome, registry_);
    const JobRecord after = record(job);
    EXPECT_EQ(after.running, 1u);
    EXPECT_EQ(after.run_count, 0u);
    EXPECT_EQ(after.error_count, before.error_count);
    EXPECT_EQ(after.last_error, before.last_error);
    EXPECT_EQ(after.last_run_at, std::nullopt);
  }
  EXPECT_EQ(table_.size(), 1u);

  table_.complete_execution(current, Outcome::success(), registry_);
  const JobRecord done = record(job);
  EXPECT_EQ(done.running, 0u);
  EXPECT_EQ(done.run_count, 1u);
  EXPECT_EQ(done.last_error, std::nullopt);
  EXPECT_TRUE(done.last_run_at.has_value());
  EXPECT_EQ(table_.size(), 0u);
}

TEST_F(ExecutionsTest, CompletionRecordsOutcomeOnce) {
  const std::string job = add_job(std::nullopt);
  const std::uint64_t id = admit(job);
  table_.complete_execution(id, Outcome::failed("RuntimeError: x"), registry_);
  // An unknown or repeated id is dropped.
  table_.complete_execution(id, Outcome::failed("RuntimeError: again"), registry_);
  table_.complete_execution(999, Outcome::success(), registry_);
  const JobRecord r = record(job);
  EXPECT_EQ(r.error_count, 1u);
  EXPECT_EQ(r.run_count, 0u);
  EXPECT_EQ(r.last_error, "RuntimeError: x");
  EXPECT_EQ(r.running, 0u);
}

TEST_F(ExecutionsTest, CompletionOfRemovedJobOnlyDropsTheEntry) {
  const std::string job = add_job(Duration::from_secs(1));
  const std::uint64_t id = admit(job);
  ASSERT_TRUE(registry_.remove(job));
  table_.complete_execution(id, Outcome::failed("job was removed before it ran"), registry_);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
}

TEST_F(ExecutionsTest, AbandonGivesBackSlotAndEntryAndRecordsNothing) {
  const std::string job = add_job(Duration::from_secs(1));
  const std::uint64_t id = admit(job);
  table_.abandon_execution(id, registry_);
  const JobRecord r = record(job);
  EXPECT_EQ(r.running, 0u);
  EXPECT_EQ(r.run_count + r.error_count + r.timeout_count, 0u);
  EXPECT_EQ(r.last_run_at, std::nullopt);
  EXPECT_EQ(table_.size(), 0u);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
  // The job can be admitted again: its single slot is free.
  admit(job);
}

TEST_F(ExecutionsTest, AbandonAfterTimeoutDoesNotFreeASecondSlot) {
  const std::string job = add_job(Duration::from_millis(10), 2);
  const std::uint64_t timed_out = admit(job);
  table_.sweep_timeouts(at(10), registry_);
  admit(job, at(20));
  table_.abandon_execution(timed_out, registry_);
  EXPECT_EQ(record(job).running, 1u);
  EXPECT_EQ(table_.size(), 1u);
}

TEST_F(ExecutionsTest, EarliestDeadlineFollowsPendingDeadlines) {
  const std::string slow = add_job(Duration::from_secs(5), 10);
  const std::string quick = add_job(Duration::from_millis(300), 10);
  const std::string unbounded = add_job(std::nullopt, 10);
  admit(unbounded);
  EXPECT_EQ(table_.earliest_deadline(), std::nullopt);
  admit(slow);
  const std::uint64_t quick_first = admit(quick);
  admit(quick, at(100));
  EXPECT_EQ(table_.earliest_deadline(), at(300));

  table_.complete_execution(quick_first, Outcome::success(), registry_);
  EXPECT_EQ(table_.earliest_deadline(), at(400));

  // The sweep takes every deadline at or before now, and only those.
  EXPECT_EQ(table_.sweep_timeouts(at(400), registry_), 1u);
  EXPECT_EQ(table_.earliest_deadline(), at(5000));
  EXPECT_EQ(record(quick).timeout_count, 1u);
  EXPECT_EQ(record(slow).timeout_count, 0u);
}

TEST_F(ExecutionsTest, SweepOfManyPendingTouchesOnlyTheDue) {
  const std::string job = add_job(Duration::from_secs(1), 100'000);
  // Deadlines spread over 10 s; the sweep at 2.5 s must take exactly the
  // executions admitted in the first 1.5 s.
  for (std::uint64_t i = 0; i < 10'000; ++i) admit(job, at(i));
  EXPECT_EQ(table_.sweep_timeouts(at(2500), registry_), 1501u);
  EXPECT_EQ(table_.earliest_deadline(), at(2501));
  const JobRecord r = record(job);
  EXPECT_EQ(r.timeout_count, 1501u);
  EXPECT_EQ(r.running, 10'000u - 1501u);
}

}  // namespace
}  // namespace tickloom
