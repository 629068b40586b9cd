#include "registry/registry.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "registry/job_record.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using testing::FakeClock;
using Ids = std::vector<std::string>;

// Due ids come in no promised order.
Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A callable that counts its destructions and can run code while dying, the
// way a Python finaliser can call back into the scheduler.
class FakeCallback final : public Callback {
 public:
  explicit FakeCallback(std::atomic<int>& destroyed, std::function<void()> on_destroy = {})
      : destroyed_(destroyed), on_destroy_(std::move(on_destroy)) {}
  ~FakeCallback() override {
    if (on_destroy_) on_destroy_();
    ++destroyed_;
  }
  Outcome attempt() override { return Outcome::success(); }

 private:
  std::atomic<int>& destroyed_;
  std::function<void()> on_destroy_;
};

// A registry that drops a callable while holding its lock deadlocks when the
// callable calls back in; that ends the run instead of hanging it.
void expect_completes(const std::function<void()>& body) {
  testing::expect_completes(body, "the registry lock was held while a callable was released");
}

JobRecord interval_job(std::uint64_t secs, JobOptions options = {}, std::string name = "job") {
  return new_job_record(std::move(name), IntervalSchedule{secs}, options);
}

JobRecord interval_job_with_id(std::string id, std::uint64_t secs) {
  JobRecord record = interval_job(secs);
  record.id = std::move(id);
  return record;
}

using Claims = std::vector<JobRegistry::ClaimedFiring>;

// The ids of the claimed firings, in the order claimed.
Ids ids_of(const Claims& claims) {
  Ids ids;
  for (const JobRegistry::ClaimedFiring& firing : claims) {
    ids.push_back(JobRegistry::id_of(firing.job()));
  }
  return ids;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Registers an interval job and returns its id.
  std::string add(JobRecord record) {
    return testing::add_job(registry, std::move(record), std::make_shared<FakeCallback>(destroyed));
  }

  JobRecord record_of(const std::string& id) const { return testing::record_of(registry, id); }

  // What one slice of a pass went through.
  struct Slice {
    std::size_t gone_through = 0;
    Ids claimed;  // in due order
  };

  // Claims the firings due by the clock's reading, going through at most
  // `limit` jobs, the way the dispatch loop claims one slice of a pass.
  // Notes the timeout each claimed firing's execution would be opened with
  // and the entry its work item would hold.
  Slice claim_due(std::size_t limit = 64) {
    Claims claims;
    Slice slice;
    slice.gone_through = registry.claim_due_jobs(clock.read().mono, limit, claims);
    slice.claimed = ids_of(claims);
    for (JobRegistry::ClaimedFiring& firing : claims) {
      opened_timeouts.push_back(firing.timeout());
      // Handed on with its slot, as the executor hands it to a work item.
      const std::string id = JobRegistry::id_of(firing.job());
      claimed_job[id] = std::move(firing).take_slot();
    }
    return slice;
  }

  std::atomic<int> destroyed{0};
  FakeClock clock{MonotonicTime{1000, 0}, WallTime{1'700'000'000, 0}};
  JobRegistry registry{clock};
  std::vector<std::optional<Duration>> opened_timeouts;
  // The entry of each job's latest claimed firing, as its work item holds it.
  std::map<std::string, JobRegistry::EntryRef> claimed_job;
};

// ---------------------------------------------------------------------------
// Job ids and fresh records.

struct UuidCase {
  unsigned char bytes[16];
  const char* text;
};

class UuidText : public ::testing::TestWithParam<UuidCase> {};

TEST_P(UuidText, SetsVersionAndVariantBits) {
  EXPECT_EQ(uuid_v4_text(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, UuidText,
    ::testing::Values(UuidCase{{0}, "00000000-0000-4000-8000-000000000000"},
                      UuidCase{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff},
                               "ffffffff-ffff-4fff-bfff-ffffffffffff"},
                      UuidCase{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                               "00010203-0405-4607-8809-0a0b0c0d0e0f"},
                      UuidCase{{0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde,
                                0xf0, 0x01, 0x23, 0x45, 0x67},
                               "deadbeef-1234-4678-9abc-def001234567"}));

TEST(JobId, FreshIdsAreDistinctLowerCaseVersion4Text) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_job_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t c = 0; c < id.size(); ++c) {
      if (c == 8 || c == 13 || c == 18 || c == 23) {
        ASSERT_EQ(id[c], '-') << id;
      } else {
        ASSERT_TRUE((id[c] >= '0' && id[c] <= '9') || (id[c] >= 'a' && id[c] <= 'f')) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Ids come from a per-thread pool of random bytes; a forked child must not
// hand out the bytes its parent holds, or both would make the same ids.
TEST(JobId, AForkedChildNeverRepeatsItsParentsNextIds) {
  new_job_id();  // the pool now holds bytes for the ids to come
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < 4; ++i) ids += new_job_id();
    const bool written =
        ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string from_child(4 * 36, '\0');
  std::size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = ::read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  for (int i = 0; i < 4; ++i) {
    const std::string parent_id = new_job_id();
    for (int j = 0; j < 4; ++j) EXPECT_NE(from_child.substr(j * 36, 36), parent_id);
  }
}

// In a child process whose getrandom() fails with `error`, whether
// new_job_id() reports the internal failure. Exit status 0 means it did,
// 77 that the sandbox could not be set up.
int new_job_id_status_without_random(int error) {
  const pid_t child = ::fork();
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(77);
    }
    try {
      new_job_id();
    } catch (const InternalError& failure) {
      ::_exit(std::string(failure.what()) ==
                      "could not retrieve random bytes for uuid: unexpected situation"
                  ? 0
                  : 2);
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class JobIdWithoutRandomness : public ::testing::TestWithParam<int> {};

TEST_P(JobIdWithoutRandomness, IsAnInternalFailure) {
  const int status = new_job_id_status_without_random(GetParam());
  if (status == 77) GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(status, 0) << "1: no failure reported, 2: wrong message";
}

INSTANTIATE_TEST_SUITE_P(Errors, JobIdWithoutRandomness, ::testing::Values(ENOSYS, EPERM, EIO));

TEST(NewJobRecord, StartsWithZeroCountersAndCopiedOptions) {
  const JobOptions options{.max_retries = 3,
                           .retry_backoff = Duration::from_millis(250),
                           .timeout = Duration::from_secs(9),
                           .max_instances = 2};
  const JobRecord record = new_job_record("tick", IntervalSchedule{5}, options);
  EXPECT_EQ(record.id.size(), 36u);
  EXPECT_EQ(record.name, "tick");
  EXPECT_EQ(std::get<IntervalSchedule>(record.schedule).interval_secs, 5u);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.run_count + record.error_count + record.running + record.coalesced_count +
                record.timeout_count,
            0u);
  EXPECT_FALSE(record.last_run_at || record.next_run_at || record.last_error);
  EXPECT_EQ(record.max_retries, 3u);
  EXPECT_EQ(record.retry_backoff, Duration::from_millis(250));
  EXPECT_EQ(record.timeout, Duration::from_secs(9));
  EXPECT_EQ(record.max_instances, 2u);
  EXPECT_NE(new_job_record("tick", IntervalSchedule{5}, options).id, record.id);
}

TEST(NewJobRecord, ZeroMaxInstancesIsStoredAsOne) {
  EXPECT_EQ(new_job_record("j", IntervalSchedule{1}, {.max_instances = 0}).max_instances, 1u);
}

// ---------------------------------------------------------------------------
// Adding, listing and removing.

TEST_F(RegistryTest, SnapshotOfEmptyRegistryIsEmpty) {
  EXPECT_TRUE(registry.snapshot().empty());
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.earliest_due(), std::nullopt);
}

TEST_F(RegistryTest, AddStoresRecordWithFirstRunTime) {
  const std::string id = add(interval_job(300, {.max_retries = 2}, "report"));
  const std::vector<JobRecord> records = registry.snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id);
  EXPECT_EQ(records[0].name, "report");
  EXPECT_EQ(records[0].max_retries, 2u);
  EXPECT_EQ(testing::text_of(records[0].next_run_at), "1700000300");
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1300, 0}));
}

