// The job registry under the loads the rest of the system puts on it:
// - the registry's share of a dispatch pass with nothing due (a slice of
//   claim_due_jobs, then earliest_due), which the loop runs at least every
//   200 ms, over 100,000 jobs; budget 1 ms;
// - first_due() with add(), and remove(), per call, the registry's share of every() and
//   remove_job() (2 µs and 1 µs budgets for the whole Python call);
// - snapshot() of 10,000 jobs, the registry's share of list_jobs() (10 ms);
// - heap bytes per registered interval job (the whole Python-level job must
//   stay under 1 KB).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "registry/registry.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::NoopCallback;

// The real clocks, as in production: jobs registered one after another get
// distinct, rising due times, which is what the due index is shaped for.
const Clock& clock = system_clock();

// One hour, so that no job comes due while a benchmark runs.
JobRecord hourly_job() { return new_job_record("job", IntervalSchedule{3600}, JobOptions{}); }

std::vector<JobRecord> hourly_jobs(std::size_t count) {
  std::vector<JobRecord> records;
  records.reserve(count);
  for (std::size_t i = 0; i < count; ++i) records.push_back(hourly_job());
  return records;
}

void fill(JobRegistry& registry, std::size_t count) {
  for (JobRecord& record : hourly_jobs(count)) {
    testing::add_job(registry, std::move(record), std::make_shared<NoopCallback>());
  }
}

// The calls the loop makes into the registry on a pass with nothing due: the
// first slice of claim_due_jobs (16 jobs, as dispatch.cpp's kFirstSlice),
// then earliest_due for its wait.
void BM_DispatchPassNothingDue(benchmark::State& state) {
  JobRegistry registry(clock);
  fill(registry, static_cast<std::size_t>(state.range(0)));
  std::vector<JobRegistry::ClaimedFiring> claimed;  // stays empty: nothing is due
  for (auto _ : state) {
    const MonotonicTime now = monotonic_now();
    benchmark::DoNotOptimize(registry.claim_due_jobs(now, 16, claimed));
    benchmark::DoNotOptimize(registry.earliest_due());
  }
}
BENCHMARK(BM_DispatchPassNothingDue)->Arg(1'000)->Arg(100'000);

// Jobs are added in batches to a registry holding `range(0)` other jobs;
// between batches (untimed) the last batch is removed again and the next
// batch's records, with their random ids, are built.
void BM_Add(benchmark::State& state) {
  constexpr std::size_t kBatch = 10'000;
  JobRegistry registry(clock);
  fill(registry, static_cast<std::size_t>(state.range(0)));
  std::vector<JobRecord> records;
  std::vector<CallbackPtr> callbacks;
  std::vector<std::string> added;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      for (const std::string& id : added) registry.remove(id);
      added.clear();
      records = hourly_jobs(kBatch);
      for (const JobRecord& record : records) added.push_back(record.id);
      callbacks.clear();
      for (std::size_t i = 0; i < kBatch; ++i) {
        callbacks.push_back(std::make_shared<NoopCallback>());
      }
      next = 0;
      state.ResumeTiming();
    }
    // The first due time, then the insertion: what every() asks of the
    // registry.
    JobRecord& record = records[next];
    const DueTime first = registry.first_due(record.schedule).value();
    benchmark::DoNotOptimize(registry.add(std::move(record), std::move(callbacks[next]), first));
    ++next;
  }
}
BENCHMARK(BM_Add)->Arg(0)->Arg(100'000);

// What every() adds on top of add(): a fresh record with its random id.
void BM_NewJobRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hourly_job());
}
BENCHMARK(BM_NewJobRecord);

void BM_Remove(benchmark::State& state) {
  constexpr std::size_t kBatch = 10'000;
  JobRegistry registry(clock);
  fill(registry, static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> ids;
  std::size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      ids.clear();
      for (JobRecord& record : hourly_jobs(kBatch)) {
        ids.push_back(
            testing::add_job(registry, std::move(record), std::make_shared<NoopCallback>()));
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(registry.remove(ids[next]));
    ++next;
  }
}
BENCHMARK(BM_Remove)->Arg(0)->Arg(100'000);

void BM_Snapshot(benchmark::State& state) {
  JobRegistry registry(clock);
  fill(registry, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(registry.snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(10'000)->Unit(benchmark::kMillisecond);

// Heap growth per registered job, callable wrapper included, read from the
// allocator's own count of bytes in use.
void BM_HeapBytesPerJob(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    JobRegistry registry(clock);
    // Counted from before the records exist, and after their moved-from
    // shells are gone, so only what the registry keeps is measured.
    const std::size_t before = mallinfo2().uordblks;
    std::vector<JobRecord> records = hourly_jobs(count);
    for (JobRecord& record : records) {
      testing::add_job(registry, std::move(record), std::make_shared<NoopCallback>());
    }
    std::vector<JobRecord>().swap(records);
    const std::size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_job"] =
        static_cast<double>(after - before) / static_cast<double>(count);
  }
  state.counters["sizeof_JobRecord"] = sizeof(JobRecord);
}
BENCHMARK(BM_HeapBytesPerJob)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tickloom

BENCHMARK_MAIN();
