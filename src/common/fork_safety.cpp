#include "common/fork_safety.hpp"

#include <atomic>
#include <map>
#include <utility>

#include "common/no_destructor.hpp"
#include "common/platform.hpp"

namespace tickloom {

namespace {

// Every enlisted object, in the order its lock is taken before a fork.
struct Participants {
  Mutex mutex;  // LockRank::ForkList: taken first before a fork, released last after it
  std::map<std::pair<LockRank, std::uint64_t>, ForkParticipant*> by_rank GUARDED_BY(mutex);
  std::uint64_t next_serial GUARDED_BY(mutex) = 0;
};

Participants& participants() {
  static NoDestructor<Participants> list;
  return *list;
}

std::atomic<std::uint64_t> generation{0};

void count_fork() { generation.fetch_add(1, std::memory_order_relaxed); }

// The count has a handler of its own, registered on first use: a process
// that never installs the lock handlers (one that only makes job ids) still
// counts its forks.
int install_generation_count() {
  static const int installed = platform::install_fork_handlers(nullptr, nullptr, &count_fork);
  return installed;
}

// Held from before_fork() to after the fork on both sides of it: no object
// can enlist or leave in between, so each side sees the set that was locked.
// The list's lock is held from prepare() into parent() or child(), which the
// analysis cannot follow across the fork.
void prepare() NO_THREAD_SAFETY_ANALYSIS {
  Participants& list = participants();
  list.mutex.lock();
  for (auto& [key, participant] : list.by_rank) participant->before_fork();
}

void parent() NO_THREAD_SAFETY_ANALYSIS {
  Participants& list = participants();
  for (auto it = list.by_rank.rbegin(); it != list.by_rank.rend(); ++it) {
    it->second->after_fork_in_parent();
  }
  list.mutex.unlock();
}

void child() NO_THREAD_SAFETY_ANALYSIS {
  Participants& list = participants();
  for (auto it = list.by_rank.rbegin(); it != list.by_rank.rend(); ++it) {
    it->second->after_fork_in_child();
  }
  // The forking thread took it; in the child that thread is the only one.
  list.mutex.unlock();
}

}  // namespace

ForkEnlistment::ForkEnlistment(LockRank rank, ForkParticipant& participant) : rank_(rank) {
  Participants& list = participants();
  MutexLock lock(list.mutex);
  serial_ = list.next_serial++;
  list.by_rank.emplace(std::pair{rank, serial_}, &participant);
}

ForkEnlistment::~ForkEnlistment() {
  Participants& list = participants();
  MutexLock lock(list.mutex);
  list.by_rank.erase({rank_, serial_});
}

int install_fork_handlers() {
  // Registered first, so that in a child the count has moved on before any
  // participant's after_fork_in_child() runs.
  if (int counted = install_generation_count(); counted != 0) return counted;
  // The first caller registers; the outcome is kept for every later one.
  static const int installed = platform::install_fork_handlers(&prepare, &parent, &child);
  return installed;
}

std::uint64_t fork_generation() {
  install_generation_count();
  return generation.load(std::memory_order_relaxed);
}

}  // namespace tickloom