TEST_F(RegistryTest, SnapshotIsSortedByIdWhateverTheRegistrationOrder) {
  // Byte order, with shared leading characters beyond the first eight and
  // bytes above 0x7f sorting last.
  for (const char* id : {"c", "abcdefgh-2", "a", "\xc3\xa9", "abcdefg\x7f", "ab", "abcdefgh", "b",
                         "abcdefgh-10", "B"}) {
    add(interval_job_with_id(id, 10));
  }
  std::vector<std::string> ids;
  for (const JobRecord& record : registry.snapshot()) ids.push_back(record.id);
  EXPECT_EQ(ids, (Ids{"B", "a", "ab", "abcdefgh", "abcdefgh-10", "abcdefgh-2", "abcdefg\x7f", "b",
                      "c", "\xc3\xa9"}));
}

// Many records move along long cycles into id order; each must arrive whole.
TEST_F(RegistryTest, SnapshotOfManyJobsKeepsEachRecordWhole) {
  for (int i = 0; i < 1000; ++i) {
    JobRecord record = interval_job(1 + i % 7);
    record.name = record.id;
    add(std::move(record));
  }
  const std::vector<JobRecord> records = registry.snapshot();
  ASSERT_EQ(records.size(), 1000u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].name, records[i].id);
    if (i > 0) {
      EXPECT_LT(records[i - 1].id, records[i].id);
    }
  }
}

TEST_F(RegistryTest, AddWithSameIdReplacesEntryAndReleasesOldCallable) {
  add(interval_job_with_id("same", 10));
  JobRecord second = interval_job_with_id("same", 20);
  second.name = "second";
  add(std::move(second));
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(record_of("same").name, "second");
  // Only the replacement's due time is indexed.
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1020, 0}));
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(claim_due().gone_through, 0u);
}

// Read from the registry's own clock, as every other due time is.
TEST_F(RegistryTest, FirstDueIsOneIntervalAheadOfTheRegistrysClock) {
  clock.advance(Duration{7, 500'000'000});
  const std::optional<DueTime> first = registry.first_due(IntervalSchedule{300});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->next_due, (MonotonicTime{1307, 500'000'000}));
  EXPECT_EQ(testing::text_of(first->next_run_at), "1700000307");
  // A due time the monotonic clock cannot hold: such a job is never added.
  EXPECT_EQ(registry.first_due(IntervalSchedule{UINT64_MAX}), std::nullopt);
}

TEST_F(RegistryTest, RemoveTakesJobOutEverywhereAndReleasesCallable) {
  const std::string kept = add(interval_job(10));
  const std::string gone = add(interval_job(5));
  EXPECT_TRUE(registry.remove(gone));
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(registry.remove(gone));
  EXPECT_FALSE(registry.remove("not-an-id"));

  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry.snapshot()[0].id, kept);
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1010, 0}));
  clock.advance(Duration::from_secs(60));
  EXPECT_EQ(claim_due().claimed, Ids{kept});
}

TEST_F(RegistryTest, DestroyingRegistryReleasesEveryCallable) {
  {
    JobRegistry doomed(clock);
    for (int i = 0; i < 5; ++i) {
      testing::add_job(doomed, interval_job(10), std::make_shared<FakeCallback>(destroyed));
    }
  }
  EXPECT_EQ(destroyed, 5);
}

// A callable whose release calls back into the registry must find the lock
// free, whichever operation drops it.
struct DropCase {
  const char* name;
  // Registers `callback` (unless the case rejects it) and makes the registry
  // drop it.
  void (*drop)(JobRegistry& registry, CallbackPtr callback);
};

