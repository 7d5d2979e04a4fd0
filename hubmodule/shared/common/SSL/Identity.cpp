/*
 * Builds TLS contexts from a PEM identity or a host name, checks identities against the built-in
 * root, and makes or reads certificates and requests with OpenSSL. CreateContext puts the root in
 * the trust store, then either loads the identity through UseIdentity or stores the host name as
 * app data, which VerifyCB reads back during the handshake. ValidateIdentity needs no context and
 * builds a store of its own for the one check. The root text is shared by the whole process and
 * guarded by a mutex.
 */
#include "hubmodule/shared/common/SSL/Identity.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"

namespace tarvik::SSL {

namespace detail {
extern const char kIdentityRootPem[];
}

namespace {

std::mutex g_rootMutex;
// Allocated and not freed, so references from IdentityRoot stay usable during static destruction
// as well.
std::string* g_root = nullptr;  // process-wide, set up on first use

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Clears the thread's error queue when the operation returns, whichever way.
struct ErrorQueueReset {
  ~ErrorQueueReset() { ERR_clear_error(); }
};

// The BIO reads the string's memory in place, so the text must outlive it. A fresh BIO starts at
// the beginning, which lets the certificates and the key be read from the same PEM text in
// separate passes.
BioPtr ReadBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The PEM reader skips blocks of other types, so a private key ahead of the certificate does no
// harm. Null for an empty or unreadable text.
X509Ptr FirstCertificate(const std::string& pem) {
  if (pem.empty()) return nullptr;
  BioPtr bio = ReadBio(pem);
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every certificate of the text, in order (the read stops at the end of the text or at a
// block it cannot read).
std::vector<X509Ptr> AllCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  BioPtr bio = ReadBio(pem);
  if (!bio) return out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  return out;
}

KeyPtr PrivateKey(const std::string& pem) {
  BioPtr bio = ReadBio(pem);
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// With a null buffer i2d_X509 allocates the output, which is freed here after the copy. Empty
// means failure, so a caller comparing two results must rule out empty first.
std::string Der(X509* x) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(x, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// The normal end of a PEM text: no further block to read.
bool IsEndOfPem(unsigned long err) {
  return ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
}

// The null test comes first because ASN1_TIME_to_tm would take null as the current time. The
// fields are UTC, hence timegm and not mktime; out is untouched on failure.
bool ReadTime(const ASN1_TIME* t, time_t& out) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out = timegm(&tm);
  return true;
}

std::string AscTime(time_t t) {
  struct tm tm {};
  char buf[64] = {0};
  gmtime_r(&t, &tm);
  asctime_r(&tm, buf);
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The store takes its own reference to the certificate, so freeing root on return leaves the trust
// anchor in place.
bool AddRootToStore(SSL_CTX* ctx) {
  X509Ptr root = FirstCertificate(IdentityRoot());
  if (!root) {
    TLOG.Error("Failed to load CA certificate");
    return false;
  }
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root.get()) != 1) {
    TLOG.Error("X509_STORE_add_cert(CA) failed");
    return false;
  }
  return true;
}

// The identity's certificate, chain and key in the context; false after the log line.
bool UseIdentity(SSL_CTX* ctx, const std::string& identity) {
  std::vector<X509Ptr> certs = AllCertificates(identity);
  KeyPtr key = PrivateKey(identity);
  ERR_clear_error();  // reading ends with "no start line"; it says nothing about the identity
  if (certs.empty() || !key) {
    TLOG.Error("Failed to load Identity");
    return false;
  }
  // The first certificate of the text is the one presented, so it must be the one the key belongs
  // to; the others are sent as its chain.
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    TLOG.Error("SSL_CTX_use_certificate failed: %d", static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  SSL_CTX_clear_extra_chain_certs(ctx);
  // Counting starts at 1 for the certificate set above. With three certificates and both additions
  // accepted it ends at 3, equal to certs.size(); a refusal at index 1 leaves it at 1 and the
  // identity is rejected.
  size_t added = 1;
  for (; added < certs.size(); ++added) {
    // The context takes ownership of a certificate it accepts.
    if (SSL_CTX_add_extra_chain_cert(ctx, certs[added].get()) != 1) {
      TLOG.Error("SSL_CTX_add_extra_chain_cert failed");
      break;
    }
    certs[added].release();
  }
  const unsigned long err = ERR_peek_last_error();
  if (err != 0 && !IsEndOfPem(err)) {
    TLOG.Error("Failed adding certificates to chain: %d", static_cast<int>(err));
    return false;
  }
  if (added != certs.size()) {
    TLOG.Error("Not each certificate was added to chain");
    return false;
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    TLOG.Error("SSL_CTX_use_PrivateKey failed: %d", static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    TLOG.Error("SSL_CTX_check_private_key failed: %d", static_cast<int>(ERR_peek_last_error()));
    return false;
  }
  return true;
}

void FailWithQueuedError(const char* what) {
  TLOG.Error("%s", what);
  char text[256] = {0};
  ERR_error_string_n(ERR_peek_error(), text, sizeof text);
  TLOG.Error("Failing due to error: %.255s", text);
}

}  // namespace

const std::string& IdentityRoot() {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  if (!g_root) g_root = new std::string(detail::kIdentityRootPem);
  return *g_root;
}

// Assigns into the existing string, so references handed out earlier show the new text too.
void SetIdentityRoot(const std::string& pem) {
  std::lock_guard<std::mutex> lock(g_rootMutex);
  if (!g_root)
    g_root = new std::string(pem);
  else
    *g_root = pem;
}

Context CreateContext(const std::string& identity, const std::string& hostname, bool verify) {
  ErrorQueueReset reset;
  // Equal emptiness means that both or neither were given. An identity without a host name
  // compares false with true and passes.
  if (identity.empty() == hostname.empty()) {
    TLOG.Error("bad arguments");
    return nullptr;
  }
  Context ctx = AdoptContext(SSL_CTX_new(TLS_method()));
  if (!ctx) {
    TLOG.Error("SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)");
    return nullptr;
  }
  if (!AddRootToStore(ctx.get())) {
    TLOG.Error("Unable to add CA to SSL_CTX");
    return nullptr;
  }
  // Only a context that checks a server by name gets the public roots; an identity context trusts
  // the built-in root alone. The system store is the fallback for a missing or unloadable bundle.
  if (!hostname.empty() && !AddMozillaRootCAToContext(ctx)) {
    TLOG.Warning("Unable to add Mozilla's root CAs to SSL_CTX");
    if (!AddSystemRootCAToContext(ctx)) {
      TLOG.Error("Unable to add root CAs from system store to SSL_CTX");
      TLOG.Error("Unable to add CA to SSL_CTX");
      return nullptr;
    }
  }
  ERR_clear_error();
  // A context made to check a server by name always verifies it: without verification the
  // name check in VerifyCB would never run.
  if (verify || !hostname.empty())
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCB);
  if (!identity.empty() && !UseIdentity(ctx.get(), identity)) return nullptr;
  if (!hostname.empty()) {
    // Copied with strdup because the context's deleter releases the app data with free.
    char* copy = strdup(hostname.c_str());
    if (!copy) {
      TLOG.Error("failed to allocate memory to store hostname");
      return nullptr;
    }
    SSL_CTX_set_app_data(ctx.get(), copy);
  }
  return ctx;
}

// Can only tighten the library's verdict: a certificate already refused stays refused. The name is
// compared at depth 0, the peer's own certificate; the issuers above it pass on the library's
// check.
int VerifyCB(int preverify, X509_STORE_CTX* store) {
  if (!preverify) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (depth > 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) {
    // Nothing to check the name against: refuse rather than let an unchecked peer in.
    TLOG.Error("can't get current cert");
    return 0;
  }
  // The callback is given only the store context, so the host name is reached step by step: store
  // context, connection, its SSL_CTX, app data.
  auto* ssl = static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  SSL_CTX* ctx = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
  const char* hostname = ctx ? static_cast<const char*>(SSL_CTX_get_app_data(ctx)) : nullptr;
  // No stored name means an identity context, where the chain check alone decides.
  if (!hostname) return 1;
  TLOG.Info("[%d]: hostname: '%.255s'", depth, hostname);
  char* peername = nullptr;
  // The flag lets a wildcard stand for a whole label only, so a label "w*" does not match "www".
  // peername is allocated on a match and must be freed here.
  const int result = X509_check_host(cert, hostname, std::strlen(hostname), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                     &peername);
  TLOG.Info("[%d]: X509_check_host result = %d", depth, result);
  if (peername) {
    TLOG.Info("[%d]: matching peername: %s", depth, peername);
    OPENSSL_free(peername);
  }
  // X509_check_host reports errors as negative values, so a test for nonzero would accept them.
  return result == 1 ? 1 : 0;
}

bool AddMozillaRootCAToContext(const Context& context) {
  ErrorQueueReset reset;
  if (!context) return false;
  const std::string dir = Platform::GetAppSupportDir(true);
  if (dir.empty()) return false;
  const std::string path = dir + "/cacert.pem";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (SSL_CTX_load_verify_locations(context.get(), path.c_str(), nullptr) != 1) {
    TLOG.Warning("unable to add a root CA to ssl context");
    return false;
  }
  return true;
}

bool AddSystemRootCAToContext(const Context& context) {
  ErrorQueueReset reset;
  return context && SSL_CTX_set_default_verify_paths(context.get()) == 1;
}

bool ValidateIdentity(const std::string& identity, bool checkKey) {
  ErrorQueueReset reset;
  const std::string& rootPem = IdentityRoot();
  if (identity.empty() || rootPem.empty()) {
    FailWithQueuedError("Failing due to: Empty identity");
    return false;
  }
  X509Ptr root = FirstCertificate(rootPem);
  std::vector<X509Ptr> chain = AllCertificates(identity);
  if (!root || chain.empty()) {
    FailWithQueuedError("failed to load x509");
    return false;
  }
  EVP_PKEY* rootKey = X509_get0_pubkey(root.get());
  if (!rootKey) {
    FailWithQueuedError("failed to get public key");
    return false;
  }
  // The root is checked with its own key, so it has to be self-signed.
  if (X509_verify(root.get(), rootKey) != 1) {
    FailWithQueuedError("failed to verify public key");
    return false;
  }
  if (checkKey) {
    KeyPtr key = PrivateKey(identity);
    if (!key) {
      FailWithQueuedError("failed to read private key");
      return false;
    }
    if (X509_check_private_key(chain[0].get(), key.get()) != 1) {
      FailWithQueuedError("failed to verify private key");
      return false;
    }
  }
  // Reading to the end of the PEM text leaves an error queued. Without this, the failures below
  // would log that one, since the oldest is shown.
  ERR_clear_error();
  // The chain must end with the root itself, byte for byte.
  const std::string rootDer = Der(root.get());
  // The test for empty keeps two failed encodings from counting as equal.
  if (rootDer.empty() || Der(chain.back().get()) != rootDer) {
    FailWithQueuedError("unexpected ca");
    return false;
  }
  {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // sk_X509_free releases only the stack; the certificates in it still belong to chain, which
    // outlives this block.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509)* s) { sk_X509_free(s); });
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> sctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    bool ok = store && untrusted && sctx && X509_STORE_add_cert(store.get(), root.get()) == 1;
    // For a leaf, an intermediate and the root, chain[0] is the certificate to verify and indexes
    // 1 and 2 go in as untrusted helpers. Trust comes only from the root in the store.
    for (size_t i = 1; ok && i < chain.size(); ++i) ok = sk_X509_push(untrusted.get(), chain[i].get()) > 0;
    ok = ok && X509_STORE_CTX_init(sctx.get(), store.get(), chain[0].get(), untrusted.get()) == 1;
    if (!ok) {
      FailWithQueuedError("failed to verify x509_store (out of memory)");
      return false;
    }
    // Dates are checked below, with their own log lines; everything else is the library's
    // verdict.
    X509_STORE_CTX_set_flags(sctx.get(), X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_NO_CHECK_TIME);
    if (X509_verify_cert(sctx.get()) != 1) {
      const std::string what = std::string("failed to verify x509_store (") +
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(sctx.get())) + ")";
      FailWithQueuedError(what.c_str());
      return false;
    }
  }
  const time_t now = time(nullptr);
  for (const auto& cert : chain) {
    time_t notBefore = 0, notAfter = 0;
    const bool read = ReadTime(X509_get0_notBefore(cert.get()), notBefore) &&
                      ReadTime(X509_get0_notAfter(cert.get()), notAfter);
    TLOG.Info("Issue  date: %s", AscTime(notBefore).c_str());
    TLOG.Info("Expire date: %s", AscTime(notAfter).c_str());
    // The first second counts as valid and the last does not: with dates 1000 and 2000, a time of
    // 1000 passes and 2000 fails. Unreadable dates keep the value 0, are logged as 1970 and fail
    // here.
    if (!read || now >= notAfter || now < notBefore) {
      FailWithQueuedError("Failing due to: Certificate is expired");
      return false;
    }
  }
  return true;
}

int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& request,
                std::string& key) {
  ErrorQueueReset reset;
  request.clear();
  key.clear();
  auto fail = [] {
    char text[256] = {0};
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    TLOG.Error("error: %.255s", text);
    return -1;
  };
  if (bits <= 0) return fail();
  KeyPtr pkey(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!pkey) return fail();
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  if (!req) return fail();
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Position -1 with set 0 appends each field as a name component of its own, so the subject keeps
  // the order of the calls.
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add("description", description) || !add("emailAddress", email)) return fail();
  if (X509_REQ_set_pubkey(req.get(), pkey.get()) != 1) return fail();
  if (X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) <= 0) return fail();
  if (X509_REQ_verify(req.get(), pkey.get()) != 1) return fail();
  BioPtr reqOut(BIO_new(BIO_s_mem())), keyOut(BIO_new(BIO_s_mem()));
  // The key is written in the traditional form and unencrypted, as cipher and password are null,
  // so the caller has to protect the text.
  if (!reqOut || !keyOut || PEM_write_bio_X509_REQ(reqOut.get(), req.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(keyOut.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail();
  auto text = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
  };
  request = text(reqOut.get());
  key = text(keyOut.get());
  if (request.empty() || key.empty()) {
    request.clear();
    key.clear();
    return fail();
  }
  return 0;
}

bool GetCertificateField(const std::string& pem, const std::string& field, std::string& out) {
  ErrorQueueReset reset;
  if (pem.empty() || field.empty()) return false;
  X509Ptr cert = FirstCertificate(pem);
  if (!cert) return false;
  const int nid = OBJ_txt2nid(field.c_str());
  if (nid == NID_undef) return false;
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Starting at -1 finds the first entry of this type; later ones are ignored.
  const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
  if (index < 0) return false;
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return false;
  // An empty field gives true with an empty text, while the failures above leave out as it was.
  out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return true;
}

bool GetCertificateValidity(const std::string& pem, time_t& notBefore, time_t& notAfter) {
  ErrorQueueReset reset;
  X509Ptr cert = FirstCertificate(pem);
  // Both dates go to locals first, so the caller's values change only when both could be read.
  time_t from = 0, to = 0;
  if (!cert || !ReadTime(X509_get0_notBefore(cert.get()), from) || !ReadTime(X509_get0_notAfter(cert.get()), to))
    return false;
  notBefore = from;
  notAfter = to;
  return true;
}

time_t GetCertificateExpiry(const std::string& pem) {
  time_t from = 0, to = 0;
  return GetCertificateValidity(pem, from, to) ? to : 0;
}

}  // namespace tarvik::SSL
