// Option helpers: defaults from the environment and the six bus options.
#include "cli/flags.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/format.h"
#include "log/plain.h"

namespace drivlet::cli {
namespace {

// The environment variable key, or nothing when it is unset or empty.
const char* NonEmptyEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Reads text as a decimal integer: an optional sign and one or more digits,
// nothing else, within the int64 range.
base::Error ParseDecimal(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return base::Errorf("parsing %q: invalid syntax", text);
  }
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c < '0' || c > '9') {
      return base::Errorf("parsing %q: invalid syntax", text);
    }
    const unsigned d = static_cast<unsigned>(c - '0');
    if (magnitude > (limit - d) / 10) {
      overflow = true;  // keep scanning: a later bad character is syntax
    } else {
      magnitude = magnitude * 10 + d;
    }
  }
  if (overflow) return base::Errorf("parsing %q: value out of range", text);
  out = negative ? static_cast<std::int64_t>(0 - magnitude)
                 : static_cast<std::int64_t>(magnitude);
  return {};
}

}  // namespace

void SetDefaultValueFromEnv(std::string& value, const std::string& key,
                            const std::string& defaultValue) {
  const char* v = NonEmptyEnv(key);
  value = v != nullptr ? std::string(v) : defaultValue;
}

base::Error SetIntDefaultValueFromEnv(std::int64_t& value,
                                      const std::string& key,
                                      std::int64_t defaultValue) {
  const char* v = NonEmptyEnv(key);
  if (v == nullptr) {
    value = defaultValue;
    return {};
  }
  std::int64_t n = 0;
  if (base::Error err = ParseDecimal(v, n)) {
    log::Plain().Printf("unable to convert string to int: %v", err);
    return err;
  }
  value = n;
  return {};
}

std::int64_t InitIntFlag(const std::string& key, std::int64_t defValue) {
  std::int64_t value = 0;
  if (base::Error err = SetIntDefaultValueFromEnv(value, key, defValue)) {
    log::Plain().Exitf("invalid int value: %v", err);
  }
  return value;
}

void InitConnectionFlagSet(flag::FlagSet& flagSet,
                           const std::string& clientIdKey,
                           const std::string& defaultClientId,
                           std::string& mqttBroker, std::string& username,
                           std::string& password, std::string& clientId) {
  SetDefaultValueFromEnv(clientId, clientIdKey, defaultClientId);
  SetDefaultValueFromEnv(mqttBroker, "MQTT_BROKER", kDefaultBroker);
  // The listing shows the default as it is when defined: a password in the
  // URI's user information must not reach it.
  const std::string broker = mqttBroker;
  mqttBroker = flag::MaskUriPassword(broker);
  flagSet.String("mqtt-broker", mqttBroker,
                 "Broker Uri, use MQTT_BROKER env if arg not set");
  mqttBroker = broker;

  SetDefaultValueFromEnv(username, "MQTT_USERNAME", "");
  flagSet.String("mqtt-username", username,
                 "Broker Username, use MQTT_USERNAME env if arg not set");

  SetDefaultValueFromEnv(password, "MQTT_PASSWORD", "");
  // The password must never reach the listing.
  flagSet.String("mqtt-password", password,
                 "Broker Password, MQTT_PASSWORD env if args not set",
                 flag::Listing::kSecret);

  flagSet.String("mqtt-client-id", clientId,
                 "Mqtt client id, use " + clientIdKey + " env if args not set");
}

void InitMqttFlagSet(flag::FlagSet& flagSet, const std::string& defaultClientId,
                     std::string& mqttBroker, std::string& username,
                     std::string& password, std::string& clientId,
                     std::int64_t& mqttQos, bool& mqttRetain) {
  InitConnectionFlagSet(flagSet, "MQTT_CLIENT_ID", defaultClientId, mqttBroker,
                        username, password, clientId);
  flagSet.Int64("mqtt-qos", mqttQos,
                "Qos to pusblish message, use MQTT_QOS env if arg not set");
  flagSet.Bool("mqtt-retain", mqttRetain,
               "Retain mqtt message, if not set, true if MQTT_RETAIN env "
               "variable is set");
}

void InitMqttFlags(const std::string& defaultClientId, std::string& mqttBroker,
                   std::string& username, std::string& password,
                   std::string& clientId, std::int64_t& mqttQos,
                   bool& mqttRetain) {
  InitMqttFlagSet(flag::CommandLine(), defaultClientId, mqttBroker, username,
                  password, clientId, mqttQos, mqttRetain);
}

}  // namespace drivlet::cli
