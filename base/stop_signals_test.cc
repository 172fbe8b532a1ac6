/*
 * Checks from inside a started thread that the stop signals are blocked and its name is set, then
 * that the caller's mask is as it was.
 */
#include "base/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace drivlet::base {
namespace {

TEST(StopSignalsTest, ThreadStartsWithThemBlockedAndTheCallerKeepsItsMask) {
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t before;
  // Starting from an empty mask matters: signals already blocked here would be inherited and hide
  // a missing block.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &empty, &before), 0);

  bool intBlocked = false, termBlocked = false;
  char name[16] = {};
  std::thread t = StartWithoutStopSignals("stop-test", [&] {
    sigset_t mine;
    pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    intBlocked = sigismember(&mine, SIGINT) == 1;
    termBlocked = sigismember(&mine, SIGTERM) == 1;
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  // After the join the thread's writes to the captured locals can be read without a lock.
  t.join();
  EXPECT_TRUE(intBlocked);
  EXPECT_TRUE(termBlocked);
  EXPECT_STREQ(name, "stop-test");

  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGINT), 0);
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
}

}  // namespace
}  // namespace drivlet::base
