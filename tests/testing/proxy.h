// Proxies for transport tests: microsocks (SOCKS5 with user and password)
// and tinyproxy (HTTP CONNECT), each on a free 127.0.0.1 port.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {

// microsocks listening on 127.0.0.1. Not thread-safe; stopped by the
// destructor.
class Socks5Proxy {
 public:
  // Empty user means no authentication.
  Socks5Proxy(std::string user = "", std::string password = "");
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  // Starts microsocks (from PATH) and waits until it accepts connections.
  base::Error Start();
  void Stop();
  // Stop, then start again on the same port.
  base::Error Restart();

  int Port() const { return port; }
  // "socks5://user:password@127.0.0.1:<Port()>" (no user info if none);
  // the value for ALL_PROXY.
  std::string Uri() const;
  // Like Uri() with the scheme socks5h.
  std::string UriRemoteDns() const;
  // What microsocks has written (its connection lines).
  std::string LogText() const;
  // Waits until LogText() holds needle after its first `before` bytes:
  // the proxy writes a line on its own time, a little after the
  // connection it describes.
  bool WaitForLogAfter(size_t before, std::string_view needle,
                       std::chrono::milliseconds timeout = kDefaultWait) const;

 private:
  base::Error Launch();

  std::string user;
  std::string password;
  std::string program;
  int port = 0;
  std::unique_ptr<Process> process;
};

// tinyproxy listening on 127.0.0.1, allowing CONNECT to the given ports
// only, and with a user, only to clients that send it with Basic
// authentication. Not thread-safe; stopped by the destructor.
class HttpProxy {
 public:
  explicit HttpProxy(std::vector<int> connectPorts, std::string user = "",
                     std::string password = "");
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  // Writes the configuration and starts tinyproxy in the foreground, then
  // waits until it accepts connections.
  base::Error Start();
  void Stop();

  int Port() const { return port; }
  // "http://user:password@127.0.0.1:<Port()>" (no user info if none); the
  // value for http_proxy / https_proxy.
  std::string Uri() const;
  // tinyproxy's log (requests, CONNECT lines).
  std::string LogText() const;
  // As Socks5Proxy::WaitForLogAfter.
  bool WaitForLogAfter(size_t before, std::string_view needle,
                       std::chrono::milliseconds timeout = kDefaultWait) const;

 private:
  std::vector<int> connectPorts;
  std::string user;
  std::string password;
  TempDir dir;
  int port = 0;
  std::unique_ptr<Process> process;
};

}  // namespace drivlet::test
