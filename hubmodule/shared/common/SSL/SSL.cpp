/*
 * Manages the lifetime of TLS contexts and builds two kinds: one with a fresh self-signed node
 * certificate, one with anonymous Diffie-Hellman. It also reads an identity back out of a
 * certificate. The common name ties the two halves together: MakeEd25519 writes "node " and the
 * name, and ParseNodeId turns a numeric name back into the id. Contexts leave here as shared
 * pointers that end in FreeContext, so an early return after the wrapping frees them.
 */
#include "hubmodule/shared/common/SSL/SSL.h"

#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"

namespace tarvik::SSL {

namespace {

std::mutex g_locksMutex;
std::vector<std::unique_ptr<std::mutex>> g_locks;  // placeholders: OpenSSL 3 locks itself

// The app data must be fetched while the context still exists. It is released with free, so a name
// stored there has to come from malloc or strdup; null is fine.
void FreeContext(SSL_CTX* ctx) {
  if (!ctx) return;
  std::free(SSL_CTX_get_app_data(ctx));  // the server name a verified context may keep there
  SSL_CTX_free(ctx);
}

// The result replaces the library's verdict, so the self-signed certificates made here, which no
// trust store vouches for, do not end the handshake.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// Owns both objects through raw pointers, since OpenSSL fills the key through an out parameter.
// Pass it by reference or swap the members: a copy would free both twice.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Made() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

bool FillCertificate(X509* x, EVP_PKEY* key) {
  BIGNUM* bn = BN_new();
  // The top bit is forced to one, so the serial lies between 2^63 and 2^64 - 1.
  bool ok = bn && BN_rand(bn, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
  if (!ok) {
    TLOG.Error("Unable to generate serial number");
    BN_free(bn);
    return false;
  }
  ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  if (!ok) {
    TLOG.Error("Unable to set serial number");
    return false;
  }
  // The start lies 86400 s, one day, in the past, so a peer whose clock runs less than a day
  // behind finds the certificate already valid. The end is 365 * 86400 = 31536000 s from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 31536000);
  if (!X509_set_pubkey(x, key)) {
    TLOG.Error("Unable to set public key");
    return false;
  }
  return true;
}

// Must come after the fields are set, since the signature covers them. md is null for Ed25519,
// which takes no separate digest.
bool SignAndVerify(X509* x, EVP_PKEY* key, const EVP_MD* md) {
  if (!X509_sign(x, key, md)) {
    TLOG.Error("Unable to sign certificate");
    return false;
  }
  if (X509_verify(x, key) != 1) {
    TLOG.Error("Unable to verify certificate");
    return false;
  }
  return true;
}

bool MakeEd25519(const std::string& name, Made& m) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!pctx) {
    TLOG.Error("Unable to create EVP_PKEY context");
    return false;
  }
  bool ok = EVP_PKEY_keygen_init(pctx) > 0;
  if (!ok) TLOG.Error("Unable to init key generation");
  if (ok && EVP_PKEY_keygen(pctx, &m.key) <= 0) {
    TLOG.Error("Unable to generate key");
    ok = false;
  }
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return false;
  m.cert = X509_new();
  if (!m.cert) {
    TLOG.Error("Unable to create x509 object");
    return false;
  }
  if (!FillCertificate(m.cert, m.key)) return false;
  const std::string cn = "node " + name;
  X509_NAME* subject = X509_get_subject_name(m.cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(m.cert, subject);
  return SignAndVerify(m.cert, m.key, nullptr);
}

bool MakeSecp521r1(Made& m) {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  if (!pctx) {
    TLOG.Error("Unable to create EVP_PKEY context for parameters");
    return false;
  }
  EVP_PKEY* params = nullptr;
  bool ok = EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pctx, NID_secp521r1) > 0;
  if (!ok) TLOG.Error("Unable to init parameters generation");
  if (ok && EVP_PKEY_paramgen(pctx, &params) <= 0) {
    TLOG.Error("Unable to generate parameters");
    ok = false;
  }
  EVP_PKEY_CTX_free(pctx);
  if (!ok) return false;
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
  // The new context holds its own reference to the parameters, so they can be released before the
  // null check.
  EVP_PKEY_free(params);
  if (!kctx) {
    TLOG.Error("Unable to create EVP_PKEY context");
    return false;
  }
  ok = EVP_PKEY_keygen_init(kctx) > 0;
  if (!ok) TLOG.Error("Unable to init key generation");
  if (ok && EVP_PKEY_keygen(kctx, &m.key) <= 0) {
    TLOG.Error("Unable to generate key");
    ok = false;
  }
  EVP_PKEY_CTX_free(kctx);
  if (!ok) return false;
  m.cert = X509_new();
  if (!m.cert) {
    TLOG.Error("Unable to create x509 object");
    return false;
  }
  return FillCertificate(m.cert, m.key) && SignAndVerify(m.cert, m.key, EVP_sha256());
}

}  // namespace

