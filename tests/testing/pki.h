// Pki: a throwaway certificate authority and server certificates made with
// the openssl command at test time, for TLS and wss tests. Point OpenSSL's
// default trust at CaCert() with SSL_CERT_FILE.
#pragma once

#include <string>

#include "base/error.h"
#include "tests/testing/temp_dir.h"

namespace drivlet::test {

// PEM files of one certificate and its private key.
struct CertFiles {
  std::string cert;
  std::string key;
};

// Not thread-safe. Files live until the object goes.
class Pki {
 public:
  Pki();
  ~Pki() = default;
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  // Makes every file below (a few seconds of openssl runs). Fails with the
  // openssl command and its standard error.
  base::Error Create();

  // The trusted CA.
  const CertFiles& Ca() const { return ca; }
  // Signed by Ca(), valid for 127.0.0.1 and localhost (subject alternative
  // names IP and DNS; common name localhost).
  const CertFiles& Server() const { return server; }
  // Signed by Ca(), valid only for wrong.host.invalid.
  const CertFiles& WrongHost() const { return wrongHost; }
  // Signed by Ca(), for 127.0.0.1 and localhost, but expired in 2021.
  const CertFiles& Expired() const { return expired; }
  // A second CA that nobody trusts, and a server certificate for
  // 127.0.0.1 and localhost signed by it.
  const CertFiles& UntrustedCa() const { return untrustedCa; }
  const CertFiles& UntrustedServer() const { return untrustedServer; }

  const std::string& Dir() const { return dir.Path(); }

 private:
  TempDir dir;
  CertFiles ca, server, wrongHost, expired, untrustedCa, untrustedServer;
};

}  // namespace drivlet::test
