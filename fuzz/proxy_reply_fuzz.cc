// The replies a proxy sends before the tunnel opens. The first byte picks
// the reply (even: the HTTP CONNECT answer; odd: the SOCKS5 method, the
// authentication status and the connect reply, two, two and the rest of
// the bytes; bit 1: credentials offered). Checked: a decision, once the
// bytes read show one, holds whatever follows; a success is what the
// protocol calls one; the reply's length covers exactly what is read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mqtt/proxy_reply.h"

namespace {

using drivlet::mqtt::ReplyProgress;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "proxy reply: %s\n", what);
  std::abort();
}

// Cut points to compare with the whole input: a few spread over it.
template <class F>
void ForSomeCuts(size_t size, F f) {
  for (size_t cut : {size_t{0}, size_t{1}, size / 4, size / 2, size * 3 / 4,
                     size > 0 ? size - 1 : 0}) {
    if (cut < size) f(cut);
  }
}

void CheckHttp(std::string_view in) {
  ReplyProgress whole = drivlet::mqtt::ReadHttpConnectAnswer(in);
  if (whole.complete && !whole.err) {
    if (whole.need != in.size()) Fail("success with bytes left over");
    if (in.substr(0, 5) != "HTTP/" || in.size() < 13 || in[9] != '2') {
      Fail("success without a 2xx status line");
    }
    if (in.substr(in.size() - 4) != "\r\n\r\n" &&
        in.substr(in.size() - 2) != "\n\n") {
      Fail("success before the header ended");
    }
  }
  if (!whole.complete && whole.err) Fail("an error that is not final");
  ForSomeCuts(in.size(), [&](size_t cut) {
    ReplyProgress part =
        drivlet::mqtt::ReadHttpConnectAnswer(in.substr(0, cut));
    if (!part.complete) return;
    // Decided on fewer bytes: more bytes are an error, the same one unless
    // the shorter answer was a success.
    if (!whole.complete || !whole.err) Fail("a decision did not hold");
    if (part.err && part.err.Text() != whole.err.Text()) {
      Fail("the error changed with more bytes");
    }
  });
}

void CheckSocks(std::string_view in, bool credentials) {
  auto method = drivlet::mqtt::ReadSocks5Method(in.substr(0, 2), credentials);
  if (!method.err && (in.size() < 2 || in[0] != 5)) Fail("method accepted");
  if (method.authenticate && !credentials) Fail("authenticates without any");
  in.remove_prefix(in.size() < 2 ? in.size() : 2);
  if (!drivlet::mqtt::ReadSocks5AuthReply(in.substr(0, 2)) &&
      (in.size() < 2 || in[1] != 0)) {
    Fail("authentication accepted");
  }
  in.remove_prefix(in.size() < 2 ? in.size() : 2);

  ReplyProgress whole = drivlet::mqtt::ReadSocks5Reply(in, "host", 1883);
  if (whole.complete != (whole.err || in.size() >= whole.need)) {
    Fail("complete disagrees with the length");
  }
  if (!whole.err && whole.need < 2) Fail("length below two");
  if (whole.complete && !whole.err) {
    if (in[0] != 5 || in[1] != 0) Fail("success without reply code 0");
    // The length a complete reply gives does not depend on what follows.
    ReplyProgress exact =
        drivlet::mqtt::ReadSocks5Reply(in.substr(0, whole.need), "host", 1883);
    if (!exact.complete || exact.err || exact.need != whole.need) {
      Fail("the reply's length depends on bytes behind it");
    }
  }
  ForSomeCuts(in.size(), [&](size_t cut) {
    ReplyProgress part =
        drivlet::mqtt::ReadSocks5Reply(in.substr(0, cut), "host", 1883);
    if (part.err && whole.err.Text() != part.err.Text()) {
      Fail("an error did not hold");
    }
    if (!part.err && !part.complete && part.need <= cut) {
      Fail("asks for no more bytes but is not complete");
    }
    if (!part.err && part.need > whole.need && !whole.err) {
      Fail("the length shrank with more bytes");
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckHttp(in);
  } else {
    CheckSocks(in, (data[0] & 2) != 0);
  }
  return 0;
}
