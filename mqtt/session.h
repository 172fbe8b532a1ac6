// Session state of the bus client: the routing table of topic filters and
// the requests awaiting an acknowledgement, keyed by packet identifier.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mqtt/message.h"
#include "mqtt/texts.h"
#include "mqtt/token.h"

namespace drivlet::mqtt {

// Registered subscriptions in registration order. Not thread-safe: the
// client guards it with its routes lock.
class Routes {
 public:
  struct Subscription {
    std::string filter;  // as sent to the broker
    uint8_t qos = 0;
    uint64_t seq = 0;  // the registration, for RemoveRegistration
  };
  using HandlerPtr = std::shared_ptr<const MessageHandler>;

  // Registers handler for filter (routed under RouteFilter(filter)); an
  // already registered filter keeps its place and gets the new handler.
  // Returns the registration's number, for RemoveRegistration.
  uint64_t Add(const std::string& filter, uint8_t qos, MessageHandler handler);
  // The registration number of filter, if it is registered.
  std::optional<uint64_t> Registration(std::string_view filter) const;
  // Removes filter's handler only if it is still registration number seq.
  void RemoveRegistration(std::string_view filter, uint64_t seq);
  // The handlers whose filters match topic, in registration order.
  std::vector<HandlerPtr> Match(std::string_view topic) const;
  // The same into out, whose storage is reused.
  void Match(std::string_view topic, std::vector<HandlerPtr>& out) const;
  // Every registered filter, in registration order.
  std::vector<Subscription> Subscriptions() const;

 private:
  struct Route {
    std::string filter;
    std::string routeFilter;
    uint8_t qos = 0;
    HandlerPtr handler;
    uint64_t seq = 0;
  };
  std::vector<Route> routes;
  uint64_t nextSeq = 1;
};

// A request that waits for the broker's acknowledgement.
struct PendingRequest {
  using Kind = RequestKind;
  Kind kind = Kind::kPublish;
  Token token = Token::Completed();
  std::string filter;     // subscribe: the filter, to remove it on refusal
  uint64_t routeSeq = 0;  // subscribe: the registration it made
  uint8_t qos = 0;        // publish: 1 or 2; subscribe: the filter's
};

// Requests awaiting acknowledgement. Not thread-safe: the client guards it.
class PendingRequests {
 public:
  // Stores request under a free packet identifier and returns it; nullopt
  // when all 65535 are in use.
  std::optional<uint16_t> Add(PendingRequest request);
  PendingRequest* Find(uint16_t id);
  std::optional<PendingRequest> Take(uint16_t id);
  // Removes and returns every request.
  std::vector<PendingRequest> TakeAll();
  std::size_t Size() const { return requests.size(); }

 private:
  std::map<uint16_t, PendingRequest> requests;
  uint16_t nextId = 1;
};

}  // namespace drivlet::mqtt
