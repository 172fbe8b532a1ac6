#include "dataset/write_queue.h"

#include <utility>

#include "base/stop_signals.h"

namespace drivlet::dataset {

WriteQueue::WriteQueue(std::size_t maxBytes, Sink sink,
                       std::function<void()> onRoom)
    : maxBytes(maxBytes), sink(std::move(sink)), onRoom(std::move(onRoom)) {
  // SIGINT and SIGTERM go to the process's signal watcher, never to it.
  thread = base::StartWithoutStopSignals("dataset-write", [this] { Run(); });
}

WriteQueue::~WriteQueue() { Close(); }

void WriteQueue::Push(std::shared_ptr<const void> owner,
                      std::string_view record) {
  {
    base::MutexLock lock(mu);
    if (!closing) {
      items.push_back(Item{std::move(owner), record});
      queued += record.size();
      ready.NotifyAll();
      return;
    }
    // The writing thread is done or about to be: one writer at a time.
    while (!items.empty() || writing) idle.Wait(mu);
  }
  sink(record);
}

bool WriteQueue::HasRoom() {
  base::MutexLock lock(mu);
  return WithinBound();
}

std::size_t WriteQueue::Queued() {
  base::MutexLock lock(mu);
  return queued;
}

void WriteQueue::Close() {
  std::call_once(closeOnce, [this] {
    {
      base::MutexLock lock(mu);
      closing = true;
    }
    ready.NotifyAll();
    thread.join();
  });
}

void WriteQueue::Run() {
  mu.Lock();
  for (;;) {
    while (!closing && items.empty()) ready.Wait(mu);
    if (items.empty()) {  // closing, and all is written
      idle.NotifyAll();
      mu.Unlock();
      return;
    }
    Item item = std::move(items.front());
    items.pop_front();
    writing = true;
    mu.Unlock();
    sink(item.record);
    item.owner.reset();  // the client may reuse the bytes now
    mu.Lock();
    writing = false;
    const bool wasOver = !WithinBound();
    queued -= item.record.size();
    if (wasOver && WithinBound() && onRoom) {
      mu.Unlock();
      onRoom();
      mu.Lock();
    }
  }
}

}  // namespace drivlet::dataset
