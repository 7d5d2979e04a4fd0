#pragma once
// TLS library set-up, TLS contexts (per-node self-signed certificates, anonymous
// Diffie-Hellman) and the peer probe. Contexts are shared read-only between threads once
// made. Peers do not verify each other's certificates: a node certificate only carries the
// node id (common name "node <id>"), which the caller compares with the node it expected
// (ProbePeer's nodeId — declared with the handshake in Net/SSLSocket.h — or PeerIdentity from
// CreateSSLTransport).
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarvik::SSL {

using Context = std::shared_ptr<SSL_CTX>;  // empty on failure
// Takes ownership of a context (and of a malloc'ed text in its application-data slot 0).
Context AdoptContext(SSL_CTX* raw);

void Initialize();  // once, before any other operation (the hub module at start)
void Cleanup();

// A context for any TLS version. With a non-empty name: a fresh self-signed Ed25519
// certificate (common name "node " + name, valid from one day back for 365 days; falls back
// to secp521r1 with SHA-256). With an empty name: no certificate. A server made from such a
// context asks the client for its certificate (without verifying it), so the accepting end
// can read the client's node id as well.
Context CreateContextEC(const std::string& name);
// Anonymous Diffie-Hellman (ADH-AES256-SHA256, TLS 1.2 at most). bits > 0 generates
// parameters (raised to at least 1024 bits) for a server; bits <= 0 makes a client context.
Context CreateContextDH(int bits);

// The peer's certificate facts: serial as the TLS library's signed 64-bit reader gives it
// (-1 for a node serial, whose top bit is set), the exact serial as unsigned, and the node
// id parsed from the common name (0 when there is no certificate or no id).
struct PeerIdentity {
  bool hasCertificate = false;
  int64_t serial = 0;
  uint64_t serialExact = 0;
  std::string commonName;
  uint64_t nodeId = 0;
};
// logFailures: log each fact that is missing (the probe does; other readers stay quiet).
PeerIdentity GetPeerIdentity(::SSL* ssl, bool logFailures = false);
// The same facts from a certificate (null: none).
PeerIdentity GetCertificateIdentity(X509* cert);

// "node 42" and "42" give 42; anything else (also "host 42", "42x", "") gives 0.
uint64_t ParseNodeId(const std::string& commonName);

}  // namespace tarvik::SSL
