#include "tests/testing/broker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace drivlet::test {
namespace {

using Clock = std::chrono::steady_clock;

// A port picked as free may be taken by someone else before mosquitto
// binds it; then the start is tried again with new ports.
constexpr int kStartTries = 5;
// A restart binds the old ports again; the kernel may still hold one for a
// moment after the old process is gone.
constexpr std::chrono::seconds kRestartWindow{10};
constexpr std::chrono::milliseconds kProbe{200};

}  // namespace

Broker::Broker(BrokerOptions options)
    : options(std::move(options)), dir("broker") {}

Broker::~Broker() { Stop(); }

base::Error Broker::WriteConfig() {
  std::string c;
  // Run as root, mosquitto would switch to its own user, which cannot read
  // the test's private directories (certificates, password file, socket).
  if (geteuid() == 0) c += "user root\n";
  c += "per_listener_settings false\n";
  c += "persistence false\n";
  c += "log_dest stderr\n";
  c += "log_type all\n";
  c += "connection_messages true\n";
  c += std::string("allow_anonymous ") +
       (options.allowAnonymous ? "true" : "false") + "\n";
  if (!options.users.empty()) {
    std::string pwFile = dir.File("passwd");
    if (!WriteFile(pwFile, "")) {
      return base::NewError("cannot write the password file");
    }
    std::string tool = FindProgram("mosquitto_passwd", "MOSQUITTO_PASSWD",
                                   {"/usr/bin/mosquitto_passwd"});
    if (tool.empty()) return base::NewError("mosquitto_passwd not found");
    for (const auto& [user, password] : options.users) {
      RunResult r = RunProgram({tool, {"-b", pwFile, user, password}});
      if (r.err) return r.err;
      if (!r.status.ExitedWith(0)) {
        return base::Errorf("mosquitto_passwd: %s: %s", r.status.Describe(),
                            r.errText);
      }
    }
    c += "password_file " + pwFile + "\n";
  }
  c += "listener " + std::to_string(port) + " 127.0.0.1\n";
  if (options.websocket) {
    c += "listener " + std::to_string(wsPort) + "\n";
    c += "protocol websockets\n";
  }
  if (options.unixSocket) {
    c += "listener 0 " + unixPath + "\n";
  }
  auto tlsLines = [&] {
    std::string t;
    t += "certfile " + options.tlsCertFile + "\n";
    t += "keyfile " + options.tlsKeyFile + "\n";
    if (!options.tlsCaFile.empty()) {
      t += "cafile " + options.tlsCaFile + "\n";
    }
    t += std::string("require_certificate ") +
         (options.tlsRequireClientCert ? "true" : "false") + "\n";
    return t;
  };
  if (!options.tlsCertFile.empty()) {
    c += "listener " + std::to_string(tlsPort) + " 127.0.0.1\n";
    c += tlsLines();
    if (options.websocketTls) {
      c += "listener " + std::to_string(wssPort) + "\n";
      c += "protocol websockets\n";
      c += tlsLines();
    }
  }
  if (options.datasetSession) {
    const std::string snippet = ReadFile(std::string(DRIVLET_SOURCE_DIR) +
                                         "/deploy/mosquitto-dv-dataset.conf");
    if (snippet.empty()) {
      return base::NewError("cannot read deploy/mosquitto-dv-dataset.conf");
    }
    c += snippet + "\n";
  }
  for (const auto& line : options.extraConfig) c += line + "\n";
  if (!WriteFile(configPath, c)) {
    return base::NewError("cannot write the broker configuration");
  }
  return {};
}

