// Part: the contract of a bus service that the entry point starts and the
// signal watcher stops.
#pragma once

#include "base/error.h"

namespace drivlet::service {

// A service run by the entry point. Start is called once, on the main
// thread; Stop comes from another thread, possibly more than once.
class Part {
 public:
  virtual ~Part() = default;

  // Starts the service. May block for the whole life of the service; an
  // error means that it failed to start.
  virtual base::Error Start() = 0;

  // Ends the service and lets a blocked Start return. Safe from any thread
  // and callable any number of times; only the first call takes effect.
  virtual void Stop() = 0;
};

}  // namespace drivlet::service