class CallableRelease : public RegistryTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(CallableRelease, HappensOutsideTheRegistryLock) {
  const std::string other = add(interval_job(10));
  bool reentered = false;
  auto reentrant = std::make_shared<FakeCallback>(destroyed, [&] {
    registry.snapshot();
    registry.remove(other);
    reentered = true;
  });
  expect_completes([&] { GetParam().drop(registry, std::move(reentrant)); });
  EXPECT_TRUE(reentered);
  EXPECT_EQ(destroyed, 2);  // the re-entrant callable and `other`'s
  EXPECT_TRUE(registry.snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Drops, CallableRelease,
    ::testing::Values(DropCase{"Remove",
                               [](JobRegistry& registry, CallbackPtr callback) {
                                 testing::add_job(registry, interval_job_with_id("victim", 10),
                                                  std::move(callback));
                                 ASSERT_TRUE(registry.remove("victim"));
                               }},
                      DropCase{"ReplacingAdd",
                               [](JobRegistry& registry, CallbackPtr callback) {
                                 testing::add_job(registry, interval_job_with_id("victim", 10),
                                                  std::move(callback));
                                 testing::add_job(registry, interval_job_with_id("victim", 10),
                                                  nullptr);
                                 ASSERT_TRUE(registry.remove("victim"));
                               }},
                      DropCase{"Clear",
                               [](JobRegistry& registry, CallbackPtr callback) {
                                 testing::add_job(registry, interval_job_with_id("victim", 10),
                                                  std::move(callback));
                                 registry.clear();
                               }}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

TEST_F(RegistryTest, ClearTakesEveryJobOut) {
  add(interval_job(10));
  add(interval_job(5));
  registry.clear();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(registry.earliest_due(), std::nullopt);
  clock.advance(Duration::from_secs(60));
  EXPECT_EQ(claim_due().gone_through, 0u);
  add(interval_job(10));  // the registry stays usable
  EXPECT_EQ(registry.size(), 1u);
}

// A callable that holds one object of the embedder.
class HoldingCallback final : public Callback {
 public:
  explicit HoldingCallback(int& held) : held_(held) {}
  Outcome attempt() override { return Outcome::success(); }
  int visit_held(Visitor visit, void* context) const override { return visit(&held_, context); }

 private:
  int& held_;
};

TEST_F(RegistryTest, VisitReportsOnlyCallablesTheTableAloneHolds) {
  int sole = 0;
  int shared = 0;
  testing::add_job(registry, interval_job(10), std::make_shared<HoldingCallback>(sole));
  const std::string shared_id =
      testing::add_job(registry, interval_job(10), std::make_shared<HoldingCallback>(shared));
  add(interval_job(10));  // holds nothing
  // A run in progress shares its job's callable.
  clock.advance(Duration::from_secs(10));
  ASSERT_EQ(claim_due().claimed.size(), 3u);
  std::optional<JobRegistry::RunParameters> running =
      registry.run_parameters(claimed_job[shared_id]);
  ASSERT_TRUE(running);

  std::vector<void*> seen;
  auto record = [](void* object, void* context) {
    static_cast<std::vector<void*>*>(context)->push_back(object);
    return 0;
  };
  EXPECT_EQ(registry.visit_sole_callbacks(record, &seen), 0);
  EXPECT_EQ(seen, std::vector<void*>{&sole});

  running.reset();
  seen.clear();
  EXPECT_EQ(registry.visit_sole_callbacks(record, &seen), 0);
  EXPECT_EQ(seen.size(), 2u);

  // The first nonzero answer ends the visit and is returned.
  int calls = 0;
  auto refuse = [](void*, void* context) { return ++*static_cast<int*>(context) + 6; };
  EXPECT_EQ(registry.visit_sole_callbacks(refuse, &calls), 7);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// Finding due jobs.

TEST_F(RegistryTest, DueJobsFollowTheClock) {
  // Two slots each, so that no firing here is coalesced.
  const std::string five = add(interval_job(5, {.max_instances = 2}));
  const std::string ten_a = add(interval_job(10, {.max_instances = 2}));
  const std::string ten_b = add(interval_job(10, {.max_instances = 2}));
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1005, 0}));

  clock.advance(Duration{4, 999'999'999});
  EXPECT_EQ(claim_due().gone_through, 0u);
  clock.advance(Duration::from_nanos(1));  // due exactly now counts
  EXPECT_EQ(claim_due().claimed, Ids{five});
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1010, 0}));

  // A claimed job leaves the due set and its next due time joins the order,
  // behind the jobs still due.
  clock.advance(Duration::from_secs(5));
  const Slice first = claim_due(1);
  ASSERT_EQ(first.claimed.size(), 1u);
  const Slice rest = claim_due(3);
  EXPECT_EQ(rest.gone_through, 2u);
  Ids all = first.claimed;
  all.insert(all.end(), rest.claimed.begin(), rest.claimed.end());
  EXPECT_EQ(sorted(all), sorted({five, ten_a, ten_b}));
  EXPECT_EQ(claim_due().gone_through, 0u);
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1015, 0}));
}

// ---------------------------------------------------------------------------
// Claiming due firings.

TEST_F(RegistryTest, ClaimTakesSlotAndReportsTimeout) {
  const std::string id = add(interval_job(10, {.timeout = Duration::from_millis(1500)}));
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(claim_due(1).claimed, Ids{id});
  EXPECT_EQ(opened_timeouts, (std::vector<std::optional<Duration>>{Duration::from_millis(1500)}));
  const JobRecord record = record_of(id);
  EXPECT_EQ(record.running, 1u);
  EXPECT_EQ(testing::text_of(record.next_run_at), "1700000020");
}

TEST_F(RegistryTest, ClaimSkipsMissedTicksOfInterval) {
  const std::string id = add(interval_job(10));  // due at 1010
  clock.advance(Duration{35, 300'000'000});      // 1035.3: ticks 1010, 1020, 1030 passed
  EXPECT_EQ(claim_due().claimed, Ids{id});
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1040, 0}));
  // 4.7 s after the wall clock's 1700000035.3: the due instant's own second.
  EXPECT_EQ(testing::text_of(record_of(id).next_run_at), "1700000040");
}

class ClaimOverlap : public RegistryTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(ClaimOverlap, FiringsBeyondMaxInstancesAreCoalesced) {
  const std::uint32_t max_instances = GetParam();
  const std::string id = add(interval_job(1, {.max_instances = max_instances}));
  std::vector<bool> claimed;  // per firing: claimed, or else coalesced
  std::vector<std::optional<std::string>> next_run_ats;
  for (std::uint32_t i = 0; i < max_instances + 2; ++i) {
    clock.advance(Duration::from_secs(1));
    const Slice slice = claim_due(1);
    ASSERT_EQ(slice.gone_through, 1u);
    claimed.push_back(slice.claimed == Ids{id});
    next_run_ats.push_back(testing::text_of(record_of(id).next_run_at));
  }
  std::vector<bool> expected(max_instances, true);
  expected.insert(expected.end(), 2, false);
  EXPECT_EQ(claimed, expected);
  EXPECT_EQ(opened_timeouts.size(), max_instances);
  // Coalesced firings still move the schedule on.
  EXPECT_EQ(next_run_ats.back(), std::to_string(1'700'000'000 + max_instances + 3));

  const JobRecord record = record_of(id);
  EXPECT_EQ(record.running, max_instances);
  EXPECT_EQ(record.coalesced_count, 2u);
  EXPECT_EQ(record.run_count + record.error_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(MaxInstances, ClaimOverlap, ::testing::Values(1u, 2u, 5u));

// Claiming a pass's due jobs in one go.

TEST_F(RegistryTest, ClaimDueJobsGoesThroughDueJobsInDueOrderUpToTheLimit) {
  // Due at 1003, 1001, 1002 and 1010; registered out of due order.
  const std::string third = add(interval_job(3, {.timeout = Duration::from_millis(250)}));
  const std::string first = add(interval_job(1));
  const std::string second = add(interval_job(2));
  const std::string later = add(interval_job(10));
  clock.advance(Duration::from_secs(3));
  const MonotonicTime pass = clock.read().mono;

  Claims claims;
  EXPECT_EQ(registry.claim_due_jobs(pass, 2, claims), 2u);  // a full slice: maybe more
  EXPECT_EQ(ids_of(claims), (Ids{first, second}));
  EXPECT_EQ(registry.claim_due_jobs(pass, 2, claims), 1u);  // short: nothing due is left
  EXPECT_EQ(ids_of(claims), (Ids{first, second, third}));
  EXPECT_EQ(claims.front().timeout(), std::nullopt);
  EXPECT_EQ(claims.back().timeout(), Duration::from_millis(250));
  EXPECT_EQ(registry.claim_due_jobs(pass, 2, claims), 0u);

  for (const std::string& id : {first, second, third}) EXPECT_EQ(record_of(id).running, 1u);
  EXPECT_EQ(record_of(later).running, 0u);
  // Each claimed job moved on past the pass.
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1004, 0}));
  EXPECT_EQ(testing::text_of(record_of(first).next_run_at), "1700000004");
  EXPECT_EQ(testing::text_of(record_of(third).next_run_at), "1700000006");
}

TEST_F(RegistryTest, ClaimDueJobsCoalescesBusyJobsWithoutPassingThemOn) {
  const std::string busy = add(interval_job(1));
  const std::string idle = add(interval_job(1, {.max_instances = 2}));
  clock.advance(Duration::from_secs(1));
  Claims claims;
  ASSERT_EQ(registry.claim_due_jobs(clock.read().mono, 16, claims), 2u);
  clock.advance(Duration::from_secs(1));
  // Coalesced jobs count towards the limit: they were gone through.
  EXPECT_EQ(registry.claim_due_jobs(clock.read().mono, 16, claims), 2u);

  EXPECT_EQ(sorted(ids_of(claims)), sorted({busy, idle, idle}));
  EXPECT_EQ(record_of(busy).coalesced_count, 1u);
  EXPECT_EQ(record_of(busy).running, 1u);
  EXPECT_EQ(record_of(idle).coalesced_count, 0u);
  EXPECT_EQ(record_of(idle).running, 2u);
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1003, 0}));
}

