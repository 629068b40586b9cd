#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "executor/work_channel.hpp"
#include "test_support.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

WorkItem item(std::uint64_t id) { return {id, nullptr, false}; }

std::vector<WorkItem> items(std::uint64_t first, std::uint64_t count) {
  std::vector<WorkItem> batch;
  for (std::uint64_t id = first; id < first + count; ++id) batch.push_back(item(id));
  return batch;
}

using testing::eventually;

TEST(WorkChannel, DeliversInOrderAndAfterCloseUntilEmpty) {
  WorkChannel channel;
  channel.attach_receiver();
  ASSERT_TRUE(channel.send(item(0)));
  std::vector<WorkItem> batch = items(1, 2);
  ASSERT_TRUE(channel.send_batch(batch));
  EXPECT_TRUE(batch.empty());
  channel.close();
  ASSERT_TRUE(channel.await_turn());
  for (std::uint64_t id = 0; id < 3; ++id) {
    auto received = channel.take(id == 0);
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->execution_id, id);
  }
  EXPECT_EQ(channel.take(false), std::nullopt);
  EXPECT_FALSE(channel.await_turn());
  EXPECT_FALSE(channel.await_turn());
  const WorkChannel::Counts counts = channel.counts();
  EXPECT_EQ(counts.on_the_way, 0u);
  EXPECT_EQ(counts.calls, 0u);
}

TEST(WorkChannel, SendFailsOnlyWithoutReceivers) {
  WorkChannel channel;
  EXPECT_FALSE(channel.send(item(0)));
  std::vector<WorkItem> refused = items(10, 2);
  EXPECT_FALSE(channel.send_batch(refused));
  EXPECT_EQ(refused.size(), 2u);  // handed back untouched
  channel.attach_receiver();
  channel.attach_receiver();
  EXPECT_TRUE(channel.send(item(1)));
  EXPECT_TRUE(channel.detach_receiver().empty());  // one receiver is left
  EXPECT_TRUE(channel.send(item(2)));

  // The last receiver takes back what nobody can receive any more.
  const std::vector<WorkItem> stranded = channel.detach_receiver();
  ASSERT_EQ(stranded.size(), 2u);
  EXPECT_EQ(stranded[0].execution_id, 1u);
  EXPECT_EQ(stranded[1].execution_id, 2u);
  EXPECT_FALSE(channel.send(item(3)));
}

TEST(WorkChannel, CloseWakesEveryIdleReceiver) {
  WorkChannel channel;
  std::vector<std::future<bool>> receivers;
  for (int i = 0; i < 3; ++i) {
    channel.attach_receiver();
    receivers.push_back(std::async(std::launch::async, [&] { return channel.await_turn(); }));
  }
  ASSERT_TRUE(eventually([&] { return channel.counts().idle == 3; }));
  channel.close();
  for (auto& receiver : receivers) {
    ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(receiver.get());
  }
}

// Receivers that, like the workers, take a stand-in for the interpreter lock
// between being called and taking items, and record the order of the takes.
class LockedReceivers {
 public:
  LockedReceivers(WorkChannel& channel, int n) : channel_(channel) {
    for (int i = 0; i < n; ++i) {
      channel_.attach_receiver();
      threads_.emplace_back([this] { receive(); });
    }
  }
  ~LockedReceivers() {
    channel_.close();
    for (std::thread& thread : threads_) thread.join();
  }

  std::mutex lock;  // the stand-in; a test may hold it to keep receivers at its door

  std::vector<std::uint64_t> taken() {
    std::lock_guard guard(lock);
    return taken_;
  }

 private:
  void receive() {
    while (channel_.await_turn()) {
      std::lock_guard guard(lock);
      bool first = true;
      while (auto received = channel_.take(std::exchange(first, false))) {
        taken_.push_back(received->execution_id);
      }
    }
  }

  WorkChannel& channel_;
  std::vector<std::uint64_t> taken_;  // guarded by lock
  std::vector<std::thread> threads_;
};

