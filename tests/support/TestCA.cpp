/*
 * Makes X.509 certificates with OpenSSL and hands them out as PEM text. Make does the work for the
 * public methods: it creates a key, fills in the certificate, signs it and frees the OpenSSL
 * objects. An issuer is therefore passed as PEM too and parsed again for each signature. The root
 * has to exist before the intermediate, and the intermediate before a leaf, because each signs the
 * next.
 */
#include "tests/support/TestCA.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace vn::test {

namespace {

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

X509* ReadCert(const std::string& pem) {
  // This BIO reads pem's own memory without a copy. Text that holds no certificate gives null.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return x;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

// The context lets OpenSSL derive values from the certificates: "hash" for the subject key
// identifier is computed from x's public key, so that key must be set first. A value OpenSSL
// cannot parse adds no extension.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
}

// Signs a new certificate for cn with key; issuer null means self-signed.
Issued Make(const std::string& cn, bool ca, const std::string& host, long from, long to, const Issued* issuer) {
  EVP_PKEY* key = NewKey();
  X509* x = X509_new();
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits in 8 bytes of DER, without a leading zero byte to mark
  // it positive: a first byte ff becomes 7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Both limits are offsets in seconds from now, so -86400 is a day ago.
  X509_gmtime_adj(X509_getm_notBefore(x), from);
  X509_gmtime_adj(X509_getm_notAfter(x), to);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, these are x and key themselves, not copies. That is why they are freed
  // separately below only when an issuer was given.
  X509* issuerCert = issuer ? ReadCert(issuer->cert) : x;
  EVP_PKEY* issuerKey = issuer ? ReadKey(issuer->key) : key;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (ca) {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    if (!host.empty()) AddExt(x, issuerCert, NID_subject_alt_name, ("DNS:" + host).c_str());
  }
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x, issuerKey, EVP_sha256());
  Issued out{CertPem(x), KeyPem(key)};
  if (issuer) {
    X509_free(issuerCert);
    EVP_PKEY_free(issuerKey);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCA::TestCA() {
  root_ = Make("Test Root CA", true, "", -86400, 10L * 365 * 86400, nullptr);
  // Both authorities start a day back, which covers the default leaf start of one hour ago.
  intermediate_ = Make("Test Intermediate CA", true, "", -86400, 5L * 365 * 86400, &root_);
}

Issued TestCA::Leaf(const std::string& host, long fromSeconds, long toSeconds) const {
  return Make(host, false, host, fromSeconds, toSeconds, &intermediate_);
}

// PEM blocks end with a line end, so they can be joined as they are.
std::string TestCA::Identity(const Issued& leaf) const { return leaf.cert + intermediate_.cert + root_.cert + leaf.key; }

Issued TestCA::SelfSigned(const std::string& host) { return Make(host, false, host, -3600, 86400, nullptr); }

std::string TestCA::WithDates(const std::string& notBefore, const std::string& notAfter) {
  // The dates given here are overwritten below.
  Issued i = Make("dated", false, "", 0, 1, nullptr);
  X509* x = ReadCert(i.cert);
  EVP_PKEY* k = ReadKey(i.key);
  ASN1_TIME_set_string(X509_getm_notBefore(x), notBefore.c_str());
  ASN1_TIME_set_string(X509_getm_notAfter(x), notAfter.c_str());
  // The new dates invalidate the signature made in Make, so the certificate is signed again with
  // its own key.
  X509_sign(x, k, EVP_sha256());
  std::string pem = CertPem(x);
  X509_free(x);
  EVP_PKEY_free(k);
  return pem;
}

}  // namespace vn::test
