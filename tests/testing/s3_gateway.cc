#include "tests/testing/s3_gateway.h"

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/testing/net.h"

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartTries = 3;
// The cluster comes up in one to two seconds here; a loaded machine gets
// far more.
constexpr std::chrono::seconds kStartWait{60};
constexpr std::chrono::seconds kStopGrace{10};

std::string Program(const std::string& name) {
  return FindProgram(name, nullptr, {"/usr/bin/" + name});
}

std::string NewUuid() {
  std::ifstream in("/proc/sys/kernel/random/uuid");
  std::string u;
  std::getline(in, u);
  return u;
}

}  // namespace

S3Gateway::S3Gateway(S3GatewayOptions options)
    : options(std::move(options)), dir("s3gw") {}

S3Gateway::~S3Gateway() { Stop(); }

base::Error S3Gateway::Tool(const std::string& program,
                            const std::vector<std::string>& args) {
  const std::string path = Program(program);
  if (path.empty()) return base::Errorf("%s not found", program);
  std::vector<std::string> all = {"-c", ConfigPath()};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = RunProgram({path, all, ChildEnv()}, kStartWait);
  if (r.err) return base::Errorf("%s: %v", program, r.err);
  if (!r.status.ExitedWith(0)) {
    return base::Errorf("%s %s: %s: %s", program,
                        args.empty() ? "" : args.front(), r.status.Describe(),
                        r.errText);
  }
  return {};
}

base::Error S3Gateway::WriteConfig() {
  const std::string d = dir.Path();
  std::string c;
  c += "[global]\n";
  c += "fsid = " + NewUuid() + "\n";
  c += "mon host = v2:127.0.0.1:" + std::to_string(monPort) + "\n";
  c += "public addr = 127.0.0.1\ncluster addr = 127.0.0.1\n";
  // No keys between the daemons: every messenger mode must be crc, or the
  // gateway never gets past the monitor.
  for (const char* k : {"auth cluster required", "auth service required",
                        "auth client required"}) {
    c += std::string(k) + " = none\n";
  }
  for (const char* k :
       {"ms cluster mode", "ms service mode", "ms client mode",
        "ms mon cluster mode", "ms mon service mode", "ms mon client mode"}) {
    c += std::string(k) + " = crc\n";
  }
  // Every pool creation would wait a full one-second paxos round.
  c += "paxos propose interval = 0.05\n";
  c += "run dir = " + d + "/run\n";
  c += "admin socket = " + d + "/run/$name.asok\n";
  c += "log file = " + d + "/$name.log\n";
  c += "pid file = " + d + "/run/$name.pid\n";
  c += "osd objectstore = memstore\n";
  c += "memstore device bytes = " + std::to_string(options.storeBytes) + "\n";
  c += "osd pool default size = 1\nosd pool default min size = 1\n";
  c += "osd pool default pg num = 8\nosd pool default pgp num = 8\n";
  c += "mon allow pool size one = true\nmon max pg per osd = 1000\n";
  c += "osd crush chooseleaf type = 0\n";
  c += "mon warn on pool no redundancy = false\n";
  c += "mon data avail warn = 1\nmon data avail crit = 0\n";
  c += "[mon.a]\nmon data = " + d + "/mon\n";
  c += "[osd.0]\nosd data = " + d + "/osd\n";
  c += "[client.rgw]\n";
  c += "rgw frontends = beast endpoint=127.0.0.1:" + std::to_string(rgwPort) +
       "\n";
  c += "rgw data = " + d + "/rgw\n";
  c += "debug rgw = 1\n";
  if (!WriteFile(ConfigPath(), c)) return base::NewError("cannot write ceph.conf");
  for (const char* sub : {"mon", "osd", "run", "rgw"}) {
    ::mkdir((d + "/" + sub).c_str(), 0700);
  }
  return {};
}

