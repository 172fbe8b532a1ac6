#include "cli/exit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "service/part.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::cli {
namespace {

// The child side runs inside this binary: HandleExitTest starts it with
// kChildMode in the environment and a filter that selects only
// HandleExitChild.Run.
constexpr char kChildMode[] = "DRIVLET_EXIT_CHILD";  // "watch" or "none"
constexpr char kChildGate[] = "DRIVLET_EXIT_GATE";   // FIFO Stop waits on
constexpr std::chrono::seconds kChildLifetime{60};

void WriteOut(const char* text) {
  [[maybe_unused]] const ssize_t n =
      ::write(STDOUT_FILENO, text, std::strlen(text));
}

// Stop reports through buffered stdio, so the output also shows that the
// watcher flushes before it ends the process.
class ChildPart : public service::Part {
 public:
  base::Error Start() override { return {}; }
  void Stop() override {
    WriteOut("stopping\n");
    std::printf("stop %d\n", ++calls);
    if (const char* gate = std::getenv(kChildGate)) {
      // Held here until the parent has sent its further signals.
      const int fd = ::open(gate, O_RDONLY);
      char byte;
      if (fd >= 0 && ::read(fd, &byte, 1) != 1) WriteOut("gate failed\n");
    }
  }

 private:
  int calls = 0;
};

// Shows whether static destructors ran at exit.
struct DestructorProbe {
  ~DestructorProbe() { WriteOut("destroyed\n"); }
};

TEST(HandleExitChild, Run) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "runs as a child of HandleExitTest";
  static DestructorProbe probe;
  static ChildPart part;
  // A thread that existed before HandleExit and never blocked the signals,
  // like one a library might start: the signal must still end up with the
  // watcher.
  std::mutex mu;
  std::condition_variable cv;
  const auto deadline = std::chrono::steady_clock::now() + kChildLifetime;
  const auto never = [] { return false; };
  std::thread bystander([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, deadline, never);
  });
  bystander.detach();
  if (std::strcmp(mode, "watch") == 0) HandleExit(part);
  WriteOut("ready\n");
  std::unique_lock<std::mutex> lock(mu);
  cv.wait_until(lock, deadline, never);
  WriteOut("not stopped\n");
  std::fflush(nullptr);
  std::_Exit(3);
}

// Runs the child in a given mode and reads what it wrote.
class HandleExitTest : public ::testing::Test {
 protected:
  // Starts a new child and waits until it is ready for signals.
  base::Error StartChild(const char* mode,
                         const std::optional<std::string>& gate = {}) {
    child = std::make_unique<test::Process>();
    test::ProcessOptions options;
    options.program = test::SelfExecutable();
    options.args = {"--gtest_filter=HandleExitChild.Run"};
    options.inheritEnv = true;
    options.env = {std::string(kChildMode) + "=" + mode};
    if (gate) options.env.push_back(std::string(kChildGate) + "=" + *gate);
    if (base::Error err = child->Start(options)) return err;
    if (!child->WaitForStdout("ready\n")) {
      return base::NewError("child not ready: " + child->Stderr());
    }
    return {};
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  // The child ended with status 0 after exactly one Stop, its stdio
  // flushed and no static destructor run.
  void ExpectStoppedOnce() {
    const std::optional<test::ExitStatus> status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "child still runs";
    EXPECT_TRUE(status->ExitedWith(0)) << status->Describe();
    const std::string out = child->Stdout();
    EXPECT_EQ(Count(out, "stopping\n"), 1) << out;
    EXPECT_EQ(Count(out, "stop 1\n"), 1) << out;
    EXPECT_EQ(Count(out, "stop "), 1) << out;
    EXPECT_EQ(Count(out, "destroyed\n"), 0) << out;
    EXPECT_EQ(Count(out, "not stopped\n"), 0) << out;
  }

  std::unique_ptr<test::Process> child;
};

TEST_F(HandleExitTest, SignalStopsOnceAndExitsWithStatus0) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_FALSE(StartChild("watch"));
    ASSERT_FALSE(child->Signal(sig));
    ExpectStoppedOnce();
  }
}

TEST_F(HandleExitTest, SignalsDuringStopAreAbsorbed) {
  test::TempDir dir("exit");
  const std::string gate = dir.File("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
  // Held open for reading and writing, so that neither side's open blocks
  // and the release below cannot hang on a child that has died.
  const int fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_FALSE(StartChild("watch", gate));
  ASSERT_FALSE(child->Signal(SIGINT));
  ASSERT_TRUE(child->WaitForStdout("stopping\n"));
  // Sent while Stop is held: a signal whose default action were back would
  // end the child at once, and one that reached Stop would show twice.
  for (const int sig : {SIGINT, SIGTERM, SIGINT}) {
    ASSERT_FALSE(child->Signal(sig));
  }
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ExpectStoppedOnce();
  ::close(fd);
}

TEST_F(HandleExitTest, SignalBeforeHandleExitTakesDefaultAction) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_FALSE(StartChild("none"));
    ASSERT_FALSE(child->Signal(sig));
    const std::optional<test::ExitStatus> status = child->Wait();
    ASSERT_TRUE(status.has_value()) << "child still runs";
    EXPECT_TRUE(status->KilledBy(sig)) << status->Describe();
    EXPECT_EQ(Count(child->Stdout(), "stop"), 0);
  }
}

}  // namespace
}  // namespace drivlet::cli
