// tap: subscribes the records topic and prints, per record set, the number
// of records, their rate, the frame size and the steering range, and
// reports gaps as they come; can save the frames of one record set to a
// folder. Ends after a quiet spell or a time-out, or with -follow only on
// SIGINT or SIGTERM, showing a status line meanwhile.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/stop_signals.h"
#include "base/version.h"
#include "dataset/status.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "flag/flag.h"
#include "log/levelled.h"
#include "mqtt/client.h"
#include "tools/gaps.h"
#include "tools/options.h"

namespace {

using namespace drivlet;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSubscribeWait{35};
constexpr unsigned kQuiesceMs = 250;
// The follow mode's status: rewritten in place on a terminal, otherwise
// one line now and then so that a log stays readable.
constexpr std::chrono::seconds kTerminalStatusEvery{1};
constexpr std::chrono::seconds kLogStatusEvery{10};
// A records topic on which nothing arrives this long after the start is
// named once: a typo in a topic is otherwise silent.
constexpr std::chrono::seconds kSilenceNoted{60};

struct Settings {
  tools::BusSettings bus;
  std::string recordTopic;
  int64_t idleSeconds = 3;
  int64_t timeoutSeconds = 120;
  bool follow = false;
  std::string saveDir;
  std::string saveSet = "1";
  int64_t maxFrameIntervalMs = 1000;
  int64_t maxSteeringAgeMs = 500;
};

// Standard output for reports and the summary, standard error for notes
// and the status line; on a terminal the status line is cleared before a
// report or note so that they never mix. Safe from any thread.
class Console {
 public:
  explicit Console(bool terminal) : terminal(terminal) {}

  void Report(const std::string& line) { Line(stdout, line); }
  void Note(const std::string& line) { Line(stderr, line); }
  // line without a newline of its own; a key=value line comes with one.
  void Status(std::string line) {
    base::MutexLock lock(muConsole);
    if (terminal) {
      std::fprintf(stderr, "\r\x1b[K%s", line.c_str());
      statusShown = true;
    } else {
      if (line.empty() || line.back() != '\n') line += '\n';
      std::fputs(line.c_str(), stderr);
    }
    std::fflush(stderr);
  }
  void EndStatus() {
    base::MutexLock lock(muConsole);
    ClearStatus();
  }

 private:
  void Line(FILE* stream, const std::string& line) {
    base::MutexLock lock(muConsole);
    ClearStatus();
    std::fprintf(stream, "%s\n", line.c_str());
    std::fflush(stream);
  }
  void ClearStatus() REQUIRES(muConsole) {
    if (!statusShown) return;
    std::fprintf(stderr, "\r\x1b[K");
    std::fflush(stderr);
    statusShown = false;
  }

  const bool terminal;
  base::Mutex muConsole;
  bool statusShown GUARDED_BY(muConsole) = false;
};

struct RecordSet {
  std::string id;
  uint64_t records = 0;
  Clock::time_point first, last;
  size_t minFrame = SIZE_MAX, maxFrame = 0;
  float minSteering = 0, maxSteering = 0;
};

struct Counts {
  size_t sets = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t undecodable = 0;
  uint64_t gaps = 0;
};

// What the tap has seen. Filled on the client's network thread, read by
// main; the fields below muStats are guarded by it, gaps is used by the
// handler only.
class Stats {
 public:
  Stats(const Settings& s, Console& console)
      : s(s),
        console(console),
        gaps({std::chrono::milliseconds(s.maxFrameIntervalMs),
              std::chrono::milliseconds(s.maxSteeringAgeMs)}) {}

  void OnRecord(const mqtt::Message& m) {
    auto [rec, err] = events::DecodeAs<events::RecordMessage>(m.payload);
    std::vector<std::string> reports;
    if (rec) reports = gaps.Check(*rec);
    static const std::string kNoFrame;
    const std::string& frame = rec ? rec->frame().frame() : kNoFrame;
    uint64_t frameNo = 0;  // the frame's number in its set when it is saved
    {
      base::MutexLock lock(muStats);
      lastArrival = Clock::now();
      counts.bytes += m.payload.size();
      if (err) {
        ++counts.undecodable;
        return;
      }
      counts.gaps += reports.size();
      size_t index = Find(rec->recordset());
      RecordSet& set = sets[index];
      float steering = rec->steering().steering();
      if (set.records == 0) {
        set.first = lastArrival;
        set.minSteering = set.maxSteering = steering;
      }
      ++set.records;
      ++counts.records;
      set.last = lastArrival;
      set.minFrame = std::min(set.minFrame, frame.size());
      set.maxFrame = std::max(set.maxFrame, frame.size());
      set.minSteering = std::min(set.minSteering, steering);
      set.maxSteering = std::max(set.maxSteering, steering);
      if (Saving(index)) frameNo = set.records;
    }
    for (const std::string& r : reports) console.Report("gap: " + r);
    // Written outside the lock; main reads the count only after the client
    // has stopped delivering.
    if (frameNo != 0 && Save(frameNo, frame)) {
      base::MutexLock lock(muStats);
      ++saved;
    }
  }

