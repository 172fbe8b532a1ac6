// The built dv-dataset run as a child process against a real mosquitto:
// with dv-record end to end, with hostile records, below the space floor,
// and with settings that end it before it runs.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "events/codec.h"
#include "events/events.pb.h"
#include "mqtt/client.h"
#include "tests/testing/broker.h"
#include "tests/testing/json.h"
#include "tests/testing/net.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs the program in a temporary working folder, feeds it protobuf records over MQTT and judges
// it by the files it leaves, its standard error and its exit status. A typical fixture test starts
// the broker, starts the child and waits until it listens, publishes, polls the manifest on disk
// until the expected count is there, and then stops the child and reads the files and the closing
// summary. The order matters because records go out at QoS 0: one sent before the subscription is
// lost without an error. The settings test at the end needs no broker and works through a table of
// single runs.
const std::string kDvDataset = DV_DATASET_PATH;
const std::string kDvRecordBin = DV_RECORD_PATH;
// Bounds the wait for a child that was told to stop, so that a hang shows up as a failed test and
// not as a stuck one.
constexpr std::chrono::seconds kRunWait{60};
// The tests search the child's output for this text, so it must not occur in a path, a topic or an
// expected message; otherwise a match would no longer mean that the password was printed.
constexpr char kSecret[] = "s3ntinel-Dataset-Pa55";

// A publisher of the test's own.
class Publisher {
 public:
  // Only builds the client; Connect has to succeed before anything is published. The client id is
  // fixed, and an MQTT broker drops an older connection when a new one arrives with the same id,
  // so two Publishers must not be connected to one broker at the same time.
  explicit Publisher(const std::string& broker) {
    mqtt::ClientOptions o;
    o.broker = broker;
    o.clientId = "dataset-test-publisher";
    client = std::make_unique<mqtt::Client>(o);
  }
  ~Publisher() { client->Disconnect(250); }

  base::Error Connect() { return Finish(client->Connect()); }
  // Sends the bytes as they are, which lets a test publish what no encoder would produce. QoS 0
  // has no acknowledgement from the broker, so an empty error means the message was sent, not that
  // dv-dataset got it; the tests therefore look for the effect on disk or on standard error.
  base::Error Raw(const std::string& topic, std::string payload) {
    return Finish(client->Publish(
        topic, 0, false,
        std::make_shared<const std::string>(std::move(payload))));
  }
  base::Error Publish(const std::string& topic,
                      const google::protobuf::Message& msg) {
    // A message that cannot be encoded is reported here and nothing goes to the broker.
    auto [bytes, err] = events::Encode(msg);
    if (err) return err;
    return Raw(topic, std::move(bytes));
  }

 private:
  // Turns the asynchronous token into a plain error. Running out of time is an error too, so
  // callers need a single check and cannot block for ever on a broker that does not answer.
  static base::Error Finish(const mqtt::Token& t) {
    if (!t.WaitFor(test::kDefaultWait * 3)) {
      return base::NewError("no completion in time");
    }
    return t.Error();
  }
  std::unique_ptr<mqtt::Client> client;
};

