// NetworkThread: one network thread of the bus client, which any number
// of callers may wait for while exactly one of them joins it.
#pragma once

#include <functional>
#include <thread>

#include "base/mutex.h"

namespace drivlet::mqtt {

// Thread-safe.
class NetworkThread {
 public:
  // Starts body on a thread that never takes the stop signals.
  explicit NetworkThread(std::function<void()> body);
  ~NetworkThread();  // joins, or detaches when run on the thread itself
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // Returns once the thread has ended. Must not run on the thread itself.
  void Join() EXCLUDES(muThread);
  bool Joined() const EXCLUDES(muThread);
  // True on the thread itself.
  bool IsCurrent() const { return std::this_thread::get_id() == id; }

 private:
  // Held across the join, so that a second caller returns only once the
  // first has joined.
  mutable base::Mutex muThread;
  std::thread thread GUARDED_BY(muThread);
  std::thread::id id;  // set before anyone else sees this object
};

}  // namespace drivlet::mqtt