  // The moment of the last record, if one has arrived.
  bool LastArrival(Clock::time_point& t) {
    base::MutexLock lock(muStats);
    t = lastArrival;
    return !sets.empty() || counts.undecodable > 0;
  }

  Counts Snapshot() {
    base::MutexLock lock(muStats);
    Counts c = counts;
    c.sets = sets.size();
    return c;
  }

  // Prints the summary; returns the number of records seen.
  uint64_t Print() {
    base::MutexLock lock(muStats);
    for (const RecordSet& set : sets) {
      double span = std::chrono::duration<double>(set.last - set.first).count();
      double rate = span > 0 ? double(set.records - 1) / span : 0;
      std::string frame = std::to_string(set.minFrame);
      if (set.maxFrame != set.minFrame) {
        frame += ".." + std::to_string(set.maxFrame);
      }
      std::printf(
          "record set %s: %llu records, %.1f records/s, frame %s bytes, "
          "steering %.3f..%.3f\n",
          tools::Printable(set.id).c_str(),
          static_cast<unsigned long long>(set.records), rate, frame.c_str(),
          set.minSteering, set.maxSteering);
    }
    std::printf("total: %zu record sets, %llu records", sets.size(),
                static_cast<unsigned long long>(counts.records));
    if (counts.undecodable) {
      std::printf(", %llu undecodable",
                  static_cast<unsigned long long>(counts.undecodable));
    }
    if (counts.gaps) {
      std::printf(", %llu gaps", static_cast<unsigned long long>(counts.gaps));
    }
    if (saved)
      std::printf(", %llu frames saved in %s",
                  static_cast<unsigned long long>(saved), s.saveDir.c_str());
    std::printf("\n");
    std::fflush(stdout);
    return counts.records;
  }

 private:
  size_t Find(const std::string& id) REQUIRES(muStats) {
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].id == id) return i;
    }
    RecordSet set;
    set.id = id;
    sets.push_back(std::move(set));
    return sets.size() - 1;
  }

  // -save-set names a record set by its id or by its position (from 1).
  bool Saving(size_t index) const REQUIRES(muStats) {
    if (s.saveDir.empty()) return false;
    return s.saveSet == sets[index].id ||
           s.saveSet == std::to_string(index + 1);
  }

  // The file name holds only the frame's number: record-set ids come from
  // the bus and never become part of a path.
  bool Save(uint64_t frameNo, const std::string& frame) const {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%06llu.jpg",
                  static_cast<unsigned long long>(frameNo));
    std::string path = s.saveDir + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok =
        f && std::fwrite(frame.data(), 1, frame.size(), f) == frame.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "tap: unable to write %s: %s\n", path.c_str(),
                   std::strerror(errno));
    }
    return ok;
  }

  const Settings& s;
  Console& console;
  tools::GapWatch gaps;  // the handler's only
  base::Mutex muStats;
  std::vector<RecordSet> sets GUARDED_BY(muStats);  // in order of arrival
  Counts counts GUARDED_BY(muStats);                // sets unused
  uint64_t saved GUARDED_BY(muStats) = 0;
  Clock::time_point lastArrival GUARDED_BY(muStats);
};

