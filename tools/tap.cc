// tap: subscribes the records topic and prints, per record set, the number
// of records, their rate, the frame size and the steering range; can save
// the frames of one record set to a folder. Ends after a quiet spell, a
// time-out, SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "tools/tool_options.h"

namespace {

using namespace drivlet;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kSubscribeWait{35};
constexpr unsigned kQuiesceMs = 250;

struct Settings {
  std::string broker = tools::DefaultBroker();
  std::string recordTopic = "demo/records";
  int64_t idleSeconds = 3;
  int64_t timeoutSeconds = 120;
  std::string saveDir;
  std::string saveSet = "1";
};

// A record-set id as the summary shows it: bare when it has the recorder's
// form (digits and hyphens), quoted with escapes otherwise, so that bytes
// from the bus never reach the terminal raw.
std::string Printable(const std::string& id) {
  bool plain =
      !id.empty() && id.find_first_not_of("0123456789-") == std::string::npos;
  return plain ? id : base::Quote(id);
}

struct RecordSet {
  std::string id;
  uint64_t records = 0;
  Clock::time_point first, last;
  size_t minFrame = SIZE_MAX, maxFrame = 0;
  float minSteering = 0, maxSteering = 0;
};

// What the tap has seen. Filled on the client's network thread, read by
// main; all fields guarded by muStats.
class Stats {
 public:
  explicit Stats(const Settings& s) : s(s) {}

  void OnRecord(const mqtt::Message& m) {
    auto [rec, err] = events::DecodeAs<events::RecordMessage>(m.payload);
    static const std::string kNoFrame;
    const std::string& frame = rec ? rec->frame().frame() : kNoFrame;
    uint64_t frameNo = 0;  // the frame's number in its set when it is saved
    {
      std::lock_guard<std::mutex> lock(muStats);
      lastArrival = Clock::now();
      if (err) {
        ++undecodable;
        return;
      }
      size_t index = Find(rec->recordset());
      RecordSet& set = sets[index];
      float steering = rec->steering().steering();
      if (set.records == 0) {
        set.first = lastArrival;
        set.minSteering = set.maxSteering = steering;
      }
      ++set.records;
      set.last = lastArrival;
      set.minFrame = std::min(set.minFrame, frame.size());
      set.maxFrame = std::max(set.maxFrame, frame.size());
      set.minSteering = std::min(set.minSteering, steering);
      set.maxSteering = std::max(set.maxSteering, steering);
      if (Saving(index)) frameNo = set.records;
    }
    // Written outside the lock; main reads the count only after the client
    // has stopped delivering.
    if (frameNo != 0 && Save(frameNo, frame)) {
      std::lock_guard<std::mutex> lock(muStats);
      ++saved;
    }
  }

  // The moment of the last record, if one has arrived.
  bool LastArrival(Clock::time_point& t) {
    std::lock_guard<std::mutex> lock(muStats);
    t = lastArrival;
    return !sets.empty() || undecodable > 0;
  }

  // Prints the summary; returns the number of records seen.
  uint64_t Print() {
    std::lock_guard<std::mutex> lock(muStats);
    uint64_t total = 0;
    for (const RecordSet& set : sets) {
      total += set.records;
      double span = std::chrono::duration<double>(set.last - set.first).count();
      double rate = span > 0 ? double(set.records - 1) / span : 0;
      std::string frame = std::to_string(set.minFrame);
      if (set.maxFrame != set.minFrame) {
        frame += ".." + std::to_string(set.maxFrame);
      }
      std::printf(
          "record set %s: %llu records, %.1f records/s, frame %s bytes, "
          "steering %.3f..%.3f\n",
          Printable(set.id).c_str(),
          static_cast<unsigned long long>(set.records), rate, frame.c_str(),
          set.minSteering, set.maxSteering);
    }
    std::printf("total: %zu record sets, %llu records", sets.size(),
                static_cast<unsigned long long>(total));
    if (undecodable) {
      std::printf(", %llu undecodable",
                  static_cast<unsigned long long>(undecodable));
    }
    if (saved)
      std::printf(", %llu frames saved in %s",
                  static_cast<unsigned long long>(saved), s.saveDir.c_str());
    std::printf("\n");
    std::fflush(stdout);
    return total;
  }

 private:
  size_t Find(const std::string& id) {
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].id == id) return i;
    }
    RecordSet set;
    set.id = id;
    sets.push_back(std::move(set));
    return sets.size() - 1;
  }

  // -save-set names a record set by its id or by its position (from 1).
  bool Saving(size_t index) const {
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
  std::mutex muStats;
  std::vector<RecordSet> sets;    // guarded by muStats; in order of arrival
  uint64_t undecodable = 0;       // guarded by muStats
  uint64_t saved = 0;             // guarded by muStats
  Clock::time_point lastArrival;  // guarded by muStats
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  tools::ParseOptions(
      argc, argv,
      "tap: summarises the records published on a topic, per record set.",
      {
          {"broker", "broker URI (MQTT_BROKER if set)", &s.broker},
          {"topic-records", "topic of the records", &s.recordTopic},
          {"idle",
           "seconds without a record, after the first, that end the tap",
           nullptr, &s.idleSeconds},
          {"timeout", "seconds after which the tap ends in any case", nullptr,
           &s.timeoutSeconds},
          {"save-dir", "folder in which to save the frames of one record set",
           &s.saveDir},
          {"save-set", "record set to save: its id or its position from 1",
           &s.saveSet},
      });
  if (!s.saveDir.empty() && mkdir(s.saveDir.c_str(), 0777) != 0 &&
      errno != EEXIST) {
    std::fprintf(stderr, "tap: unable to create %s: %s\n", s.saveDir.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // Blocked before any client thread exists, so that only sigtimedwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Stats stats(s);  // outlives the client, whose handler uses it
  const mqtt::ClientOptions opts = tools::ClientOptionsFor("tap", s.broker);
  mqtt::Client client(opts);
  if (!tools::Await(client.Connect(), tools::kConnectWait,
                    "tap: unable to connect to " + opts.broker)) {
    return 1;
  }
  mqtt::Token subscribed = client.Subscribe(
      s.recordTopic, 0,
      [&stats](mqtt::Client&, const mqtt::Message& m) { stats.OnRecord(m); });
  if (!tools::Await(subscribed, kSubscribeWait,
                    "tap: unable to subscribe " + s.recordTopic)) {
    return 1;
  }
  std::fprintf(stderr, "tap: listening on %s\n", s.recordTopic.c_str());

  const auto started = Clock::now();
  const auto deadline = started + std::chrono::seconds(s.timeoutSeconds);
  const auto idle = std::chrono::seconds(s.idleSeconds);
  const timespec tick{0, 100 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) >= 0) break;
    auto now = Clock::now();
    Clock::time_point last;
    if (stats.LastArrival(last) && now - last >= idle) break;
    if (now >= deadline) break;
  }
  client.Disconnect(kQuiesceMs);
  if (stats.Print() == 0) {
    std::fprintf(stderr, "tap: no records received\n");
    return 1;
  }
  return 0;
}