// Waits (bounded) until done() holds.
template <class F>
bool Eventually(F done, milliseconds timeout = test::kDefaultWait * 3) {
  // The steady clock keeps the limit right when the system time is changed during a run.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The time is looked at only after done() has failed, so done() runs at least once, and once
    // more after the sleep that crosses the limit. The limit does not interrupt done() itself.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

// The count in a set's manifest, or -1 while there is none.
long ManifestCount(const std::string& setDir) {
  // Text that does not parse and a manifest without a count give -1 as well. No test waits for a
  // negative count, so a poll that comes too early simply goes round again.
  const auto m = test::ParseJson(test::ReadFile(setDir + "/manifest.json"));
  if (!m || m->Find("count") == nullptr) return -1;
  return std::strtol(m->Find("count")->text.c_str(), nullptr, 10);
}

// Lists a folder by name, in sorted order because directory iteration has none of its own; callers
// rely on names[0] being the record set that ends in -1. With the error_code form a folder that
// cannot be opened gives an empty list, so an empty result does not tell a missing folder from an
// empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name != ".lock") names.push_back(name);  // the writer's folder lock
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Googletest builds a new fixture for each test, so the broker, the working folder and the child
// are never shared between tests, and record-set names may repeat from one test to the next.
class DvDatasetTest : public testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<test::Broker>();
    // An Error converts to true when something failed, hence ASSERT_FALSE for success throughout.
    // A fatal failure in SetUp keeps the test body from running without a broker.
    ASSERT_FALSE(broker->Start());
  }

  // Starts dv-dataset in the test's folder on topic t/records and waits
  // until it has subscribed.
  testing::AssertionResult StartDataset(std::vector<std::string> args) {
    test::ProcessOptions o;
    o.program = kDvDataset;
    o.args = {"-mqtt-broker", broker->Uri(), "-mqtt-topic-records",
              "t/records"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // The child gets the password in each test that starts it here, so that Stop can check that it
    // was not printed.
    o.env = test::ChildEnv({std::string("MQTT_PASSWORD=") + kSecret});
    // The default dataset folder is a relative path, so the working folder decides where it lands:
    // "dataset" inside the temporary folder.
    o.workDir = work.Path();
    if (base::Error err = dataset->Start(o)) {
      return testing::AssertionFailure() << err.Text();
    }
    // Without this wait the first records could be published before the broker knows of the
    // subscription, and would be gone. On failure the child's own output becomes the assertion
    // message.
    if (!dataset->WaitForStderr("Writing records of topic t/records",
                                test::kDefaultWait * 3)) {
      return testing::AssertionFailure() << dataset->Stderr();
    }
    return testing::AssertionSuccess();
  }

  // Sends sig (SIGTERM or SIGINT); expects status 0 and returns standard
  // error.
  std::string Stop(int sig = SIGTERM) {
    // Googletest's ASSERT macros need a function that returns void, so this one uses EXPECT and
    // goes on after a failure. That is why st is tested before it is used: it is empty when the
    // child is still running after kRunWait.
    EXPECT_FALSE(dataset->Signal(sig));
    const std::optional<test::ExitStatus> st = dataset->Wait(kRunWait);
    EXPECT_TRUE(st && st->ExitedWith(0))
        << (st ? st->Describe() : "still running") << "\n"
        << dataset->Stderr();
    // Read after the exit has been waited for, because the closing summary with the totals is
    // among the last things the child writes.
    const std::string err = dataset->Stderr();
    EXPECT_EQ(err.find(kSecret), std::string::npos);
    return err;
  }

  std::unique_ptr<test::Broker> broker;
  test::TempDir work{"dv-dataset"};
  // Declared last and so destroyed first: the child's handle goes before the working folder and
  // the broker the child depends on.
  std::unique_ptr<test::Process> dataset = std::make_unique<test::Process>();
};

// Builds a frame that follows entirely from n and size, so a test can make it again or predict its
// fields. The base second is 2026-12-31T00:00:00Z and n is added to both the seconds and the
// nanoseconds: n = 11 gives 00:00:11.000000011.
events::FrameMessage Frame(int n, std::size_t size) {
  events::FrameMessage f;
  f.mutable_id()->set_name("camera");
  f.mutable_id()->set_id("frame-" + std::to_string(n));
  f.mutable_id()->mutable_created_at()->set_seconds(1798675200 + n);
  f.mutable_id()->mutable_created_at()->set_nanos(n);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Since 13 is odd, each stretch of 256 bytes holds every byte value once, zero and newline
    // included, so a file written as text or cut at a zero byte would differ. With n = 11 the
    // bytes start 11, 24, 37, and byte 19 wraps from 258 to 2.
    bytes[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(n)) & 0xFF);
  }
  f.set_frame(bytes);
  return f;
}

