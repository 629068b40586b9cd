// What the core knows of a job's callable: something it can attempt once.
//
// The core never sees a Python object. The module surface implements
// Callback over a Python callable (calling it under the interpreter lock
// that the worker holds for its turn, and deferring the final reference release when the destroying
// thread does not hold that lock); tests implement it with plain C++.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tickloom {

// The final outcome of a run, or the result of one attempt.
struct Outcome {
  std::optional<std::string> failure;  // absent on success
  // The embedder's own object for the failure (the module's: the exception),
  // opaque to the core, which only passes it on to the event sink; null on
  // success, and when the embedder keeps none.
  std::shared_ptr<void> cause;

  static Outcome success() { return {}; }
  static Outcome failed(std::string text) { return {std::move(text), nullptr}; }
  bool ok() const { return !failure.has_value(); }
};

class Callback {
 public:
  virtual ~Callback() = default;
  // Calls the job once. Called on a worker thread that holds no lock of the
  // scheduler; under the module, the worker's turn already holds the
  // interpreter lock.
  virtual Outcome attempt() = 0;

  // Reports each object of the embedder that this callback keeps alive to
  // `visit`, stopping at the first nonzero result, which it returns. The
  // embedder's garbage collector uses it to see the references the core
  // holds; a callback that holds none reports nothing.
  using Visitor = int (*)(void* object, void* context);
  virtual int visit_held(Visitor, void*) const { return 0; }
};

using CallbackPtr = std::shared_ptr<Callback>;

}  // namespace tickloom
