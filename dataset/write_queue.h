// WriteQueue: the records between the client's network thread and the
// thread that writes them to disk, bounded in bytes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace drivlet::dataset {

// The network thread must never wait for the disk: it also keeps the
// connection alive, and a broker drops a client that stays silent. So the
// handler only queues the received record (no copy: the client's body
// keeps its bytes) and one thread of the queue's own writes them, in
// order. Push always takes the record; once more than maxBytes wait (the
// record in writing included), HasRoom says so, the bus client stops
// reading (the broker then holds the records), and onRoom is called on
// the writing thread when the queue is back within its bound.
// Thread-safe.
class WriteQueue {
 public:
  using Sink = std::function<void(std::string_view record)>;

  // Starts the writing thread, which calls sink for each record, with
  // SIGINT and SIGTERM blocked. onRoom may be empty; it must not wait.
  WriteQueue(std::size_t maxBytes, Sink sink,
             std::function<void()> onRoom = {});
  ~WriteQueue();  // Close
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues record, whose bytes owner keeps valid; never waits. Once Close
  // has begun, the record is written on the calling thread after the
  // queue has drained.
  void Push(std::shared_ptr<const void> owner, std::string_view record);

  // Whether at most maxBytes wait, so that one more record may come.
  bool HasRoom();

  // Bytes waiting, the record in writing included.
  std::size_t Queued();

  // Writes what is queued, then ends the writing thread. Idempotent.
  void Close();

 private:
  struct Item {
    std::shared_ptr<const void> owner;
    std::string_view record;
  };
  void Run();
  bool WithinBound() REQUIRES(mu) { return queued <= maxBytes; }

  const std::size_t maxBytes;
  const Sink sink;
  const std::function<void()> onRoom;

  base::Mutex mu;
  base::CondVar ready;  // a record queued, or closing
  base::CondVar idle;   // nothing queued or in writing
  std::deque<Item> items GUARDED_BY(mu);
  std::size_t queued GUARDED_BY(mu) = 0;  // bytes in items and in writing
  bool closing GUARDED_BY(mu) = false;
  bool writing GUARDED_BY(mu) = false;  // the thread holds a record

  std::once_flag closeOnce;
  std::thread thread;
};

}  // namespace drivlet::dataset
