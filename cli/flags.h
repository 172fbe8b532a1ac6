// Option helpers shared by the stack's services: defaults from the
// environment and the six bus options.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "flag/flag.h"

namespace drivlet::cli {

// The broker used when MQTT_BROKER is unset or empty.
inline constexpr char kDefaultBroker[] = "tcp://127.0.0.1:1883";

// All operations read the environment and run on the main thread at
// start-up, before other threads exist.

// value receives the environment variable key when it is set and not empty,
// otherwise defaultValue. (With defaultValue "" this is "the variable or
// empty", as the topic options need.)
void SetDefaultValueFromEnv(std::string& value, const std::string& key,
                            const std::string& defaultValue);

// value receives defaultValue when key is unset or empty, else key's value
// read as a decimal integer (optional sign, digits, int64 range). On failure
// writes "unable to convert string to int: <err>" to the plain log, leaves
// value unchanged and returns the error: `parsing "<text>": invalid syntax`
// or `parsing "<text>": value out of range`.
base::Error SetIntDefaultValueFromEnv(std::int64_t& value,
                                      const std::string& key,
                                      std::int64_t defaultValue);

// SetIntDefaultValueFromEnv from 0; returns the value. On failure writes
// "invalid int value: <err>" to the plain log and ends the process with
// status 2 (no usage text: nothing is defined yet).
std::int64_t InitIntFlag(const std::string& key, std::int64_t defValue);

// Fills clientId (MQTT_CLIENT_ID or defaultClientId), mqttBroker
// (MQTT_BROKER or kDefaultBroker), username and password (their variables
// or empty) and defines on flagSet, in this order: mqtt-broker,
// mqtt-username, mqtt-password (never listed with a default), mqtt-client-id,
// mqtt-qos (integer) and mqtt-retain (bool). mqttQos and mqttRetain must
// already hold their defaults. The variables must outlive flagSet's use.
void InitMqttFlagSet(flag::FlagSet& flagSet, const std::string& defaultClientId,
                     std::string& mqttBroker, std::string& username,
                     std::string& password, std::string& clientId,
                     std::int64_t& mqttQos, bool& mqttRetain);

// The four connection options of a bus client: fills clientId (the
// variable clientIdKey or defaultClientId), mqttBroker (MQTT_BROKER or
// kDefaultBroker), username and password (their variables or empty) and
// defines on flagSet, in this order: mqtt-broker (listed with the URI's
// password masked), mqtt-username, mqtt-password (never listed with a
// default) and mqtt-client-id. The variables must outlive flagSet's use.
void InitConnectionFlagSet(flag::FlagSet& flagSet,
                           const std::string& clientIdKey,
                           const std::string& defaultClientId,
                           std::string& mqttBroker, std::string& username,
                           std::string& password, std::string& clientId);

// InitMqttFlagSet on flag::CommandLine(), the set parsed from the process's
// arguments.
void InitMqttFlags(const std::string& defaultClientId, std::string& mqttBroker,
                   std::string& username, std::string& password,
                   std::string& clientId, std::int64_t& mqttQos,
                   bool& mqttRetain);

}  // namespace drivlet::cli
