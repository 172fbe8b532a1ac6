// What a proxy answers before the tunnel opens, read from the bytes received
// so far: the HTTP CONNECT answer and the SOCKS5 method, authentication and
// connect replies. Pure: no I/O, so the transports and the fuzz target share
// the same reading. Causes carry no prefix; the transport adds its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace drivlet::mqtt {

// The SOCKS5 protocol's numbers that the handshake writes and the replies
// carry.
namespace socks5 {
inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kUserPassword = 0x02;
inline constexpr std::uint8_t kNoAcceptable = 0xff;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kAtypIPv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIPv6 = 0x04;
}  // namespace socks5

// How far a reply read so far has got.
struct ReplyProgress {
  // Set once the bytes read show a refusal or a malformed reply; more bytes
  // never change it.
  base::Error err;
  // Without err: the reply's whole length as far as the bytes read tell
  // (for the HTTP answer, known only once it is complete).
  std::size_t need = 0;
  // The reply is over: err is set, or all of it has been read. Otherwise
  // read more (at least up to need) and ask again.
  bool complete = false;
};

// The answer of an HTTP proxy to CONNECT, from everything received since
// the request. Complete when the header has ended: success for a 2xx status
// with nothing behind the header (the peer behind the tunnel speaks only
// after our first bytes), else "CONNECT refused: <code> <reason>",
// "unexpected data after CONNECT answer" or the HTTP parser's cause.
// Incomplete while the header has not ended.
ReplyProgress ReadHttpConnectAnswer(std::string_view received);

// The SOCKS5 server's choice of method (version and method byte). Returns
// whether to authenticate with user and password next (else the connect
// request follows), or the cause: "proxy is not a SOCKS5 server", "proxy
// requires authentication" or "no acceptable authentication method".
struct Socks5Method {
  base::Error err;
  bool authenticate = false;
};
Socks5Method ReadSocks5Method(std::string_view reply, bool haveCredentials);

// The user/password sub-negotiation's status (version and status byte):
// "authentication failed" unless the status is 0.
base::Error ReadSocks5AuthReply(std::string_view reply);

// The reply to CONNECT for host:port (named in a refusal), from the bytes
// read so far: need grows from 2 (version, reply code) to 5 (reserved,
// address type, first address byte) to the whole length with the bound
// address and port. Causes: "malformed reply from proxy" or
// "connect <host>:<port>: <reply code's meaning>".
ReplyProgress ReadSocks5Reply(std::string_view received, std::string_view host,
                              std::uint16_t port);

}  // namespace drivlet::mqtt
