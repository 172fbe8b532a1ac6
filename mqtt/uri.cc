// Broker URI normalising and a small absolute-URI parser.
#include "mqtt/uri.h"

#include <cctype>
#include <string>

namespace drivlet::mqtt {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]);
    int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
         c == '.';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters that may not appear anywhere in a URI: controls and spaces.
// Rejecting them keeps CR/LF out of request lines and Host headers.
bool HasForbiddenChar(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string NormaliseBrokerUri(std::string_view uri) {
  std::string out(uri);
  if (!out.empty() && out[0] == ':') out.insert(0, "127.0.0.1");
  if (out.find("://") == std::string::npos) out.insert(0, "tcp://");
  return out;
}

std::optional<Uri> ParseUri(std::string_view text) {
  if (HasForbiddenChar(text)) return std::nullopt;
  Uri uri;
  uri.text = std::string(text);

  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i])) return std::nullopt;
    uri.scheme +=
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest =
        end == std::string_view::npos ? std::string_view() : rest.substr(end);

    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      uri.hasUser = true;
      std::string_view user = userinfo;
      if (size_t sep = userinfo.find(':'); sep != std::string_view::npos) {
        user = userinfo.substr(0, sep);
        uri.hasPassword = true;
        if (!PercentDecode(userinfo.substr(sep + 1), uri.password)) {
          return std::nullopt;
        }
      }
      if (!PercentDecode(user, uri.user)) return std::nullopt;
    }

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
        hasPort = true;
      }
    } else {
      if (authority.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
      }
      if (size_t sep = authority.rfind(':'); sep != std::string_view::npos) {
        host = authority.substr(0, sep);
        port = authority.substr(sep + 1);
        hasPort = true;
      }
    }
    if (hasPort && (!AllDigits(port) || port.size() > 5 ||
                    (!port.empty() && std::stoul(std::string(port)) > 65535))) {
      return std::nullopt;
    }
    // An escaped control character or space in the host would end up in
    // a request line, a Host header or a C string.
    if (!PercentDecode(host, uri.host) || HasForbiddenChar(uri.host)) {
      return std::nullopt;
    }
    uri.port = std::string(port);
  }
  uri.path = std::string(rest);
  return uri;
}

Credentials CredentialsFor(const Uri& uri, const std::string& user,
                           const std::string& password) {
  return {uri.hasUser ? uri.user : user,
          uri.hasPassword ? uri.password : password};
}

}  // namespace drivlet::mqtt
