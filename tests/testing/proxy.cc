#include "tests/testing/proxy.h"

#include <chrono>
#include <thread>

#include "tests/testing/net.h"

namespace drivlet::test {
namespace {

// Whether a proxy's output (standard output, then standard error) comes to
// hold needle after its first `before` bytes within timeout.
bool LogArrives(Process* process, size_t before, std::string_view needle,
                std::chrono::milliseconds timeout) {
  return process != nullptr &&
         process->WaitForOutputWhere(
             [&](const std::string& log) {
               return log.size() >= before &&
                      log.find(needle, before) != std::string::npos;
             },
             timeout);
}

// Free ports can be taken between the pick and the bind; try a few.
constexpr int kStartTries = 5;
// A restart binds the old port again.
constexpr std::chrono::seconds kRestartWindow{10};

base::Error StartListening(std::unique_ptr<Process>& process,
                           const ProcessOptions& options, int port,
                           const char* name) {
  process = std::make_unique<Process>();
  if (auto err = process->Start(options)) return err;
  if (WaitForTcpPort(port) && process->Running()) return {};
  auto s = process->Stop(std::chrono::seconds(2));
  return base::Errorf("%s did not listen on port %d (%s): %s%s", name, port,
                      s ? s->Describe() : "still running", process->Stdout(),
                      process->Stderr());
}

}  // namespace

Socks5Proxy::Socks5Proxy(std::string user, std::string password)
    : user(std::move(user)), password(std::move(password)) {}

Socks5Proxy::~Socks5Proxy() { Stop(); }

base::Error Socks5Proxy::Launch() {
  ProcessOptions o{program, {"-i", "127.0.0.1", "-p", std::to_string(port)}};
  if (!user.empty()) {
    o.args.insert(o.args.end(), {"-u", user, "-P", password});
  }
  return StartListening(process, o, port, "microsocks");
}

base::Error Socks5Proxy::Start() {
  program = FindProgram("microsocks", "MICROSOCKS", {"/usr/bin/microsocks"});
  if (program.empty()) return base::NewError("microsocks not found");
  base::Error err;
  for (int i = 0; i < kStartTries; ++i) {
    port = FreeLoopbackPort();
    err = Launch();
    if (!err) return {};
  }
  return err;
}

void Socks5Proxy::Stop() {
  if (process) process->Stop();
}

base::Error Socks5Proxy::Restart() {
  if (program.empty()) return base::NewError("proxy never started");
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + kRestartWindow;
  for (;;) {
    base::Error err = Launch();
    if (!err || std::chrono::steady_clock::now() >= deadline) return err;
    // The kernel may hold the old port for a moment: nothing to wait on
    // but time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string Socks5Proxy::Uri() const {
  std::string auth = user.empty() ? "" : user + ":" + password + "@";
  return "socks5://" + auth + "127.0.0.1:" + std::to_string(port);
}

std::string Socks5Proxy::UriRemoteDns() const {
  return "socks5h" + Uri().substr(6);
}

std::string Socks5Proxy::LogText() const {
  return process ? process->Stdout() + process->Stderr() : "";
}

bool Socks5Proxy::WaitForLogAfter(size_t before, std::string_view needle,
                                  std::chrono::milliseconds timeout) const {
  return LogArrives(process.get(), before, needle, timeout);
}

HttpProxy::HttpProxy(std::vector<int> connectPorts, std::string user,
                     std::string password)
    : connectPorts(std::move(connectPorts)),
      user(std::move(user)),
      password(std::move(password)),
      dir("tinyproxy") {}

HttpProxy::~HttpProxy() { Stop(); }

base::Error HttpProxy::Start() {
  if (dir.Path().empty()) return base::NewError("cannot make a temp dir");
  std::string program = FindProgram(
      "tinyproxy", "TINYPROXY", {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"});
  if (program.empty()) return base::NewError("tinyproxy not found");
  std::string conf = dir.File("tinyproxy.conf");
  base::Error err;
  for (int i = 0; i < kStartTries; ++i) {
    port = FreeLoopbackPort();
    std::string c;
    c += "Port " + std::to_string(port) + "\n";
    c += "Listen 127.0.0.1\n";
    c += "Timeout 600\n";
    c += "MaxClients 100\n";
    c += "Allow 127.0.0.1\n";
    c += "LogLevel Info\n";
    c += "PidFile \"" + dir.File("tinyproxy.pid") + "\"\n";
    // Without ConnectPort lines tinyproxy allows CONNECT to any port.
    for (int p : connectPorts) c += "ConnectPort " + std::to_string(p) + "\n";
    if (!user.empty()) c += "BasicAuth " + user + " " + password + "\n";
    if (!WriteFile(conf, c)) {
      return base::NewError("cannot write the tinyproxy configuration");
    }
    err = StartListening(process, {program, {"-d", "-c", conf}}, port,
                         "tinyproxy");
    if (!err) return {};
  }
  return err;
}

void HttpProxy::Stop() {
  if (process) process->Stop();
}

std::string HttpProxy::Uri() const {
  std::string auth = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + auth + "127.0.0.1:" + std::to_string(port);
}

std::string HttpProxy::LogText() const {
  return process ? process->Stdout() + process->Stderr() : "";
}

bool HttpProxy::WaitForLogAfter(size_t before, std::string_view needle,
                                std::chrono::milliseconds timeout) const {
  return LogArrives(process.get(), before, needle, timeout);
}

}  // namespace drivlet::test
