// dv-dataset: subscribes the records topic and keeps every record as a
// dataset on disk, until SIGINT or SIGTERM.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "base/version.h"
#include "cli/connect.h"
#include "cli/exit.h"
#include "cli/flags.h"
#include "cmd/dv-dataset/check_command.h"
#include "cmd/dv-dataset/commands.h"
#include "dataset/console.h"
#include "dataset/service.h"
#include "dataset/writer.h"
#include "flag/flag.h"
#include "log/levelled.h"
#include "log/plain.h"
#include "mqtt/client.h"

namespace {

using namespace drivlet;

constexpr char kDefaultClientId[] = "drivlet-dataset";
constexpr char kDefaultDir[] = "dataset";
constexpr std::int64_t kDefaultMinFreeBytes = std::int64_t{1} << 30;
constexpr unsigned kQuiesceMs = 50;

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
    {"check", dataset::CheckCommand},   {"info", dvdataset::RunInfo},
    {"review", dvdataset::RunReview},   {"exclude", dvdataset::RunExclude},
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

  dataset::ServiceOptions serviceOptions;
  serviceOptions.recordTopic = s.recordTopic;
  serviceOptions.datasetDir = s.datasetDir;
  static dataset::DatasetService* const service = new dataset::DatasetService(
      *writer, *console, *logger, std::move(serviceOptions));
  // The service takes the records the broker kept for this client id as
  // soon as the connection is made.
  mqtt::ClientOptions clientOptions =
      cli::NewClientOptions(s.mqttBroker, s.username, s.password, s.clientId);
  service->Configure(clientOptions);
  auto [connected, err] = cli::ConnectWith(std::move(clientOptions));
  if (err) {
    log::Plain().Fatalf("unable to connect to mqtt bus at %s: %v",
                        cli::DisplayUri(s.mqttBroker), err);
  }
  static mqtt::Client* const client = connected.release();
  service->Attach(*client);

  cli::HandleExit(*service);
  // Start returns once a stop has finished its work.
  if (base::Error startErr = service->Start()) {
    client->Disconnect(kQuiesceMs);
    log::Plain().Fatalf("unable to start service: %v", startErr);
  }
  Exit(0);
}