TEST_F(RegistryTest, AClaimedJobIsReachedThroughItsEntryUntilItIsRemoved) {
  const std::string kept = add(interval_job(1, {.max_retries = 2}));
  const std::string gone = add(interval_job(1));
  const std::string replaced = add(interval_job_with_id("fixed", 1));
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().gone_through, 3u);
  std::map<std::string, JobRegistry::EntryRef>& job = claimed_job;

  std::optional<JobRegistry::RunParameters> params = registry.run_parameters(job[kept]);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->max_retries, 2u);
  registry.record_outcome(job[kept], Outcome::failed("boom"));
  EXPECT_EQ(record_of(kept).error_count, 1u);
  EXPECT_EQ(record_of(kept).running, 0u);

  // A removed job's entry lives on in the item, but its callable is let go
  // of at the removal and the job counts nothing more.
  ASSERT_TRUE(registry.remove(gone));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.run_parameters(job[gone]), std::nullopt);
  registry.record_outcome(job[gone], Outcome::success());

  // A job that took over the id is another job: the old firing's outcome is
  // not counted against it.
  add(interval_job_with_id("fixed", 1));
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(registry.run_parameters(job[replaced]), std::nullopt);
  registry.record_outcome(job[replaced], Outcome::success());
  EXPECT_EQ(record_of(replaced).run_count, 0u);
  EXPECT_EQ(registry.size(), 2u);
}

// As when the execution of a claimed firing fails to open: the claim goes
// without handing its slot on, and gives it back.
TEST_F(RegistryTest, AClaimLetGoOfBeforeItsSlotIsHandedOnGivesTheSlotBack) {
  const std::string id = add(interval_job(1, {.max_instances = 2}));
  clock.advance(Duration::from_secs(1));
  {
    Claims claims;
    ASSERT_EQ(registry.claim_due_jobs(clock.read().mono, 16, claims), 1u);
    EXPECT_EQ(record_of(id).running, 1u);
    Claims moved;
    moved.push_back(std::move(claims.front()));  // moving a claim keeps one slot
    claims.clear();
    EXPECT_EQ(record_of(id).running, 1u);
  }
  JobRecord record = record_of(id);
  EXPECT_EQ(record.running, 0u);
  EXPECT_EQ(record.run_count + record.error_count + record.coalesced_count, 0u);
}

// ---------------------------------------------------------------------------
// Pausing, resuming, firings asked for, and changing the schedule.

// The firings claim_requested() claimed, by job id.
Ids claim_requested(JobRegistry& registry, Claims& claims) {
  registry.claim_requested(claims);
  return ids_of(claims);
}

TEST_F(RegistryTest, APausedJobIsNeverClaimedAndResumesOnItsPhaseWithoutCatchingUp) {
  const std::string paused = add(interval_job(10));  // due at 1010, 1020, ...
  const std::string other = add(interval_job(10, {.max_instances = 2}));
  ASSERT_TRUE(registry.pause(paused));
  ASSERT_TRUE(registry.pause(paused));  // twice is once
  JobRecord record = record_of(paused);
  EXPECT_FALSE(record.enabled);
  EXPECT_EQ(record.next_run_at, std::nullopt);

  clock.advance(Duration{35, 300'000'000});  // 1035.3: three ticks passed while paused
  EXPECT_EQ(claim_due().claimed, Ids{other});
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1040, 0}));
  EXPECT_EQ(record_of(paused).running, 0u);

  ASSERT_TRUE(registry.resume(paused));
  record = record_of(paused);
  EXPECT_TRUE(record.enabled);
  EXPECT_EQ(record.coalesced_count, 0u);  // nothing missed counts as coalesced
  EXPECT_EQ(testing::text_of(record.next_run_at), "1700000040");
  // A second resume moves nothing: the job is due once, at 1040.
  clock.advance(Duration::from_secs(1));
  ASSERT_TRUE(registry.resume(paused));
  EXPECT_EQ(testing::text_of(record_of(paused).next_run_at), "1700000040");
  clock.advance(Duration::from_secs(4));
  EXPECT_EQ(sorted(claim_due().claimed), sorted({paused, other}));
  EXPECT_EQ(claim_due().gone_through, 0u);
}

TEST_F(RegistryTest, PausedJobsLeaveTheDueOrderButNotTheTable) {
  const std::string id = add(interval_job(5));
  ASSERT_TRUE(registry.pause(id));
  EXPECT_EQ(registry.earliest_due(), std::nullopt);
  EXPECT_EQ(registry.size(), 1u);
  // Removing or clearing a paused job touches no position of the order.
  ASSERT_TRUE(registry.remove(id));
  EXPECT_EQ(destroyed, 1);
  const std::string again = add(interval_job(5));
  ASSERT_TRUE(registry.pause(again));
  registry.clear();
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_EQ(destroyed, 2);
}

struct UnknownIdCase {
  const char* name;
  std::function<bool(JobRegistry&, std::string_view)> call;
};

class ControlOfUnknownId : public RegistryTest,
                           public ::testing::WithParamInterface<UnknownIdCase> {};