TEST(WorkChannel, ABatchCallsOneReceiverWhichCallsTheNextWhileItemsRemain) {
  WorkChannel channel;
  LockedReceivers receivers(channel, 3);
  ASSERT_TRUE(eventually([&] { return channel.counts().idle == 3; }));

  std::unique_lock held(receivers.lock);
  std::vector<WorkItem> batch = items(0, 4);
  ASSERT_TRUE(channel.send_batch(batch));
  // One receiver is on its way (it waits at the lock without any item); the
  // other two sleep on, however many items wait.
  ASSERT_TRUE(eventually([&] { return channel.counts().idle == 2; }));
  WorkChannel::Counts counts = channel.counts();
  EXPECT_EQ(counts.on_the_way, 1u);
  EXPECT_EQ(counts.calls, 0u);
  EXPECT_EQ(counts.queued, 4u);

  batch = items(4, 3);
  ASSERT_TRUE(channel.send_batch(batch));
  counts = channel.counts();
  EXPECT_EQ(counts.idle, 2u);
  EXPECT_EQ(counts.on_the_way, 1u);
  EXPECT_EQ(counts.calls, 0u);

  // Let the waiting receiver in: it takes every item, in order, and calls one
  // receiver to stand by, which finds nothing left and goes back to sleep.
  held.unlock();
  ASSERT_TRUE(eventually([&] {
    const WorkChannel::Counts now = channel.counts();
    return now.queued == 0 && now.idle == 3;
  }));
  counts = channel.counts();
  EXPECT_EQ(counts.on_the_way, 0u);
  EXPECT_EQ(counts.calls, 0u);
  EXPECT_EQ(receivers.taken(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(WorkChannel, AReceiverThatLeavesOnItsWayPassesTheCallOn) {
  WorkChannel channel;
  channel.attach_receiver();  // this thread
  ASSERT_TRUE(channel.send(item(0)));
  ASSERT_TRUE(channel.await_turn());  // nobody else is on the way: it goes
  LockedReceivers others(channel, 1);
  // The other receiver sleeps while this one is on its way.
  ASSERT_TRUE(eventually([&] { return channel.counts().idle == 1; }));
  EXPECT_EQ(channel.counts().queued, 1u);

  // A worker failing before its first take() must not leave the item
  // stranded behind a call that nobody answers.
  EXPECT_TRUE(channel.detach_receiver(true).empty());
  ASSERT_TRUE(eventually([&] { return channel.counts().queued == 0; }));
  EXPECT_EQ(others.taken(), (std::vector<std::uint64_t>{0}));
}

TEST(WorkChannel, ConcurrentReceiversTakeEveryItemOnceInSendingOrder) {
  constexpr std::uint64_t kItems = 20'000;
  WorkChannel channel;
  std::vector<std::uint64_t> taken;
  {
    LockedReceivers receivers(channel, 4);
    auto sender = [&](std::uint64_t first) {
      // Odd and even ids in batches of varying size, one sender each.
      std::uint64_t id = first;
      for (std::uint64_t size = 1; id < kItems; size = size % 7 + 1) {
        std::vector<WorkItem> batch;
        for (; batch.size() < size && id < kItems; id += 2) batch.push_back(item(id));
        ASSERT_TRUE(channel.send_batch(batch));
      }
    };
    std::thread even(sender, 0);
    std::thread odd(sender, 1);
    even.join();
    odd.join();
    ASSERT_TRUE(eventually([&] { return channel.counts().queued == 0; }));
    taken = receivers.taken();
  }
  // Takes happen under the lock stand-in, so `taken` is the order in which
  // items were taken: each sender's items in the order it sent them.
  std::set<std::uint64_t> seen;
  std::uint64_t next_even = 0, next_odd = 1;
  for (std::uint64_t id : taken) {
    EXPECT_TRUE(seen.insert(id).second) << "item " << id << " taken twice";
    std::uint64_t& next = id % 2 ? next_odd : next_even;
    EXPECT_EQ(id, next) << "out of order";
    next = id + 2;
  }
  EXPECT_EQ(seen.size(), kItems);
}

}  // namespace
}  // namespace tickloom
