// The unbounded channel between a dispatch loop and its workers.
//
// Multi-producer, multi-consumer, first in first out. Sending never blocks.
// A closed channel still delivers every item queued before the close; a
// receiver is told the end only once the channel is closed and empty.
// Sending fails only when no receiver is left.
//
// Receivers work in turns. await_turn() blocks until the receiver is called;
// the receiver then takes the runtime lock its items need (the interpreter
// lock, in the module) and only then take()s items, one after the other,
// until the queue is empty or it ends the turn. An item is therefore never
// held by a receiver that still waits for that lock.
//
// Calls are kept to what is needed: while items are queued and some receiver
// is idle, exactly one receiver is on its way (called, but not yet at its
// first take()). It stands by for the lock, so that when the receiver
// running items blocks (and gives the lock up) it carries on with the queue.
// A batch of any size therefore costs at most one wake-up; the receiver
// that arrives calls the next one if items remain.
//
// Example: send(a), send(b), close(); a receiver's await_turn() is true,
// take(true) gives a, take(false) gives b, then None; await_turn() is false.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "common/mutex.hpp"
#include "registry/registry.hpp"

namespace tickloom {

// One admitted execution, as the loop hands it to the workers.
struct WorkItem {
  std::uint64_t execution_id = 0;
  // The job itself, so the worker reaches it without looking its id up.
  JobRegistry::EntryRef job;
  // Whether the execution has a deadline and so an entry in the executions
  // table, which finishing it takes out.
  bool watched = false;
  // Not an execution but the notice of a coalesced firing of `job`, for the
  // listeners: it holds no slot, and a worker only delivers its event.
  // (Beside `watched`, so the item stays 48 bytes.)
  bool notice = false;
  // With `notice`: the firing was missed (later than its job's misfire
  // grace) rather than coalesced, and `due` is its due time on the clock
  // that counts suspended time (JobRegistry::MissedFirings).
  bool missed = false;
  // The due time the firing was claimed for.
  MonotonicTime due{};
};

class WorkChannel {
 public:
  WorkChannel() = default;
  WorkChannel(const WorkChannel&) = delete;
  WorkChannel& operator=(const WorkChannel&) = delete;

  // A receiver is counted from attach_receiver() until detach_receiver().
  void attach_receiver() {
    MutexLock lock(mutex_);
    ++receivers_;
  }

  // `on_the_way` says that the leaving receiver was called and never reached
  // its first take(); another one is called in its place if items wait.
  // When the last receiver leaves, nobody can ever take the items still
  // queued; they are handed back so the caller can give back what they hold.
  std::vector<WorkItem> detach_receiver(bool on_the_way = false) {
    std::vector<WorkItem> stranded;
    bool call = false;
    {
      MutexLock lock(mutex_);
      if (on_the_way && on_the_way_ > 0) --on_the_way_;
      if (receivers_ > 0 && --receivers_ == 0) {
        stranded.assign(std::make_move_iterator(queue_.begin()),
                        std::make_move_iterator(queue_.end()));
        queue_.clear();
      } else {
        call = call_one_if_needed();
      }
    }
    if (call) ready_.notify_one();
    return stranded;
  }

  // False, and the item dropped, when no receiver is left.
  bool send(WorkItem item) {
    std::vector<WorkItem> one;
    one.push_back(std::move(item));
    return send_batch(one);
  }

  // Queues every item of `items` in order under one lock, and calls at most
  // one receiver. Leaves `items` empty on success; false, and `items`
  // untouched, when no receiver is left.
  bool send_batch(std::vector<WorkItem>& items) {
    if (items.empty()) return true;
    bool call = false;
    {
      MutexLock lock(mutex_);
      if (receivers_ == 0) return false;
      for (WorkItem& item : items) queue_.push_back(std::move(item));
      call = call_one_if_needed();
    }
    items.clear();
    if (call) ready_.notify_one();
    return true;
  }

  void close() {
    {
      MutexLock lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Blocks until the receiver is called, or until items wait and nobody is
  // on the way (it then goes itself), or until the channel is closed. True
  // when the receiver is to take a turn (it now counts as on its way); false
  // once the channel is closed and empty.
  bool await_turn() {
    MutexLock lock(mutex_);
    ++idle_;
    while (!(calls_ > 0 || closed_ || (!queue_.empty() && on_the_way_ == 0))) lock.wait(ready_);
    --idle_;
    if (calls_ > 0) {
      --calls_;  // counted in on_the_way_ when it was made
    } else if (!queue_.empty()) {
      ++on_the_way_;
    } else {
      return false;
    }
    return true;
  }

  // The channel's bookkeeping, for tests.
  struct Counts {
    std::size_t queued = 0;
    std::size_t idle = 0;
    std::size_t calls = 0;
    std::size_t on_the_way = 0;
  };
  Counts counts() const {
    MutexLock lock(mutex_);
    return {queue_.size(), idle_, calls_, on_the_way_};
  }

  // The next item in order, or None when the queue is empty (the turn should
  // end). `first` is true for the first take() of a turn, which ends the
  // receiver's way there. Calls one more receiver if items remain.
  std::optional<WorkItem> take(bool first) {
    std::optional<WorkItem> item;
    bool call = false;
    {
      MutexLock lock(mutex_);
      if (first && on_the_way_ > 0) --on_the_way_;
      if (queue_.empty()) return std::nullopt;
      item.emplace(std::move(queue_.front()));
      queue_.pop_front();
      call = call_one_if_needed();
    }
    if (call) ready_.notify_one();
    return item;
  }

 private:
  // With the lock held: whether a receiver was just called (the caller
  // notifies once the lock is released).
  bool call_one_if_needed() REQUIRES(mutex_) {
    if (queue_.empty() || on_the_way_ > 0 || idle_ == 0) return false;
    ++calls_;
    ++on_the_way_;
    return true;
  }

  mutable Mutex mutex_;  // LockRank::Leaf
  std::condition_variable ready_;
  std::deque<WorkItem> queue_ GUARDED_BY(mutex_);
  std::size_t receivers_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;        // receivers in await_turn()
  std::size_t calls_ GUARDED_BY(mutex_) = 0;       // calls made, not yet answered
  std::size_t on_the_way_ GUARDED_BY(mutex_) = 0;  // calls made or answered, no take() yet
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tickloom
