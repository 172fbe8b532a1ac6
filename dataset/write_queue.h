// WriteQueue: the records between the client's network thread and the
// thread that writes them to disk, bounded in bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace drivlet::dataset {

// The network thread must not wait for the disk: a record left in the
// socket while an image is written is read cold, and a slow card would
// hold up the keep-alive. So the handler only queues the received record
// (no copy: the client's body keeps its bytes) and one thread of the
// queue's own writes them, in order. When the disk falls behind by more
// than maxBytes, Push waits, and the broker is held back through TCP:
// nothing is dropped.
class WriteQueue {
 public:
  using Sink = std::function<void(std::string_view record)>;

  // Starts the writing thread, which calls sink for each record, with
  // SIGINT and SIGTERM blocked.
  WriteQueue(std::size_t maxBytes, Sink sink);
  ~WriteQueue();  // Close
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues record, whose bytes owner keeps valid. Waits while more than
  // maxBytes are queued, except that an empty queue takes any record.
  // Once Close has begun, the record is written on the calling thread after
  // the queue has drained.
  void Push(std::shared_ptr<const void> owner, std::string_view record);

  // Writes what is queued, then ends the writing thread. Idempotent.
  void Close();

 private:
  struct Item {
    std::shared_ptr<const void> owner;
    std::string_view record;
  };
  void Run();

  const std::size_t maxBytes;
  const Sink sink;

  std::mutex mu;
  std::condition_variable ready;  // a record queued, or closing
  std::condition_variable room;   // bytes left the queue
  std::deque<Item> items;         // guarded by mu
  std::size_t queued = 0;         // bytes in items; guarded by mu
  bool closing = false;           // guarded by mu
  bool writing = false;           // the thread holds a record; guarded by mu

  std::once_flag closeOnce;
  std::thread thread;
};

}  // namespace drivlet::dataset
