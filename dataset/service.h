// DatasetService: dv-dataset's run: the records topic into the writer,
// with flow control towards the bus client, the status and progress lines,
// the outages and the broker's dropped-message counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "dataset/console.h"
#include "dataset/write_queue.h"
#include "dataset/writer.h"
#include "log/levelled.h"
#include "mqtt/client.h"
#include "service/part.h"

namespace drivlet::dataset {

// Bytes of records waiting for the disk before the bus client stops
// reading: four records of a 2 MiB camera, well within the writer's
// memory.
inline constexpr std::size_t kWriteQueueBytes = 8u << 20;

// The broker's count of messages it threw away (where it publishes one).
inline constexpr char kDroppedTopic[] = "$SYS/broker/publish/messages/dropped";

struct ServiceOptions {
  std::string recordTopic;
  std::string datasetDir;  // as the user named it, for the lines
  std::size_t queueBytes = kWriteQueueBytes;
  // The catalog flush and status line come every tick; a progress line
  // every progressTicks ticks when standard error is not a terminal.
  std::chrono::milliseconds tick{1000};
  int progressTicks = 10;
  // A records topic on which nothing arrives this long after the start
  // gets one line.
  std::chrono::milliseconds quietLimit{60000};
  // How a record reaches the disk; empty: the writer's Write.
  std::function<void(std::string_view record)> write;
};

// Configure and Attach on the main thread before Start; Start there too,
// Stop from the signal watcher or the main thread: the first call
// finishes the records in hand, syncs and prints the summary, and later
// calls wait until that is done. Handlers run on the client's network
// thread. Lock order: muStop, then the queue's.
class DatasetService : public service::Part {
 public:
  // Borrows writer, console and log for its whole life; starts the write
  // queue's thread.
  DatasetService(Writer& writer, Console& console, log::LevelledLog& log,
                 ServiceOptions options);
  ~DatasetService() override;
  DatasetService(const DatasetService&) = delete;
  DatasetService& operator=(const DatasetService&) = delete;

  // Fills in what the service needs of its client before the client
  // exists: a persistent session (the broker keeps the subscription and
  // queues the records while the process is away), the default handler
  // (the queued records may come right after the connection is made,
  // before Start subscribes) and mayDeliver (the write queue's bound).
  void Configure(mqtt::ClientOptions& options);
  // The client made with those options; borrowed until the process ends.
  void Attach(mqtt::Client& client);

  // Subscribes the records topic, then runs until Stop has done its work.
  base::Error Start() override;
  void Stop() override;

  // Whether the write queue is within its bound (the client's mayDeliver).
  bool MayDeliver() { return queue.HasRoom(); }

 private:
  void OnMessage(const mqtt::Message& m);
  void OnRecord(const mqtt::Message& m);
  void OnDropped(std::string_view payload);
  void Tick();
  void OnLost(const base::Error& cause);
  void OnConnected();
  // Reads on until the broker has sent what it queued for the connection;
  // false when kDrainWait ran out first.
  bool DrainConnection(mqtt::Client& c);

  Writer& writer;
  Console& console;
  log::LevelledLog& log;
  const ServiceOptions options;
  std::atomic<mqtt::Client*> client{nullptr};
  std::atomic<std::uint64_t> received{0};
  std::once_flag once;

  // The network thread's own state.
  bool droppedKnown = false;
  std::uint64_t dropped = 0;
  bool strayLogged = false;
  bool outage = false;
  std::chrono::steady_clock::time_point lostAt;

  base::Mutex muStop;
  base::CondVar tickWake;  // wakes the ticker on stop
  base::CondVar stopped;   // wakes Start once done
  std::thread ticker GUARDED_BY(muStop);
  bool stopping GUARDED_BY(muStop) = false;
  bool done GUARDED_BY(muStop) = false;

  WriteQueue queue;  // last: its thread writes into writer
};

}  // namespace drivlet::dataset
