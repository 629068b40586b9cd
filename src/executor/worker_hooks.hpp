// The calls a worker makes into its embedder, and the scoped turn guards
// built on them.
#pragma once

namespace tickloom {

// Calls made on every worker thread: once when it starts, before it takes
// any item, and once when it is about to end. The module surface uses them to
// keep one interpreter thread state for the worker's whole life.
//
// In between, the worker runs items in turns: begin_turn() before it takes
// its first item, end_turn() after its last, and the two around every wait
// it makes inside a turn (a back-off). The module takes the interpreter lock
// in begin_turn() and gives it up in end_turn(), so a worker claims items
// only while it holds that lock and runs them back to back under one taking
// of it. Neither may throw; both run with no lock of the scheduler held.
class WorkerHooks {
 public:
  virtual ~WorkerHooks() = default;
  virtual void on_worker_start() {}
  virtual void on_worker_end() {}
  virtual void begin_turn() {}
  virtual void end_turn() {}
};

// A worker's turn for the guard's life.
class WorkerTurn {
 public:
  explicit WorkerTurn(WorkerHooks& hooks) : hooks_(hooks) { hooks_.begin_turn(); }
  ~WorkerTurn() { hooks_.end_turn(); }
  WorkerTurn(const WorkerTurn&) = delete;
  WorkerTurn& operator=(const WorkerTurn&) = delete;

 private:
  WorkerHooks& hooks_;
};

// A pause in a worker's turn for the guard's life, for a wait that must not
// keep the runtime lock.
class WorkerTurnPause {
 public:
  explicit WorkerTurnPause(WorkerHooks& hooks) : hooks_(hooks) { hooks_.end_turn(); }
  ~WorkerTurnPause() { hooks_.begin_turn(); }
  WorkerTurnPause(const WorkerTurnPause&) = delete;
  WorkerTurnPause& operator=(const WorkerTurnPause&) = delete;

 private:
  WorkerHooks& hooks_;
};

}  // namespace tickloom
