/*
 * Makes X.509 certificates with OpenSSL. MakeCert builds and signs one certificate from a Spec,
 * and TestCA uses it once for its self-signed root and again for each leaf it issues, which it
 * signs with the root's key. The root key and certificate stay in the TestCA for later issuing,
 * and the root PEM is also written to a fresh temporary directory that the destructor removes.
 * IssueBad changes the leaf options, the signer or the issuer to make certificates that each fail
 * for one reason. Every OpenSSL or file failure aborts through Die.
 */
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kestrune::testing {
namespace {

// Prints OpenSSL's queued error stack before aborting, so the reason the call failed is visible.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// P-256: fast to make, and every TLS 1.2+ client takes it.
KeyPtr NewKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) Die("key generation");
  return KeyPtr(k, EVP_PKEY_free);
}

// Copies the memory BIO's contents out, so the string outlives the BIO that the caller frees.
std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertToPem(X509* c) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), c) != 1) Die("certificate PEM");
  return BioText(b.get());
}

std::string KeyToPem(EVP_PKEY* k) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  // With no cipher and no password, the key is written unencrypted.
  if (!b || PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("key PEM");
  }
  return BioText(b.get());
}

void AddExt(X509* c, X509V3_CTX* v3, int nid, const std::string& value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, v3, nid, value.c_str());
  if (e == nullptr) Die("certificate extension");
  const int ok = X509_add_ext(c, e, -1);
  X509_EXTENSION_free(e);
  if (ok != 1) Die("adding an extension");
}

// from and until are seconds relative to now, passed to X509_gmtime_adj; the defaults make a
// certificate valid from an hour ago for ten years.
struct Spec {
  std::string commonName;
  bool ca = false;
  const CertOptions* leaf = nullptr;  // names and validity of a server certificate
  long from = -3600;
  long until = 10L * 365 * 86400;
};

// Signs with issuerKey; a null issuer makes the certificate self-signed.
CertPtr MakeCert(EVP_PKEY* subjectKey, const Spec& spec, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr c(X509_new(), X509_free);
  if (!c || X509_set_version(c.get(), X509_VERSION_3) != 1) Die("certificate");

  // A random 128-bit serial; clearing the top bit keeps the DER integer positive.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Die("serial");
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get())) == nullptr) Die("serial");

  if (X509_gmtime_adj(X509_getm_notBefore(c.get()), spec.from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(c.get()), spec.until) == nullptr) {
    Die("validity");
  }
  if (X509_set_pubkey(c.get(), subjectKey) != 1) Die("public key");

  X509_NAME* name = X509_get_subject_name(c.get());
  const auto* cn = reinterpret_cast<const unsigned char*>(spec.commonName.c_str());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kestrune Test"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1) {
    Die("subject");
  }
  // A self-signed certificate names itself as issuer.
  if (X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1) Die("issuer");

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The issuer in this context lets the authority key identifier refer to the signer's key, which
  // is the certificate's own when it is self-signed.
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : c.get(), c.get(), nullptr, nullptr, 0);
  AddExt(c.get(), &v3, NID_subject_key_identifier, "hash");
  AddExt(c.get(), &v3, NID_authority_key_identifier, "keyid:always");
  // CA certificates may sign certificates and CRLs; leaves are limited to TLS server use.
  if (spec.ca) {
    AddExt(c.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), &v3, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(c.get(), &v3, NID_ext_key_usage, "serverAuth");
  }
  if (spec.leaf != nullptr) {
    std::string san;
    for (const std::string& d : spec.leaf->dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const std::string& ip : spec.leaf->ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
    if (!san.empty()) AddExt(c.get(), &v3, NID_subject_alt_name, san);
  }

  // Comes after every extension because the signature covers them.
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) Die("signing");
  return c;
}

// The Spec points at o through leaf, so o must outlive it.
Spec LeafSpec(const CertOptions& o) {
  return Spec{.commonName = o.commonName,
              .ca = false,
              .leaf = &o,
              .from = static_cast<long>(o.validFrom.count()),
              .until = static_cast<long>(o.validUntil.count())};
}

}  // namespace

void TestCA::KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
void TestCA::CertFree::operator()(X509* c) const { X509_free(c); }

TestCA::TestCA(std::string_view commonName) {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), Spec{.commonName = std::string(commonName), .ca = true}, nullptr, key.get());
  certPem_ = CertToPem(cert.get());
  // The helpers' pointers carry function-pointer deleters and the members carry their own deleter
  // types, so ownership moves by release and reset.
  key_.reset(key.release());
  cert_.reset(cert.release());

  // mkdtemp replaces the X's in the string's own buffer, so afterwards tmpl holds the name of the
  // created directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-testca-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  dir_ = tmpl;
  bundlePath_ = (dir_ / "ca.pem").string();
  std::ofstream out(bundlePath_, std::ios::binary | std::ios::trunc);
  out << certPem_;
  // Closing flushes the write, so the stream check after it also catches write errors.
  out.close();
  if (!out) Die("writing the CA bundle");
}

TestCA::~TestCA() {
  std::error_code ec;
  // With the error_code overload, a failed removal neither throws nor aborts from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

CertKey TestCA::IssueServer() const { return Issue(CertOptions{}); }

CertKey TestCA::Issue(const CertOptions& options) const {
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), LeafSpec(options), cert_.get(), key_.get());
  return CertKey{CertToPem(cert.get()), KeyToPem(key.get())};
}

CertKey TestCA::IssueBad(BadCert kind) const {
  CertOptions o;
  switch (kind) {
    // Valid from 30 days ago until 1 day ago, signed by this CA.
    case BadCert::kExpired:
      o.validFrom = std::chrono::days(-30);
      o.validUntil = std::chrono::days(-1);
      return Issue(o);
    case BadCert::kWrongHost:
      o.commonName = "wrong.invalid";
      o.dnsNames = {"wrong.invalid"};
      // No IP entries either, so the loopback addresses fail too.
      o.ipAddresses = {};
      return Issue(o);
    case BadCert::kOtherCA: {
      // A temporary CA with its own key, root and directory; the directory is removed when it goes
      // out of scope, and only the leaf's PEM is returned.
      TestCA other("Kestrune Other CA");
      return other.Issue(o);
    }
    // Falls through to the code after the switch.
    case BadCert::kSelfSigned:
      break;
  }
  // A leaf signed by its own key and naming itself as issuer, still CA:FALSE and with the default
  // loopback names.
  KeyPtr key = NewKey();
  CertPtr cert = MakeCert(key.get(), LeafSpec(o), nullptr, key.get());
  return CertKey{CertToPem(cert.get()), KeyToPem(key.get())};
}

}  // namespace kestrune::testing
