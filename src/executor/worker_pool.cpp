#include "executor/worker_pool.hpp"

#include <cerrno>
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
// their turn while a long queue drains. Checked after each item, on the
// scheduler's clock, whose reading at the end of a run is already at hand.
constexpr Duration kTurnBudget{0, 500'000};

}  // namespace

// What every worker of the pool holds for its whole life.
struct WorkerPool::Shared : std::enable_shared_from_this<WorkerPool::Shared> {
  SchedulerCore core;
  WorkerHooks& hooks;
  platform::ThreadId loop_thread;
  Observation& observation;
  Firings firings;
  WorkChannel channel;

  Shared(const SchedulerCore& c, WorkerHooks& h, platform::ThreadId loop)
      : core(c),
        hooks(h),
        loop_thread(loop),
        observation(*core.observation),
        firings(*core.registry, *core.executions, *core.next_execution_id, *core.stop,
                &observation) {}

  // The events of one run, for the listeners that want them; made only
  // when some listener wants an event at the run's start, and told of each
  // attempt by run_attempts().
  struct RunEvents final : AttemptWatcher {
    RunEvents(EventSink& s, std::uint32_t w, const WorkItem& i, const Clock& c)
        : sink(s), wanted(w), item(i), clock(c) {}
    EventSink& sink;
    std::uint32_t wanted;
    const WorkItem& item;
    const Clock& clock;
    std::uint32_t attempt = 0;
    ClockReading attempt_start{};
    std::optional<double> lateness;

    static double wall_secs(WallTime t) { return static_cast<double>(t.secs) + t.nanos / 1e9; }

    RunEvent event(EventKind kind) const {
      RunEvent e;
      e.kind = kind;
      e.job = item.job;
      e.attempt = attempt;
      e.started_at = wall_secs(attempt_start.wall);
      e.scheduled_at = *e.started_at - attempt_start.mono.saturating_since(item.due).as_secs_f64();
      e.lateness = lateness;
      return e;
    }
    void attempt_starting(std::uint32_t n) override {
      attempt = n;
      attempt_start = clock.read();
      if (!lateness) lateness = attempt_start.mono.saturating_since(item.due).as_secs_f64();
      if (wanted & event_bit(EventKind::Started)) sink.deliver(event(EventKind::Started));
    }
    void attempt_failed_will_retry(std::uint32_t, const Outcome& failure) override {
      if (!(wanted & event_bit(EventKind::Retrying))) return;
      finished(EventKind::Retrying, &failure);
    }
    void finished(EventKind kind, const Outcome* failure) {
      if (!(wanted & event_bit(kind)) || attempt == 0) return;
      RunEvent e = event(kind);
      e.duration = clock.read().mono.saturating_since(attempt_start.mono).as_secs_f64();
      e.failure = failure;
      sink.deliver(e);
    }
  };

  void deliver_coalesced(const WorkItem& notice) {
    observation.notice_done();
    EventSink* sink = observation.sink();
    if (!sink || !(observation.wanted() & event_bit(EventKind::Coalesced))) return;
    const ClockReading now = core.registry->clock().read();
    RunEvent e;
    e.kind = EventKind::Coalesced;
    e.job = notice.job;
    e.scheduled_at =
        RunEvents::wall_secs(now.wall) - now.mono.saturating_since(notice.due).as_secs_f64();
    sink->deliver(e);
  }

  // A run taken over from its worker (see DeferredRun): it keeps the pool's
  // shared state, and so the firings, the observation and the sink, alive
  // until it is finished or dropped.
  class HandedOverRun final : public DeferredRun {
   public:
    HandedOverRun(std::shared_ptr<Shared> shared, const WorkItem& item,
                  const JobRegistry::RunParameters& params, std::uint32_t attempt,
                  MonotonicTime started, const std::optional<RunEvents>& events)
        : shared_(std::move(shared)),
          item_(item),
          max_retries_(params.max_retries),
          retry_backoff_(params.retry_backoff),
          attempt_(attempt),
          started_(started),
          deadline_(item.watched ? shared_->core.executions->deadline_of(item.execution_id)
                                 : std::nullopt) {
      if (events) {
        events_.emplace(events->sink, events->wanted, item_, events->clock);
        events_->attempt = events->attempt;
        events_->attempt_start = events->attempt_start;
        events_->lateness = events->lateness;
      }
    }
    HandedOverRun(const HandedOverRun&) = delete;
    HandedOverRun& operator=(const HandedOverRun&) = delete;
    ~HandedOverRun() override {
      if (done_.exchange(true)) return;
      try {
        shared_->firings.abandon(item_);
      } catch (const InternalError&) {
        // The diagnostic is written; the slot stays taken.
      }
    }