Context AdoptContext(SSL_CTX* raw) { return raw ? Context(raw, FreeContext) : Context(); }

void Initialize() {
  {
    std::lock_guard<std::mutex> lock(g_locksMutex);
    g_locks.clear();
    g_locks.push_back(std::make_unique<std::mutex>());
  }
  TLOG.Debug("Created %d OpenSSL locks.", 1);
  OPENSSL_init_ssl(0, nullptr);
}

void Cleanup() {
  {
    std::lock_guard<std::mutex> lock(g_locksMutex);
    g_locks.clear();
  }
  CONF_modules_unload(1);
}

Context CreateContextEC(const std::string& name) {
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) {
    TLOG.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    return nullptr;
  }
  Context ctx(raw, FreeContext);
  // A peer that drops the connection without a close_notify then reads as an ordinary end of
  // stream instead of an error.
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Ask for the peer's certificate so each end can read the other's node id; any
  // certificate (or none) is accepted: the node id is compared by the caller.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, AcceptAnyCertificate);
  // Without a name the context presents no certificate of its own but still asks for the peer's.
  if (name.empty()) return ctx;
  Made m;
  if (!MakeEd25519(name, m)) {
    Made fallback;
    if (!MakeSecp521r1(fallback)) return nullptr;
    // Swapping hands whatever the failed first attempt left in m to fallback, whose destructor
    // frees it.
    std::swap(m.key, fallback.key);
    std::swap(m.cert, fallback.cert);
  }
  if (SSL_CTX_use_certificate(raw, m.cert) != 1 || SSL_CTX_use_PrivateKey(raw, m.key) != 1) {
    TLOG.Error("Unable to set certificate or key of the context");
    return nullptr;
  }
  return ctx;
}

Context CreateContextDH(int bits) {
  // Stays null when bits is zero or negative; the context is then made without parameters.
  EVP_PKEY* params = nullptr;
  if (bits > 0) {
    // OpenSSL 3 refuses Diffie-Hellman groups below 1024 bits in TLS.
    bits = std::max(bits, 1024);
    // DSA-style (FIPS 186-4) parameters, quick to make; then taken over as plain DH
    // parameters (p, q, g), which is what the TLS layer accepts.
    EVP_PKEY* dsa = nullptr;
    {
      EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr);
      // The sizes of p and q go in pairs: a request for 512 has become 1024 and gets a 160-bit q,
      // while 2048 gets 256 bits.
      unsigned int pbits = static_cast<unsigned int>(bits), qbits = bits >= 2048 ? 256 : 160;
      char type[] = "fips186_4";
      OSSL_PARAM ps[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_TYPE, type, 0),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_FFC_PBITS, &pbits),
                         OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_FFC_QBITS, &qbits), OSSL_PARAM_construct_end()};
      const bool ok = pctx && EVP_PKEY_paramgen_init(pctx) > 0 && EVP_PKEY_CTX_set_params(pctx, ps) > 0 &&
                      EVP_PKEY_paramgen(pctx, &dsa) > 0;
      EVP_PKEY_CTX_free(pctx);
      if (!ok) {
        TLOG.Error("DSA failed");
        EVP_PKEY_free(dsa);
        return nullptr;
      }
    }
    {
      BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM* bp = nullptr;
      EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
      // The chain stops at the first failure, and what was not reached stays null, which the free
      // calls below accept. They run on success too, because the new key holds its own copy of the
      // numbers.
      const bool ok = bld && fctx && EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_P, &p) &&
                      EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_Q, &q) &&
                      EVP_PKEY_get_bn_param(dsa, OSSL_PKEY_PARAM_FFC_G, &g) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q) &&
                      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) &&
                      (bp = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(fctx) > 0 &&
                      EVP_PKEY_fromdata(fctx, &params, EVP_PKEY_KEY_PARAMETERS, bp) > 0;
      BN_free(p);
      BN_free(q);
      BN_free(g);
      OSSL_PARAM_free(bp);
      OSSL_PARAM_BLD_free(bld);
      EVP_PKEY_CTX_free(fctx);
      EVP_PKEY_free(dsa);
      if (!ok) {
        TLOG.Error("DH failed");
        EVP_PKEY_free(params);
        return nullptr;
      }
    }
    EVP_PKEY_CTX* cctx = EVP_PKEY_CTX_new(params, nullptr);
    if (!cctx) {
      TLOG.Error("DH failed");
      EVP_PKEY_free(params);
      return nullptr;
    }
    if (EVP_PKEY_param_check(cctx) != 1) {
      TLOG.Error("DH_check failed");
      EVP_PKEY_CTX_free(cctx);
      EVP_PKEY_free(params);
      return nullptr;
    }
    EVP_PKEY* key = nullptr;
    // A trial key shows that the group is usable and is thrown away; only the parameters go into
    // the context.
    const bool ok = EVP_PKEY_keygen_init(cctx) > 0 && EVP_PKEY_keygen(cctx, &key) > 0;
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(cctx);
    if (!ok) {
      TLOG.Error("DH_generate_key failed");
      EVP_PKEY_free(params);
      return nullptr;
    }
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) {
    TLOG.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    EVP_PKEY_free(params);
    return nullptr;
  }
  Context ctx(raw, FreeContext);
  SSL_CTX_set_options(raw, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Anonymous Diffie-Hellman exists up to TLS 1.2 only.
  SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION);
  // OpenSSL leaves anonymous suites out above security level 0, hence the suffix. No certificate
  // takes part in this key exchange.
  if (SSL_CTX_set_cipher_list(raw, "ADH-AES256-SHA256:@SECLEVEL=0") != 1) {
    TLOG.Error("SSL_CTX_set_cipher_list failed");
    EVP_PKEY_free(params);
    return nullptr;
  }
  // On success the context owns params, so only the failure path frees them.
  if (params && SSL_CTX_set0_tmp_dh_pkey(raw, params) != 1) {
    TLOG.Error("SSL_CTX_set_tmp_dh failed");
    EVP_PKEY_free(params);
    return nullptr;
  }
  return ctx;
}

