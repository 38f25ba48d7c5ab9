// A certificate authority made in-process for tests: its certificate as PEM
// text and as a PEM file, server certificates for the loopback names, and
// certificates that must fail verification. Keys live only in memory and in the
// CA's own temporary directory, which goes with the CA.
//
//   TestCA ca;
//   HttpsServer server(ca.IssueServer());            // 127.0.0.1, ::1, localhost
//   HttpsServer expired(ca.IssueBad(BadCert::kExpired));
//   ... a client that takes ca.BundlePath() as its trust root ...
//
// OpenSSL or file-system failures here end the process: they mean a broken
// machine, not a failing test.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace kestrune::testing {

// A certificate and its private key (PKCS#8, unencrypted), both PEM.
struct CertKey {
  std::string certPem{};
  std::string keyPem{};
};

// Certificates that a client trusting the test CA must refuse.
enum class BadCert : uint8_t {
  kExpired,     // the loopback names, signed by the CA, validity ended yesterday
  kWrongHost,   // signed by the CA, valid, but only for wrong.invalid
  kOtherCA,     // the loopback names, valid, signed by an unrelated CA
  kSelfSigned,  // the loopback names, valid, issued by itself
};

struct CertOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames{"localhost"};
  std::vector<std::string> ipAddresses{"127.0.0.1", "::1"};
  // Validity, relative to now.
  std::chrono::seconds validFrom{-3600};
  std::chrono::seconds validUntil{7 * 86400};
};

class TestCA {
 public:
  explicit TestCA(std::string_view commonName = "Kestrune Test CA");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  // The CA certificate (self-signed, CA:TRUE), PEM.
  const std::string& CertPem() const { return certPem_; }
  // The same PEM as a file, for clients that take a trust-root bundle path.
  const std::string& BundlePath() const { return bundlePath_; }

  // A server certificate for IP:127.0.0.1, IP:::1 and DNS:localhost.
  CertKey IssueServer() const;
  CertKey Issue(const CertOptions& options) const;
  CertKey IssueBad(BadCert kind) const;

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* k) const;
  };
  struct CertFree {
    void operator()(X509* c) const;
  };

  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::string certPem_;
  std::filesystem::path dir_;
  std::string bundlePath_;
};

}  // namespace kestrune::testing
