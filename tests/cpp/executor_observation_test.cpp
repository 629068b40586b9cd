/*
 * Tests the executor's observation side: an Observation's run tallies, recent-run percentiles,
 * pass count and cap on pending notices; Firings reporting coalesced, missed and timed-out firings
 * into an Observation; and run_attempts telling a watcher about each attempt. Workers add runs to
 * a TurnTally, and nothing shows in a snapshot until that tally is published. Here a Firings is
 * built with a pointer to an Observation. A coalesced or missed firing adds an extra notice
 * WorkItem to the admitted batch only when the wanted-event mask has that event's bit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/firings.hpp"
#include "executor/observation.hpp"
#include "executor/policy.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::FakeClock;
using testing::NoopCallback;

// ---------------------------------------------------------------------------
// RecentRuns and the turn tallies

// Publishes `n` runs whose lateness is i ms and duration 2i ms, i = 1..n,
// through tallies of whole turns, as workers do.
void publish_runs(Observation& observation, std::uint64_t first, std::uint64_t n,
                  bool failed = false) {
  // One tally holds the whole turn, so all `n` runs become visible together at the single publish
  // below.
  TurnTally tally;
  for (std::uint64_t i = first; i < first + n; ++i) {
    observation.add_run(tally, failed, Duration::from_millis(i), Duration::from_millis(2 * i));
  }
  observation.publish(tally);
}

// Each case gives the expected percentiles of a run sequence in milliseconds; the test converts
// them to seconds.
struct PercentileCase {
  const char* what;
  std::uint64_t runs;
  std::size_t window;
  double p50_ms, p99_ms;  // of lateness; duration is twice that
};

// Expected values follow nearest rank over the window: with 1024 runs starting at 1977, p50 is
// rank ceil(0.5·1024)=512, so 1977+511=2488, and p99 is rank ceil(0.99·1024)=1014, so
// 1977+1013=2990.
constexpr PercentileCase kPercentileCases[] = {
    {"one run", 1, 1, 1, 1},
    {"a hundred runs", 100, 100, 50, 99},
    // Runs 1..3000: the window keeps the last 1024, 1977..3000.
    {"more runs than the window", 3000, 1024, 2488, 2990},
};

void PrintTo(const PercentileCase& c, std::ostream* os) { *os << c.what; }

class RecentPercentiles : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(RecentPercentiles, NearestRankOverTheLastRuns) {
  const PercentileCase& c = GetParam();
  Observation observation;
  publish_runs(observation, 1, c.runs);
  const Observation::Snapshot s = observation.snapshot();
  EXPECT_EQ(s.recent.runs, c.window);
  // Snapshot percentiles are in seconds, so the expected milliseconds are divided by 1e3.
  EXPECT_DOUBLE_EQ(s.recent.lateness_p50, c.p50_ms / 1e3);
  EXPECT_DOUBLE_EQ(s.recent.lateness_p99, c.p99_ms / 1e3);
  EXPECT_DOUBLE_EQ(s.recent.duration_p50, 2 * c.p50_ms / 1e3);
  EXPECT_DOUBLE_EQ(s.recent.duration_p99, 2 * c.p99_ms / 1e3);
  EXPECT_EQ(s.runs, c.runs);
  EXPECT_EQ(s.errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecentPercentiles, ::testing::ValuesIn(kPercentileCases));

TEST(Observation, NothingShowsBeforeATurnIsPublished) {
  Observation observation;
  TurnTally tally;
  // The tally says three items were taken from the queue, and publishing it takes them off the
  // queued count.
  tally.taken = 3;
  observation.queued_changed(5);
  observation.add_run(tally, true, Duration{}, Duration{});
  EXPECT_EQ(observation.snapshot().runs, 0u);
  EXPECT_EQ(observation.snapshot().queued, 5u);
  // The queued count goes from 5 to 5−3=2, and the run and its error now count.
  observation.publish(tally);
  const Observation::Snapshot s = observation.snapshot();
  EXPECT_EQ((std::pair{s.runs, s.errors}), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  EXPECT_EQ(s.queued, 2u);
  EXPECT_EQ(s.recent.runs, 1u);
  // A published tally starts over.
  observation.publish(tally);
  EXPECT_EQ(observation.snapshot().runs, 1u);
}

TEST(Observation, PassesAndTheirTime) {
  Observation observation;
  EXPECT_FALSE(observation.snapshot().last_pass.has_value());
  // `passes` counts the calls, and `last_pass` holds the time given to the latest one.
  observation.pass_completed({12, 345});
  observation.pass_completed({13, 999'999'999});
  const Observation::Snapshot s = observation.snapshot();
  EXPECT_EQ(s.passes, 2u);
  ASSERT_TRUE(s.last_pass.has_value());
  EXPECT_EQ(*s.last_pass, (MonotonicTime{13, 999'999'999}));
}

TEST(Observation, NoticesAreCappedAndTheRestCountedAsDropped) {
  Observation observation;
  // Fill every pending-notice place; the next reservation fails and is counted as one dropped
  // event.
  for (std::size_t i = 0; i < Observation::kMaxPendingNotices; ++i) {
    ASSERT_TRUE(observation.reserve_notice());
  }
  EXPECT_FALSE(observation.reserve_notice());
  EXPECT_EQ(observation.snapshot().dropped_events, 1u);
  // Finishing one notice frees exactly one place.
  observation.notice_done();
  EXPECT_TRUE(observation.reserve_notice());
  // The places are full again at this point, yet the next reservation succeeds, so the fork hook
  // clears the pending count in the child.
  observation.after_fork_in_child();
  EXPECT_TRUE(observation.reserve_notice());
}

// ---------------------------------------------------------------------------
// Firings: coalesced firings become notices only when a listener wants them

class RecordingSink final : public EventSink {
 public:
  // Only event kinds are kept; these tests check what a sink is given, not what it does with it.
  void deliver(const RunEvent& event) override { kinds.push_back(event.kind); }
  std::vector<EventKind> kinds;
};

class CoalescedNotices : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  FakeClock clock_;
  JobRegistry registry_{clock_};
  ExecutionTable table_;
  std::atomic<std::uint64_t> counter_ = 0;
  StopSignal stop_;
  Observation observation_;
  // Unlike Firings built with four arguments, this one reports coalesced, missed and timed-out
  // firings into `observation_`.
  Firings firings_{registry_, table_, counter_, stop_, &observation_};
};

TEST_P(CoalescedNotices, FollowTheWantedEvents) {
  const std::uint32_t wanted = GetParam();
  observation_.set_sink(std::make_shared<RecordingSink>());
  observation_.set_wanted(wanted);
  testing::add_job(registry_, new_job_record("job", IntervalSchedule{1}, {}),
                   std::make_shared<NoopCallback>());
  std::vector<WorkItem> batch;
  clock_.advance(Duration::from_secs(1));
  firings_.admit_due(clock_.read().mono, 16, batch);
  ASSERT_EQ(batch.size(), 1u);
  const MonotonicTime first_due = batch[0].due;
  clock_.advance(Duration::from_secs(1));
  // One second later the job is due again while `batch[0]` still holds its only slot, so this
  // firing is coalesced and counted whatever the mask.
  firings_.admit_due(clock_.read().mono, 16, batch);  // its one slot is still taken
  EXPECT_EQ(observation_.snapshot().coalesced, 1u);
  const bool notice = wanted & event_bit(EventKind::Coalesced);
  ASSERT_EQ(batch.size(), notice ? 2u : 1u);
  if (notice) {
    const WorkItem& n = batch[1];
    EXPECT_TRUE(n.notice);
    EXPECT_FALSE(n.watched);
    // The notice carries the coalesced firing's own due time, one 1 s interval after the first.
    EXPECT_EQ(n.due, *first_due.checked_add(Duration::from_secs(1)));
    // Abandoning the notice gives back its place, never the job's slot.
    firings_.abandon(n);
    EXPECT_EQ(testing::record_of(registry_, JobRegistry::id_of(n.job)).running, 1u);
  }
  EXPECT_TRUE(firings_.complete(batch[0], Outcome::success()));
  EXPECT_EQ(testing::record_of(registry_, JobRegistry::id_of(batch[0].job)).running, 0u);
}

// Only the third mask has the Coalesced bit; the Started-only mask shows that an unrelated bit
// yields no notice.
INSTANTIATE_TEST_SUITE_P(Masks, CoalescedNotices,
                         ::testing::Values(0u, event_bit(EventKind::Started),
                                           event_bit(EventKind::Coalesced)));

// A firing later than its grace takes no slot and no execution: it is
// counted as missed (not coalesced, though the job is busy), and becomes a
// notice, marked missed, only for a listener that wants it.
class MissedNotices : public CoalescedNotices {};

TEST_P(MissedNotices, FollowTheWantedEvents) {
  const std::uint32_t wanted = GetParam();
  observation_.set_sink(std::make_shared<RecordingSink>());
  observation_.set_wanted(wanted);
  // A grace of 10 s, checked against the second firing, which is due one 60 s interval after the
  // first.
  const JobControls controls{.misfire_grace = Duration::from_secs(10)};
  JobRecord record = new_job_record("job", IntervalSchedule{60}, {}, controls);
  const NextDue first = registry_.first_due(record.schedule, controls).value();
  registry_.add(std::move(record), std::make_shared<NoopCallback>(), first);
  std::vector<WorkItem> batch;
  clock_.advance(Duration::from_secs(60));
  firings_.admit_due(clock_.read().mono, 16, batch);  // on time: runs, and keeps its slot
  ASSERT_EQ(batch.size(), 1u);
  clock_.advance(Duration::from_secs(50));
  // The suspension puts the second firing's admission far past its 10 s grace, so it counts as
  // missed even though the job's slot is still taken.
  clock_.suspend(Duration::from_secs(3600));
  clock_.advance(Duration::from_secs(10));
  firings_.admit_due(clock_.read().mono, 16, batch);
  const Observation::Snapshot counted = observation_.snapshot();
  EXPECT_EQ(counted.missed, 1u);
  EXPECT_EQ(counted.coalesced, 0u);
  const bool notice = wanted & event_bit(EventKind::Missed);
  ASSERT_EQ(batch.size(), notice ? 2u : 1u);
  if (notice) {
    const WorkItem& n = batch[1];
    EXPECT_TRUE(n.notice && n.missed);
    EXPECT_FALSE(n.watched);
    firings_.abandon(n);
  }
  EXPECT_TRUE(firings_.complete(batch[0], Outcome::success()));
  EXPECT_EQ(testing::record_of(registry_, JobRegistry::id_of(batch[0].job)).running, 0u);
}

// Here the Coalesced-only mask is the unrelated bit: a missed firing yields a notice only for
// Missed.
INSTANTIATE_TEST_SUITE_P(Masks, MissedNotices,
                         ::testing::Values(0u, event_bit(EventKind::Coalesced),
                                           event_bit(EventKind::Missed)));

// A 10 ms timeout, swept a full second after admission, so the only execution is declared timed
// out.
TEST(FiringsObservation, SweepCountsTimeoutsAsEndedErrors) {
  FakeClock clock;
  JobRegistry registry{clock};
  ExecutionTable table;
  std::atomic<std::uint64_t> counter = 0;
  StopSignal stop;
  Observation observation;
  Firings firings{registry, table, counter, stop, &observation};
  JobOptions options;
  options.timeout = Duration::from_millis(10);
  testing::add_job(registry, new_job_record("job", IntervalSchedule{1}, options),
                   std::make_shared<NoopCallback>());
  clock.advance(Duration::from_secs(1));
  std::vector<WorkItem> batch;
  firings.admit_due(clock.read().mono, 16, batch);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(firings.sweep_timeouts(*clock.read().mono.checked_add(Duration::from_secs(1))), 1u);
  // `complete` returns false because the sweep already ended this execution; in the notice tests
  // it returns true for a run that ends normally.
  EXPECT_FALSE(firings.complete(batch[0], Outcome::success()));
  const Observation::Snapshot s = observation.snapshot();
  // The timeout counts once as an ended run, once as an error and once as a timeout.
  EXPECT_EQ((std::vector<std::uint64_t>{s.runs, s.errors, s.timeouts}),
            (std::vector<std::uint64_t>{1, 1, 1}));
}

// ---------------------------------------------------------------------------
// run_attempts and its watcher

class ScriptedCallback final : public Callback {
 public:
  // Fails the first `failures` attempts. The condition is evaluated before its branch, so
  // `attempts_` is already incremented when the message is built, and the first failure reads
  // "attempt 1".
  explicit ScriptedCallback(std::uint32_t failures) : failures_(failures) {}
  Outcome attempt() override {
    return attempts_++ < failures_ ? Outcome::failed("attempt " + std::to_string(attempts_))
                                   : Outcome::success();
  }

 private:
  std::uint32_t failures_;
  std::uint32_t attempts_ = 0;
};

class TranscriptWatcher final : public AttemptWatcher {
 public:
  void attempt_starting(std::uint32_t attempt) override {
    said.push_back("start " + std::to_string(attempt));
  }
  void attempt_failed_will_retry(std::uint32_t attempt, const Outcome& failure) override {
    // `value()` is safe here because this hook is only reached for a failed outcome, which carries
    // a message.
    said.push_back("retry after " + std::to_string(attempt) + ": " + failure.failure.value());
  }
  std::vector<std::string> said;
};

struct WatchCase {
  std::uint32_t failures, max_retries;
  bool stopped;
  std::vector<std::string> expected;
};

TEST(RunAttemptsWatcher, HearsEachAttemptAndEachRetryInOrder) {
  const testing::FakeClock clock;
  // In the {9, 1} case, one allowed retry gives two attempts, and the second failure is not
  // announced because no retry follows it. In the {2, 3} case, the third attempt succeeds.
  const WatchCase cases[] = {
      {0, 2, false, {"start 1"}},
      {2,
       3,
       false,
       {"start 1", "retry after 1: attempt 1", "start 2", "retry after 2: attempt 2", "start 3"}},
      {9, 1, false, {"start 1", "retry after 1: attempt 1", "start 2"}},
      // Once stopped, no retry follows, and none is announced.
      {9, 3, true, {"start 1"}},
  };
  for (const WatchCase& c : cases) {
    StopSignal stop;
    // Stopping before the call still lets the first attempt run.
    if (c.stopped) stop.signal_stop();
    WorkerHooks hooks;
    ScriptedCallback callback(c.failures);
    TranscriptWatcher watcher;
    run_attempts(callback, c.max_retries, Duration{}, 0, stop, clock, hooks, &watcher);
    EXPECT_EQ(watcher.said, c.expected);
  }
}

}  // namespace
}  // namespace tickloom
