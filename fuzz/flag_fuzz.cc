// The option parser fed argument vectors: arguments are the input split at
// NUL bytes. It must end every parse either done or through the exit
// function (0 or 2) once, and never show the secret option's default nor
// the value of an argument that names it ("-mqtt-password=...").
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flag/flag.h"

namespace {

constexpr char kSecret[] = "sentinel-Secret-7f3a";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "option parser: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();
  // Whether the secret came in other than as a value that the parser must
  // hide; then give every argument that names the secret option the secret
  // as its value.
  bool given = false;
  for (const auto& a : args) given |= a.find(kSecret) != std::string::npos;
  for (auto& a : args) {
    const size_t start = a.find_first_not_of('-');
    if (start == 0 || start == std::string::npos) continue;
    if (a.compare(start, 14, "mqtt-password=") == 0) {
      a = a.substr(0, start + 14) + kSecret;
    }
  }

  std::string output;
  std::vector<int> exits;
  drivlet::flag::FlagSet set(
      "dv-record", [&](std::string_view s) { output.append(s); },
      [&](int status) { exits.push_back(status); });
  std::string broker = "tcp://127.0.0.1:1883";
  std::string password = kSecret;
  std::string topic;
  std::int64_t qos = 0;
  bool debug = false;
  set.String("mqtt-broker", broker, "broker URI");
  set.String("mqtt-password", password, "password",
             drivlet::flag::Listing::kSecret);
  set.String("mqtt-topic", topic, "topic");
  set.Int64("mqtt-qos", qos, "quality of service");
  set.Bool("debug", debug, "debug");
  std::uint64_t minFree = 1ull << 30;
  set.Bytes("min-free-bytes", minFree, "free bytes");
  set.Version("dv-record 0", [&](std::string_view s) { output.append(s); });

  bool done = set.Parse(args);
  if (done != exits.empty()) Fail("result and exit calls disagree");
  if (exits.size() > 1) Fail("exit function called twice");
  if (!exits.empty() && exits[0] != 0 && exits[0] != 2) Fail("exit status");
  if (done) {
    const auto& rest = set.Args();
    if (rest.size() > args.size()) Fail("more arguments left than given");
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != args[args.size() - rest.size() + i]) {
        Fail("left arguments are not the tail of the input");
      }
    }
  }
  // The secret may only appear if an argument brought it in openly.
  if (!given && output.find(kSecret) != std::string::npos) {
    Fail("secret default written");
  }
  if (set.ListingText().find(kSecret) != std::string::npos) {
    Fail("secret default listed");
  }
  return 0;
}
