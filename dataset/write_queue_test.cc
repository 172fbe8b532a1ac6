#include "dataset/write_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drivlet::dataset {
namespace {

using namespace std::chrono_literals;

// A disk that writes only while the gate is open, and tells what it wrote.
class SlowDisk {
 public:
  void Write(std::string_view record) {
    std::unique_lock<std::mutex> lock(mu);
    started.push_back(std::string(record));
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    written.push_back(std::string(record));
    changed.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
  bool WaitStarted(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 20s, [&] { return started.size() >= n; });
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mu);
    return written;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> started, written;
};

std::shared_ptr<const void> Owner(const std::string& bytes) {
  return std::make_shared<std::string>(bytes);
}

std::string_view View(const std::shared_ptr<const void>& owner) {
  return *static_cast<const std::string*>(owner.get());
}

TEST(WriteQueueTest, WritesInOrderAndLetsGoOfEachRecordOnceWritten) {
  SlowDisk disk;
  WriteQueue queue(1 << 20, [&](std::string_view r) { disk.Write(r); });
  std::vector<std::weak_ptr<const void>> owners;
  for (const char* r : {"one", "two", "three"}) {
    auto owner = Owner(r);
    owners.push_back(owner);
    queue.Push(owner, View(owner));
  }
  ASSERT_TRUE(disk.WaitStarted(1));
  EXPECT_FALSE(owners[0].expired()) << "let go of while being written";
  disk.Open();
  queue.Close();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& o : owners) EXPECT_TRUE(o.expired());
}

// The record being written counts against the bound until it is done, so
// a disk that falls behind holds the network thread, and nothing is lost.
TEST(WriteQueueTest, PushWaitsWhileTheBoundIsFullAndAnIdleQueueTakesAnySize) {
  SlowDisk disk;
  WriteQueue queue(8, [&](std::string_view r) { disk.Write(r); });
  const auto big = Owner("larger than the bound");
  queue.Push(big, View(big));  // idle: taken whatever its size
  ASSERT_TRUE(disk.WaitStarted(1));

  const auto a = Owner("aaaa"), b = Owner("bbbb");
  std::atomic<int> pushed{0};
  std::thread network([&] {
    queue.Push(a, View(a));
    ++pushed;
    queue.Push(b, View(b));
    ++pushed;
  });
  // Neither fits beside the big record in writing; a correct queue stays
  // blocked however long this waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 0);
  disk.Open();
  network.join();
  queue.Close();
  EXPECT_EQ(pushed.load(), 2);
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"larger than the bound",
                                                      "aaaa", "bbbb"}));
}

TEST(WriteQueueTest, CloseWritesWhatIsQueuedAndLaterRecordsAreWrittenAtOnce) {
  SlowDisk disk;
  WriteQueue queue(1 << 20, [&](std::string_view r) { disk.Write(r); });
  const auto a = Owner("a"), b = Owner("b"), c = Owner("c");
  queue.Push(a, View(a));
  queue.Push(b, View(b));
  ASSERT_TRUE(disk.WaitStarted(1));
  std::thread closer([&] { queue.Close(); });
  disk.Open();
  closer.join();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"a", "b"}));
  queue.Push(c, View(c));
  queue.Close();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace drivlet::dataset
