// Message: a received PUBLISH as handlers see it, and the handler type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace drivlet::mqtt {

// A received PUBLISH. The views are valid while the handler runs; body
// keeps payload's bytes valid for as long as it is held, so that a handler
// may publish slices of payload without copying them.
struct Message {
  std::string_view topic;
  std::string_view payload;
  std::shared_ptr<const void> body;
  uint8_t qos = 0;
  bool retained = false;
  bool duplicate = false;
};

class Client;

// Called on the client's network thread, one message at a time, in arrival
// order, right after the message was read; nothing more is read until it
// returns. A request it makes never waits (see Client). It may call
// Disconnect, which then ends the connection at once and returns without
// waiting: no further message is delivered, and the thread ends once the
// handler returns. It may call Connect after that; the new connection gets
// a thread of its own.
using MessageHandler = std::function<void(Client&, const Message&)>;

}  // namespace drivlet::mqtt
