#include "dataset/write_queue.h"

#include <utility>

#include "base/stop_signals.h"

namespace drivlet::dataset {

WriteQueue::WriteQueue(std::size_t maxBytes, Sink sink)
    : maxBytes(maxBytes), sink(std::move(sink)) {
  // SIGINT and SIGTERM go to the process's signal watcher, never to it.
  thread = base::StartWithoutStopSignals("dataset-write", [this] { Run(); });
}

WriteQueue::~WriteQueue() { Close(); }

void WriteQueue::Push(std::shared_ptr<const void> owner,
                      std::string_view record) {
  std::unique_lock<std::mutex> lock(mu);
  const auto idle = [this] { return items.empty() && !writing; };
  room.wait(lock, [&] {
    if (closing) return idle();
    return idle() || queued + record.size() <= maxBytes;
  });
  if (closing) {
    // The writing thread is done or about to return: one writer at a time.
    lock.unlock();
    sink(record);
    return;
  }
  items.push_back(Item{std::move(owner), record});
  queued += record.size();
  ready.notify_one();
}

void WriteQueue::Close() {
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard<std::mutex> lock(mu);
      closing = true;
    }
    ready.notify_one();
    room.notify_all();
    thread.join();
  });
}

void WriteQueue::Run() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    ready.wait(lock, [this] { return closing || !items.empty(); });
    if (items.empty()) return;  // closing, and all is written
    Item item = std::move(items.front());
    items.pop_front();
    writing = true;
    lock.unlock();
    sink(item.record);
    item.owner.reset();  // the client may reuse the bytes now
    lock.lock();
    writing = false;
    queued -= item.record.size();
    room.notify_all();
  }
}

}  // namespace drivlet::dataset
