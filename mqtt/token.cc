// Completion handles: a mutex, a condition variable and a flag per request.
#include "mqtt/token.h"

#include <chrono>
#include <utility>

#include "base/mutex.h"

namespace drivlet::mqtt {

// Implements a one-shot completion flag shared by all copies of a handle. Complete sets the flag
// and the error together under the mutex, then wakes every waiter; the waiting calls loop on the
// flag, so a spurious wake-up does no harm.
struct Token::State {
  base::Mutex mu;
  base::CondVar done;
  bool complete GUARDED_BY(mu) = false;
  base::Error err GUARDED_BY(mu);
};

Token::Token(std::shared_ptr<State> state) : state(std::move(state)) {}

Token Token::Completed(base::Error err) {
  Token t = Pending();
  t.Complete(std::move(err));
  return t;
}

Token Token::Pending() { return Token(std::make_shared<State>()); }

void Token::Wait() const {
  base::MutexLock lock(state->mu);
  while (!state->complete) state->done.Wait(state->mu);
}

bool Token::WaitFor(std::chrono::milliseconds timeout) const {
  // Fixed once, so repeated wake-ups cannot stretch the total wait beyond timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(state->mu);
  while (!state->complete) {
    // The flag is read once more, as completion may coincide with the deadline.
    if (!state->done.WaitUntil(state->mu, deadline)) return state->complete;
  }
  return true;
}

bool Token::Done() const {
  base::MutexLock lock(state->mu);
  return state->complete;
}

base::Error Token::Error() const {
  base::MutexLock lock(state->mu);
  return state->err;
}

bool Token::Complete(base::Error err) const {
  {
    base::MutexLock lock(state->mu);
    // The first completion wins; a later error is dropped.
    if (state->complete) return false;
    state->complete = true;
    state->err = std::move(err);
  }
  // Notified after unlocking, so woken waiters need not queue behind this thread for the mutex.
  state->done.NotifyAll();
  return true;
}

}  // namespace drivlet::mqtt
