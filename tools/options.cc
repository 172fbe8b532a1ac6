// Bus options, client set-up and option checks of the tools.
#include "tools/options.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/connect.h"
#include "cli/flags.h"
#include "flag/size.h"

namespace drivlet::tools {

void DefineBusOptions(flag::FlagSet& flags, BusSettings& settings) {
  cli::SetDefaultValueFromEnv(settings.broker, "MQTT_BROKER",
                              cli::kDefaultBroker);
  flags.String("mqtt-broker", settings.broker,
               "Broker Uri, use MQTT_BROKER env if arg not set");
  settings.username = EnvOr("MQTT_USERNAME", "");
  flags.String("mqtt-username", settings.username,
               "Broker Username, use MQTT_USERNAME env if arg not set");
  settings.password = EnvOr("MQTT_PASSWORD", "");
  flags.String("mqtt-password", settings.password,
               "Broker Password, MQTT_PASSWORD env if args not set",
               flag::Listing::kSecret);
}

std::string EnvOr(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  return v && *v ? v : fallback;
}

mqtt::ClientOptions ClientOptionsFor(const std::string& tool,
                                     const BusSettings& settings) {
  mqtt::ClientOptions opts = cli::NewClientOptions(
      settings.broker, settings.username, settings.password,
      "drivlet-" + tool + "-" + std::to_string(getpid()));
  // The tools subscribe only what they handle.
  opts.defaultPublishHandler = nullptr;
  return opts;
}

std::string BrokerForDisplay(const std::string& uri) {
  const size_t scheme = uri.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = uri.find_first_of("/?#", start);
  const size_t at =
      uri.rfind('@', end == std::string::npos ? uri.npos : end - 1);
  if (at == std::string::npos || at < start) return uri;
  return uri.substr(0, start) + uri.substr(at + 1);
}

bool Await(const mqtt::Token& token, std::chrono::milliseconds wait,
           const std::string& failure) {
  if (token.WaitFor(wait) && !token.Error()) return true;
  std::fprintf(stderr, "%s: %s\n", failure.c_str(),
               token.Done() ? token.Error().Text().c_str() : "no answer");
  return false;
}

void CheckRange(const char* tool, const char* name, std::int64_t value,
                std::int64_t min, std::int64_t max) {
  if (value >= min && value <= max) return;
  std::fprintf(stderr, "%s: -%s must be between %lld and %lld, not %lld\n",
               tool, name, static_cast<long long>(min),
               static_cast<long long>(max), static_cast<long long>(value));
  std::exit(2);
}

void CheckSize(const char* tool, const char* name, std::uint64_t value,
               std::uint64_t min, std::uint64_t max) {
  if (value >= min && value <= max) return;
  std::fprintf(stderr, "%s: -%s must be between %s and %s, not %s\n", tool,
               name, flag::BytesText(min).c_str(), flag::BytesText(max).c_str(),
               flag::BytesText(value).c_str());
  std::exit(2);
}

}  // namespace drivlet::tools
