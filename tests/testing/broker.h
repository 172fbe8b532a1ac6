// Broker: a real mosquitto on free 127.0.0.1 ports, with optional websocket,
// Unix-socket and TLS listeners and a password file, for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/testing/net.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {

struct BrokerOptions {
  // Adds a websocket listener. mosquitto binds it on every interface
  // whatever address it is given; tests still connect to 127.0.0.1 only.
  bool websocket = false;
  // Adds a Unix-domain socket listener at UnixPath().
  bool unixSocket = false;
  // Adds a TLS listener at TlsPort() with these PEM files (see pki.h).
  // Empty certFile means no TLS listener.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string tlsCaFile;  // needed by mosquitto; also checks client certs
                          // only if tlsRequireClientCert
  bool tlsRequireClientCert = false;
  // Adds a websocket listener over TLS (same files) at WssPort().
  bool websocketTls = false;
  // (user, password) pairs written with mosquitto_passwd -b. Anonymous
  // clients are still let in unless allowAnonymous is false.
  std::vector<std::pair<std::string, std::string>> users;
  bool allowAnonymous = true;
  // Adds the shipped snippet for dv-dataset's persistent session
  // (deploy/mosquitto-dv-dataset.conf): QoS 0 queued for offline clients,
  // with its queue limits.
  bool datasetSession = false;
  // Raw configuration lines appended after the generated ones.
  std::vector<std::string> extraConfig;
};

// One mosquitto process. Not thread-safe: drive it from the test thread.
// The destructor stops it and removes its directory.
class Broker {
 public:
  explicit Broker(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Picks free ports, writes the configuration and starts mosquitto, then
  // waits (bounded) until every listener accepts connections. Retries with
  // new ports a few times if a port was taken meanwhile. The binary is
  // $MOSQUITTO, else mosquitto in PATH, else /usr/sbin/mosquitto.
  base::Error Start();
  // SIGTERM, SIGKILL after a bound, reaped. Harmless when not running.
  void Stop();
  // Stop, then start again on the same ports and files.
  base::Error Restart();
  // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing.
  base::Error Pause();
  base::Error Resume();
  bool Running() const;
  pid_t Pid() const;

  int Port() const { return port; }             // plain TCP listener
  int WebsocketPort() const { return wsPort; }  // 0 if none
  int TlsPort() const { return tlsPort; }       // 0 if none
  int WssPort() const { return wssPort; }       // 0 if none
  const std::string& UnixPath() const { return unixPath; }  // "" if none

  // "tcp://127.0.0.1:<Port()>".
  std::string Uri() const;
  // "127.0.0.1:<Port()>".
  std::string HostPort() const;
  // The private directory holding the configuration and log.
  const std::string& Dir() const { return dir.Path(); }

  // Everything mosquitto has logged ("log_type all") in every run so far:
  // CONNECT, SUBSCRIBE, PUBLISH, PINGREQ and DISCONNECT lines with client
  // ids, topics and sizes.
  std::string LogText() const;
  // Waits until the log contains needle; true if it does in time.
  bool WaitForLog(std::string_view needle,
                  std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits until needle occurs at least n times in the log of every run so
  // far; true if it does in time.
  bool WaitForLogCount(std::string_view needle, size_t n,
                       std::chrono::milliseconds timeout = kDefaultWait) const;

 private:
  base::Error WriteConfig();
  base::Error Launch();

  BrokerOptions options;
  TempDir dir;
  std::string program;
  std::string configPath;
  int port = 0;
  int wsPort = 0;
  int tlsPort = 0;
  int wssPort = 0;
  std::string unixPath;
  std::string previousLogs;  // output of earlier runs
  std::unique_ptr<Process> process;
};

// How often needle occurs in text, without overlaps.
size_t CountOf(std::string_view text, std::string_view needle);

}  // namespace drivlet::test
