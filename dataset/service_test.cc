#include "dataset/service.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testing/broker.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::dataset {
namespace {

using namespace std::chrono_literals;

// What the service shows, line by line.
class Lines {
 public:
  void Add(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu);
    all += text;
    changed.notify_all();
  }
  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(
        lock, 20s, [&] { return all.find(needle) != std::string::npos; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu);
    return all;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  std::string all;
};

class DatasetServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    WriterOptions o;
    o.dir = dir.File("ds");
    o.minFreeBytes = 0;
    o.log = &log;
    auto [w, err] = Writer::Open(std::move(o));
    ASSERT_FALSE(err) << err.Text();
    writer = std::move(w);
  }

  // A client configured by service, connected to broker and attached;
  // null if the connection failed.
  static std::unique_ptr<mqtt::Client> Connected(test::Broker& broker,
                                                 DatasetService& service) {
    mqtt::ClientOptions co;
    co.broker = broker.Uri();
    co.clientId = "service-test";
    service.Configure(co);
    auto client = std::make_unique<mqtt::Client>(co);
    const mqtt::Token connected = client->Connect();
    if (!connected.WaitFor(20s) || connected.Error()) return nullptr;
    service.Attach(*client);
    return client;
  }

  Lines lines;
  Console console{false, [this](std::string_view t) { lines.Add(t); }};
  log::LevelledLog log{[this](std::string_view t) { lines.Add(t); },
                       std::chrono::system_clock::now, [] { return false; }};
  test::TempDir dir{"dataset-service"};
  std::unique_ptr<Writer> writer;
};

// A disk that writes only once the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    opened.wait(lock, [this] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    opened.notify_all();
  }
};

// The bound the process runs with: four 2 MiB camera records may wait for
// a slow disk before the client is told to stop reading, a fifth stops it.
TEST_F(DatasetServiceTest, FourCameraRecordsWaitBeforeTheClientPauses) {
  Gate gate;
  ServiceOptions so;
  so.recordTopic = "t/records";
  so.write = [&](std::string_view) { gate.Wait(); };
  DatasetService service(*writer, console, log, so);
  mqtt::ClientOptions co;
  service.Configure(co);
  EXPECT_FALSE(co.cleanSession);
  ASSERT_TRUE(co.defaultPublishHandler);
  ASSERT_TRUE(co.mayDeliver);
  mqtt::Client client(co);  // never connected: only a handle to pass
  auto body = std::make_shared<const std::string>(2u << 20, 'j');
  mqtt::Message m;
  m.topic = "t/records";
  m.payload = *body;
  m.body = body;
  std::vector<bool> room;
  for (int i = 0; i < 5; ++i) {
    co.defaultPublishHandler(client, m);
    room.push_back(co.mayDeliver());
  }
  EXPECT_EQ(room, (std::vector<bool>{true, true, true, true, false}));
  // Messages of other topics left in the session go nowhere near the disk.
  m.topic = "other/topic";
  co.defaultPublishHandler(client, m);
  co.defaultPublishHandler(client, m);
  EXPECT_EQ(test::CountOf(lines.Text(), "other/topic"), 1u) << lines.Text();
  gate.Open();
}

// With a real broker: the ticker's progress lines, the line for a records
// topic on which nothing arrives, and a stop from another thread that ends
// Start with the summary.
TEST_F(DatasetServiceTest, TicksShowProgressAndAQuietTopicAndStopEndsStart) {
  test::Broker broker;
  ASSERT_FALSE(broker.Start());
  ServiceOptions so;
  so.recordTopic = "t/quiet";
  so.datasetDir = "ds";
  so.tick = 20ms;
  so.progressTicks = 2;
  so.quietLimit = 200ms;
  DatasetService service(*writer, console, log, so);
  const std::unique_ptr<mqtt::Client> client = Connected(broker, service);
  ASSERT_TRUE(client);
  base::Error startErr;
  std::thread run([&] { startErr = service.Start(); });
  EXPECT_TRUE(lines.WaitFor("msg=progress")) << lines.Text();
  EXPECT_TRUE(lines.WaitFor("nothing received on topic t/quiet"))
      << lines.Text();
  service.Stop();
  run.join();
  EXPECT_FALSE(startErr) << startErr.Text();
  service.Stop();  // a second stop does nothing
  const std::string text = lines.Text();
  EXPECT_EQ(test::CountOf(text, "nothing received"), 1u) << text;
  EXPECT_EQ(test::CountOf(text, "dv-dataset: 0 record sets, 0 records"), 1u)
      << text;
  // The records' subscription stays in the broker's session for the next
  // run: the stop unsubscribes only the dropped counter, whose answer
  // tells that the broker sent all it had queued for the connection.
  const std::string brokerLog = broker.LogText();
  EXPECT_EQ(test::CountOf(brokerLog, "Received UNSUBSCRIBE"), 1u) << brokerLog;
  EXPECT_EQ(test::CountOf(brokerLog, "\t$SYS/broker/publish/messages/dropped"),
            2u)
      << brokerLog;
  EXPECT_EQ(test::CountOf(brokerLog, "\tt/quiet"), 1u) << brokerLog;
}

// On a terminal the status line shows the free space from its first
// showing: the floor is checked when the writer opens.
TEST_F(DatasetServiceTest, TheFirstStatusLineKnowsTheFreeSpace) {
  test::Broker broker;
  ASSERT_FALSE(broker.Start());
  Lines shown;
  Console terminal(true, [&](std::string_view t) { shown.Add(t); });
  ServiceOptions so;
  so.recordTopic = "t/records";
  so.tick = 20ms;
  DatasetService service(*writer, terminal, log, so);
  const std::unique_ptr<mqtt::Client> client = Connected(broker, service);
  ASSERT_TRUE(client);
  std::thread run([&] { (void)service.Start(); });
  EXPECT_TRUE(shown.WaitFor(" free")) << shown.Text();
  service.Stop();
  run.join();
  EXPECT_EQ(shown.Text().find("? free"), std::string::npos) << shown.Text();
}

}  // namespace
}  // namespace drivlet::dataset
