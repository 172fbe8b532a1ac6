/*
 * Checks the HTTP CONNECT and SOCKS5 connect readers by handing them the same bytes at growing
 * lengths, as a socket might deliver them. A reply cut short must come back incomplete and without
 * error, and the whole one complete. Refused or malformed input must be settled by the bytes that
 * show it. The readers do no I/O, so string literals play the peer.
 */
#include "mqtt/proxy_reply.h"

#include <string>

#include <gtest/gtest.h>

namespace drivlet::mqtt {
namespace {

// The answer arrives in pieces: nothing is decided before the header ends,
// and what is decided then holds.
TEST(ProxyReplyTest, HttpConnectAnswerAtEveryCut) {
  // The 502 row sends an empty reason, for which Beast supplies the code's standard phrase.
  const struct {
    std::string answer;
    std::string want;  // "" for success
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic\r\n\r\n",
       "CONNECT refused: 407 Proxy Authentication Required"},
      {"HTTP/1.1 502 \r\n\r\n", "CONNECT refused: 502 Bad Gateway"},
      {"HTTP/1.1 200 OK\r\n\r\nearly", "unexpected data after CONNECT answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The end is taken just behind the blank line, so in the last row the cuts stop before
    // "early".
    const size_t end = c.answer.find("\r\n\r\n") + 4;
    for (size_t cut = 0; cut < end; ++cut) {
      SCOPED_TRACE(cut);
      ReplyProgress p = ReadHttpConnectAnswer(c.answer.substr(0, cut));
      EXPECT_FALSE(p.complete);
      EXPECT_FALSE(p.err) << p.err.Text();
    }
    ReplyProgress p = ReadHttpConnectAnswer(c.answer);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.err.Text(), c.want);
    // need has a meaning only without err, so it is compared just for successes. The 204 row's
    // Content-Length of 5 must not add to it.
    if (c.want.empty()) {
      EXPECT_EQ(p.need, c.answer.size());
    }
  }
}

TEST(ProxyReplyTest, HttpConnectAnswerThatIsNoHttpEndsEarly) {
  // The explicit length of 11 keeps the zero byte, at which a plain literal would be cut. The last
  // input never ends its header line, so the parser must give up on its size rather than ask for
  // more.
  for (const std::string& bad :
       {std::string("\x05\x00garbage\r\n", 11), std::string("SSH-2.0-x\r\n"),
        std::string("HTTP/1.1 2x0 OK\r\n"),
        "HTTP/1.1 200 OK\r\n" + std::string(20000, 'a')}) {
    SCOPED_TRACE(bad);
    ReplyProgress p = ReadHttpConnectAnswer(bad);
    EXPECT_TRUE(p.complete);
    EXPECT_TRUE(p.err);
  }
}

// The connect reply's length grows as its bytes tell more.
TEST(ProxyReplyTest, Socks5ReplyLength) {
  const std::string v4("\x05\x00\x00\x01\x7f\x00\x00\x01\x07\x5b", 10);
  const std::string name("\x05\x00\x00\x03\x04host\x07\x5b", 11);
  const std::string v6 = std::string("\x05\x00\x00\x04", 4) +
                         std::string(16, '\x01') + std::string("\x07\x5b");
  for (const std::string& whole : {v4, name, v6}) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      ReplyProgress p = ReadSocks5Reply(whole.substr(0, cut), "h", 1);
      EXPECT_FALSE(p.err) << p.err.Text();
      EXPECT_FALSE(p.complete);
      // For name, cuts 0 and 1 want 2 bytes, cuts 2 to 4 want 5, and from 5 on the length byte 4
      // gives 11.
      EXPECT_EQ(p.need, cut < 2 ? 2u : cut < 5 ? 5u : whole.size());
    }
    ReplyProgress p = ReadSocks5Reply(whole, "h", 1);
    EXPECT_TRUE(p.complete);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(p.need, whole.size());
  }
  EXPECT_EQ(
      ReadSocks5Reply(std::string("\x05\x04", 2), "host", 8883).err.Text(),
      "connect host:8883: host unreachable");
  EXPECT_EQ(ReadSocks5Reply(std::string("\x05\x00\x00\x05\x00", 5), "h", 1)
                .err.Text(),
            "malformed reply from proxy");
  EXPECT_EQ(ReadSocks5Reply(std::string("\x04\x00", 2), "h", 1).err.Text(),
            "malformed reply from proxy");
}

}  // namespace
}  // namespace drivlet::mqtt
