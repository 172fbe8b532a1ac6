// The bus client's fixed texts: every error text a caller of the client
// can see, and the helpers that build the composed ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "base/error.h"

namespace drivlet::mqtt {

inline constexpr const char* kNotConnected = "not Connected";
inline constexpr const char* kReconnecting =
    "not Connected; re-establishing a lost connection";
inline constexpr const char* kAlreadyConnected = "already connected";
inline constexpr const char* kNoServers = "no servers defined to connect to";
inline constexpr const char* kNoMessageIds = "no message IDs available";
inline constexpr const char* kSubscriptionRefused =
    "subscription refused by broker";
inline constexpr const char* kTooManyTopics = "too many topics to unsubscribe";
inline constexpr const char* kMessageTooLarge = "message too large to publish";
// Causes inside "network Error : %s".
inline constexpr const char* kNoConnack =
    "no CONNACK within the connect time-out";
inline constexpr const char* kNonConnack = "non-CONNACK first packet received";
inline constexpr const char* kClosedByBroker = "connection closed by broker";
inline constexpr const char* kPingTimeout =
    "no PINGRESP within the ping time-out";
inline constexpr const char* kProtocolError =
    "malformed or unexpected packet from broker";

// The requests a caller waits on.
enum class RequestKind { kSubscribe, kUnsubscribe, kPublish };

// A request that could not be handed to the writer in time.
base::Error HandOverTimeoutError(RequestKind kind);
// A request cut off by a lost connection or a disconnect.
base::Error ConnectionLostError(RequestKind kind);

// "network Error : <cause>".
base::Error NetworkError(std::string_view cause);
// The refusal a non-zero CONNACK return code stands for.
base::Error RefusalError(uint8_t code);
// The system's message for ec, starting in lower case ("connection
// refused").
std::string CauseText(const boost::system::error_code& ec);
// The cause of a failed read or write on an open link: as CauseText, but a
// closed stream is the broker's doing.
std::string LinkCauseText(const boost::system::error_code& ec);

}  // namespace drivlet::mqtt