    std::uint32_t attempt() const override { return attempt_; }
    std::optional<double> seconds_to_deadline() const override {
      if (!deadline_) return std::nullopt;
      return deadline_->saturating_since(clock().read_mono()).as_secs_f64();
    }
    std::optional<double> attempt_failed(Outcome failure) override {
      if (done_.load()) return std::nullopt;
      if (attempt_ > max_retries_ || shared_->core.stop->stopped()) {
        finish(std::move(failure));
        return std::nullopt;
      }
      if (events_) events_->attempt_failed_will_retry(attempt_, failure);
      if (retry_backoff_.is_zero()) return 0.0;
      return backoff_delay(retry_backoff_, attempt_, item_.execution_id, clock().read().wall)
          .as_secs_f64();
    }
    void attempt_starting() override {
      ++attempt_;
      if (events_) events_->attempt_starting(attempt_);
    }
    bool finish(Outcome outcome) override {
      if (done_.exchange(true)) return false;
      const ClockReading ended = clock().read();
      const bool recorded = shared_->firings.complete(item_, outcome, ended.wall);
      if (recorded) {
        TurnTally tally;
        shared_->observation.add_run(tally, !outcome.ok(), started_.saturating_since(item_.due),
                                     ended.mono.saturating_since(started_));
        shared_->observation.publish(tally);
      }
      if (events_) {
        if (!recorded) {
          events_->finished(EventKind::TimedOut, nullptr);
        } else if (outcome.ok()) {
          events_->finished(EventKind::Succeeded, nullptr);
        } else {
          events_->finished(EventKind::Failed, &outcome);
        }
      }
      return true;
    }
    bool time_out() override {
      if (!item_.watched) return finish(Outcome::failed("timed out"));
      if (done_.exchange(true)) return false;
      shared_->firings.complete(item_, Outcome::failed("timed out"), std::nullopt, true);
      if (events_) events_->finished(EventKind::TimedOut, nullptr);
      return true;
    }
    bool finished() const override { return done_.load(); }

   private:
    const Clock& clock() const { return shared_->core.registry->clock(); }

    std::shared_ptr<Shared> shared_;
    const WorkItem item_;
    const std::uint32_t max_retries_;
    const Duration retry_backoff_;
    std::uint32_t attempt_;  // touched only by whoever drives the run
    const MonotonicTime started_;
    const std::optional<MonotonicTime> deadline_;
    std::optional<RunEvents> events_;  // refers to item_
    std::atomic<bool> done_{false};
  };

  // The context of a worker's attempts when the embedder has a host for
  // runs handed over: the hand-over makes the run above.
  struct HandOver final : AttemptTracker {
    HandOver(Shared& s, const WorkItem& i, const JobRegistry::RunParameters& p, MonotonicTime st,
             const std::optional<RunEvents>& e)
        : shared(s), item(i), params(p), started(st), events(e) {}
    const std::shared_ptr<void>& deferral_host() const override {
      return shared.core.deferral_host;
    }
    std::shared_ptr<DeferredRun> hand_over() override {
      return std::make_shared<HandedOverRun>(shared.shared_from_this(), item, params, attempt,
                                             started, events);
    }
    Shared& shared;
    const WorkItem& item;
    const JobRegistry::RunParameters& params;
    MonotonicTime started;
    const std::optional<RunEvents>& events;
  };

  // A missed firing's notice: its due time is on the clock that counts
  // suspended time, so the lateness includes any time the machine slept.
  void deliver_missed(const WorkItem& notice) {
    observation.notice_done();
    EventSink* sink = observation.sink();
    if (!sink || !(observation.wanted() & event_bit(EventKind::Missed))) return;
    const Clock& clock = core.registry->clock();
    const ClockReading now = clock.read();
    const Duration slept = clock.read_suspended();
    const MonotonicTime on_boot = now.mono.checked_add(slept).value_or(kLatestMonotonic);
    const double lateness = on_boot.saturating_since(notice.due).as_secs_f64();
    RunEvent e;
    e.kind = EventKind::Missed;
    e.job = notice.job;
    e.scheduled_at = RunEvents::wall_secs(now.wall) - lateness;
    e.lateness = lateness;
    sink->deliver(e);
  }

