// dv-dataset: subscribes the records topic and keeps every record as a
// dataset on disk, until SIGINT or SIGTERM.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/version.h"
#include "cli/connect.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "cmd/dv-dataset/check_command.h"
#include "cmd/dv-dataset/commands.h"
#include "dataset/console.h"
#include "dataset/status.h"
#include "dataset/write_queue.h"
#include "dataset/writer.h"
#include "flag/flag.h"
#include "log/levelled.h"
#include "log/plain.h"
#include "mqtt/client.h"
#include "service/part.h"
#include "service/service.h"

namespace {

using namespace drivlet;
using Clock = std::chrono::steady_clock;

constexpr char kDefaultClientId[] = "drivlet-dataset";
constexpr char kDefaultDir[] = "dataset";
constexpr std::int64_t kDefaultMinFreeBytes = std::int64_t{1} << 30;
constexpr unsigned kQuiesceMs = 50;
constexpr std::chrono::seconds kTick{1};
constexpr int kProgressTicks = 10;  // the progress line off a terminal
// Bytes of records waiting for the disk before the network thread waits
// too: four records of a 2 MiB camera, well within the writer's memory.
constexpr std::size_t kWriteQueueBytes = 8u << 20;

// The settings. They live as long as the process: the option set keeps
// references to them.
struct Settings {
  std::string mqttBroker;
  std::string username;
  std::string password;
  std::string clientId;
  std::string recordTopic;
  std::string datasetDir;
  std::uint64_t minFreeBytes = kDefaultMinFreeBytes;
};

// A bad setting: the message and the usage text, status 2, as the parser
// does for bad syntax.
[[noreturn]] void UsageError(const std::string& message) {
  std::string text = message + "\n" + flag::CommandLine().UsageText();
  std::fputs(text.c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

// Fills s from the environment and the arguments. Ends the process on a
// parse error or a senseless value (status 2) or a help request (0).
void ReadSettings(Settings& s, int argc, char** argv) {
  flag::FlagSet& flags = flag::CommandLine();
  cli::InitConnectionFlagSet(flags, "MQTT_DATASET_CLIENT_ID", kDefaultClientId,
                             s.mqttBroker, s.username, s.password, s.clientId);
  cli::SetDefaultValueFromEnv(s.recordTopic, "MQTT_TOPIC_RECORDS", "");
  flags.String("mqtt-topic-records", s.recordTopic,
               "Mqtt topic of the record messages to keep, use "
               "MQTT_TOPIC_RECORDS if args not set");
  cli::SetDefaultValueFromEnv(s.datasetDir, "DATASET_DIR", kDefaultDir);
  flags.String("dataset-dir", s.datasetDir,
               "Folder of the dataset, one folder per record set in it, use "
               "DATASET_DIR env if arg not set");
  flags.Bytes("min-free-bytes", s.minFreeBytes,
              "Free bytes below which records are not written");
  flags.Version(std::string("dv-dataset ") + base::kVersion);
  flag::ParseCommandLine(argc, argv);
  if (!flags.Args().empty()) {
    UsageError("unexpected argument: " + flags.Args().front());
  }
  if (s.recordTopic.empty()) {
    UsageError(
        "no records topic: set -mqtt-topic-records or "
        "MQTT_TOPIC_RECORDS");
  }
  if (s.datasetDir.empty()) UsageError("empty -dataset-dir");
}

// Runs the writer on the records topic and shows its progress. Start on
// the main thread; Stop from the signal watcher or the main thread: the
// first call finishes the record in hand, syncs and prints the summary,
// and later calls wait until that is done.
class DatasetService : public service::Part {
 public:
  DatasetService(mqtt::Client& client, dataset::Writer& writer,
                 dataset::Console& console, const Settings& s)
      : client(client),
        writer(writer),
        console(console),
        s(s),
        queue(kWriteQueueBytes,
              [&writer](std::string_view record) { writer.Write(record); }) {}

  base::Error Start() override {
    base::Error err = service::RegisterCallback(
        client, s.recordTopic, [this](mqtt::Client&, const mqtt::Message& m) {
          queue.Push(m.body, m.payload);
        });
    {
      std::lock_guard<std::mutex> lock(muStop);
      if (err && !stopping) return err;  // else a stop cut it short
    }
    if (!err) {
      log::Plain().Printf("Writing records of topic %s into %s", s.recordTopic,
                          s.datasetDir);
    }
    std::unique_lock<std::mutex> lock(muStop);
    // Under the lock: a stop that came first finds no ticker to join, and
    // none starts after it.
    if (!stopping) ticker = std::thread([this] { Tick(); });
    stopped.wait(lock, [this] { return done; });
    return {};
  }

  void Stop() override {
    std::call_once(once, [this] {
      {
        std::lock_guard<std::mutex> lock(muStop);
        stopping = true;
      }
      tick.notify_all();
      if (ticker.joinable()) ticker.join();
      // The plain log's lines that follow start on a line of their own.
      console.EndStatus();
      // The disconnect waits for the record in hand; the queue then writes
      // what it holds.
      service::StopService("dataset", client, {s.recordTopic});
      queue.Close();
      writer.Close();
      console.Line(dataset::SummaryLine(writer.Snapshot(), s.datasetDir) +
                   "\n");
      std::lock_guard<std::mutex> lock(muStop);
      done = true;
      stopped.notify_all();
    });
  }

 private:
  // Once a second: the catalog flush and the status line; every ten
  // seconds off a terminal, a progress line.
  void Tick() {
    auto last = Clock::now();
    std::uint64_t lastRecords = 0;
    auto lastProgress = last;
    std::uint64_t progressRecords = 0;
    for (int n = 1;; ++n) {
      {
        std::unique_lock<std::mutex> lock(muStop);
        if (tick.wait_for(lock, kTick, [this] { return stopping; })) return;
      }
      writer.Flush();
      const dataset::Stats st = writer.Snapshot();
      const auto now = Clock::now();
      if (console.Terminal()) {
        console.Status(dataset::StatusLine(
            st, Rate(st.records - lastRecords, now - last)));
      } else if (n % kProgressTicks == 0) {
        std::string line = log::LevelledLog::FormatText(
            std::chrono::system_clock::now(), log::Level::kInfo, "progress",
            dataset::ProgressFields(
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

  static double Rate(std::uint64_t n, Clock::duration d) {
    const double secs = std::chrono::duration<double>(d).count();
    return secs > 0 ? static_cast<double>(n) / secs : 0;
  }

  mqtt::Client& client;
  dataset::Writer& writer;
  dataset::Console& console;
  const Settings& s;
  std::once_flag once;
  std::mutex muStop;
  std::thread ticker;               // started under muStop
  std::condition_variable tick;     // wakes the ticker on stop
  std::condition_variable stopped;  // wakes Start once done
  bool stopping = false;            // guarded by muStop
  bool done = false;                // guarded by muStop
  dataset::WriteQueue queue;        // last: its thread writes into writer
};

// Ends the process without running static destructors: the signal watcher
// may still be using what they would destroy.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// The subcommands: `dv-dataset NAME ...` runs NAME instead of the writer.
struct Command {
  const char* name;
  int (*run)(int argc, char** argv);
};
const Command kCommands[] = {
    {"check", dataset::CheckCommand},
    {"info", dvdataset::RunInfo},
    {"review", dvdataset::RunReview},
    {"exclude", dvdataset::RunExclude},
    {"include", dvdataset::RunInclude},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Command& c : kCommands) {
    if (argc > 1 && std::string_view(argv[1]) == c.name) {
      Exit(c.run(argc - 1, argv + 1));
    }
  }
  static Settings s;
  ReadSettings(s, argc, argv);

  // Never freed: the signal watcher, the client's network thread and the
  // write queue's thread use them until the process ends.
  static dataset::Console* const console =
      new dataset::Console(::isatty(STDERR_FILENO) == 1);
  static log::LevelledLog* const logger = new log::LevelledLog(
      [](std::string_view line) { console->Line(line); },
      std::chrono::system_clock::now, [] { return console->Terminal(); });

  dataset::WriterOptions options;
  options.dir = s.datasetDir;
  options.minFreeBytes = static_cast<std::uint64_t>(s.minFreeBytes);
  options.log = logger;
  auto [opened, openErr] = dataset::Writer::Open(std::move(options));
  if (openErr) log::Plain().Fatalf("%v", openErr);
  static dataset::Writer* const writer = opened.release();

  auto [connected, err] =
      cli::Connect(s.mqttBroker, s.username, s.password, s.clientId);
  if (err) log::Plain().Fatalf("unable to connect to mqtt bus: %v", err);
  static mqtt::Client* const client = connected.release();

  static DatasetService* const service =
      new DatasetService(*client, *writer, *console, s);
  cli::HandleExit(*service);
  // Start returns once a stop has finished its work.
  if (base::Error startErr = service->Start()) {
    client->Disconnect(kQuiesceMs);
    log::Plain().Fatalf("unable to start service: %v", startErr);
  }
  Exit(0);
}
