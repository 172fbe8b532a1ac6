// S3Gateway: a real Ceph object gateway for tests: one monitor, one OSD on
// the in-memory object store and radosgw with its beast front end on a
// free 127.0.0.1 port, as plain processes with no authentication between
// them, and one S3 user.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tests/testing/process.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {

struct S3GatewayOptions {
  std::string accessKey = "drivlet-test-access";
  std::string secretKey = "drivlet-test-secret";
  // Bytes the in-memory store holds; a PUT past it gets no answer at all.
  std::uint64_t storeBytes = std::uint64_t{3} << 30;
};

// One gateway with its cluster. Not thread-safe: drive it from the test
// thread. The destructor stops the three processes it started (by PID,
// gateway first, then the OSD, then the monitor) and removes its folder.
class S3Gateway {
 public:
  explicit S3Gateway(S3GatewayOptions options = {});
  ~S3Gateway();
  S3Gateway(const S3Gateway&) = delete;
  S3Gateway& operator=(const S3Gateway&) = delete;

  // Writes the configuration, starts the monitor and the OSD, then the
  // gateway, waits (bounded) until it answers and makes the user. The
  // programs are found in PATH (ceph-mon, ceph-osd, radosgw, ceph,
  // radosgw-admin, monmaptool) or /usr/bin.
  base::Error Start();
  // Stops everything, in order. Harmless when not running.
  void Stop();
  // Stops only the gateway (the cluster keeps its objects) and starts it
  // again on the same port.
  void StopGateway();
  base::Error StartGateway();
  bool GatewayRunning() const;

  // "http://127.0.0.1:<port>".
  std::string Endpoint() const;
  int Port() const { return rgwPort; }
  const std::string& AccessKey() const { return options.accessKey; }
  const std::string& SecretKey() const { return options.secretKey; }
  // The gateway's log of every run so far; with its access lines
  // ("PUT /bucket/key HTTP/1.1" 200 ...).
  std::string LogText() const;
  // The configuration file, for ceph and radosgw-admin by hand.
  std::string ConfigPath() const { return dir.File("ceph.conf"); }

 private:
  base::Error Tool(const std::string& program,
                   const std::vector<std::string>& args);
  base::Error WriteConfig();
  base::Error Launch();

  S3GatewayOptions options;
  TempDir dir;
  int monPort = 0;
  int rgwPort = 0;
  std::unique_ptr<Process> mon;
  std::unique_ptr<Process> osd;
  std::unique_ptr<Process> rgw;
};

// Runs curl's own SigV4 client against the gateway: for making buckets
// and reading objects back in tests. Returns the HTTP status and body.
struct CurlResult {
  base::Error err;
  int status = 0;
  std::string body;
};
CurlResult S3Curl(const S3Gateway& gw, const std::string& method,
                  const std::string& path,
                  const std::string& bodyFile = "");

}  // namespace drivlet::test