base::Error S3Gateway::Launch() {
  const std::string d = dir.Path();
  if (auto err = WriteConfig()) return err;
  const std::string fsid = [&] {
    std::string conf = ReadFile(ConfigPath());
    const auto at = conf.find("fsid = ") + 7;
    return conf.substr(at, conf.find('\n', at) - at);
  }();
  const std::string monmap = d + "/monmap";
  const std::string monmaptool = Program("monmaptool");
  if (monmaptool.empty()) return base::NewError("monmaptool not found");
  RunResult mm = RunProgram(
      {monmaptool,
       {"--create", "--addv", "a",
        "[v2:127.0.0.1:" + std::to_string(monPort) + "]", "--fsid", fsid,
        monmap},
       ChildEnv()});
  if (mm.err || !mm.status.ExitedWith(0)) {
    return base::Errorf("monmaptool: %s", mm.errText);
  }
  if (auto err = Tool("ceph-mon", {"--mkfs", "-i", "a", "--monmap", monmap})) {
    return err;
  }
  mon = std::make_unique<Process>();
  if (auto err = mon->Start({Program("ceph-mon"),
                             {"-f", "-c", ConfigPath(), "-i", "a"},
                             ChildEnv()})) {
    return err;
  }
  const std::string uuid = NewUuid();
  if (auto err = Tool("ceph", {"--connect-timeout", "30", "osd", "new", uuid})) {
    return err;
  }
  if (auto err = Tool("ceph-osd", {"-i", "0", "--mkfs", "--osd-uuid", uuid})) {
    return err;
  }
  osd = std::make_unique<Process>();
  if (auto err = osd->Start({Program("ceph-osd"),
                             {"-f", "-c", ConfigPath(), "-i", "0"},
                             ChildEnv()})) {
    return err;
  }
  if (auto err = StartGateway()) return err;
  return Tool("radosgw-admin",
              {"-n", "client.admin", "user", "create", "--uid", "drivlet",
               "--display-name", "drivlet", "--access-key", options.accessKey,
               "--secret", options.secretKey});
}

base::Error S3Gateway::Start() {
  if (dir.Path().empty()) return base::NewError("cannot make a temp dir");
  for (const char* p : {"ceph-mon", "ceph-osd", "radosgw", "ceph",
                        "radosgw-admin", "monmaptool"}) {
    if (Program(p).empty()) return base::Errorf("%s not found", p);
  }
  base::Error err;
  for (int i = 0; i < kStartTries; ++i) {
    monPort = FreeLoopbackPort();
    rgwPort = FreeLoopbackPort();
    err = Launch();
    if (!err) return {};
    Stop();
    RunProgram({"/bin/rm", {"-rf", dir.File("mon"), dir.File("osd"),
                            dir.File("run"), dir.File("rgw")}});
  }
  return err;
}

base::Error S3Gateway::StartGateway() {
  rgw = std::make_unique<Process>();
  if (auto err = rgw->Start({Program("radosgw"),
                             {"-f", "-c", ConfigPath(), "-n", "client.rgw"},
                             ChildEnv()})) {
    return err;
  }
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    if (!rgw->Running()) {
      return base::Errorf("radosgw ended at start: %s", rgw->Stderr());
    }
    if (WaitForTcpPort(rgwPort, std::chrono::milliseconds(100))) return {};
  }
  return base::Errorf("radosgw did not listen on port %d", rgwPort);
}

void S3Gateway::StopGateway() {
  if (rgw) rgw->Stop(kStopGrace);
  rgw.reset();
}

bool S3Gateway::GatewayRunning() const { return rgw && rgw->Running(); }

void S3Gateway::Stop() {
  // In this order: a monitor stopped first leaves the others waiting for
  // it until their own time-outs.
  StopGateway();
  if (osd) osd->Stop(kStopGrace);
  osd.reset();
  if (mon) mon->Stop(kStopGrace);
  mon.reset();
}

std::string S3Gateway::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(rgwPort);
}

std::string S3Gateway::LogText() const {
  return ReadFile(dir.File("client.rgw.log"));
}

CurlResult S3Curl(const S3Gateway& gw, const std::string& method,
                  const std::string& path, const std::string& bodyFile) {
  std::vector<std::string> args = {
      "-s", "-S", "-X", method, "--aws-sigv4", "aws:amz:us-east-1:s3",
      "--user", gw.AccessKey() + ":" + gw.SecretKey(), "-H",
      "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-w", "\n%{http_code}"};
  if (!bodyFile.empty()) {
    args.push_back("-T");
    args.push_back(bodyFile);
  }
  if (method == "HEAD") args.push_back("-I");
  args.push_back(gw.Endpoint() + path);
  RunResult r = RunProgram({FindProgram("curl", nullptr, {"/usr/bin/curl"}),
                            args, ChildEnv()});
  CurlResult out;
  if (r.err) {
    out.err = r.err;
    return out;
  }
  const auto nl = r.out.rfind('\n');
  out.body = r.out.substr(0, nl == std::string::npos ? 0 : nl);
  out.status = std::atoi(r.out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
  if (!r.status.ExitedWith(0)) {
    out.err = base::Errorf("curl: %s: %s", r.status.Describe(), r.errText);
  }
  return out;
}

}  // namespace drivlet::test
