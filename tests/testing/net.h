// Loopback helpers shared by the test peers: free ports and waiting until
// a listener accepts connections.
#pragma once

#include <chrono>
#include <string>

namespace drivlet::test {

// How long a test waits for a peer by default. Generous, so that a loaded
// 2-core machine does not fail the tests.
inline constexpr std::chrono::milliseconds kDefaultWait{10000};

// A TCP port on 127.0.0.1 that was free a moment ago (bind port 0, read
// it, close). Another process may take it before the caller binds it, so
// callers retry their start on failure. Returns 0 if no port was found.
int FreeLoopbackPort();

// Connects to 127.0.0.1:port until a connection is accepted (then closes
// it) or timeout passes. True if accepted.
bool WaitForTcpPort(int port, std::chrono::milliseconds timeout = kDefaultWait);

// The same for a Unix-domain stream socket at path.
bool WaitForUnixSocket(const std::string& path,
                       std::chrono::milliseconds timeout = kDefaultWait);

}  // namespace drivlet::test
