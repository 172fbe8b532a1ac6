// RegisterCallback and StopService.
#include "service/service.h"

#include <utility>

#include "log/plain.h"

namespace drivlet::service {

namespace {

constexpr unsigned kDisconnectQuiesceMs = 50;
constexpr uint8_t kSubscribeQos = 0;

}  // namespace

base::Error RegisterCallback(mqtt::Client& client, const std::string& topic,
                             mqtt::MessageHandler callback) {
  log::Plain().Printf("Register callback on topic %v", topic);
  const mqtt::Token token =
      client.Subscribe(topic, kSubscribeQos, std::move(callback));
  token.Wait();
  if (base::Error err = token.Error()) {
    return base::Errorf("unable to register callback on topic %s: %v", topic,
                        err);
  }
  return {};
}

void StopService(const std::string& name, mqtt::Client& client,
                 const std::vector<std::string>& topics,
                 std::chrono::milliseconds ackWait) {
  log::Plain().Printf("Stop %s service", name);
  const mqtt::Token token = client.Unsubscribe(topics);
  if (!token.WaitFor(ackWait)) {
    // A broker that never answers must not keep the process from stopping:
    // the disconnect completes the request with its connection-lost error.
    client.Disconnect(kDisconnectQuiesceMs);
    token.Wait();
  }
  if (base::Error err = token.Error()) {
    // Shutdown goes on: the disconnect below ends the subscriptions anyway.
    log::Plain().Printf("unable to unsubscribe service: %v", err);
  }
  client.Disconnect(kDisconnectQuiesceMs);
}

}  // namespace drivlet::service
