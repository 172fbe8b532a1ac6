// The settings the service runs with: ClientOptions' defaults. Every other
// test injects short values, so these are checked here once.
#include <chrono>
#include <cstddef>

#include <gtest/gtest.h>

#include "mqtt/client.h"

namespace drivlet::mqtt {
namespace {

using namespace std::chrono_literals;

TEST(ClientOptionsTest, DefaultsAreTheServiceSettings) {
  const ClientOptions o;
  const struct {
    const char* name;
    std::chrono::milliseconds got, want;
  } durations[] = {
      {"keepAlive", o.keepAlive, 30s},
      {"keepAliveCheck", o.keepAliveCheck, 5s},
      {"pingTimeout", o.pingTimeout, 10s},
      {"connectTimeout", o.connectTimeout, 30s},
      {"handOverTimeout", o.handOverTimeout, 30s},
      {"firstReconnectWait", o.firstReconnectWait, 1s},
      {"maxReconnectInterval", o.maxReconnectInterval, 600s},
      {"stableConnection", o.stableConnection, 10s},
  };
  for (const auto& d : durations) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.got.count(), d.want.count());
  }
  const struct {
    const char* name;
    std::size_t got, want;
  } sizes[] = {
      {"maxPacketSize", o.maxPacketSize, 256u << 20},
      {"writerQueueLength", o.writerQueueLength, 16},
      {"writerQueueBytes", o.writerQueueBytes, 64u << 20},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.got, s.want);
  }
  EXPECT_TRUE(o.cleanSession);
  EXPECT_TRUE(o.autoReconnect);
  EXPECT_FALSE(o.mayDeliver);
  EXPECT_FALSE(o.defaultPublishHandler);
}

}  // namespace
}  // namespace drivlet::mqtt
