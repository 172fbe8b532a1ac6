// Completion handles: a mutex, a condition variable and a flag per request.
#include <condition_variable>
#include <mutex>
#include <utility>

#include "mqtt/client.h"

namespace drivlet::mqtt {

struct Token::State {
  std::mutex mu;
  std::condition_variable done;
  bool complete = false;  // guarded by mu
  base::Error err;        // guarded by mu
};

Token::Token(std::shared_ptr<State> state) : state(std::move(state)) {}

Token Token::Completed(base::Error err) {
  Token t = Pending();
  t.Complete(std::move(err));
  return t;
}

Token Token::Pending() { return Token(std::make_shared<State>()); }

void Token::Wait() const {
  std::unique_lock<std::mutex> lock(state->mu);
  state->done.wait(lock, [this] { return state->complete; });
}

bool Token::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state->mu);
  return state->done.wait_for(lock, timeout,
                              [this] { return state->complete; });
}

bool Token::Done() const {
  std::lock_guard<std::mutex> lock(state->mu);
  return state->complete;
}

base::Error Token::Error() const {
  std::lock_guard<std::mutex> lock(state->mu);
  return state->err;
}

bool Token::Complete(base::Error err) const {
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->complete) return false;
    state->complete = true;
    state->err = std::move(err);
  }
  state->done.notify_all();
  return true;
}

}  // namespace drivlet::mqtt