TEST_P(ControlOfUnknownId, ChangesNothing) {
  const std::string id = add(interval_job(5));
  ASSERT_TRUE(registry.remove(id));
  const std::string kept = add(interval_job(5));
  const JobRecord before = record_of(kept);
  EXPECT_FALSE(GetParam().call(registry, id));
  EXPECT_FALSE(GetParam().call(registry, ""));
  const JobRecord after = record_of(kept);
  EXPECT_EQ(after.enabled, before.enabled);
  EXPECT_EQ(after.next_run_at, before.next_run_at);
  Claims claims;
  EXPECT_EQ(registry.claim_requested(claims), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ControlOfUnknownId,
    ::testing::Values(
        UnknownIdCase{"Pause", [](JobRegistry& r, std::string_view id) { return r.pause(id); }},
        UnknownIdCase{"Resume", [](JobRegistry& r, std::string_view id) { return r.resume(id); }},
        UnknownIdCase{"RequestRun",
                      [](JobRegistry& r, std::string_view id) { return r.request_run(id); }},
        UnknownIdCase{
            "Reschedule",
            [](JobRegistry& r, std::string_view id) {
              return r.reschedule(id, IntervalSchedule{1}, NextDue{DueTime{{1, 0}, std::nullopt}});
            }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryTest, ARequestedFiringIsClaimedOnceAndLeavesTheScheduleAlone) {
  const std::string id = add(interval_job(10, {.timeout = Duration::from_millis(250)}));
  const std::string idle = add(interval_job(10));
  ASSERT_TRUE(registry.request_run(id));
  Claims claims;
  EXPECT_EQ(claim_requested(registry, claims), Ids{id});
  EXPECT_EQ(claims.front().timeout(), Duration::from_millis(250));
  const JobRecord record = record_of(id);
  EXPECT_EQ(record.running, 1u);
  EXPECT_EQ(testing::text_of(record.next_run_at), "1700000010");
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1010, 0}));
  // Taken: the next call finds nothing.
  EXPECT_EQ(registry.claim_requested(claims), 0u);
  EXPECT_EQ(record_of(idle).running, 0u);
}

class RequestedOverlap : public RegistryTest,
                         public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(RequestedOverlap, RequestsBeyondMaxInstancesAreCoalesced) {
  const std::uint32_t max_instances = GetParam();
  const std::string id = add(interval_job(10, {.max_instances = max_instances}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry.request_run(id));
  Claims claims;
  EXPECT_EQ(registry.claim_requested(claims), 4u);
  EXPECT_EQ(claims.size(), std::min(max_instances, 4u));
  const JobRecord record = record_of(id);
  EXPECT_EQ(record.running, std::min(max_instances, 4u));
  EXPECT_EQ(record.coalesced_count, 4u - std::min(max_instances, 4u));
  // A due firing meets the same full slots.
  clock.advance(Duration::from_secs(10));
  if (max_instances <= 4) {
    EXPECT_EQ(claim_due().claimed, Ids{});
    EXPECT_EQ(record_of(id).coalesced_count, 5u - max_instances);
  }
}

INSTANTIATE_TEST_SUITE_P(MaxInstances, RequestedOverlap, ::testing::Values(1u, 2u, 6u));

TEST_F(RegistryTest, RequestsForPausedJobsRunAndForRemovedJobsDoNot) {
  const std::string paused = add(interval_job(10));
  const std::string removed = add(interval_job(10));
  ASSERT_TRUE(registry.pause(paused));
  ASSERT_TRUE(registry.request_run(paused));
  ASSERT_TRUE(registry.request_run(removed));
  ASSERT_TRUE(registry.remove(removed));
  Claims claims;
  EXPECT_EQ(claim_requested(registry, claims), Ids{paused});
  const JobRecord record = record_of(paused);
  EXPECT_FALSE(record.enabled);
  EXPECT_EQ(record.next_run_at, std::nullopt);
}

TEST_F(RegistryTest, RescheduleSwapsOnlyTheScheduleAndItsDueTime) {
  const std::string id = add(interval_job(10, {.max_retries = 3, .max_instances = 2}));
  clock.advance(Duration::from_secs(10));
  ASSERT_EQ(claim_due().claimed, Ids{id});
  registry.record_outcome(claimed_job[id], Outcome::failed("boom"));
  ASSERT_TRUE(registry.request_run(id));

  clock.advance(Duration::from_secs(3));  // 1013
  const Schedule every_minute{IntervalSchedule{60}};
  ASSERT_TRUE(
      registry.reschedule(id, every_minute, NextDue{registry.first_due(every_minute).value()}));
  JobRecord record = record_of(id);
  EXPECT_EQ(schedule_text(record.schedule), "every 60s");
  EXPECT_EQ(testing::text_of(record.next_run_at), "1700000073");
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1073, 0}));
  EXPECT_EQ(record.error_count, 1u);
  EXPECT_EQ(record.last_error, "boom");
  EXPECT_EQ(record.max_retries, 3u);
  EXPECT_EQ(record.max_instances, 2u);
  EXPECT_TRUE(record.enabled);
  // The requested firing survives the change.
  Claims claims;
  EXPECT_EQ(claim_requested(registry, claims), Ids{id});
}

TEST_F(RegistryTest, ReschedulingAPausedJobKeepsItPausedUntilResumed) {
  const std::string id = add(interval_job(10));
  ASSERT_TRUE(registry.pause(id));
  const Schedule every_minute{IntervalSchedule{60}};
  ASSERT_TRUE(
      registry.reschedule(id, every_minute, NextDue{registry.first_due(every_minute).value()}));
  JobRecord record = record_of(id);
  EXPECT_FALSE(record.enabled);
  EXPECT_EQ(record.next_run_at, std::nullopt);
  EXPECT_EQ(registry.earliest_due(), std::nullopt);

  clock.advance(Duration::from_secs(30));
  ASSERT_TRUE(registry.resume(id));  // the new schedule's first due time is still ahead
  EXPECT_EQ(testing::text_of(record_of(id).next_run_at), "1700000060");
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1060, 0}));
}

