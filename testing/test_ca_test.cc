/*
 * Checks TestCA's outputs by parsing their PEM with OpenSSL and verifying leaves, for the
 * SSL-server purpose, against a store that holds only the CA root. The tests cover four things:
 * the root is a self-signed CA that matches its bundle file, two CAs do not trust each other, each
 * bad kind fails the chain or name checks for its own reason, and Issue honours other names and
 * validity.
 */
#include "testing/test_ca.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace kestrune::testing {
namespace {

using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Returns a null pointer when the PEM does not parse.
CertPtr ReadCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return CertPtr(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr), X509_free);
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ReadKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return {PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr), EVP_PKEY_free};
}

// The chain verdict for a leaf against a store holding only the CA.
int Verify(const TestCA& ca, X509* leaf) {
  CertPtr root = ReadCert(ca.CertPem());
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), root.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  // The SSL-server purpose also applies the key usage and extended key usage checks.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The return value is ignored; the error code on the context gives the verdict, X509_V_OK when
  // the chain passed.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestKitCA, RootIsASelfSignedCAInTextAndInItsBundleFile) {
  std::filesystem::path dir;
  {
    TestCA ca;
    CertPtr root = ReadCert(ca.CertPem());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(X509_check_ca(root.get()), 1);
    EXPECT_EQ(X509_check_issued(root.get(), root.get()), X509_V_OK);
    // The root's signature verifies with its own public key.
    EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);

    std::ifstream in(ca.BundlePath(), std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(file.str(), ca.CertPem());
    // The bundle's directory is recorded so its removal can be checked after the CA leaves the
    // scope.
    dir = std::filesystem::path(ca.BundlePath()).parent_path();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
  }
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the CA's directory outlived it";
}

TEST(TestKitCA, TwoAuthoritiesDoNotTrustEachOther) {
  TestCA a;
  TestCA b;
  EXPECT_NE(a.CertPem(), b.CertPem());
  EXPECT_NE(a.BundlePath(), b.BundlePath());
  CertPtr leaf = ReadCert(b.IssueServer().certPem);
  // The leaf's issuer is not in a's store.
  EXPECT_EQ(Verify(a, leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(Verify(b, leaf.get()), X509_V_OK);
}

TEST(TestKitCA, EachCertificateFailsVerificationForItsOwnReason) {
  struct Case {
    const char* name;
    bool good;
    BadCert bad;
    int chain;           // verdict of the chain alone
    bool loopbackNames;  // valid for 127.0.0.1, ::1 and localhost
  };
  // The "server" row uses IssueServer, so its bad field is unused.
  const Case cases[] = {
      {"server", true, BadCert::kExpired, X509_V_OK, true},
      {"expired", false, BadCert::kExpired, X509_V_ERR_CERT_HAS_EXPIRED, true},
      {"wrong host", false, BadCert::kWrongHost, X509_V_OK, false},
      {"other CA", false, BadCert::kOtherCA, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true},
      {"self-signed", false, BadCert::kSelfSigned, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true},
  };
  TestCA ca;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CertKey ck = c.good ? ca.IssueServer() : ca.IssueBad(c.bad);
    CertPtr leaf = ReadCert(ck.certPem);
    ASSERT_NE(leaf, nullptr);
    auto key = ReadKey(ck.keyPem);
    ASSERT_NE(key, nullptr);
    // Each key matches its certificate, and no leaf is a CA, the self-signed one included.
    EXPECT_EQ(X509_check_private_key(leaf.get(), key.get()), 1);
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);

    // The streamed message, with its second Verify call, is evaluated only when the expectation
    // fails.
    EXPECT_EQ(Verify(ca, leaf.get()), c.chain) << X509_verify_cert_error_string(Verify(ca, leaf.get()));
    const int want = c.loopbackNames ? 1 : 0;
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), want);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), want);
    EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), want);
    // These last two checks hold for every row: no certificate covers an unrelated name or another
    // loopback address.
    EXPECT_EQ(X509_check_host(leaf.get(), "example.com", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.2", 0), 0);
  }
}

TEST(TestKitCA, IssueTakesOtherNamesAndValidity) {
  TestCA ca;
  CertOptions o;
  // The wildcard covers a single label, so a.feeds.test matches.
  o.dnsNames = {"panel.test", "*.feeds.test"};
  o.ipAddresses = {"10.1.2.3"};
  // Validity starts a day from now, so the chain fails as not yet valid while the names still
  // match.
  o.validFrom = std::chrono::days(1);
  o.validUntil = std::chrono::days(2);
  CertPtr leaf = ReadCert(ca.Issue(o).certPem);
  EXPECT_EQ(X509_check_host(leaf.get(), "panel.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "a.feeds.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "10.1.2.3", 0), 1);
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 0);
  EXPECT_EQ(Verify(ca, leaf.get()), X509_V_ERR_CERT_NOT_YET_VALID);
}

}  // namespace
}  // namespace kestrune::testing