base::Error Broker::Launch() {
  process = std::make_unique<Process>();
  if (auto err = process->Start({program, {"-c", configPath, "-v"}})) {
    return err;
  }
  const auto deadline = Clock::now() + kDefaultWait;
  auto left = [&] {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    return l.count() > 0 ? l : std::chrono::milliseconds(1);
  };
  std::vector<int> ports{port};
  if (wsPort) ports.push_back(wsPort);
  if (tlsPort) ports.push_back(tlsPort);
  if (wssPort) ports.push_back(wssPort);
  // Short waits in a loop, so that a broker that exits at start (a port
  // taken, a bad file) is noticed at once instead of at the deadline.
  auto listening = [&](int p) {
    while (process->Running()) {
      if (WaitForTcpPort(p, std::min(left(), kProbe))) return true;
      if (Clock::now() >= deadline) return false;
    }
    return false;
  };
  for (int p : ports) {
    // A listener another process owns would also accept: watch that
    // mosquitto is still alive once it does.
    if (!listening(p) || !process->Running()) {
      auto s = process->Stop(std::chrono::seconds(2));
      return base::Errorf("mosquitto did not listen on port %d (%s): %s", p,
                          s ? s->Describe() : "still running",
                          process->Stderr());
    }
  }
  if (!unixPath.empty() && !WaitForUnixSocket(unixPath, left())) {
    process->Stop(std::chrono::seconds(2));
    return base::Errorf("mosquitto did not listen on %s: %s", unixPath,
                        process->Stderr());
  }
  // A port another process holds accepts too, and mosquitto exits only once
  // it comes to that listener: it has them all when it says it is running.
  const bool running = process->WaitForStderrWhere(
      [](const std::string& log) {
        return log.find(" running") != std::string::npos;
      },
      left());
  if (!running || !process->Running()) {
    auto s = process->Stop(std::chrono::seconds(2));
    return base::Errorf("mosquitto ended at start (%s): %s",
                        s ? s->Describe() : "still running", process->Stderr());
  }
  return {};
}

base::Error Broker::Start() {
  if (Running()) return base::NewError("broker already running");
  if (dir.Path().empty()) return base::NewError("cannot make a temp dir");
  program = FindProgram("mosquitto", "MOSQUITTO",
                        {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"});
  if (program.empty()) return base::NewError("mosquitto not found");
  configPath = dir.File("mosquitto.conf");
  if (options.unixSocket) unixPath = dir.File("mqtt.sock");
  base::Error err;
  for (int i = 0; i < kStartTries; ++i) {
    port = FreeLoopbackPort();
    wsPort = options.websocket ? FreeLoopbackPort() : 0;
    bool tls = !options.tlsCertFile.empty();
    tlsPort = tls ? FreeLoopbackPort() : 0;
    wssPort = tls && options.websocketTls ? FreeLoopbackPort() : 0;
    if (auto e = WriteConfig()) return e;
    err = Launch();
    if (!err) return {};
    std::string log = process->Stderr();
    previousLogs += log;
    process.reset();
    if (log.find("Address already in use") == std::string::npos) break;
  }
  return err;
}

void Broker::Stop() {
  if (!process) return;
  process->Stop();
  previousLogs += process->Stderr();
  process.reset();
}

base::Error Broker::Restart() {
  if (configPath.empty()) return base::NewError("broker never started");
  Stop();
  const auto deadline = Clock::now() + kRestartWindow;
  for (;;) {
    base::Error err = Launch();
    if (!err) return {};
    previousLogs += process->Stderr();
    process.reset();
    if (Clock::now() >= deadline) return err;
    // The old ports are still held by the kernel; nothing to wait on but
    // time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

base::Error Broker::Pause() {
  if (!process) return base::NewError("broker not running");
  return process->Signal(SIGSTOP);
}

base::Error Broker::Resume() {
  if (!process) return base::NewError("broker not running");
  return process->Signal(SIGCONT);
}

bool Broker::Running() const { return process && process->Running(); }

pid_t Broker::Pid() const { return process ? process->Pid() : -1; }

std::string Broker::Uri() const {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

std::string Broker::HostPort() const {
  return "127.0.0.1:" + std::to_string(port);
}

std::string Broker::LogText() const {
  return previousLogs + (process ? process->Stderr() : "");
}

bool Broker::WaitForLog(std::string_view needle,
                        std::chrono::milliseconds timeout) const {
  if (previousLogs.find(needle) != std::string::npos) return true;
  if (!process) return false;
  return process->WaitForStderr(needle, timeout);
}

}  // namespace drivlet::test

namespace drivlet::test {

size_t CountOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  if (needle.empty()) return 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool Broker::WaitForLogCount(std::string_view needle, size_t n,
                             std::chrono::milliseconds timeout) const {
  const size_t before = CountOf(previousLogs, needle);
  if (before >= n) return true;
  if (!process) return false;
  return process->WaitForStderrWhere(
      [&](const std::string& log) {
        return before + CountOf(log, needle) >= n;
      },
      timeout);
}

}  // namespace drivlet::test