// The status line: on a terminal plain words, sizes in binary units as
// dv-dataset shows them; otherwise a key=value line like the service's
// log, with the byte count whole as dv-dataset's progress line has it.
std::string StatusLine(const Counts& c, double rate, bool terminal) {
  char rateText[32];
  std::snprintf(rateText, sizeof rateText, "%.1f", rate);
  if (terminal) {
    return base::Sprintf(
        "tap: %d record sets, %d records, %s records/s, %s, "
        "%d undecodable, %d gaps",
        static_cast<long long>(c.sets), static_cast<long long>(c.records),
        rateText, dataset::FormatBytes(c.bytes),
        static_cast<long long>(c.undecodable), static_cast<long long>(c.gaps));
  }
  return log::LevelledLog::FormatText(
      std::chrono::system_clock::now(), log::Level::kInfo, "tap status",
      {{"record_sets", std::to_string(c.sets)},
       {"records", std::to_string(c.records)},
       {"records_per_s", rateText},
       {"bytes", std::to_string(c.bytes)},
       {"undecodable", std::to_string(c.undecodable)},
       {"gaps", std::to_string(c.gaps)}});
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  flag::FlagSet& flags = flag::CommandLine();
  tools::DefineBusOptions(flags, s.bus);
  s.recordTopic = tools::EnvOr("MQTT_TOPIC_RECORDS", "demo/records");
  flags.String("mqtt-topic-records", s.recordTopic,
               "topic of the records, use MQTT_TOPIC_RECORDS env if arg not "
               "set");
  flags.Bool("follow", s.follow,
             "run until SIGINT or SIGTERM, with a status line");
  flags.Int64("idle", s.idleSeconds,
              "seconds without a record, after the first, "
              "that end the tap (not with -follow)");
  flags.Int64("timeout", s.timeoutSeconds,
              "seconds after which the tap ends in any case (not with "
              "-follow)");
  flags.Int64("max-frame-interval-ms", s.maxFrameIntervalMs,
              "frame times further apart than this are reported as a gap");
  flags.Int64("max-steering-age-ms", s.maxSteeringAgeMs,
              "steering values older than this when their frame was taken "
              "are reported");
  flags.String("save-dir", s.saveDir,
               "folder in which to save the frames of one record set");
  flags.String("save-set", s.saveSet,
               "record set to save: its id or its position from 1");
  flags.Version(std::string("tap ") + base::kVersion);
  flag::ParseCommandLine(argc, argv);
  if (!flags.Args().empty()) {
    std::fprintf(stderr, "tap: unexpected argument %s\n",
                 base::Quote(flags.Args().front()).c_str());
    return 2;
  }
  constexpr int64_t kDay = 24 * 3600;
  tools::CheckRange("tap", "idle", s.idleSeconds, 1, kDay);
  tools::CheckRange("tap", "timeout", s.timeoutSeconds, 1, 365 * kDay);
  tools::CheckRange("tap", "max-frame-interval-ms", s.maxFrameIntervalMs, 1,
                    kDay * 1000);
  tools::CheckRange("tap", "max-steering-age-ms", s.maxSteeringAgeMs, 0,
                    kDay * 1000);
  if (s.recordTopic.empty()) {
    std::fprintf(stderr, "tap: -mqtt-topic-records is empty\n");
    return 2;
  }
  if (!s.saveDir.empty() && mkdir(s.saveDir.c_str(), 0777) != 0 &&
      errno != EEXIST) {
    std::fprintf(stderr, "tap: unable to create %s: %s\n", s.saveDir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // Blocked before any client thread exists, so that only sigtimedwait
  // below receives them.
  const sigset_t stopSignals = base::StopSignals();
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "tap: unable to block SIGINT and SIGTERM\n");
    return 1;
  }

  const bool terminal = isatty(STDERR_FILENO);
  Console console(terminal);
  Stats stats(s, console);  // outlives the client, whose handler uses it
  const mqtt::ClientOptions opts = tools::ClientOptionsFor("tap", s.bus);
  const std::string shown = tools::BrokerForDisplay(opts.broker);
  mqtt::Client client(opts);
  if (!tools::Await(client.Connect(), tools::kConnectWait,
                    "tap: unable to connect to " + shown)) {
    return 1;
  }
  mqtt::Token subscribed = client.Subscribe(
      s.recordTopic, 0,
      [&stats](mqtt::Client&, const mqtt::Message& m) { stats.OnRecord(m); });
  if (!tools::Await(subscribed, kSubscribeWait,
                    "tap: unable to subscribe " + s.recordTopic)) {
    return 1;
  }
  std::fprintf(stderr, "tap: listening on %s at %s\n", s.recordTopic.c_str(),
               shown.c_str());

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(s.timeoutSeconds);
  const auto idle = std::chrono::seconds(s.idleSeconds);
  const auto statusEvery = terminal ? kTerminalStatusEvery : kLogStatusEvery;
  auto nextStatus = started + statusEvery;
  auto lastStatus = started;
  uint64_t lastRecords = 0;
  bool silenceChecked = false;
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) >= 0) break;
    auto now = Clock::now();
    Clock::time_point last;
    const bool arrived = stats.LastArrival(last);
    if (!silenceChecked && now - started >= kSilenceNoted) {
      silenceChecked = true;
      if (!arrived) {
        console.Note(base::Sprintf(
            "tap: nothing received on topic %q since the start, %d s ago",
            s.recordTopic, static_cast<long long>(kSilenceNoted.count())));
      }
    }
    if (s.follow) {
      if (now < nextStatus) continue;
      const Counts c = stats.Snapshot();
      const double secs =
          std::chrono::duration<double>(now - lastStatus).count();
      console.Status(
          StatusLine(c, double(c.records - lastRecords) / secs, terminal));
      lastRecords = c.records;
      lastStatus = now;
      nextStatus = now + statusEvery;
      continue;
    }
    if (arrived && now - last >= idle) break;
    if (now >= deadline) break;
  }
  client.Disconnect(kQuiesceMs);
  console.EndStatus();
  if (stats.Print() == 0 && !s.follow) {
    std::fprintf(stderr, "tap: no records received\n");
    return 1;
  }
  return 0;
}
