/*
 * Tests the queue's order, bound, ownership and closing against a sink that the test can hold up.
 * SlowDisk blocks the queue's writing thread inside the sink until Open is called, which keeps
 * records waiting for as long as a test needs. Each test pushes records, checks the state while
 * the gate is shut, then opens it and closes the queue before reading the final results.
 */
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
  // The record is listed as started before the wait, so a test can tell that the writing thread is
  // inside the sink. The wait releases mu, which lets Open and WaitStarted in.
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
  // Gives up with false after 20 seconds, so a record that never starts fails the test.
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

// The shared pointer still destroys the string properly, although its type is erased to void.
std::shared_ptr<const void> Owner(const std::string& bytes) {
  return std::make_shared<std::string>(bytes);
}

// The view points into the owner's string and is valid only while some reference to that owner
// lives.
std::string_view View(const std::shared_ptr<const void>& owner) {
  return *static_cast<const std::string*>(owner.get());
}

TEST(WriteQueueTest, WritesInOrderAndLetsGoOfEachRecordOnceWritten) {
  SlowDisk disk;
  WriteQueue queue(1 << 20, [&](std::string_view r) { disk.Write(r); });
  std::vector<std::weak_ptr<const void>> owners;
  for (const char* r : {"one", "two", "three"}) {
    // This reference ends with each round of the loop, leaving the queue with the only one; the
    // weak pointers then show when it lets go.
    auto owner = Owner(r);
    owners.push_back(owner);
    queue.Push(owner, View(owner));
  }
  ASSERT_TRUE(disk.WaitStarted(1));
  EXPECT_FALSE(owners[0].expired()) << "let go of while being written";
  disk.Open();
  // Close joins the writing thread, so all three records are written and released before the
  // checks below.
  queue.Close();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& o : owners) EXPECT_TRUE(o.expired());
}

// Push never waits, however far the disk falls behind: the record being
// written counts against the bound until it is done, HasRoom turns false
// once more than the bound waits, and onRoom tells when it is back.
TEST(WriteQueueTest, PushNeverWaitsAndHasRoomSaysWhenTheBoundIsPassed) {
  SlowDisk disk;
  std::mutex mu;
  std::condition_variable roomCalled;
  int rooms = 0;
  WriteQueue queue(
      8, [&](std::string_view r) { disk.Write(r); },
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        ++rooms;
        roomCalled.notify_all();
      });
  const auto a = Owner("aaaa"), b = Owner("bbbb"), c = Owner("c");
  std::atomic<bool> pushed{false};
  std::vector<bool> room;
  // Pushing from a second thread lets the test notice a Push that blocks: pushed would stay false
  // while the main thread's wait runs out.
  std::thread network([&] {
    queue.Push(a, View(a));
    room.push_back(queue.HasRoom());  // 4 of 8
    queue.Push(b, View(b));
    room.push_back(queue.HasRoom());  // 8 of 8: at the bound, not over
    queue.Push(c, View(c));
    room.push_back(queue.HasRoom());  // 9 of 8
    pushed = true;
  });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!pushed && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pushed) << "Push waited for the disk";
  ASSERT_TRUE(disk.WaitStarted(1));
  // The 4 bytes held in the sink still count: 4 + 4 + 1 = 9.
  EXPECT_EQ(queue.Queued(), 9u);
  disk.Open();
  network.join();
  EXPECT_EQ(room, (std::vector<bool>{true, true, false}));
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(roomCalled.wait_for(lock, 20s, [&] { return rooms > 0; }));
  }
  queue.Close();
  // Only the first record's end crosses the bound, from 9 to 5 bytes; going on to 1 and 0 calls
  // nothing. With the writing thread joined, rooms can be read without the lock.
  EXPECT_EQ(rooms, 1);
  EXPECT_TRUE(queue.HasRoom());
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"aaaa", "bbbb", "c"}));
}

TEST(WriteQueueTest, CloseWritesWhatIsQueuedAndLaterRecordsAreWrittenAtOnce) {
  SlowDisk disk;
  WriteQueue queue(1 << 20, [&](std::string_view r) { disk.Write(r); });
  const auto a = Owner("a"), b = Owner("b"), c = Owner("c");
  queue.Push(a, View(a));
  queue.Push(b, View(b));
  ASSERT_TRUE(disk.WaitStarted(1));
  // Close waits for the writing thread, which is held at the gate, so it needs a thread of its own
  // while this one opens the gate.
  std::thread closer([&] { queue.Close(); });
  disk.Open();
  closer.join();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"a", "b"}));
  // With the writing thread gone, Push calls the sink itself and returns once "c" is written. The
  // second Close then has nothing to do.
  queue.Push(c, View(c));
  queue.Close();
  EXPECT_EQ(disk.Written(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace drivlet::dataset
