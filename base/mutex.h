// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable
// with the annotations Clang's thread-safety analysis needs (the standard
// library's own types carry none).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace drivlet::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu.lock(); }
  void Unlock() RELEASE() { mu.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu;
};

// Holds mu for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu(mu) { mu.Lock(); }
  ~MutexLock() RELEASE() { mu.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu;
};

// Waits release mu while they sleep and hold it again when they return;
// callers loop on their own condition.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // False once deadline has passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu, std::adopt_lock);
    bool early = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return early;
  }
  void NotifyAll() { cv.notify_all(); }

 private:
  std::condition_variable cv;
};

}  // namespace drivlet::base