// Takes a bare number or "node " followed by one: "42" and "node 42" both give 42, "host 42" gives
// 0. Zero thus stands for no usable id.
uint64_t ParseNodeId(const std::string& cn) {
  std::string digits;
  if (cn.find(' ') == std::string::npos)
    digits = cn;
  else if (cn.rfind("node ", 0) == 0)
    digits = cn.substr(5);
  // The largest 64-bit value, 18446744073709551615, has 20 digits. Longer texts are refused here;
  // a 20-digit number above it is caught by ERANGE below.
  if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return 0;
  // strtoull does not reset errno on success, so an old ERANGE would pass for an overflow.
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, 10);
  return errno == ERANGE ? 0 : v;
}

namespace {

// Reads as much as it can: a serial that cannot be read does not stop the common name from being
// read, and hasCertificate is set either way.
PeerIdentity ReadCertificateIdentity(X509* cert, bool logFailures) {
#define PEER_LOG(text)                \
  do {                                \
    if (logFailures) TLOG.Error(text); \
  } while (0)
  PeerIdentity id;
  if (!cert) {
    PEER_LOG("Failed to get peer ceriticate.");
    return id;
  }
  id.hasCertificate = true;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) {
    PEER_LOG("Failed to get serial number of peer ceriticate.");
  } else {
    // A serial from FillCertificate has bit 63 set and does not fit a signed long, for which
    // ASN1_INTEGER_get returns -1; serialExact keeps the full value. There 0 stands for a serial
    // that is negative or longer than 64 bits.
    id.serial = ASN1_INTEGER_get(serial);
    if (ASN1_INTEGER_get_uint64(&id.serialExact, serial) != 1) id.serialExact = 0;
  }
  X509_NAME* subject = X509_get_subject_name(cert);
  const int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  X509_NAME_ENTRY* entry = idx >= 0 ? X509_NAME_get_entry(subject, idx) : nullptr;
  ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
  unsigned char* utf8 = nullptr;
  const int len = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
  // The tests follow the order in which the values were derived, so the log names the first step
  // that failed.
  if (!subject)
    PEER_LOG("Failed to get subject name of peer ceriticate.");
  else if (!entry)
    PEER_LOG("Failed to get common name of peer ceriticate.");
  else if (!data)
    PEER_LOG("Failed to get data of common name of peer ceriticate.");
  else if (len < 0)
    PEER_LOG("Failed to get string from data of common name of peer ceriticate.");
  else
    id.commonName.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  if (!id.commonName.empty()) {
    id.nodeId = ParseNodeId(id.commonName);
    if (id.nodeId == 0 && logFailures) TLOG.Error("Unable to parse CN: '%s'", id.commonName.c_str());
  }
  return id;
}
#undef PEER_LOG

PeerIdentity ReadPeerIdentity(::SSL* ssl, bool logFailures) {
  // The call returns a reference of its own, released below. A null connection is treated like a
  // peer without a certificate.
  X509* cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  PeerIdentity id = ReadCertificateIdentity(cert, logFailures);
  X509_free(cert);
  return id;
}

}  // namespace

PeerIdentity GetPeerIdentity(::SSL* ssl, bool logFailures) { return ReadPeerIdentity(ssl, logFailures); }

PeerIdentity GetCertificateIdentity(X509* cert) { return ReadCertificateIdentity(cert, false); }

}  // namespace tarvik::SSL