// Requests from one thread, pauses, resumes and schedule changes from
// another, claims and outcomes on a third: every request is claimed or
// coalesced once. The clock stands still, so nothing else comes due.
TEST_F(RegistryTest, ConcurrentControlsKeepEveryRequestAccounted) {
  constexpr int kJobs = 8;
  constexpr int kRounds = 500;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(add(interval_job(60, {.max_instances = 2})));
  std::atomic<bool> requested_all{false};

  std::thread requester([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (const std::string& id : ids) EXPECT_TRUE(registry.request_run(id));
    }
    requested_all = true;
  });
  std::thread controller([&] {
    const Schedule every_minute{IntervalSchedule{60}};
    for (int n = 0; !requested_all; ++n) {
      const std::string& id = ids[static_cast<std::size_t>(n) % ids.size()];
      registry.pause(id);
      if (n % 3 == 0)
        registry.reschedule(id, every_minute, NextDue{registry.first_due(every_minute).value()});
      registry.snapshot();
      registry.resume(id);
    }
  });
  std::thread loop([&] {
    Claims claims;
    for (bool last = false; !last;) {
      last = requested_all;  // read before the claim: a final one after every request
      registry.claim_requested(claims);
      for (auto& firing : claims) registry.record_outcome(std::move(firing).take_slot(), {});
      claims.clear();
    }
  });
  requester.join();
  controller.join();
  loop.join();

  for (const std::string& id : ids) {
    const JobRecord record = record_of(id);
    EXPECT_TRUE(record.enabled);
    EXPECT_EQ(record.running, 0u);
    EXPECT_EQ(record.run_count + record.coalesced_count, static_cast<std::uint64_t>(kRounds));
  }
}

// ---------------------------------------------------------------------------
// Recording outcomes, time-outs and released slots.

TEST_F(RegistryTest, OutcomesUpdateCountersErrorAndRunTime) {
  const std::string id = add(interval_job(1, {.max_instances = 3}));
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().claimed, Ids{id});
  const JobRegistry::EntryRef job = claimed_job[id];
  clock.advance(Duration::from_secs(6));
  registry.record_outcome(job, Outcome::failed("ValueError: bad input"));
  JobRecord record = record_of(id);
  EXPECT_EQ(record.running, 0u);
  EXPECT_EQ(record.error_count, 1u);
  EXPECT_EQ(record.run_count, 0u);
  EXPECT_EQ(record.last_error, "ValueError: bad input");
  EXPECT_EQ(testing::text_of(record.last_run_at), "1700000007");

  clock.advance(Duration::from_secs(3));
  registry.record_outcome(job, Outcome::success());
  record = record_of(id);
  EXPECT_EQ(record.running, 0u);  // never below zero
  EXPECT_EQ(record.error_count, 1u);
  EXPECT_EQ(record.run_count, 1u);
  EXPECT_EQ(record.last_error, std::nullopt);
  EXPECT_EQ(testing::text_of(record.last_run_at), "1700000010");
}

struct TimeoutCase {
  std::optional<Duration> timeout;
  const char* message;
};

class TimeoutMessage : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutMessage, NamesTheJobsTimeout) {
  EXPECT_EQ(timeout_message(GetParam().timeout), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, TimeoutMessage,
    ::testing::Values(TimeoutCase{Duration::from_millis(1500),
                                  "execution exceeded its timeout of 1.5s; the scheduler stopped "
                                  "waiting on it (the callback may still be running)"},
                      TimeoutCase{std::nullopt,
                                  "execution exceeded its timeout of 0ns; the scheduler stopped "
                                  "waiting on it (the callback may still be running)"}));

// A job that took over an id is another job: a time-out or a slot given back
// for the old job's firing must not touch it.
TEST_F(RegistryTest, TheOldFiringOfAReplacedJobLeavesTheReplacementAlone) {
  JobRecord old_job = interval_job_with_id("fixed", 1);
  old_job.timeout = Duration::from_secs(1);
  add(std::move(old_job));
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().claimed, Ids{"fixed"});
  const JobRegistry::EntryRef old_firing = claimed_job["fixed"];
  add(interval_job_with_id("fixed", 1));
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().claimed, Ids{"fixed"});

  registry.record_timeouts({old_firing});
  JobRegistry::release_slot(old_firing);
  const JobRecord replacement = record_of("fixed");
  EXPECT_EQ(replacement.running, 1u);
  EXPECT_EQ(replacement.timeout_count, 0u);
  EXPECT_EQ(replacement.error_count, 0u);
  // Its one slot is still taken, so its next firing is coalesced.
  clock.advance(Duration::from_secs(1));
  const Slice next = claim_due();
  EXPECT_EQ(next.gone_through, 1u);
  EXPECT_TRUE(next.claimed.empty());
}

TEST_F(RegistryTest, TimeoutsCountPerListingAndKeepLastRun) {
  const std::string id =
      add(interval_job(1, {.timeout = Duration::from_millis(1500), .max_instances = 3}));
  const std::string gone = add(interval_job(1, {.timeout = Duration::from_secs(1)}));
  for (int i = 0; i < 3; ++i) {
    clock.advance(Duration::from_secs(1));
    claim_due();
  }
  ASSERT_EQ(record_of(id).running, 3u);
  ASSERT_EQ(record_of(gone).running, 1u);
  const JobRegistry::EntryRef job = claimed_job[id];
  registry.record_outcome(job, Outcome::success());
  const std::optional<UnixSeconds> last_run_at = record_of(id).last_run_at;
  clock.advance(Duration::from_secs(30));
  ASSERT_TRUE(registry.remove(gone));

  registry.record_timeouts({job, claimed_job[gone], job});
  JobRecord record = record_of(id);
  EXPECT_EQ(record.running, 0u);
  EXPECT_EQ(record.timeout_count, 2u);
  EXPECT_EQ(record.error_count, 2u);
  EXPECT_EQ(record.run_count, 1u);
  EXPECT_EQ(record.last_run_at, last_run_at);
  EXPECT_EQ(record.last_error, timeout_message(Duration::from_millis(1500)));

  registry.record_timeouts({job});  // with no run left, running stays at zero
  record = record_of(id);
  EXPECT_EQ(record.running, 0u);
  EXPECT_EQ(record.timeout_count, 3u);
  EXPECT_EQ(record.error_count, 3u);
}

TEST_F(RegistryTest, ReleaseSlotGivesBackOnlyTheSlot) {
  const std::string id = add(interval_job(1, {.max_instances = 2}));
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().claimed, Ids{id});
  clock.advance(Duration::from_secs(1));
  ASSERT_EQ(claim_due().claimed, Ids{id});
  const JobRegistry::EntryRef job = claimed_job[id];
  const JobRecord before = record_of(id);
  JobRegistry::release_slot(job);
  const JobRecord after = record_of(id);
  EXPECT_EQ(after.running, 1u);
  EXPECT_EQ(after.run_count, before.run_count);
  EXPECT_EQ(after.error_count, before.error_count);
  EXPECT_EQ(after.coalesced_count, before.coalesced_count);
  EXPECT_EQ(after.timeout_count, before.timeout_count);
  EXPECT_EQ(after.last_run_at, before.last_run_at);
  EXPECT_EQ(after.last_error, before.last_error);

  JobRegistry::release_slot(job);
  JobRegistry::release_slot(job);  // never below zero
  JobRegistry::release_slot(nullptr);
  EXPECT_EQ(record_of(id).running, 0u);
}

