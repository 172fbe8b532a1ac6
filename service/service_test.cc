// Tests of RegisterCallback and StopService on a client that is not
// connected: the plain-log lines and the wrapped client errors. The
// connected cases run against a broker in the integration tests.
#include "service/service.h"

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mqtt/client.h"

namespace drivlet::service {
namespace {

using ::testing::ElementsAre;

// The plain log's lines written while fn runs, without their date and time.
template <class Fn>
std::vector<std::string> PlainLines(Fn fn) {
  testing::internal::CaptureStderr();
  fn();
  const std::string text = testing::internal::GetCapturedStderr();
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end;
       ++it) {
    lines.push_back((*it)[1]);
  }
  return lines;
}

TEST(RegisterCallbackTest, NotConnectedClientGivesWrappedError) {
  mqtt::Client client{mqtt::ClientOptions{}};
  base::Error err;
  const auto lines = PlainLines([&] {
    err = RegisterCallback(client, "car/camera",
                           [](mqtt::Client&, const mqtt::Message&) {});
  });
  EXPECT_EQ(err.Text(),
            "unable to register callback on topic car/camera: not Connected");
  // The line comes first, whatever the outcome; the failure is not logged.
  EXPECT_THAT(lines, ElementsAre("Register callback on topic car/camera"));
}

TEST(StopServiceTest, DisconnectedClientLogsTheUnsubscribeFailure) {
  mqtt::Client client{mqtt::ClientOptions{}};
  const auto lines = PlainLines([&] {
    StopService("record", client, {"a", "b"});
    // Once more: the disconnect inside is harmless the second time.
    StopService("record", client, {"a", "b"});
  });
  EXPECT_THAT(lines,
              ElementsAre("Stop record service",
                          "unable to unsubscribe service: not Connected",
                          "Stop record service",
                          "unable to unsubscribe service: not Connected"));
  EXPECT_FALSE(client.IsConnected());
}

}  // namespace
}  // namespace drivlet::service
