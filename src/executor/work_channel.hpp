// The unbounded channel between a dispatch loop and its workers.
//
// Multi-producer, multi-consumer, first in first out. Sending never blocks.
// A closed channel still delivers every item queued before the close;
// receive() reports the end only once the channel is closed and empty.
// Sending fails only when no receiver is left.
//
// Example: send(a), send(b), close() -> receive() gives a, then b, then None.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tickloom {

// One admitted execution, as the loop hands it to the workers.
struct WorkItem {
  std::string job_id;
  std::uint64_t execution_id = 0;
};

class WorkChannel {
 public:
  WorkChannel() = default;
  WorkChannel(const WorkChannel&) = delete;
  WorkChannel& operator=(const WorkChannel&) = delete;

  // A receiver is counted from attach_receiver() until detach_receiver().
  void attach_receiver() {
    std::lock_guard lock(mutex_);
    ++receivers_;
  }

  // When the last receiver leaves, nobody can ever take the items still
  // queued; they are handed back so the caller can give back what they hold.
  std::vector<WorkItem> detach_receiver() {
    std::vector<WorkItem> stranded;
    std::lock_guard lock(mutex_);
    if (receivers_ > 0 && --receivers_ == 0) {
      stranded.assign(std::make_move_iterator(queue_.begin()),
                      std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    return stranded;
  }

  // False, and the item dropped, when no receiver is left.
  bool send(WorkItem item) {
    {
      std::lock_guard lock(mutex_);
      if (receivers_ == 0) return false;
      queue_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Blocks until an item arrives; None once the channel is closed and empty.
  std::optional<WorkItem> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    WorkItem item = std::move(queue_.front());
    queue_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WorkItem> queue_;  // guarded by mutex_
  std::size_t receivers_ = 0;   // guarded by mutex_
  bool closed_ = false;         // guarded by mutex_
};

}  // namespace tickloom
