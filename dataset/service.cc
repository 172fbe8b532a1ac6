// The dataset service's run: subscription, flow control, ticker and stop.
#include "dataset/service.h"

#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "dataset/status.h"
#include "log/plain.h"
#include "mqtt/topic.h"
#include "service/service.h"

namespace drivlet::dataset {
namespace {

using Clock = std::chrono::steady_clock;

// How long a stop waits for the broker to close the connection after the
// DISCONNECT, delivering the records it sent in the meantime (mosquitto
// closes at once). Each of those needs room in the write queue: 2 MiB
// records behind a slow card take tens of milliseconds each, so the bound
// is a second, which a broker that does close never costs.
constexpr unsigned kQuiesceMs = 1000;
// How long a stop reads on for what the broker queued on the connection:
// well inside the unit's stop timeout.
constexpr std::chrono::milliseconds kDrainWait{10000};
// An answer within this time had next to nothing queued before it.
constexpr std::chrono::milliseconds kDrainSettled{100};

double Rate(std::uint64_t n, Clock::duration d) {
  const double secs = std::chrono::duration<double>(d).count();
  return secs > 0 ? static_cast<double>(n) / secs : 0;
}

}  // namespace

DatasetService::DatasetService(Writer& writer, Console& console,
                               log::LevelledLog& log, ServiceOptions options)
    : writer(writer),
      console(console),
      log(log),
      options(std::move(options)),
      queue(
          this->options.queueBytes,
          this->options.write
              ? this->options.write
              : [&writer](std::string_view record) { writer.Write(record); },
          [this] {
            if (mqtt::Client* c = client.load()) c->ResumeReading();
          }) {}

DatasetService::~DatasetService() { queue.Close(); }

void DatasetService::Configure(mqtt::ClientOptions& o) {
  o.cleanSession = false;
  o.defaultPublishHandler = [this](mqtt::Client&, const mqtt::Message& m) {
    OnMessage(m);
  };
  o.mayDeliver = [this] { return MayDeliver(); };
  o.onConnectionLost = [this](const base::Error& cause) { OnLost(cause); };
  o.onConnected = [this] { OnConnected(); };
}

void DatasetService::Attach(mqtt::Client& c) {
  client = &c;
  // A pause that began before the client was known had no one to end it.
  c.ResumeReading();
}

// Messages of the persistent session that arrive before Start has
// subscribed, and those of subscriptions an earlier run left in the
// session.
void DatasetService::OnMessage(const mqtt::Message& m) {
  if (mqtt::TopicMatches(options.recordTopic, m.topic)) return OnRecord(m);
  if (m.topic == kDroppedTopic) return OnDropped(m.payload);
  if (!strayLogged) {
    strayLogged = true;
    log.Warningf(
        "messages on topic %q, which is not the records topic, are dropped "
        "(a subscription an earlier run left in the broker's session)",
        m.topic);
  }
}

void DatasetService::OnRecord(const mqtt::Message& m) {
  received.fetch_add(1, std::memory_order_relaxed);
  queue.Push(m.body, m.payload);
}

void DatasetService::OnDropped(std::string_view payload) {
  const std::string text(payload);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0') return;
  // The first value counts what the broker dropped before this run, for
  // any client: only increments are ours to show.
  if (droppedKnown && n > dropped) {
    log.Warningf("the broker dropped %d messages (%d since it started)",
                 n - dropped, n);
  }
  droppedKnown = true;
  dropped = n;
}

base::Error DatasetService::Start() {
  mqtt::Client& c = *client.load();
  base::Error err = service::RegisterCallback(
      c, options.recordTopic,
      [this](mqtt::Client&, const mqtt::Message& m) { OnRecord(m); });
  {
    base::MutexLock lock(muStop);
    if (err && !stopping) return err;  // else a stop cut it short
  }
  if (!err) {
    log::Plain().Printf("Writing records of topic %s into %s",
                        options.recordTopic, options.datasetDir);
    // Where the broker has no such counter, or refuses it, nothing comes:
    // that is no error.
    (void)c.Subscribe(kDroppedTopic, 0,
                      [this](mqtt::Client&, const mqtt::Message& m) {
                        OnDropped(m.payload);
                      });
  }
  base::MutexLock lock(muStop);
  // Under the lock: a stop that came first finds no ticker to join, and
  // none starts after it.
  if (!stopping) ticker = std::thread([this] { Tick(); });
  while (!done) stopped.Wait(muStop);
  return {};
}

void DatasetService::Stop() {
  std::call_once(once, [this] {
    std::thread t;
    {
      base::MutexLock lock(muStop);
      stopping = true;
      t = std::move(ticker);
    }
    tickWake.NotifyAll();
    if (t.joinable()) t.join();
    // The plain log's lines that follow start on a line of their own.
    console.EndStatus();
    log::Plain().Printf("Stop dataset service");
    // The records' subscription stays: the session keeps it, so the broker
    // holds the records until the next run. But what the broker has
    // already queued on this connection (a backlog while the disk or the
    // process was slow) goes with the connection, so first the records
    // are read on until the broker answers an UNSUBSCRIBE of the dropped
    // counter, which it queues behind them. What was published while that
    // backlog was read is queued behind the answer, so it is asked again
    // until the answer comes at once: then what the broker gets next goes
    // straight onto the socket, and the disconnect reads on until the
    // broker closes it. The queue then writes what it holds.
    if (mqtt::Client* c = client.load()) {
      if (!DrainConnection(*c)) {
        log.Warningf("stopping before the broker sent all it had queued for "
                     "this connection (%d s): those records are lost",
                     kDrainWait.count() / 1000);
      }
      c->Disconnect(kQuiesceMs);
    }
    queue.Close();
    writer.Close();
    console.Line(SummaryLine(writer.Snapshot(), options.datasetDir) + "\n");
    base::MutexLock lock(muStop);
    done = true;
    stopped.NotifyAll();
  });
}

bool DatasetService::DrainConnection(mqtt::Client& c) {
  const auto until = Clock::now() + kDrainWait;
  for (auto asked = Clock::now(); asked < until; asked = Clock::now()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - asked);
    if (!c.Unsubscribe({kDroppedTopic}).WaitFor(left)) return false;
    if (Clock::now() - asked < kDrainSettled) return true;
  }
  return false;
}

