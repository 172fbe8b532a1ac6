/*
 * Builds the certificate files by running openssl as a child process, one command after another,
 * inside the temporary directory. Create makes a CA, then for each server certificate a key and a
 * request, which that CA signs. The order matters: a CA's files must exist before sign names them,
 * and the expired certificate goes through openssl's ca command with a small database written just
 * before. The first failure ends the sequence and is returned.
 */
#include "tests/testing/pki.h"

#include <initializer_list>
#include <vector>

#include "tests/testing/process.h"

namespace drivlet::test {
namespace {

// EC keys make the whole set in well under a second.
const std::vector<std::string> kNewKey = {
    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

}  // namespace

Pki::Pki() : dir("pki") {}

// The CertFiles members get their paths before openssl runs, so after a failure a filled-in path
// does not prove that the file exists.
base::Error Pki::Create() {
  if (dir.Path().empty()) return base::NewError("cannot make a temp dir");
  const std::string openssl =
      FindProgram("openssl", "OPENSSL", {"/usr/bin/openssl"});
  if (openssl.empty()) return base::NewError("openssl not found");

  // Turns a failed start, a timeout or a non-zero exit into an error. The joined line serves the
  // messages; the arguments themselves go to openssl as separate strings with no shell between, so
  // "/CN=drivlet test CA" needs no quoting.
  auto run = [&](std::vector<std::string> args) -> base::Error {
    std::string line = "openssl";
    for (const auto& a : args) line += " " + a;
    RunResult r = RunProgram({openssl, args, {}, true});
    if (r.err) return base::Errorf("%s: %v", line, r.err);
    if (!r.status.ExitedWith(0)) {
      return base::Errorf("%s: %s: %s", line, r.status.Describe(), r.errText);
    }
    return {};
  };
  // The subcommand has to come first, so the key options are added behind head. With -nodes the
  // key is written unencrypted and openssl asks for no passphrase.
  auto withKey = [](std::vector<std::string> head) {
    head.insert(head.end(), kNewKey.begin(), kNewKey.end());
    return head;
  };
  // With -x509, req writes a self-signed certificate instead of a request. CA:TRUE and keyCertSign
  // are what let a verifier accept it as an issuer.
  auto makeCa = [&](const std::string& name, const std::string& cn,
                    CertFiles& out) -> base::Error {
    out = {dir.File(name + ".crt"), dir.File(name + ".key")};
    auto args = withKey({"req", "-x509"});
    args.insert(args.end(),
                {"-keyout", out.key, "-out", out.cert, "-days", "3650", "-subj",
                 "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    return run(args);
  };

  // Used for server, untrustedServer and expired, so these three carry the same names and differ
  // in issuer or dates.
  std::string extFile = dir.File("server.ext");
  if (!WriteFile(extFile,
                 "basicConstraints=CA:FALSE\n"
                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=IP:127.0.0.1,DNS:localhost\n")) {
    return base::NewError("cannot write the extension file");
  }
  // Differs from server.ext in the subjectAltName alone, so the chain still verifies and the host
  // name check is what fails.
  std::string wrongExtFile = dir.File("wrong.ext");
  if (!WriteFile(wrongExtFile,
                 "basicConstraints=CA:FALSE\n"
                 "keyUsage=critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=DNS:wrong.host.invalid\n")) {
    return base::NewError("cannot write the extension file");
  }

  // Writes the key and the signing request. out.cert is just a path at this point; the signing
  // step creates that file.
  auto request = [&](const std::string& name, const std::string& cn,
                     CertFiles& out) -> base::Error {
    out = {dir.File(name + ".crt"), dir.File(name + ".key")};
    auto args = withKey({"req", "-new"});
    args.insert(args.end(), {"-keyout", out.key, "-out",
                             dir.File(name + ".csr"), "-subj", "/CN=" + cn});
    return run(args);
  };
  auto sign = [&](const std::string& name, const CertFiles& by,
                  const std::string& ext, CertFiles& out) -> base::Error {
    if (auto err = request(
            name, name == "wrong" ? "wrong.host.invalid" : "localhost", out)) {
      return err;
    }
    // -CAcreateserial makes the CA's serial file at its first signing; a later signing by the same
    // CA continues from it.
    return run({"x509", "-req", "-in", dir.File(name + ".csr"), "-CA", by.cert,
                "-CAkey", by.key, "-CAcreateserial", "-out", out.cert, "-days",
                "825", "-sha256", "-extfile", ext});
  };

  if (auto err = makeCa("ca", "drivlet test CA", ca)) return err;
  if (auto err = sign("server", ca, extFile, server)) return err;
  if (auto err = sign("wrong", ca, wrongExtFile, wrongHost)) return err;
  if (auto err = makeCa("untrusted-ca", "untrusted test CA", untrustedCa)) {
    return err;
  }
  if (auto err = sign("untrusted", untrustedCa, extFile, untrustedServer)) {
    return err;
  }

  // x509 cannot set a start date in the past; the ca command can, with a
  // minimal database of its own.
  if (auto err = request("expired", "localhost", expired)) return err;
  // The ca command needs both files to exist. An empty index means nothing has been issued yet,
  // and the serial is read as hexadecimal.
  std::string db = dir.File("index.txt");
  std::string serial = dir.File("serial");
  std::string caConf = dir.File("ca.cnf");
  if (!WriteFile(db, "") || !WriteFile(serial, "1000\n") ||
      !WriteFile(caConf,
                 "[ca]\ndefault_ca = test\n"
                 "[test]\n"
                 "database = " +
                     db +
                     "\n"
                     "new_certs_dir = " +
                     dir.Path() +
                     "\n"
                     "serial = " +
                     serial +
                     "\n"
                     "default_md = sha256\n"
                     "policy = anything\n"
                     "unique_subject = no\n"
                     "[anything]\ncommonName = supplied\n")) {
    return base::NewError("cannot write the ca configuration");
  }
  // -batch skips the confirmation questions, which would otherwise wait for input. The dates have
  // the form YYYYMMDDHHMMSSZ and span one year that is already over.
  return run({"ca", "-batch", "-config", caConf, "-notext", "-cert", ca.cert,
              "-keyfile", ca.key, "-startdate", "20200101000000Z", "-enddate",
              "20210101000000Z", "-in", dir.File("expired.csr"), "-out",
              expired.cert, "-extfile", extFile});
}

}  // namespace drivlet::test
