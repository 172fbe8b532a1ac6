// Topic filter rules of MQTT 3.1.1.
#include "mqtt/topic.h"

#include "base/utf8.h"
#include "mqtt/packet.h"

namespace drivlet::mqtt {
namespace {

constexpr std::string_view kSharePrefix = "$share/";
constexpr std::string_view kQueuePrefix = "$queue/";

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// What filters and topic names share: a broker drops the connection on a
// string that breaks these rules.
base::Error ValidateString(std::string_view s) {
  if (s.empty()) return base::NewError("invalid Topic; empty string");
  if (s.size() > kMaxStringLength) {
    return base::Errorf("invalid Topic; longer than %d bytes",
                        kMaxStringLength);
  }
  if (s.find('\0') != std::string_view::npos) {
    return base::NewError("invalid Topic; contains a NUL character");
  }
  if (!base::ValidUtf8(s))
    return base::NewError("invalid Topic; not valid UTF-8");
  return {};
}

}  // namespace

base::Error ValidateFilter(std::string_view filter) {
  if (base::Error err = ValidateString(filter)) return err;
  auto hash = filter.find('#');
  if (hash != std::string_view::npos && hash + 1 != filter.size()) {
    return base::NewError(
        "invalid Topic; multi-level wildcard must be last level");
  }
  // A broker closes the connection on a wildcard that shares its level
  // with other characters; after a reconnection the filter would be sent
  // again, so it must never get that far.
  for (std::size_t start = 0; start <= filter.size();) {
    std::size_t end = filter.find('/', start);
    if (end == std::string_view::npos) end = filter.size();
    std::string_view level = filter.substr(start, end - start);
    if (level.size() > 1) {
      if (level.find('#') != std::string_view::npos) {
        return base::NewError(
            "invalid Topic; multi-level wildcard must be a whole level");
      }
      if (level.find('+') != std::string_view::npos) {
        return base::NewError(
            "invalid Topic; single-level wildcard must be a whole level");
      }
    }
    start = end + 1;
  }
  return {};
}

base::Error ValidateTopicName(std::string_view topic) {
  if (base::Error err = ValidateString(topic)) return err;
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return base::NewError(
        "invalid Topic; wildcards are not allowed in a topic name");
  }
  return {};
}

std::string_view RouteFilter(std::string_view filter) {
  if (StartsWith(filter, kSharePrefix)) {
    auto rest = filter.substr(kSharePrefix.size());
    auto slash = rest.find('/');
    if (slash != std::string_view::npos) return rest.substr(slash + 1);
    return filter;
  }
  if (StartsWith(filter, kQueuePrefix)) {
    return filter.substr(kQueuePrefix.size());
  }
  return filter;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
      (filter[0] == '+' || filter[0] == '#')) {
    return false;
  }
  std::size_t f = 0, t = 0;
  while (true) {
    auto fEnd = filter.find('/', f);
    if (fEnd == std::string_view::npos) fEnd = filter.size();
    auto level = filter.substr(f, fEnd - f);
    if (level == "#") return true;       // also matches the parent level
    if (t > topic.size()) return false;  // topic has no more levels
    auto tEnd = topic.find('/', t);
    if (tEnd == std::string_view::npos) tEnd = topic.size();
    if (level != "+" && level != topic.substr(t, tEnd - t)) return false;
    bool filterDone = fEnd == filter.size();
    bool topicDone = tEnd == topic.size();
    if (filterDone) return topicDone;
    f = fEnd + 1;
    t = topicDone ? topic.size() + 1 : tEnd + 1;
  }
}

}  // namespace drivlet::mqtt