TEST_F(DvDatasetTest, KeepsWhatDvRecordPublishesOneFolderPerRecordSet) {
  test::Process recorder;
  test::ProcessOptions ro;
  ro.program = kDvRecordBin;
  ro.args = {"-mqtt-broker",
             broker->Uri(),
             "-mqtt-topic-frame",
             "t/camera",
             "-mqtt-topic-steering",
             "t/steering",
             "-mqtt-topic-switch-record",
             "t/switch",
             "-mqtt-topic-records",
             "t/records"};
  ro.env = test::ChildEnv();
  ASSERT_FALSE(recorder.Start(ro));
  // The switch topic is the recorder's last subscription, so after this line it has asked for all
  // three inputs and the feed below can begin.
  ASSERT_TRUE(recorder.WaitForStderr("Register callback on topic t/switch\n",
                                     test::kDefaultWait * 3))
      << recorder.Stderr();
  ASSERT_TRUE(StartDataset({}));  // into "dataset" in the working folder

  Publisher feed(broker->Uri());
  ASSERT_FALSE(feed.Connect());
  // off is left untouched, and an unset bool reads as false.
  events::SwitchRecordMessage on, off;
  on.set_enabled(true);
  struct Sent {
    events::FrameMessage frame;
    float steering;
  };
  std::vector<std::vector<Sent>> sets(2);
  // Different sizes let the manifest counts tell the two sets apart.
  const int perSet[] = {3, 2};
  for (int s = 0; s < 2; ++s) {
    ASSERT_FALSE(feed.Publish("t/switch", on));
    for (int i = 0; i < perSet[s]; ++i) {
      events::SteeringMessage st;
      // Gives 0.1, 0.2 and 0.3 in the first set and -0.9 and -0.8 in the second, so the signs and
      // the sets cannot be mixed up unnoticed.
      st.set_steering(0.1f * static_cast<float>(i + 1) - static_cast<float>(s));
      st.set_confidence(0.9f);
      st.mutable_frame_ref()->set_id("frame-" + std::to_string(s * 10 + i));
      // The steering message goes first because the recorder joins a frame with the steering value
      // it already holds. Both go over one connection, which keeps them in order, and both carry
      // the same frame id so the pairing can be checked in the catalog.
      ASSERT_FALSE(feed.Publish("t/steering", st));
      sets[s].push_back({Frame(s * 10 + i, 300000 + i), st.steering()});
      ASSERT_FALSE(feed.Publish("t/camera", sets[s].back().frame));
    }
    ASSERT_FALSE(feed.Publish("t/switch", off));
  }

  const std::string dir = work.File("dataset");
  ASSERT_TRUE(Eventually([&] {
    const auto names = Entries(dir);
    // The size is compared first, so names[0] and names[1] are read only when they exist.
    return names.size() == 2 && ManifestCount(dir + "/" + names[0]) == 3 &&
           ManifestCount(dir + "/" + names[1]) == 2;
  })) << dataset->Stderr();
  const std::string err = Stop();
  EXPECT_NE(err.find("dv-dataset: 2 record sets, 5 records"), std::string::npos)
      << err;
  EXPECT_NE(err.find("0 undecodable, 0 refused"), std::string::npos) << err;

  const std::vector<std::string> names = Entries(dir);
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(names[s]);
    const std::string setDir = dir + "/" + names[s];
    // The whole list is compared, so a leftover temporary file in the set's folder fails the test.
    EXPECT_EQ(
        Entries(setDir),
        (std::vector<std::string>{"catalog.jsonl", "images", "manifest.json"}));
    const std::vector<std::string> lines =
        test::Lines(test::ReadFile(setDir + "/catalog.jsonl"));
    // Fatal on a mismatch, because the loop below uses the line number as an index into sets[s].
    ASSERT_EQ(lines.size(), sets[s].size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      const auto line = test::ParseJson(lines[i]);
      ASSERT_TRUE(line);
      const Sent& sent = sets[s][i];
      EXPECT_EQ(line->Find("index")->text, std::to_string(i + 1));
      const std::string image = line->Find("image")->text;
      // Five zeros and one digit make the six-digit name, which fits sets of up to nine records.
      EXPECT_EQ(image, "images/00000" + std::to_string(i + 1) + ".jpg");
      // Compared inside EXPECT_TRUE so that a mismatch does not print two images of about 300,000
      // bytes each.
      EXPECT_TRUE(test::ReadFile(setDir + "/" + image) == sent.frame.frame());
      EXPECT_EQ(line->Find("image_bytes")->text,
                std::to_string(sent.frame.frame().size()));
      // Exact equality is meant: the number in the catalog must read back as the very same float.
      EXPECT_EQ(std::strtof(line->Find("steering")->text.c_str(), nullptr),
                sent.steering);
      // The short text is part of the check. Widened to a double, 0.9f would print as
      // 0.8999999761581421.
      EXPECT_EQ(line->Find("confidence")->text, "0.9");
      EXPECT_EQ(line->Find("frame_name")->text, "camera");
      EXPECT_EQ(line->Find("frame_id")->text, sent.frame.id().id());
      EXPECT_EQ(line->Find("steering_frame_id")->text, sent.frame.id().id());
      EXPECT_EQ(line->Find("record_set")->text, names[s]);
      char created[40];
      // The same number that made the frame: set 1, record 1 gives n = 11 and the text
      // 2026-12-31T00:00:11.000000011Z. It must stay below 60 to fit the seconds field.
      const int n = s * 10 + static_cast<int>(i);
      std::snprintf(created, sizeof created, "2026-12-31T00:00:%02d.%09dZ", n,
                    n);
      EXPECT_EQ(line->Find("created_at")->text, created);
    }
    const auto manifest =
        test::ParseJson(test::ReadFile(setDir + "/manifest.json"));
    ASSERT_TRUE(manifest);
    // The test itself looks up eleven different keys in the catalog lines, received_at among them,
    // so a changed number of keys means that these checks need to change as well.
    EXPECT_EQ(manifest->Find("keys")->items.size(), 11u);
    EXPECT_EQ(manifest->Find("first_received_at")->text,
              test::ParseJson(lines.front())->Find("received_at")->text);
    EXPECT_EQ(manifest->Find("last_received_at")->text,
              test::ParseJson(lines.back())->Find("received_at")->text);
  }
  // One recorder run uses one 12-character prefix for its sets and counts them after it. The equal
  // prefix is also what makes the sorted order the recording order.
  EXPECT_EQ(names[0].substr(0, 12), names[1].substr(0, 12));
  EXPECT_EQ(names[0].substr(12), "-1");
  EXPECT_EQ(names[1].substr(12), "-2");
}