TEST_F(RegistryTest, RunParametersShareTheCallableBeyondRemoval) {
  auto callback = std::make_shared<FakeCallback>(destroyed);
  Callback* const raw = callback.get();
  const std::string id = testing::add_job(
      registry, interval_job(10, {.max_retries = 4, .retry_backoff = Duration::from_millis(75)}),
      std::move(callback));
  clock.advance(Duration::from_secs(10));
  ASSERT_EQ(claim_due().claimed, Ids{id});

  std::optional<JobRegistry::RunParameters> params = registry.run_parameters(claimed_job[id]);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->callback.get(), raw);
  EXPECT_EQ(params->max_retries, 4u);
  EXPECT_EQ(params->retry_backoff, Duration::from_millis(75));

  // A run in progress keeps its callable alive after the job is removed.
  registry.remove(id);
  EXPECT_EQ(destroyed, 0);
  params.reset();
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(registry.run_parameters(nullptr), std::nullopt);
}

// ---------------------------------------------------------------------------
// Concurrent use: the dispatch loop, workers and Python threads at once.

// Outcomes recorded more often than firings were claimed, racing the claims
// (as a completion racing a fork's reset of the counts does), never push a
// job's running count below zero or past max_instances.
TEST_F(RegistryTest, ConcurrentUseKeepsCountersConsistent) {
  constexpr int kJobs = 16;
  std::set<std::string> ids;
  for (int i = 0; i < kJobs; ++i) ids.insert(add(interval_job(1, {.max_instances = 2})));
  std::mutex claimed_mutex;
  std::map<std::string, JobRegistry::EntryRef> claimed;  // of the jobs above, once claimed
  std::atomic<bool> stop{false};

  std::thread loop([&] {
    Claims claims;
    for (int pass = 0; pass < 300; ++pass) {
      clock.advance(Duration::from_secs(1));
      while (registry.claim_due_jobs(clock.read().mono, 4, claims) == 4) {
      }
      registry.earliest_due();
      std::lock_guard lock(claimed_mutex);
      for (JobRegistry::ClaimedFiring& firing : claims) {
        const std::string id = JobRegistry::id_of(firing.job());
        if (ids.count(id)) claimed[id] = std::move(firing).take_slot();
      }
      // The firings of jobs added and removed on the side give their slots
      // back here, without an outcome.
      claims.clear();
    }
    stop = true;
  });
  std::thread worker([&] {
    while (!stop) {
      std::vector<JobRegistry::EntryRef> jobs;
      {
        std::lock_guard lock(claimed_mutex);
        for (const auto& [id, job] : claimed) jobs.push_back(job);
      }
      for (const JobRegistry::EntryRef& job : jobs) {
        registry.run_parameters(job);
        registry.record_outcome(job, Outcome::success());
      }
    }
  });
  std::thread python([&] {
    while (!stop) {
      const std::string id = add(interval_job(1));
      for (const JobRecord& record : registry.snapshot()) {
        ASSERT_LE(record.running, record.max_instances);
      }
      registry.remove(id);
    }
  });
  loop.join();
  worker.join();
  python.join();

  EXPECT_EQ(registry.size(), static_cast<std::size_t>(kJobs));
  for (const JobRecord& record : registry.snapshot()) {
    // Every claimed firing either finished or still holds its slot.
    EXPECT_LE(record.running, record.max_instances);
    EXPECT_GE(record.run_count + record.coalesced_count + record.running, 1u);
  }
}

TEST_F(RegistryTest, ConcurrentPassesAndEntryHandOverKeepEveryFiringAccounted) {
  constexpr int kJobs = 16;
  constexpr int kPasses = 300;
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(add(interval_job(1, {.max_instances = 2})));
  std::mutex queue_mutex;
  std::deque<JobRegistry::EntryRef> queue;
  std::atomic<bool> stop{false};

  // Claims each pass in slices of five and hands the entries over.
  std::thread loop([&] {
    Claims claims;
    for (int pass = 0; pass < kPasses; ++pass) {
      clock.advance(Duration::from_secs(1));
      while (registry.claim_due_jobs(clock.read().mono, 5, claims) == 5) {
      }
      std::lock_guard lock(queue_mutex);
      for (auto& firing : claims) queue.push_back(std::move(firing).take_slot());
      claims.clear();
    }
    stop = true;
  });
  std::thread worker([&] {
    for (;;) {
      JobRegistry::EntryRef job;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty() && stop) return;
        if (!queue.empty()) {
          job = std::move(queue.front());
          queue.pop_front();
        }
      }
      if (!job) continue;
      registry.run_parameters(job);
      registry.record_outcome(job, Outcome::success());
    }
  });
  std::thread python([&] {
    while (!stop) {
      const std::string id = add(interval_job(1));
      registry.snapshot();
      registry.remove(id);
    }
  });
  loop.join();
  worker.join();
  python.join();

  EXPECT_EQ(registry.size(), static_cast<std::size_t>(kJobs));
  for (const std::string& id : ids) {
    const JobRecord record = record_of(id);
    // Every pass fired every job once: each firing ran or was coalesced.
    EXPECT_EQ(record.running, 0u);
    EXPECT_EQ(record.run_count + record.coalesced_count, static_cast<std::uint64_t>(kPasses));
  }
}

// ---------------------------------------------------------------------------
// Controls: one-shots, run limits, jitter.

class ControlledRegistryTest : public RegistryTest {
 protected:
  std::string add_controlled(Schedule schedule, JobControls controls, JobOptions options = {}) {
    JobRecord record = new_job_record("job", std::move(schedule), options, controls);
    const NextDue first = registry.first_due(record.schedule, controls).value();
    return registry.add(std::move(record), std::make_shared<FakeCallback>(destroyed), first);
  }
  // Finishes the job's claimed run, giving its slot back.
  void finish(const std::string& id) {
    registry.record_outcome(claimed_job.at(id), Outcome::success());
  }
};

