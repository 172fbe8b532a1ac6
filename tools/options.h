// What the feed and the tap share: the bus options with the service's
// names and environment defaults, the client set-up with its bounded
// waits, checks of numeric options, and the broker as shown to users.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "flag/flag.h"
#include "mqtt/client.h"

namespace drivlet::tools {

// The broker settings of a tool, as the service takes them.
struct BusSettings {
  std::string broker;
  std::string username;
  std::string password;
};

// Fills settings from MQTT_BROKER (when set and not empty, else the
// service's built-in broker), MQTT_USERNAME and MQTT_PASSWORD, and defines
// -mqtt-broker, -mqtt-username and -mqtt-password (never listed with its
// value) on flags. settings must outlive the parse. Main thread only.
void DefineBusOptions(flag::FlagSet& flags, BusSettings& settings);

// The environment variable key when it is set and not empty, else
// fallback: the topic defaults, which are the demo's topics.
std::string EnvOr(const char* key, const std::string& fallback);

// Client options for a run of the tool named tool: the broker normalised
// and its user information applied as the service does, and a client id of
// this process's own, so that several runs can share a broker.
mqtt::ClientOptions ClientOptionsFor(const std::string& tool,
                                     const BusSettings& settings);

// The broker URI without its user information ("tcp://u:p@h:1" gives
// "tcp://h:1"), for messages: credentials are never printed.
std::string BrokerForDisplay(const std::string& uri);

// Longer than the client's own connect time-out, so that a failure prints
// the client's reason rather than "no answer".
inline constexpr std::chrono::seconds kConnectWait{35};

// Waits at most wait for token. When it has not completed by then, or has
// failed, prints "<failure>: <reason>" on standard error and returns false.
bool Await(const mqtt::Token& token, std::chrono::milliseconds wait,
           const std::string& failure);

// Ends the process with status 2 and "<tool>: -<name> must be between <min>
// and <max>, not <value>" on standard error when value is out of range.
void CheckRange(const char* tool, const char* name, std::int64_t value,
                std::int64_t min, std::int64_t max);

// The same for a size option; the bounds and value are shown as the
// option reads them ("255Mi").
void CheckSize(const char* tool, const char* name, std::uint64_t value,
               std::uint64_t min, std::uint64_t max);

}  // namespace drivlet::tools
