// The bus client's fixed texts.
#include "mqtt/texts.h"

#include <cctype>

#include <boost/asio/error.hpp>

namespace drivlet::mqtt {

// Turns a request kind, a CONNACK return code or a system error code into the text a caller reads.
// The functions keep no state, so they can be called in any order. A link failure normally passes
// through LinkCauseText or CauseText to get its cause, which NetworkError then prefixes.
base::Error HandOverTimeoutError(RequestKind kind) {
  switch (kind) {
    case RequestKind::kSubscribe:
      return base::NewError("subscribe was broken by timeout");
    case RequestKind::kUnsubscribe:
      return base::NewError("unsubscribe was broken by timeout");
    case RequestKind::kPublish:
      // Publish shares the return after the switch, so control never runs off the end, even for a
      // value outside the enumerators.
      break;
  }
  return base::NewError("publish was broken by timeout");
}

base::Error ConnectionLostError(RequestKind kind) {
  switch (kind) {
    case RequestKind::kSubscribe:
      return base::NewError("connection lost before Subscribe completed");
    case RequestKind::kUnsubscribe:
      return base::NewError("connection lost before Unsubscribe completed");
    case RequestKind::kPublish:
      break;
  }
  return base::NewError("connection lost before Publish completed");
}

base::Error NetworkError(std::string_view cause) {
  return base::Errorf("%s : %s", "network Error", cause);
}

base::Error RefusalError(uint8_t code) {
  switch (code) {
    case 1:
      return base::NewError("unacceptable protocol version");
    case 2:
      return base::NewError("identifier rejected");
    case 3:
      return base::NewError("server Unavailable");
    case 4:
      return base::NewError("bad user name or password");
    case 5:
      return base::NewError("not Authorized");
  }
  // Any other code lands here with its number kept, 0 included; 6 gives "connection refused with
  // return code 6".
  return base::Errorf("connection refused with return code %d", code);
}

std::string CauseText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) {
    // tolower is undefined for negative values other than EOF, hence the unsigned cast first.
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string LinkCauseText(const boost::system::error_code& ec) {
  // Tested before CauseText, which would give Asio's own end-of-file wording.
  if (ec == boost::asio::error::eof) return kClosedByBroker;
  return CauseText(ec);
}

}  // namespace drivlet::mqtt
