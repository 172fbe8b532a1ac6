// Broker URI normalising and parsing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace drivlet::mqtt {

// A parsed URI. The scheme is lower case; host has no brackets for IPv6.
struct Uri {
  std::string scheme;
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
  std::string host;
  std::string port;  // empty when the URI gives none
  std::string path;  // with the query, if any (websocket request target)
  std::string text;  // the whole URI as given
};

// Puts "127.0.0.1" before a URI starting with ":", then "tcp://" before one
// without "://".
std::string NormaliseBrokerUri(std::string_view uri);

// Parses an absolute URI; nullopt when it cannot be parsed (an unclosed
// "[" in the host, a bad port, ...).
std::optional<Uri> ParseUri(std::string_view text);

// The user name and password to send: the URI's user information wins
// over the configured ones, its password only when it has one.
struct Credentials {
  std::string user;
  std::string password;
};
Credentials CredentialsFor(const Uri& uri, const std::string& user,
                           const std::string& password);

}  // namespace drivlet::mqtt
