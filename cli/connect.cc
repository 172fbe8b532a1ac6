// Connect and the default publish handler.
#include "cli/connect.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "mqtt/uri.h"

namespace drivlet::cli {
namespace {

// Writes all of text to standard output, in one write unless the pipe
// takes it in parts.
void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write; the message is dropped
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

mqtt::ClientOptions NewClientOptions(const std::string& uri,
                                     const std::string& username,
                                     const std::string& password,
                                     const std::string& clientId) {
  mqtt::ClientOptions options;
  options.broker = mqtt::NormaliseBrokerUri(uri);
  options.clientId = clientId;
  options.username = username;
  options.password = password;
  // An unparsable URI is left to the client, which fails the attempt with
  // "no servers defined to connect to".
  if (const std::optional<mqtt::Uri> parsed = mqtt::ParseUri(options.broker)) {
    mqtt::Credentials c = mqtt::CredentialsFor(*parsed, username, password);
    options.username = std::move(c.user);
    options.password = std::move(c.password);
  }
  options.defaultPublishHandler = DefaultPublishHandler;
  return options;
}

base::Result<std::unique_ptr<mqtt::Client>> Connect(
    const std::string& uri, const std::string& username,
    const std::string& password, const std::string& clientId) {
  auto [client, err] =
      ConnectWith(NewClientOptions(uri, username, password, clientId));
  if (err) {
    return {nullptr, base::Errorf("unable to connect to mqtt bus: %v", err)};
  }
  return {std::move(client), {}};
}

base::Result<std::unique_ptr<mqtt::Client>> ConnectWith(
    mqtt::ClientOptions options) {
  auto client = std::make_unique<mqtt::Client>(std::move(options));
  const mqtt::Token token = client->Connect();
  token.Wait();
  if (base::Error err = token.Error()) return {nullptr, err};
  return {std::move(client), {}};
}

std::string DisplayUri(const std::string& uri) {
  const std::string text = mqtt::NormaliseBrokerUri(uri);
  const std::optional<mqtt::Uri> parsed = mqtt::ParseUri(text);
  if (!parsed) {
    // Unparsable: drop everything up to the last "@", wherever it is, so
    // that no part of a password can show.
    const std::size_t at = text.rfind('@');
    const std::size_t scheme = text.find("://");
    if (at == std::string::npos) return text;
    return (scheme == std::string::npos || scheme > at
                ? std::string()
                : text.substr(0, scheme + 3)) +
           text.substr(at + 1);
  }
  std::string out = parsed->scheme + "://";
  if (parsed->host.find(':') != std::string::npos) {
    out += "[" + parsed->host + "]";
  } else {
    out += parsed->host;
  }
  if (!parsed->port.empty()) out += ":" + parsed->port;
  return out + parsed->path;
}

void DefaultPublishHandler(mqtt::Client&, const mqtt::Message& msg) {
  std::string line = "TOPIC: ";
  line.append(msg.topic);
  line += '\n';
  WriteStdout(line);
  line = "MSG: ";
  line.append(msg.payload);
  line += '\n';
  WriteStdout(line);
}

}  // namespace drivlet::cli