// The client tells each outage as it happens, with its cause; it then
// reconnects by itself.
void DatasetService::OnLost(const base::Error& cause) {
  lostAt = Clock::now();
  log.Warningf(
      "connection to the broker lost (%v); its session keeps the records "
      "until the connection is back",
      cause);
  writer.NoteLost(std::chrono::system_clock::now(), cause.Text());
  outage = true;
}

void DatasetService::OnConnected() {
  if (!outage) return;  // the first connection
  outage = false;
  const double secs =
      std::chrono::duration<double>(Clock::now() - lostAt).count();
  log.Infof("connection to the broker restored after %.1f s", secs);
  writer.NoteRestored(std::chrono::system_clock::now());
}

// Every tick: the catalog flush and the status line;
// every progressTicks ticks off a terminal, a progress line.
void DatasetService::Tick() {
  const auto start = Clock::now();
  auto last = start;
  std::uint64_t lastRecords = 0;
  auto lastProgress = last;
  std::uint64_t progressRecords = 0;
  bool quietChecked = false;
  for (int n = 1;; ++n) {
    {
      base::MutexLock lock(muStop);
      const auto deadline = Clock::now() + options.tick;
      while (!stopping && tickWake.WaitUntil(muStop, deadline)) {
      }
      if (stopping) return;
    }
    writer.Flush();
    const Stats st = writer.Snapshot();
    const auto now = Clock::now();
    if (!quietChecked && now - start >= options.quietLimit) {
      quietChecked = true;
      if (received.load(std::memory_order_relaxed) == 0) {
        log.Warningf(
            "nothing received on topic %s since the start, %d s ago",
            options.recordTopic,
            std::chrono::duration_cast<std::chrono::seconds>(now - start)
                .count());
      }
    }
    if (console.Terminal()) {
      console.Status(
          StatusLine(st, Rate(st.records - lastRecords, now - last)));
    } else if (n % options.progressTicks == 0) {
      std::string line = log::LevelledLog::FormatText(
          std::chrono::system_clock::now(), log::Level::kInfo, "progress",
          ProgressFields(
              st, Rate(st.records - progressRecords, now - lastProgress)));
      if (line.empty() || line.back() != '\n') line += '\n';
      console.Line(line);
      lastProgress = now;
      progressRecords = st.records;
    }
    last = now;
    lastRecords = st.records;
  }
}

}  // namespace drivlet::dataset
