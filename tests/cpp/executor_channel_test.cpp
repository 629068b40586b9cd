#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "executor/work_channel.hpp"

namespace tickloom {
namespace {

using namespace std::chrono_literals;

WorkItem item(std::uint64_t id) { return {"job-" + std::to_string(id), id}; }

TEST(WorkChannel, DeliversInOrderAndAfterCloseUntilEmpty) {
  WorkChannel channel;
  channel.attach_receiver();
  for (std::uint64_t id = 0; id < 3; ++id) ASSERT_TRUE(channel.send(item(id)));
  channel.close();
  for (std::uint64_t id = 0; id < 3; ++id) {
    auto received = channel.receive();
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ(received->execution_id, id);
    EXPECT_EQ(received->job_id, "job-" + std::to_string(id));
  }
  EXPECT_EQ(channel.receive(), std::nullopt);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(WorkChannel, SendFailsOnlyWithoutReceivers) {
  WorkChannel channel;
  EXPECT_FALSE(channel.send(item(0)));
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
  std::vector<std::future<std::optional<WorkItem>>> receivers;
  for (int i = 0; i < 3; ++i) {
    channel.attach_receiver();
    receivers.push_back(std::async(std::launch::async, [&] { return channel.receive(); }));
  }
  channel.close();
  for (auto& receiver : receivers) {
    ASSERT_EQ(receiver.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(receiver.get(), std::nullopt);
  }
}

TEST(WorkChannel, ConcurrentReceiversGetEveryItemExactlyOnce) {
  constexpr std::uint64_t kItems = 20'000;
  WorkChannel channel;
  std::vector<std::future<std::vector<std::uint64_t>>> receivers;
  for (int i = 0; i < 4; ++i) {
    channel.attach_receiver();
    receivers.push_back(std::async(std::launch::async, [&] {
      std::vector<std::uint64_t> got;
      while (auto received = channel.receive()) got.push_back(received->execution_id);
      return got;
    }));
  }
  auto sender = [&](std::uint64_t first) {
    for (std::uint64_t id = first; id < kItems; id += 2) ASSERT_TRUE(channel.send(item(id)));
  };
  std::thread even(sender, 0);
  std::thread odd(sender, 1);
  even.join();
  odd.join();
  channel.close();

  std::set<std::uint64_t> seen;
  for (auto& receiver : receivers) {
    const std::vector<std::uint64_t> got = receiver.get();
    // Each receiver sees one sender's items in the order they were sent.
    std::uint64_t last_even = 0, last_odd = 1;
    bool any_even = false, any_odd = false;
    for (std::uint64_t id : got) {
      auto& last = id % 2 ? last_odd : last_even;
      bool& any = id % 2 ? any_odd : any_even;
      if (any) {
        EXPECT_GT(id, last);
      }
      last = id;
      any = true;
      EXPECT_TRUE(seen.insert(id).second) << "item " << id << " delivered twice";
    }
  }
  EXPECT_EQ(seen.size(), kItems);
}

}  // namespace
}  // namespace tickloom