  // `previous_end` is the clock's reading at the end of the run just before
  // in the same turn, if any; it serves as this run's start, and this run's
  // end is left there for the next. So a run costs no clock reading beyond
  // the one its outcome needs anyway, and its start is early by the time a
  // take() takes (well under a microsecond).
  void run_item(const WorkItem& item, TurnTally& tally,
                std::optional<MonotonicTime>& previous_end) {
    if (item.notice) {
      if (item.missed) {
        deliver_missed(item);
      } else {
        deliver_coalesced(item);
      }
      previous_end.reset();  // listeners may have run for a while
      return;
    }
    std::optional<JobRegistry::RunParameters> params = core.registry->run_parameters(item.job);
    if (!params) {
      firings.complete(item, Outcome::failed(kRemovedBeforeRun));
      return;
    }
    const Clock& clock = core.registry->clock();
    const std::uint32_t wanted = observation.wanted();
    std::optional<RunEvents> events;
    if (wanted) events.emplace(*observation.sink(), wanted, item, clock);
    const MonotonicTime started = previous_end ? *previous_end : clock.read_mono();
    std::optional<HandOver> hand_over;
    if (core.deferral_host) hand_over.emplace(*this, item, *params, started, events);
    const Outcome outcome = run_attempts(
        *params->callback, params->max_retries, params->retry_backoff, item.execution_id,
        *core.stop, clock, hooks, events ? &*events : nullptr, hand_over ? &*hand_over : nullptr);
    if (outcome.handed_over) {
      // Its end is the taker's to record; no reading was taken here.
      previous_end.reset();
      params.reset();
      return;
    }
    // One reading serves the job's last_run_at and the run's duration.
    const ClockReading ended = clock.read();
    previous_end = ended.mono;
    const bool recorded = firings.complete(item, outcome, ended.wall);
    // A time-out was counted when it was declared.
    if (recorded) {
      observation.add_run(tally, !outcome.ok(), started.saturating_since(item.due),
                          ended.mono.saturating_since(started));
    }
    if (events) {
      previous_end.reset();  // the listeners run after the reading
      if (!recorded) {
        events->finished(EventKind::TimedOut, nullptr);
      } else if (outcome.ok()) {
        events->finished(EventKind::Succeeded, nullptr);
      } else {
        events->finished(EventKind::Failed, &outcome);
      }
    }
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
    const Clock& clock = core.registry->clock();
    const MonotonicTime budget_end =
        clock.read_mono().checked_add(kTurnBudget).value_or(kLatestMonotonic);
    // Published when the turn ends, however it ends.
    struct Tally {
      Observation& observation;
      TurnTally counts;
      ~Tally() {
        if (counts.taken) observation.busy_changed(-1);
        observation.publish(counts);
      }
    } tally{observation, {}};
    std::optional<MonotonicTime> previous_end;
    while ((in_flight = channel.take(std::exchange(on_the_way, false)))) {
      if (tally.counts.taken++ == 0) observation.busy_changed(1);
      run_item(*in_flight, tally.counts, previous_end);
      in_flight.reset();
      if ((previous_end ? *previous_end : clock.read_mono()) >= budget_end) break;
    }
  }

  void worker_main() {
    ServedLoopFrame frame(loop_thread);
    std::exception_ptr failure;
    std::optional<WorkItem> in_flight;
    bool started = false;
    bool on_the_way = false;
    observation.workers_changed(1);
    struct Leaving {
      Observation& observation;
      ~Leaving() { observation.workers_changed(-1); }
    } leaving{observation};
    try {
      hooks.on_worker_start();
      started = true;
      while (channel.await_turn()) {
        on_the_way = true;
        run_turn(in_flight, on_the_way);
      }
    } catch (...) {
      // The thread is being ended under us (pthread_exit): let it go.
      platform::rethrow_if_thread_exit();
      failure = std::current_exception();
    }
    // A worker that fails leaves the pool for good: its own item and, if it
    // was the last receiver, every item still queued would otherwise keep a
    // running slot and an executions entry for ever.
    if (in_flight) abandon(*in_flight);
    for (const WorkItem& stranded : channel.detach_receiver(on_the_way)) {
      observation.queued_changed(-1);
      abandon(stranded);
    }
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

WorkerPool::WorkerPool(const SchedulerCore& core, WorkerHooks& hooks,
                       platform::ThreadId loop_thread)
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
  const auto n = static_cast<std::ptrdiff_t>(items.size());
  // Counted before they can be taken, so the count never dips below zero.
  shared_->observation.queued_changed(n);
  if (shared_->channel.send_batch(items)) return true;
  shared_->observation.queued_changed(-n);
  return false;
}

void WorkerPool::close_and_join() {
  shared_->channel.close();
  for (NativeThread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

}  // namespace tickloom
