// Routing table and pending-request store of the bus client.
#include "mqtt/session.h"

#include <utility>

#include "mqtt/topic.h"

namespace drivlet::mqtt {

uint64_t Routes::Add(const std::string& filter, uint8_t qos,
                     MessageHandler handler) {
  // Shared ownership keeps a handler alive in a list that Match has returned, even if the table
  // replaces or removes it meanwhile.
  auto ptr = std::make_shared<const MessageHandler>(std::move(handler));
  uint64_t seq = nextSeq++;
  for (auto& r : routes) {
    if (r.filter == filter) {
      r.qos = qos;
      r.handler = std::move(ptr);
      r.seq = seq;
      return seq;
    }
  }
  routes.push_back(Route{filter, std::string(RouteFilter(filter)), qos,
                         std::move(ptr), seq});
  return seq;
}

std::optional<uint64_t> Routes::Registration(std::string_view filter) const {
  for (const auto& r : routes) {
    if (r.filter == filter) return r.seq;
  }
  return std::nullopt;
}

void Routes::RemoveRegistration(std::string_view filter, uint64_t seq) {
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    if (it->filter == filter) {
      // Add keeps one entry per filter, so the search ends at the first hit. If a filter was added
      // as 1 and again as 2, removing 1 leaves the handler and removing 2 erases it.
      if (it->seq == seq) routes.erase(it);
      return;
    }
  }
}

std::vector<Routes::HandlerPtr> Routes::Match(std::string_view topic) const {
  std::vector<HandlerPtr> out;
  Match(topic, out);
  return out;
}

void Routes::Match(std::string_view topic, std::vector<HandlerPtr>& out) const {
  out.clear();
  for (const auto& r : routes) {
    if (TopicMatches(r.routeFilter, topic)) out.push_back(r.handler);
  }
}

std::vector<Routes::Subscription> Routes::Subscriptions() const {
  std::vector<Subscription> out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back({r.filter, r.qos, r.seq});
  return out;
}

std::optional<uint16_t> PendingRequests::Add(PendingRequest request) {
  constexpr std::size_t kIds = 65535;
  // Must come before the search for a free identifier, which would never end with all of them
  // taken.
  if (requests.size() >= kIds) return std::nullopt;
  while (requests.count(nextId)) nextId = nextId == kIds ? 1 : nextId + 1;
  uint16_t id = nextId;
  // Moving on delays the reuse of a freed identifier. The explicit wrap to 1 avoids 0, which MQTT
  // does not allow as a packet identifier.
  nextId = nextId == kIds ? 1 : nextId + 1;
  requests.emplace(id, std::move(request));
  return id;
}

// The pointer leads into the map: adding or taking other requests leaves it valid, taking this one
// does not.
PendingRequest* PendingRequests::Find(uint16_t id) {
  auto it = requests.find(id);
  return it == requests.end() ? nullptr : &it->second;
}

std::optional<PendingRequest> PendingRequests::Take(uint16_t id) {
  auto it = requests.find(id);
  if (it == requests.end()) return std::nullopt;
  PendingRequest r = std::move(it->second);
  requests.erase(it);
  return r;
}

// The result is ordered by identifier, which after a wrap need not be the order of adding. nextId
// is kept, so numbering continues.
std::vector<PendingRequest> PendingRequests::TakeAll() {
  std::vector<PendingRequest> out;
  out.reserve(requests.size());
  for (auto& [id, r] : requests) out.push_back(std::move(r));
  requests.clear();
  return out;
}

}  // namespace drivlet::mqtt
