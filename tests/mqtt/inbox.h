// Inbox: a message handler for tests that keeps what it was given and lets
// the test thread wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/client.h"
#include "tests/testing/net.h"

namespace drivlet::test {

struct Received {
  std::string handler;  // which handler got it
  std::string topic;
  std::string payload;
  std::thread::id thread;
};

// Safe from any thread.
class Inbox {
 public:
  // A handler that files messages under name.
  mqtt::MessageHandler Handler(std::string name) {
    return [this, name](mqtt::Client&, const mqtt::Message& m) {
      {
        std::lock_guard<std::mutex> lock(mu);
        got.push_back({name, std::string(m.topic), std::string(m.payload),
                       std::this_thread::get_id()});
      }
      changed.notify_all();
    };
  }

  // Waits until at least n messages have arrived; returns all of them.
  std::vector<Received> WaitFor(
      std::size_t n, std::chrono::milliseconds timeout = kDefaultWait) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait_for(lock, timeout, [&] { return got.size() >= n; });
    return got;
  }

  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Received> got;  // guarded by mu
};

}  // namespace drivlet::test