// A one-shot fires once, then stays listed without a next run; a job whose
// window is already over is listed the same way from the start.
TEST_F(ControlledRegistryTest, FinishedJobsStayListedWithoutNextRun) {
  const std::string once = add_controlled(OnceSchedule{{1'700'000'005, 0}}, {});
  const std::string over =
      add_controlled(IntervalSchedule{10}, {.end = WallTime{1'600'000'000, 0}});
  EXPECT_EQ(testing::text_of(record_of(once).next_run_at), "1700000005");
  EXPECT_EQ(record_of(over).next_run_at, std::nullopt);

  clock.advance(Duration::from_secs(5));
  EXPECT_EQ(claim_due().claimed, Ids{once});
  finish(once);
  clock.advance(Duration::from_secs(3600));
  EXPECT_EQ(claim_due().gone_through, 0u);
  EXPECT_EQ(record_of(once).run_count, 1u);
  EXPECT_EQ(record_of(once).next_run_at, std::nullopt);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.earliest_due(), std::nullopt);
  EXPECT_TRUE(registry.remove(once));
}

// max_runs counts admitted firings: a coalesced one does not use up a run.
TEST_F(ControlledRegistryTest, RunLimitCountsAdmittedFiringsOnly) {
  const std::string id = add_controlled(IntervalSchedule{10}, {.max_runs = 2});
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(claim_due().claimed, Ids{id});  // admitted: 1
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(claim_due().claimed, Ids{});  // still running: coalesced
  EXPECT_EQ(record_of(id).coalesced_count, 1u);
  finish(id);
  clock.advance(Duration::from_secs(10));
  EXPECT_EQ(claim_due().claimed, Ids{id});  // admitted: 2, the last
  EXPECT_EQ(record_of(id).next_run_at, std::nullopt);
  finish(id);
  clock.advance(Duration::from_secs(60));
  EXPECT_EQ(claim_due().gone_through, 0u);
}

// Each firing is delayed by its own draw within the jitter, and the next one
// is computed from the undelayed time: over many firings the job stays on
// the grid of its start.
TEST_F(ControlledRegistryTest, JitterDelaysFiringsWithoutDrift) {
  const WallTime start{1'700'000'100, 0};
  const std::string id =
      add_controlled(IntervalSchedule{10}, {.start = start, .jitter = Duration::from_secs(4)});
  const auto next_due = [&] { return registry.earliest_due().value(); };
  std::set<std::uint64_t> delays;
  for (int k = 0; k < 50; ++k) {
    // Nominal firing k on the monotonic clock: 1000 s + 100 s + 10 k s.
    const MonotonicTime nominal{1100 + 10 * static_cast<std::uint64_t>(k), 0};
    const MonotonicTime due = next_due();
    ASSERT_GE(due, nominal);
    ASSERT_LE(due, (MonotonicTime{nominal.secs + 4, 0}));
    delays.insert(due.saturating_since(nominal).saturating_nanos());
    EXPECT_EQ(
        record_of(id).next_run_at,
        UnixSeconds(start.secs + 10 * k + static_cast<std::int64_t>(due.secs - nominal.secs)));
    clock.set(due, {1'700'000'000 + static_cast<std::int64_t>(due.secs - 1000), due.nanos});
    ASSERT_EQ(claim_due().claimed, Ids{id});
    finish(id);
  }
  EXPECT_GT(delays.size(), 40u);  // drawn afresh each time
  const auto preview = registry.preview_input(id).value();
  ASSERT_TRUE(preview.next);
  EXPECT_EQ(*preview.next, (WallTime{start.secs + 500, 0}));
}

// A firing later than the grace is missed: not claimed, counted, and the
// job moves on. Time slept counts though the monotonic clock stood still,
// and a missed one-shot is spent.
TEST_F(ControlledRegistryTest, FiringsLaterThanTheGraceAreMissedAndCounted) {
  const std::string every =
      add_controlled(IntervalSchedule{60}, {.misfire_grace = Duration::from_secs(10)});
  const std::string once =
      add_controlled(OnceSchedule{{1'700'000'060, 0}}, {.misfire_grace = Duration::from_secs(10)});
  const std::string plain = add_controlled(IntervalSchedule{60}, {});
  const auto missed_of = [&](const std::string& id) {
    return record_of(id).controls->missed.load();
  };
  const auto claim_noting_missed = [&](JobRegistry::MissedFirings& missed) {
    Claims claims;
    registry.claim_due_jobs(clock.read().mono, 64, claims, nullptr, &missed);
    return sorted(ids_of(claims));
  };

  // Within the grace: claimed.
  clock.advance(Duration::from_secs(65));
  EXPECT_EQ(claim_due().claimed.size(), 3u);
  for (const std::string& id : {every, plain}) finish(id);
  EXPECT_EQ(missed_of(every), 0u);

  // The machine sleeps an hour just before the next due time (1120 on the
  // monotonic clock), then the clock reaches it: an hour late.
  clock.advance(Duration::from_secs(50));
  clock.suspend(Duration::from_secs(3600));
  clock.advance(Duration::from_secs(5));
  JobRegistry::MissedFirings missed{.keep = true};
  EXPECT_EQ(claim_noting_missed(missed), Ids{plain});  // no grace: runs, however late
  finish(plain);
  EXPECT_EQ(missed.count, 1u);
  ASSERT_EQ(missed.firings.size(), 1u);
  // Its due time on the clock that counts sleep, which now reads 1120 s +
  // the hour slept: 1120 s, since the machine had not slept before the due
  // time was placed.
  EXPECT_EQ(missed.firings[0].second, (MonotonicTime{1120, 0}));
  EXPECT_EQ(missed_of(every), 1u);
  EXPECT_EQ(record_of(every).running, 0u);
  EXPECT_EQ(registry.earliest_due(), (MonotonicTime{1180, 0}));

  // The next firing was placed after the sleep: on time, claimed.
  clock.advance(Duration::from_secs(60));
  EXPECT_EQ(sorted(claim_due().claimed), sorted({every, plain}));
  EXPECT_EQ(missed_of(every), 1u);
}

TEST_F(ControlledRegistryTest, AOneShotLaterThanItsGraceIsSpentWithoutRunning) {
  const Duration grace = Duration::from_secs(10);
  const std::string late =
      add_controlled(OnceSchedule{{1'700'000'030, 0}}, {.misfire_grace = grace});
  // Registered two minutes after its instant: due at once, already late.
  const std::string past =
      add_controlled(OnceSchedule{{1'699'999'880, 0}}, {.misfire_grace = grace});
  clock.advance(Duration::from_secs(30));
  clock.suspend(Duration::from_secs(20));
  EXPECT_EQ(claim_due().claimed, Ids{});
  for (const std::string& id : {late, past}) {
    EXPECT_EQ(record_of(id).next_run_at, std::nullopt);
    EXPECT_EQ(record_of(id).controls->missed.load(), 1u);
    EXPECT_EQ(record_of(id).controls->admitted, 0u);
  }
  EXPECT_EQ(registry.earliest_due(), std::nullopt);
}

// A requested run is never missed: it is due when it is admitted.
TEST_F(ControlledRegistryTest, ARequestedRunIsNeverMissed) {
  const std::string id = add_controlled(IntervalSchedule{3600}, {.misfire_grace = Duration{}});
  clock.suspend(Duration::from_secs(600));
  ASSERT_TRUE(registry.request_run(id));
  Claims claims;
  EXPECT_EQ(registry.claim_requested(claims), 1u);
  EXPECT_EQ(ids_of(claims), Ids{id});
  EXPECT_EQ(record_of(id).controls->missed.load(), 0u);
}

}  // namespace
}  // namespace tickloom
