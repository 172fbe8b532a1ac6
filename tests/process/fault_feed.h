// The fault tests' feed and what they read back: records of one set at a
// steady rate whose image bytes start with their frame id, and a set
// folder's lines matched to the frames sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "tests/testing/broker.h"
#include "tests/testing/json.h"

namespace drivlet::test {

// Publishes records of one set at a steady rate from its own thread; each
// image starts with "<frame id>|".
class Feed {
 public:
  Feed(const std::string& broker, std::string topic, std::string set,
       std::size_t size, int fps)
      : topic(std::move(topic)),
        set(std::move(set)),
        filler(size, 'x'),
        period(std::chrono::milliseconds(1000) / fps) {
    mqtt::ClientOptions o;
    o.broker = broker;
    o.clientId = "fault-test-feed";
    client = std::make_unique<mqtt::Client>(o);
  }
  ~Feed() {
    Stop();
    client->Disconnect(250);
  }

  base::Error Start() {
    const mqtt::Token t = client->Connect();
    if (!t.WaitFor(test::kDefaultWait)) return base::NewError("no connection");
    if (base::Error err = t.Error()) return err;
    thread = std::thread([this] { Run(); });
    return {};
  }
  void Stop() {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  int Sent() const { return sent.load(); }
  // Publishing times, by frame number (1-based: frame-1 at index 0).
  std::vector<std::chrono::steady_clock::time_point> Times() {
    std::lock_guard<std::mutex> lock(mu);
    return times;
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    for (int n = 1; !stopping; ++n) {
      std::this_thread::sleep_until(next);
      next += period;
      events::RecordMessage r;
      r.set_recordset(set);
      const std::string id = "frame-" + std::to_string(n);
      r.mutable_frame()->mutable_id()->set_name("camera");
      r.mutable_frame()->mutable_id()->set_id(id);
      r.mutable_frame()->mutable_id()->mutable_created_at()->set_seconds(
          1798675200 + n / 30);
      r.mutable_frame()->set_frame(id + "|" + filler);
      auto [bytes, err] = events::Encode(r);
      if (err) break;
      {
        std::lock_guard<std::mutex> lock(mu);
        times.push_back(std::chrono::steady_clock::now());
      }
      // Completes at once once written; a full writer queue would fail it,
      // which the count of what is kept then shows.
      (void)client->Publish(
          topic, 0, false,
          std::make_shared<const std::string>(std::move(bytes)));
      sent = n;
    }
  }

  const std::string topic;
  const std::string set;
  const std::string filler;
  const std::chrono::steady_clock::duration period;
  std::unique_ptr<mqtt::Client> client;
  std::atomic<bool> stopping{false};
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> times;
  std::thread thread;
};

// What a set folder holds, against what was sent.
struct Kept {
  std::map<int, int> frames;  // frame number -> lines naming it
  int lines = 0;
  int wrongImage = 0;  // an image not starting with its line's frame id
  int Duplicates() const {
    int d = 0;
    for (const auto& [n, c] : frames) d += c - 1;
    return d;
  }
  std::vector<int> Missing(int sent) const {
    std::vector<int> m;
    for (int n = 1; n <= sent; ++n) {
      if (frames.count(n) == 0) m.push_back(n);
    }
    return m;
  }
};

inline Kept ReadSet(const std::string& setDir) {
  Kept k;
  for (const std::string& line :
       test::Lines(test::ReadFile(setDir + "/catalog.jsonl"))) {
    ++k.lines;
    const auto j = test::ParseJson(line);
    if (!j || j->Find("frame_id") == nullptr || j->Find("image") == nullptr) {
      ++k.wrongImage;
      continue;
    }
    const std::string id = j->Find("frame_id")->text;
    const int n = std::atoi(id.c_str() + 6);
    ++k.frames[n];
    std::ifstream in(setDir + "/" + j->Find("image")->text, std::ios::binary);
    std::string head(id.size() + 1, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    if (!in || head != id + "|") ++k.wrongImage;
  }
  return k;
}

// The frame number of the set's last complete catalog line; 0 for none.
inline int NewestFrame(const std::string& setDir) {
  const std::vector<std::string> lines =
      test::Lines(test::ReadFile(setDir + "/catalog.jsonl"));
  for (auto l = lines.rbegin(); l != lines.rend(); ++l) {
    const auto j = test::ParseJson(*l);
    if (j && j->Find("frame_id") != nullptr) {
      return std::atoi(j->Find("frame_id")->text.c_str() + 6);
    }
  }
  return 0;
}

}  // namespace drivlet::test
