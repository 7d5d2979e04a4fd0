#pragma once
// Certificate identities issued under the organisation's own root certificate authority,
// contexts that present such an identity or verify a server by name, the root bundle,
// certificate requests and small certificate readers.
//
// Every operation may run on any thread and leaves the thread's TLS-library error queue
// empty. Contexts are returned as shared pointers owned by the caller; a context made for a
// host name keeps a copy of that name, freed with the context.
#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "hubmodule/shared/common/SSL/SSL.h"

namespace tarvik::SSL {

// Exactly one of identity (PEM: certificate, chain certificates, private key) and hostname
// must be given. With an identity: a context presenting it (empty when the key is refused or
// does not match the certificate). With a hostname: a context that trusts the built-in root,
// the root bundle (else the system's store) and verifies the server's certificate and name.
// verify asks an identity context to require and verify the peer's certificate as well.
Context CreateContext(const std::string& identity, const std::string& hostname, bool verify);
// The verification callback of CreateContext's contexts.
int VerifyCB(int preverify, X509_STORE_CTX* store);

// "cacert.pem" of the machine-wide application-support folder as trusted locations; false
// when it is missing or cannot be loaded.
bool AddMozillaRootCAToContext(const Context& context);
// The system's default trust store.
bool AddSystemRootCAToContext(const Context& context);

// True when the identity's chain ends with the built-in root, verifies under it, every
// certificate is within its dates and, with checkKey, the key matches the first certificate.
bool ValidateIdentity(const std::string& identity, bool checkKey);

// An RSA key (exponent 65537) of `bits` and a SHA-256 request whose subject is
// description + emailAddress. 0 with both texts set; -1 (texts empty) on failure.
int GenerateCSR(int bits, const std::string& description, const std::string& email, std::string& request,
                std::string& key);

// Readers of the first certificate of a PEM text.
bool GetCertificateField(const std::string& pem, const std::string& field, std::string& out);
bool GetCertificateValidity(const std::string& pem, time_t& notBefore, time_t& notAfter);
time_t GetCertificateExpiry(const std::string& pem);  // 0 when unreadable

// The built-in root certificate (PEM), chosen when the program is configured.
const std::string& IdentityRoot();
// Replaces the built-in root for the rest of the process: for tests and tools that issue
// identities under their own root. Call before the operations above run.
void SetIdentityRoot(const std::string& pem);

}  // namespace tarvik::SSL
