// Tests of the levelled log: both line forms, the quoting rule, the
// threshold, the one-time choice of form, panic and fatal, and the terminal
// form on a real pseudo-terminal.
#include "log/levelled.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "log/zone_for_test.h"

namespace drivlet::log {
namespace {

TEST(LevelledLogTest, TextValueQuoting) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"info", "info"},
      {"Stop", "Stop"},
      // The ends of the letter and digit ranges, and their neighbours.
      {"Zone", "Zone"},
      {"AZaz09", "AZaz09"},
      {"Z[", "\"Z[\""},
      {"a`", "\"a`\""},
      {"z{", "\"z{\""},
      {"9;", "\"9;\""},
      {"202612310616-1", "202612310616-1"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"Stop service", "\"Stop service\""},
      {"a=b", "\"a=b\""},
      {"x:y", "\"x:y\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"bell\x07", "\"bell\\a\""},
      {"\x01", "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"50%", "\"50%\""},
      {"a,b", "\"a,b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LevelledLog::FormatTextValue(c.in), c.want);
  }
}

TEST(LevelledLogTest, TextLine) {
  const struct {
    const char* zone;
    Level level;
    const char* msg;
    const char* want;
  } cases[] = {
      {"UTC0", Level::kInfo, "Stop",
       "time=\"2026-12-31T06:16:38Z\" level=info msg=Stop\n"},
      {"UTC0", Level::kError, "unable to unmarshal protobuf",
       "time=\"2026-12-31T06:16:38Z\" level=error msg=\"unable to unmarshal "
       "protobuf\"\n"},
      {"UTC0", Level::kWarning, "x",
       "time=\"2026-12-31T06:16:38Z\" level=warning msg=x\n"},
      {"UTC0", Level::kPanic, "p",
       "time=\"2026-12-31T06:16:38Z\" level=panic msg=p\n"},
      {"UTC0", Level::kFatal, "f",
       "time=\"2026-12-31T06:16:38Z\" level=fatal msg=f\n"},
      {"UTC0", Level::kDebug, "d",
       "time=\"2026-12-31T06:16:38Z\" level=debug msg=d\n"},
      {"UTC0", Level::kTrace, "t",
       "time=\"2026-12-31T06:16:38Z\" level=trace msg=t\n"},
      // An empty message leaves msg out.
      {"UTC0", Level::kInfo, "", "time=\"2026-12-31T06:16:38Z\" level=info\n"},
      {"IST-5:30", Level::kInfo, "east",
       "time=\"2026-12-31T11:46:38+05:30\" level=info msg=east\n"},
      {"NST3:30", Level::kInfo, "west",
       "time=\"2026-12-31T02:46:38-03:30\" level=info msg=west\n"},
      {"CET-1", Level::kInfo, "cet",
       "time=\"2026-12-31T07:16:38+01:00\" level=info msg=cet\n"},
      // A zone whose name is not UTC but whose offset is zero.
      {"GMT0", Level::kInfo, "gmt",
       "time=\"2026-12-31T06:16:38Z\" level=info msg=gmt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.msg);
    ScopedZone zone(c.zone);
    EXPECT_EQ(LevelledLog::FormatText(At(kNewYearsEve), c.level, c.msg),
              c.want);
  }
}

TEST(LevelledLogTest, TextLineFieldsSortedByKey) {
  ScopedZone zone("UTC0");
  EXPECT_EQ(LevelledLog::FormatText(
                At(kNewYearsEve), Level::kInfo, "m",
                {{"topic", "a/b"}, {"err", "not found"}, {"attempt", "2"}}),
            "time=\"2026-12-31T06:16:38Z\" level=info msg=m attempt=2 "
            "err=\"not found\" topic=a/b\n");
}

TEST(LevelledLogTest, TerminalLine) {
  const std::string pad(40, ' ');
  const struct {
    Level level;
    long long elapsed;
    std::string msg;
    std::string want;
  } cases[] = {
      {Level::kInfo, 0, "Stop", "\x1b[36mINFO\x1b[0m[0000] Stop" + pad + " \n"},
      {Level::kWarning, 12, "Stop",
       "\x1b[33mWARN\x1b[0m[0012] Stop" + pad + " \n"},
      {Level::kError, 345, "Stop",
       "\x1b[31mERRO\x1b[0m[0345] Stop" + pad + " \n"},
      {Level::kFatal, 6789, "Stop",
       "\x1b[31mFATA\x1b[0m[6789] Stop" + pad + " \n"},
      {Level::kPanic, 12345, "Stop",
       "\x1b[31mPANI\x1b[0m[12345] Stop" + pad + " \n"},
      {Level::kDebug, 1, "Stop",
       "\x1b[37mDEBU\x1b[0m[0001] Stop" + pad + " \n"},
      {Level::kTrace, 1, "Stop",
       "\x1b[37mTRAC\x1b[0m[0001] Stop" + pad + " \n"},
      // One trailing newline is removed before padding.
      {Level::kInfo, 0, "Stop\n",
       "\x1b[36mINFO\x1b[0m[0000] Stop" + pad + " \n"},
      {Level::kInfo, 0, "Stop\n\n",
       "\x1b[36mINFO\x1b[0m[0000] Stop\\n" + std::string(38, ' ') + " \n"},
      {Level::kInfo, 0, "",
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(44, ' ') + " \n"},
      // Control sequences and line breaks inside the message are shown
      // escaped, not obeyed, and the padding counts what is shown.
      {Level::kWarning, 0, "skip frameMsg \x1b[2J\x1b]0;x\x07",
       "\x1b[33mWARN\x1b[0m[0000] skip frameMsg \\x1b[2J\\x1b]0;x\\a" +
           std::string(13, ' ') + " \n"},
      {Level::kInfo, 0, "a\nb\r\tc \"q\" \\ \xe2\x80\xae",
       "\x1b[36mINFO\x1b[0m[0000] a\\nb\\r\\tc \"q\" \\ \\u202e" +
           std::string(22, ' ') + " \n"},
      // Longer messages are not cut; padding counts characters, not bytes.
      {Level::kInfo, 0, std::string(50, 'm'),
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'm') + " \n"},
      {Level::kInfo, 0, "caf\xc3\xa9",
       "\x1b[36mINFO\x1b[0m[0000] caf\xc3\xa9" + pad + " \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(LevelledLog::FormatTerminal(c.level, c.elapsed, c.msg), c.want);
  }
}

// A log on a recording sink with settable wall and monotonic clocks.
struct Recording {
  std::vector<std::string> lines;
  long long now = kNewYearsEve;
  long long monotonicNow = 500;  // seconds since some boot
  int terminalQuestions = 0;
  bool terminal = false;

  LevelledLog::Sink Sink() {
    return [this](std::string_view s) { lines.emplace_back(s); };
  }
  LevelledLog::Clock Clock() {
    return [this] { return At(now); };
  }
  LevelledLog::IsTerminal IsTerminal() {
    return [this] {
      ++terminalQuestions;
      return terminal;
    };
  }
  LevelledLog::Monotonic Monotonic() {
    return [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::seconds(monotonicNow));
    };
  }
};