TEST_F(DvDatasetTest, HostileAndUndecodableRecordsAreCountedNotWritten) {
  ASSERT_TRUE(StartDataset({"-dataset-dir", "out/ds"}));
  Publisher feed(broker->Uri());
  ASSERT_FALSE(feed.Connect());
  // Nine names that must not become folders: ones that leave or name the folder itself, an empty
  // one, one with a zero byte, one outside ASCII, one of 300 characters and one with a terminal
  // escape. All nine are valid UTF-8, so they decode and are refused for the name alone. The
  // length 3 is needed because a plain literal would end at the zero byte.
  const std::string ids[] = {"../x",
                             "a/b",
                             ".",
                             "..",
                             "",
                             std::string("a\0b", 3),
                             "caf\xc3\xa9",
                             std::string(300, 'l'),
                             "x\x1b[2J"};
  for (const std::string& id : ids) {
    events::RecordMessage r;
    r.set_recordset(id);
    r.mutable_frame()->set_frame("bytes");
    ASSERT_FALSE(feed.Publish("t/records", r));
  }
  // The length byte announces five bytes and one follows. Both raw payloads are built from C
  // strings and so must not contain a zero byte.
  ASSERT_FALSE(feed.Raw("t/records", "\x0a\x05\x12"));      // cut short
  ASSERT_FALSE(feed.Raw("t/records", "\x1a\x02\xff\xfe"));  // not UTF-8
  events::RecordMessage good;
  good.set_recordset("ok-1");
  good.mutable_frame()->set_frame("image");
  // Sent last on the same connection, so once this record is on disk the eleven before it have
  // been dealt with and the totals are final.
  ASSERT_FALSE(feed.Publish("t/records", good));

  const std::string dir = work.File("out/ds");
  ASSERT_TRUE(Eventually([&] { return ManifestCount(dir + "/ok-1") == 1; }))
      << dataset->Stderr();
  const std::string err = Stop();
  EXPECT_EQ(Entries(dir), std::vector<std::string>{"ok-1"});
  // Nothing else appears at the top of the working folder, not even the default "dataset", since
  // another folder was given.
  EXPECT_EQ(Entries(work.Path()), std::vector<std::string>{"out"});
  // The totals follow from the input: the five bytes are "image", the two undecodable ones are the
  // raw payloads and the nine refused are the ids above.
  EXPECT_NE(err.find("1 record set, 1 record, 5 B written in out/ds; "
                     "2 undecodable, 9 refused"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("is not a safe folder name"), std::string::npos) << err;
  EXPECT_NE(err.find("unable to unmarshal protobuf events.RecordMessage"),
            std::string::npos)
      << err;
  // An id from the bus never reaches the terminal raw.
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
}

TEST_F(DvDatasetTest, BelowTheSpaceFloorNothingIsWritten) {
  // The floor is 2 to the power 62 bytes, which is the 4.0 EiB of the message. The test relies on
  // the disk having less than that free, and the number still fits a signed 64-bit integer.
  ASSERT_TRUE(StartDataset({"-min-free-bytes", "4611686018427387904"}));
  Publisher feed(broker->Uri());
  ASSERT_FALSE(feed.Connect());
  events::RecordMessage r;
  r.set_recordset("s-1");
  r.mutable_frame()->set_frame("image");
  ASSERT_FALSE(feed.Publish("t/records", r));
  // The floor is checked at start; a refused record after the first tells
  // that the first has been dealt with.
  ASSERT_TRUE(
      dataset->WaitForStderr("below the floor of 4.0 EiB: records are "
                             "not written until it is back",
                             test::kDefaultWait * 3))
      << dataset->Stderr();
  // Only the id changes; the frame is still set from before.
  r.set_recordset("../x");
  ASSERT_FALSE(feed.Publish("t/records", r));
  ASSERT_TRUE(dataset->WaitForStderr("is not a safe folder name",
                                     test::kDefaultWait * 3))
      << dataset->Stderr();
  const std::string err = Stop(SIGINT);
  EXPECT_NE(err.find("0 record sets, 0 records"), std::string::npos) << err;
  // Exactly one: the record with the bad name is counted as refused, not as held back by the
  // floor.
  EXPECT_NE(err.find("1 below the space floor"), std::string::npos) << err;
  EXPECT_TRUE(Entries(work.File("dataset")).empty());
}

TEST_F(DvDatasetTest, ARestartAppendsToTheSetAndContinuesItsIndex) {
  const std::string setDir = work.File("dataset/s-1");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    // A new Process for each run, since the one before it has ended; the first round replaces the
    // one made by the fixture.
    dataset = std::make_unique<test::Process>();
    ASSERT_TRUE(StartDataset({}));
    Publisher feed(broker->Uri());
    ASSERT_FALSE(feed.Connect());
    for (int i = 0; i < 2; ++i) {
      events::RecordMessage r;
      r.set_recordset("s-1");
      r.mutable_frame()->set_frame("run " + std::to_string(run) + " image " +
                                   std::to_string(i));
      ASSERT_FALSE(feed.Publish("t/records", r));
    }
    // The count goes on from the manifest of the run before: 2 after the first run, 4 after the
    // second.
    ASSERT_TRUE(Eventually([&] {
      return ManifestCount(setDir) == 2 * (run + 1);
    })) << dataset->Stderr();
    Stop();
  }
  const std::vector<std::string> lines =
      test::Lines(test::ReadFile(setDir + "/catalog.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = test::ParseJson(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    EXPECT_EQ(line->Find("index")->text, std::to_string(i + 1));
  }
  // Image 3 is the first of the second run, and image 2 still holds the first run's bytes, so the
  // restart neither started again at 1 nor wrote over a file.
  EXPECT_EQ(test::ReadFile(setDir + "/images/000003.jpg"), "run 1 image 0");
  EXPECT_EQ(test::ReadFile(setDir + "/images/000002.jpg"), "run 0 image 1");
}

// One writer per folder: a second dv-dataset on it ends at once, status 1,
// naming the folder and the holder, and the first goes on.
TEST_F(DvDatasetTest, ASecondWriterOnTheFolderExitsAtOnce) {
  ASSERT_TRUE(StartDataset({}));
  test::ProcessOptions o;
  o.program = kDvDataset;
  // The second process needs a client id of its own. With a shared id the broker would drop the
  // first writer's connection, and the log check below would have no name to look for.
  o.args = {"-mqtt-broker", broker->Uri(), "-mqtt-topic-records", "t/records",
            "-mqtt-client-id", "second-writer"};
  o.env = test::ChildEnv();
  o.workDir = work.Path();
  const auto started = std::chrono::steady_clock::now();
  const test::RunResult r = test::RunProgram(o);
  ASSERT_FALSE(r.err) << r.err.Text();
  // The second writer must give up at once and not wait for the folder to become free.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(r.status.ExitedWith(1)) << r.status.Describe() << r.errText;
  EXPECT_NE(r.errText.find("dataset folder dataset is in use by another "
                           "writer (pid " +
                           std::to_string(dataset->Pid()) + ")"),
            std::string::npos)
      << r.errText;
  // The broker never saw this client id, so the folder is claimed before the connection is made.
  EXPECT_EQ(broker->LogText().find("as second-writer"), std::string::npos);
  EXPECT_TRUE(dataset->Running());
  Stop();
}

// A broker that goes away and comes back: one line each, and the records
// after it are kept.
TEST_F(DvDatasetTest, AnOutageIsLoggedWhenLostAndWhenRestored) {
  ASSERT_TRUE(StartDataset({}));
  broker->Stop();
  ASSERT_TRUE(dataset->WaitForStderr("connection to the broker lost",
                                     test::kDefaultWait * 3))
      << dataset->Stderr();
  // The child keeps the address it was started with, so it can only find the broker again if that
  // comes back under the same one.
  ASSERT_FALSE(broker->Restart());
  ASSERT_TRUE(dataset->WaitForStderr("connection to the broker restored after",
                                     test::kDefaultWait * 6))
      << dataset->Stderr();
  Publisher feed(broker->Uri());
  ASSERT_FALSE(feed.Connect());
  events::RecordMessage r;
  r.set_recordset("s-1");
  r.mutable_frame()->set_frame("after the outage");
  // Publishes again on each poll, because a QoS 0 record sent before the new subscription is lost.
  // How many arrive is therefore unknown, and the test asks for at least one.
  ASSERT_TRUE(Eventually([&] {
    // The subscription is made again shortly after the reconnection.
    EXPECT_FALSE(feed.Publish("t/records", r));
    return ManifestCount(work.File("dataset/s-1")) >= 1;
  })) << dataset->Stderr();
  const std::string err = Stop();
  // One line for the whole outage, however many attempts to reconnect it took.
  EXPECT_EQ(test::CountOf(err, "connection to the broker lost (network Error "
                                ": connection closed by broker)"),
            1u)
      << err;
  EXPECT_EQ(test::CountOf(err, "connection to the broker restored"), 1u)
      << err;
  // The manifest keeps the reason of the gap too, in the same words as the log.
  EXPECT_NE(test::ReadFile(work.File("dataset/s-1/manifest.json"))
                .find("\"cause\":\"network Error : connection closed by "
                      "broker\""),
            std::string::npos);
}

// Two recordings under one record-set id: the second starts one run of its
// own where its first frame reference repeats one of the first.
TEST_F(DvDatasetTest, TwoRecordingsUnderOneIdAreTwoRuns) {
  ASSERT_TRUE(StartDataset({}));
  Publisher feed(broker->Uri());
  ASSERT_FALSE(feed.Connect());
  for (int rec = 0; rec < 2; ++rec) {
    for (int i = 1; i <= 3; ++i) {
      events::RecordMessage r;
      // Both recordings send frame-1 to frame-3 under one id, so only the repeated frame ids can
      // show where the second begins.
      r.set_recordset("same-1");
      *r.mutable_frame() = Frame(i, 1000);
      ASSERT_FALSE(feed.Publish("t/records", r));
    }
  }
  const std::string setDir = work.File("dataset/same-1");
  ASSERT_TRUE(Eventually([&] { return ManifestCount(setDir) == 6; }))
      << dataset->Stderr();
  const std::string err = Stop();
  const auto m = test::ParseJson(test::ReadFile(setDir + "/manifest.json"));
  ASSERT_TRUE(m && m->Find("runs"));
  const auto& runs = m->Find("runs")->items;
  // One run per recording: frame-2 and frame-3 of the second repeat only
  // the first's, not the second's own.
  ASSERT_EQ(runs.size(), 2u) << test::ReadFile(setDir + "/manifest.json");
  // Records 1 to 3 form the first run. Record 4 brings frame-1 again and opens the second; records
  // 5 and 6 repeat frames of the first run only and stay in the second.
  EXPECT_EQ(runs[0].Find("reason")->text, "first record");
  EXPECT_EQ(runs[0].Find("last_index")->text, "3");
  EXPECT_EQ(runs[1].Find("first_index")->text, "4");
  EXPECT_EQ(runs[1].Find("last_index")->text, "6");
  EXPECT_EQ(runs[1].Find("reason")->text, "repeated frame");
  EXPECT_EQ(test::CountOf(err, "a new run starts"), 1u) << err;
}

// Settings that end dv-dataset before it runs; the password given in the
// environment and on the command line is never printed.
TEST(DvDatasetSettingsTest, StatusAndMessage) {
  test::TempDir work("dv-dataset-settings");
  // An ordinary file, used below as if it were a folder. Making "file/ds" then fails with "Not a
  // directory" whatever rights the user running the test has.
  ASSERT_TRUE(test::WriteFile(work.File("file"), ""));
  // A port nobody listens on, so the connection attempts below fail quickly.
  const int closedPort = test::FreeLoopbackPort();
  const std::string secretArg = std::string("-mqtt-password=") + kSecret;
  const std::string closed = "tcp://127.0.0.1:" + std::to_string(closedPort);
  // Status 2 stands for settings that are refused, 0 for help, and 1 for settings that are well
  // formed but fail when used, on the folder or the connection. want is a part of standard error,
  // not all of it.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string want;
  } cases[] = {
      {"no records topic",
       {secretArg},
       {},
       2,
       "no records topic: set -mqtt-topic-records or MQTT_TOPIC_RECORDS\n"
       "Usage of "},
      {"negative floor",
       {"-min-free-bytes=-1", secretArg},
       {"MQTT_TOPIC_RECORDS=r"},
       2,
       "invalid value \"-1\" for flag -min-free-bytes: must not be negative"},
      {"floor not a number",
       {"-min-free-bytes", "lots", secretArg},
       {"MQTT_TOPIC_RECORDS=r"},
       2,
       "invalid value \"lots\" for flag -min-free-bytes: parse error"},
      {"unknown option",
       {secretArg, "-mqtt-qos=1"},
       {},
       2,
       "flag provided but not defined: -mqtt-qos"},
      {"empty folder",
       {"-dataset-dir=", secretArg},
       {"MQTT_TOPIC_RECORDS=r"},
       2,
       "empty -dataset-dir"},
      {"stray argument",
       {secretArg, "-mqtt-topic-records=r", "extra"},
       {},
       2,
       "unexpected argument: extra"},
      {"help",
       {"-h"},
       {"MQTT_DATASET_CLIENT_ID=car-7", "DATASET_DIR=/data/ds"},
       0,
       "  -dataset-dir string\n"
       "    \tFolder of the dataset, one folder per record set in it, use "
       "DATASET_DIR env if arg not set (default \"/data/ds\")\n"},
      {"help shows the client id variable",
       {"-h"},
       {},
       0,
       "  -mqtt-client-id string\n"
       "    \tMqtt client id, use MQTT_DATASET_CLIENT_ID env if args not set "
       "(default \"drivlet-dataset\")\n"},
      {"folder that cannot be made",
       {"-dataset-dir", work.File("file") + "/ds", secretArg},
       {"MQTT_TOPIC_RECORDS=r"},
       1,
       "unable to open dataset folder " + work.File("file") +
           "/ds: Not a directory\n"},
      // Said once, with the broker but not its user information.
      {"first connection fails",
       {"-mqtt-broker",
        "tcp://user:" + std::string(kSecret) +
            "@127.0.0.1:" + std::to_string(closedPort),
        "-mqtt-username=u", secretArg},
       {"MQTT_TOPIC_RECORDS=r"},
       1,
       "unable to connect to mqtt bus at " + closed + ": network Error : "},
      {"first connection fails, settings from the environment",
       {"--"},
       {"MQTT_TOPIC_RECORDS=r", "MQTT_BROKER=" + closed, "MQTT_USERNAME=u"},
       1,
       "unable to connect to mqtt bus at " + closed + ": network Error : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProcessOptions o;
    o.program = kDvDataset;
    o.args = c.args;
    o.env = c.env;
    // Added to every case, so the password is in the environment even where the arguments do not
    // carry it.
    o.env.push_back(std::string("MQTT_PASSWORD=") + kSecret);
    o.env = test::ChildEnv(o.env);
    o.workDir = work.Path();
    const test::RunResult r = test::RunProgram(o);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(r.status.ExitedWith(c.status)) << r.status.Describe() << "\n"
                                               << r.errText;
    EXPECT_NE(r.errText.find(c.want), std::string::npos) << r.errText;
    // Expects one report for the cases whose want speaks of connecting and none for the rest; the
    // folder case also ends with status 1 but has no "connect" in its text.
    EXPECT_EQ(test::CountOf(r.errText, "unable to connect"),
              c.status == 1 && c.want.find("connect") != std::string::npos
                  ? 1u
                  : 0u)
        << r.errText;
    EXPECT_EQ(r.errText.find(kSecret), std::string::npos) << r.errText;
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << r.out;
    // Nothing is made before the settings are good.
    if (c.status != 1) {
      EXPECT_FALSE(fs::exists(work.File("dataset")));
    }
  }
}

}  // namespace
}  // namespace drivlet
