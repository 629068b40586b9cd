// A process-wide object that is never destroyed.
//
// Threads of ours can still run while the process exits (a job that calls
// sys.exit() ends the process from a worker), so globals they touch must not
// be torn down by static destructors underneath them.
//
// Example:
//   static NoDestructor<Mutex> mutex;
//   MutexLock lock(*mutex);
#pragma once

#include <new>
#include <utility>

namespace tickloom {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(&storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& operator*() { return *get(); }
  T* operator->() { return get(); }
  T* get() { return std::launder(reinterpret_cast<T*>(&storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace tickloom