TEST(LevelledLogTest, ThresholdIsInfo) {
  ScopedZone zone("UTC0");
  Recording rec;
  LevelledLog log(rec.Sink(), rec.Clock(), rec.IsTerminal());
  log.Debugf("dropped %d", 1);
  log.Tracef("dropped %d", 2);
  log.Log(Level::kDebug, "dropped");
  log.Infof("kept %d", 3);
  log.Warningf("no current steeringMsg, skip frameMsg %v", "f-1");
  log.Errorf("unable to marshal message %v: %v", "x", "bad");
  ASSERT_EQ(rec.lines.size(), 3u);
  EXPECT_EQ(rec.lines[0],
            "time=\"2026-12-31T06:16:38Z\" level=info "
            "msg=\"kept 3\"\n");
  EXPECT_EQ(rec.lines[1],
            "time=\"2026-12-31T06:16:38Z\" level=warning "
            "msg=\"no current steeringMsg, skip frameMsg f-1\"\n");
  EXPECT_EQ(rec.lines[2],
            "time=\"2026-12-31T06:16:38Z\" level=error "
            "msg=\"unable to marshal message x: bad\"\n");
}

TEST(LevelledLogTest, FormChosenOnceAtFirstMessage) {
  Recording rec;
  rec.terminal = true;
  LevelledLog log(rec.Sink(), rec.Clock(), rec.IsTerminal(), rec.Monotonic());
  EXPECT_EQ(rec.terminalQuestions, 0) << "not asked before the first message";
  rec.monotonicNow += 65;
  log.Infof("first");
  rec.terminal = false;  // later answers must not matter
  rec.monotonicNow += 1000;
  log.Errorf("second");
  EXPECT_EQ(rec.terminalQuestions, 1);
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0],
            LevelledLog::FormatTerminal(Level::kInfo, 65, "first"));
  EXPECT_EQ(rec.lines[1],
            LevelledLog::FormatTerminal(Level::kError, 1065, "second"));
}

// A device without a clock of its own starts near 1970 and has its wall
// clock set later; the terminal form still counts the seconds that passed.
TEST(LevelledLogTest, TerminalSecondsIgnoreWallClockSteps) {
  const struct {
    long long wallStep;
    long long passed;
    long long want;
  } cases[] = {
      {0, 7, 7},
      {kNewYearsEve, 7, 7},  // set from 1970 to now
      {-3600, 2, 2},         // set back an hour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wallStep);
    Recording rec;
    rec.terminal = true;
    rec.now = 0;
    LevelledLog log(rec.Sink(), rec.Clock(), rec.IsTerminal(), rec.Monotonic());
    rec.now += c.wallStep;
    rec.monotonicNow += c.passed;
    log.Infof("Stop service");
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], LevelledLog::FormatTerminal(Level::kInfo, c.want,
                                                        "Stop service"));
  }
}

