/*
 * Provides the parts of an S3 request that need no connection: endpoint checks, encoded URLs, MD5
 * digests, expected ETags and the reading of failed answers. Nothing is kept between calls, but
 * ObjectUrl counts on a scheme being there, as CheckEndpoint demands. Both MD5 functions return
 * the digest twice, in hex as ETags carry it and in base64 as Content-MD5 does.
 */
#include "upload/s3.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "upload/xml.h"

namespace drivlet::upload {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Base64(const unsigned char* p, std::size_t n) {
  // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock writes
  // at the end: 16 bytes need 24 + 1. The resize then drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The usual name of a status, for answers without a body (HEAD).
std::string StatusName(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "HTTP" + std::to_string(status);
  }
}

}  // namespace

base::Error CheckEndpoint(const std::string& endpoint) {
  std::string_view rest = endpoint;
  if (rest.substr(0, 7) == "http://") {
    rest.remove_prefix(7);
  } else if (rest.substr(0, 8) == "https://") {
    rest.remove_prefix(8);
  } else {
    return base::NewError("the endpoint must start with http:// or https://");
  }
  // The host ends at the first slash, so an @ later in the path is accepted. Without a slash find
  // gives npos, and substr takes all of the rest.
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty()) return base::NewError("the endpoint has no host");
  if (host.find('@') != std::string_view::npos) {
    return base::NewError(
        "the endpoint must not hold user information: the keys come from "
        "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return base::NewError("the endpoint must not hold a query or fragment");
  }
  return {};
}

std::string UriEncode(std::string_view key, bool slash) {
  std::string out;
  for (char c : key) {
    // A plain char may be negative, and the shift would then give a negative index; as unsigned,
    // the byte 0xC3 becomes %C3.
    const unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~' || (slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += "0123456789ABCDEF"[u >> 4];
      out += "0123456789ABCDEF"[u & 15];
    }
  }
  return out;
}

// After the scheme, endpoint host/, bucket b and key x/y give host/b/x/y, or b.host/x/y with
// virtualHost. An empty key gives host/b, but b.host/ with the slash.
std::string ObjectUrl(const S3Config& config, std::string_view key,
                      std::string_view query) {
  std::string base = config.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url;
  if (config.virtualHost) {
    const std::size_t hostAt = base.find("://") + 3;
    url = base.substr(0, hostAt) + config.bucket + "." + base.substr(hostAt);
    url += "/";
  } else {
    url = base + "/" + config.bucket;
    if (!key.empty()) url += "/";
  }
  url += UriEncode(key);
  if (!query.empty()) {
    url += "?";
    url += query;
  }
  return url;
}

base::Error ErrorOf(const Request& request, Response& response) {
  std::string message;
  // A body that is not XML, or has another root, leaves the code to be taken from the status: a
  // HEAD answered with 404 becomes NotFound.
  if (auto [xml, err] = ParseXml(response.body); !err && xml.name == "Error") {
    response.code = xml.ChildText("Code");
    message = xml.ChildText("Message");
  }
  if (response.code.empty()) response.code = StatusName(response.status);
  std::string text = response.code;
  if (!message.empty()) text += ": " + message;
  const std::string what = request.key.empty() ? "bucket" : request.key;
  return base::Errorf("%s (%s %s, HTTP %d)", text, request.method, what,
                      response.status);
}

bool Retryable(const Response& response) {
  if (response.status == 0 || response.status >= 500 ||
      response.status == 429) {
    return true;
  }
  // SlowDown is looked for in the raw text whatever the status, so a 4xx answer that carries it is
  // tried again, while a plain 404 is not.
  return response.body.find("<Code>SlowDown</Code>") != std::string::npos;
}

Digest Md5Of(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
  return {Hex(md, n), Base64(md, n)};
}

// Hashes the range through a buffer of 1 MiB, so memory does not grow with length: 2.5 MiB takes
// reads of 1, 1 and 0.5 MiB if none comes back short. A length of 0 gives the MD5 of no bytes.
base::Result<Digest> Md5OfFile(const std::string& path, std::uint64_t offset,
                               std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {{}, base::Errorf("unable to read %s: %s", path,
                             std::strerror(errno))};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string buf(1 << 20, '\0');
  std::uint64_t done = 0;
  base::Error err;
  while (done < length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(),
                                                          length - done));
    const ssize_t n = ::pread(fd, buf.data(), want,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = base::Errorf("unable to read %s: %s", path,
                         n == 0 ? "file shorter than expected"
                                : std::strerror(errno));
      break;
    }
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Reached after a failed read as well, so that both returns below share the freeing of the
  // context; the partial digest is then dropped.
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  if (err) return {{}, err};
  return {{Hex(md, n), Base64(md, n)}, {}};
}

std::string MultipartEtag(const std::vector<std::string>& partMd5Hex) {
  std::string binary;
  for (const std::string& h : partMd5Hex) {
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
      // Two hex digits become one byte, "d4" the byte 0xd4, because the outer MD5 runs over the
      // binary digests and not their text. The digests must come in part order, as another order
      // gives another ETag.
      binary += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
  }
  return "\"" + Md5Of(binary).hex + "-" + std::to_string(partMd5Hex.size()) +
         "\"";
}

}  // namespace drivlet::upload
