// Topic subscription and release for bus services, logged to the plain log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "mqtt/client.h"

namespace drivlet::service {

// Subscribes topic at QoS 0 with callback as its handler and waits for the
// outcome. Writes "Register callback on topic <topic>" first. Fails with
// "unable to register callback on topic <topic>: <client error>". Blocks the
// calling thread, which must not be the client's network thread.
base::Error RegisterCallback(mqtt::Client& client, const std::string& topic,
                             mqtt::MessageHandler callback);

// How long StopService waits for the broker to acknowledge the release.
inline constexpr std::chrono::milliseconds kUnsubscribeAckWait{10000};

// Writes "Stop <name> service", releases topics in one UNSUBSCRIBE (a
// failure is logged, not returned) and disconnects client with a 50 ms
// quiesce. A broker that leaves the UNSUBSCRIBE unanswered for ackWait does
// not hold the stop: the client is disconnected, and the release fails with
// the client's connection-lost error. Must not be called from a message
// handler: the disconnect waits for the running handler.
void StopService(const std::string& name, mqtt::Client& client,
                 const std::vector<std::string>& topics,
                 std::chrono::milliseconds ackWait = kUnsubscribeAckWait);

}  // namespace drivlet::service