TEST(LevelledLogTest, PanicThrowsAfterWriting) {
  static_assert(!std::is_base_of_v<std::exception, Panic>,
                "only the entry point may catch a panic");
  ScopedZone zone("UTC0");
  Recording rec;
  LevelledLog log(rec.Sink(), rec.Clock(), rec.IsTerminal());
  try {
    log.Panicf("unable to register callback to %v:%v", "cam", "refused");
    ADD_FAILURE() << "Panicf returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "unable to register callback to cam:refused");
  }
  try {
    log.Log(Level::kPanic, "direct");
    ADD_FAILURE() << "Log at panic returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message, "direct");
  }
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0],
            "time=\"2026-12-31T06:16:38Z\" level=panic msg=\"unable to "
            "register callback to cam:refused\"\n");
  // The log still works after a panic: its lock was released.
  log.Errorf("after");
  EXPECT_EQ(rec.lines.size(), 3u);
}

TEST(LevelledLogDeathTest, FatalEndsWithStatusOne) {
  // The death-test child's standard error is a pipe: the key=value form.
  EXPECT_EXIT(
      {
        atexit([] { std::_Exit(3); });
        Levelled().Fatalf("fatal %s", "end");
      },
      testing::ExitedWithCode(1),
      "^time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
      "(Z|[+-][0-9]{2}:[0-9]{2})\" level=fatal msg=\"fatal end\"\n$");
}

// What a child wrote on its standard error, given as fd, until it exits.
struct ChildOutput {
  std::string text;
  int status = -1;
};

// Runs body in a child whose standard error is stderrFd, then collects
// everything readable on readFd. Every wait is bounded.
ChildOutput RunChild(int stderrFd, int readFd, void (*body)()) {
  ChildOutput out;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(stderrFd, 2);
    body();
    _exit(0);
  }
  close(stderrFd);
  char buf[512];
  for (;;) {
    pollfd p{readFd, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;  // bounded: 20 s
    const ssize_t n = read(readFd, buf, sizeof buf);
    if (n <= 0) break;  // EOF, or EIO once the pty's other side is closed
    out.text.append(buf, static_cast<size_t>(n));
  }
  for (int i = 0; i < 2000; ++i) {  // bounded: 20 s
    const pid_t done = waitpid(pid, &out.status, WNOHANG);
    if (done == pid) break;
    poll(nullptr, 0, 10);
  }
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(readFd);
  return out;
}

void LogTwoLines() {
  Levelled().Infof("Stop service");
  Levelled().Warningf("no current steeringMsg, skip frameMsg %v", "f-1");
}

TEST(LevelledLogProcessTest, TerminalFormOnAPseudoTerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  const ChildOutput out = RunChild(slave, master, LogTwoLines);
  ASSERT_TRUE(WIFEXITED(out.status)) << out.status;
  EXPECT_EQ(WEXITSTATUS(out.status), 0);
  // Seconds since start in at least four digits; the terminal turns each
  // newline into CR LF.
  const std::regex want(
      "\x1b\\[36mINFO\x1b\\[0m\\[[0-9]{4,}\\] Stop service {33}\r\n"
      "\x1b\\[33mWARN\x1b\\[0m\\[[0-9]{4,}\\] no current steeringMsg, "
      "skip frameMsg f-1 {4}\r\n");
  EXPECT_TRUE(std::regex_match(out.text, want)) << out.text;
}

TEST(LevelledLogProcessTest, KeyValueFormOnAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const ChildOutput out = RunChild(fds[1], fds[0], LogTwoLines);
  ASSERT_TRUE(WIFEXITED(out.status)) << out.status;
  const size_t first = out.text.find('\n');
  ASSERT_NE(first, std::string::npos) << out.text;
  EXPECT_EQ(out.text.substr(0, 6), "time=\"");
  EXPECT_NE(out.text.find("\" level=info msg=\"Stop service\"\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("\" level=warning msg=\"no current steeringMsg, "
                          "skip frameMsg f-1\"\n"),
            std::string::npos)
      << out.text;
  EXPECT_EQ(out.text.find('\x1b'), std::string::npos);
}

// Messages from many threads reach a sink that is not thread-safe one at a
// time, and the terminal question is asked once however they race.
TEST(LevelledLogConcurrencyTest, LinesStayWholeAndFormIsChosenOnce) {
  std::string out;
  std::atomic<int> questions{0};
  LevelledLog log([&](std::string_view s) { out.append(s); },
                  [] { return At(kNewYearsEve); },
                  [&] {
                    ++questions;
                    return true;
                  });
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.Infof("thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(questions.load(), 1);
  size_t lines = 0;
  for (size_t start = 0; start < out.size(); ++lines) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end + 1 - start);
    ASSERT_EQ(line.substr(0, 20), "\x1b[36mINFO\x1b[0m[0000] ") << line;
    ASSERT_EQ(line.size(), 20 + 44 + 2u) << line;
    start = end + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

}  // namespace
}  // namespace drivlet::log
