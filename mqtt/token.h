// Token: the completion handle every request of the bus client returns.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"

namespace drivlet::mqtt {

// A completion handle. Every request completes exactly once; Wait has no
// time limit of its own. Copies share one state; safe from any thread.
class Token {
 public:
  // A token that is already complete with err.
  static Token Completed(base::Error err = {});
  // A token that completes when Complete is first called.
  static Token Pending();

  // Blocks until the request has completed.
  void Wait() const;
  // Waits at most timeout; true if the request has completed.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  bool Done() const;
  // The request's error; success until it has completed with one.
  base::Error Error() const;

  // Completes the request; later calls do nothing. Returns false if it had
  // already completed. Used by the client itself.
  bool Complete(base::Error err) const;

 private:
  struct State;
  explicit Token(std::shared_ptr<State> state);
  std::shared_ptr<State> state;
};

}  // namespace drivlet::mqtt
