// What the tools share: a small option reader ("-name=value" or "-name
// value", one or two dashes, -h for help; the service itself uses flag/),
// the default broker, and the client set-up with its bounded waits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/uri.h"

namespace drivlet::tools {

// The -broker default: MQTT_BROKER when it is set and not empty, else a
// broker on this machine.
inline std::string DefaultBroker() {
  const char* b = std::getenv("MQTT_BROKER");
  return b && *b ? b : "tcp://127.0.0.1:1883";
}

// Options for a client of the tool named tool: the broker URI normalised as
// the service does, and a client id of this process's own, so that several
// runs can share a broker.
inline mqtt::ClientOptions ClientOptionsFor(const std::string& tool,
                                            const std::string& broker) {
  mqtt::ClientOptions opts;
  opts.broker = mqtt::NormaliseBrokerUri(broker);
  opts.clientId = "drivlet-" + tool + "-" + std::to_string(getpid());
  return opts;
}

// Longer than the client's own connect time-out, so that a failure prints
// the client's reason rather than "no answer".
inline constexpr std::chrono::seconds kConnectWait{35};

// Waits at most wait for token. When it has not completed by then, or has
// failed, prints "<failure>: <reason>" and returns false.
inline bool Await(const mqtt::Token& token, std::chrono::milliseconds wait,
                  const std::string& failure) {
  if (token.WaitFor(wait) && !token.Error()) return true;
  std::fprintf(stderr, "%s: %s\n", failure.c_str(),
               token.Done() ? token.Error().Text().c_str() : "no answer");
  return false;
}

// One option: exactly one of text and number is set. The variable's value
// before parsing is the default shown by -h.
struct Option {
  const char* name;
  const char* help;
  std::string* text = nullptr;
  int64_t* number = nullptr;
};

inline void PrintUsage(const char* program, const char* summary,
                       const std::vector<Option>& options) {
  std::fprintf(stderr, "%s\nUsage of %s:\n", summary, program);
  for (const Option& o : options) {
    std::string def =
        o.text ? "\"" + *o.text + "\"" : std::to_string(*o.number);
    std::fprintf(stderr, "  -%s\n    \t%s (default %s)\n", o.name, o.help,
                 def.c_str());
  }
}

// Reads argv into the options. Prints the usage and exits with status 0 on
// -h or -help, with status 2 on an unknown option, a missing value or a
// number that does not parse.
inline void ParseOptions(int argc, char** argv, const char* summary,
                         const std::vector<Option>& options) {
  const char* program = argc > 0 ? argv[0] : "tool";
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    PrintUsage(program, summary, options);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') fail("unexpected argument: " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      PrintUsage(program, summary, options);
      std::exit(0);
    }
    const Option* found = nullptr;
    for (const Option& o : options) {
      if (name == o.name) found = &o;
    }
    if (!found) fail("unknown option: -" + name);
    if (!hasValue) {
      if (i + 1 >= argc) fail("option needs a value: -" + name);
      value = argv[++i];
    }
    if (found->text) {
      *found->text = value;
      continue;
    }
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') {
      fail("invalid number for -" + name + ": " + value);
    }
    *found->number = n;
  }
}

}  // namespace drivlet::tools
