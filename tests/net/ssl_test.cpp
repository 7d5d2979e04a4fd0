// TLS contexts, node certificates, the TLS socket and transport, the peer probe, and
// interplay with openssl s_server / s_client.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cerrno>
#include <future>
#include <thread>

#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using tarvik::IO::Transport;
namespace SSLn = tarvik::SSL;

namespace {

const char* kOpenSSL = "/usr/bin/openssl";

class SSLTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, before its first test. OpenSSLPeerTest inherits it, so a
  // run of both suites calls Initialize twice in one process, and a second call must do no harm.
  static void SetUpTestSuite() { SSLn::Initialize(); }
};

// Both ends of one connection with what each learned about the other. The serials start at 99
// because the tests expect -1 or 0, so a value the handshake never wrote can't pass for a result.
struct TlsPair {
  Transport::Ptr server, client;
  SSLn::PeerIdentity serverSawClient, clientSawServer;
  int64_t serverSerial = 99, clientSerial = 99;
};

// Runs the two handshakes at the same time, since each side waits for the other's messages and one
// after the other on a single thread would block. A failed side shows as a null transport, so
// callers assert both pointers before using them.
TlsPair MakePair(const SSLn::Context& serverCtx, const SSLn::Context& clientCtx) {
  auto [c, s] = vn::test::TcpPair();
  TlsPair p;
  // The server handshake writes into p through references from its own thread, so p must not be
  // returned before srv.get() has joined it. The socket is copied with s = s because C++17 does
  // not let a lambda capture a structured binding by reference.
  auto srv = std::async(std::launch::async, [&, s = s] {
    return tarvik::Net::CreateSSLTransport("srv", s, serverCtx, true, &p.serverSerial, &p.serverSawClient);
  });
  p.client = tarvik::Net::CreateSSLTransport("cli", c, clientCtx, false, &p.clientSerial, &p.clientSawServer);
  p.server = srv.get();
  return p;
}

// 1 MiB messages both ways at once through ReadAll / WriteAll (128 KiB calls).
void ExchangeMiB(TlsPair& p) {
  std::vector<uint8_t> a(1 << 20), b(1 << 20);
  // The two directions carry different patterns, so data that came back to its own sender would
  // not compare equal.
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(i * 31 + 7);
    b[i] = static_cast<uint8_t>(i * 17 + 3);
  }
  // Three rounds move 3 MiB each way, the amount the statistics check in
  // NodeContextsExchangeAndDieAfterTerminate counts on.
  for (int round = 0; round < 3; ++round) {
    // Two writers and two readers run together, so each transport is read and written by different
    // threads at once. If both ends wrote first and read later, 1 MiB each way could fill the
    // socket buffers and leave both waiting.
    auto w1 = std::async(std::launch::async, [&] { return tarvik::IO::WriteAll(p.client->GetSocket(), a.data(), a.size()); });
    auto w2 = std::async(std::launch::async, [&] { return tarvik::IO::WriteAll(p.server->GetSocket(), b.data(), b.size()); });
    std::vector<uint8_t> ga(a.size()), gb(b.size());
    auto r1 = std::async(std::launch::async, [&] { return tarvik::IO::ReadAll(p.server->GetSocket(), ga.data(), ga.size()); });
    // Starts at -1 so that the 0 expected below proves ReadAll stored a result.
    int err = -1;
    EXPECT_EQ(tarvik::IO::ReadAll(p.client->GetSocket(), gb.data(), gb.size(), &err), static_cast<int>(b.size()));
    EXPECT_EQ(err, 0);
    // The reader thread fills ga, so it has to be joined here before ga is compared with a.
    EXPECT_EQ(r1.get(), static_cast<int>(a.size()));
    EXPECT_EQ(w1.get(), static_cast<int>(a.size()));
    EXPECT_EQ(w2.get(), static_cast<int>(b.size()));
    EXPECT_EQ(ga, a);
    EXPECT_EQ(gb, b);
  }
}

// Checks that a terminated transport refuses all further work: the plain Send gives -1 and the
// callback forms give false.
void ExpectDeadAfterTerminate(Transport::Ptr t) {
  vn::test::LogCapture log;
  t->Terminate();
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(t->Send("x", 1), -1);
  EXPECT_FALSE(t->Send("x", 1, [](size_t, int) {}));
  EXPECT_FALSE(t->Recv(1, [](const uint8_t*, size_t, int) {}));
  EXPECT_FALSE(t->RecvExact(1, [](const uint8_t*, size_t, int) {}));
  EXPECT_FALSE(t->RecvUntil(0, [](const uint8_t*, size_t, int) {}));
  EXPECT_FALSE(t->RecvUntilChars("\n", [](const uint8_t*, size_t, int) {}));
  // One line for each of the six refused calls above, two sends and four receives. The count is
  // exact, so Terminate and IsConnected must not log this text themselves.
  EXPECT_EQ(log.Count("We're dead."), 6u);
  uint8_t byte;
  int err = 0;
  // The socket under the transport can still be reached after Terminate. It moves no bytes and
  // sets an error, but which error is left open.
  EXPECT_EQ(tarvik::IO::ReadAll(t->GetSocket(), &byte, 1, &err), 0);
  EXPECT_NE(err, 0);
  EXPECT_EQ(tarvik::IO::WriteAll(t->GetSocket(), &byte, 1, &err), 0);
  EXPECT_NE(err, 0);
}

}  // namespace

TEST_F(SSLTest, NodeCertificateFields) {
  auto ctx = SSLn::CreateContextEC("42");
  ASSERT_TRUE(ctx);
  // Borrowed from the context, which keeps ownership, so the test doesn't free it.
  X509* cert = SSL_CTX_get0_certificate(ctx.get());
  ASSERT_TRUE(cert);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "node 42");
  // Subject and issuer are the same name, as in a self-signed certificate.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(cert)), EVP_PKEY_ED25519);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  EXPECT_EQ(days, 366);
  // not before: about a day ago
  time_t now = time(nullptr);
  // X509_cmp_time gives -1 when the certificate's time is not later than the given one, 1 when it
  // is later, and 0 on error. The three checks together place the start between 86460 and 86340
  // seconds ago, a day with a minute of slack either way.
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &now), -1);
  time_t dayAgoPlus = now - 86400 + 60;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &dayAgoPlus), -1);
  time_t dayAgoMinus = now - 86400 - 60;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert), &dayAgoMinus), 1);
  // top bit of the 64-bit serial set
  uint64_t serial = 0;
  // The conversion fails for a negative number or one wider than 64 bits, so this also shows that
  // the serial is positive and fits.
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert)), 1);
  EXPECT_NE(serial & (1ull << 63), 0u);
  EXPECT_TRUE(SSLn::CreateContextEC(""));
}

TEST_F(SSLTest, ParseNodeId) {
  // The "node " prefix is optional, but after it the whole rest must be a decimal number. Zero is
  // the answer for text that can't be read, so 0 can't serve as a real node id.
  EXPECT_EQ(SSLn::ParseNodeId("node 42"), 42u);
  EXPECT_EQ(SSLn::ParseNodeId("42"), 42u);
  EXPECT_EQ(SSLn::ParseNodeId("host 42"), 0u);
  EXPECT_EQ(SSLn::ParseNodeId("node 42x"), 0u);
  EXPECT_EQ(SSLn::ParseNodeId(""), 0u);
  // The largest 64-bit value is still accepted, and the next number up gives 0 like any other
  // unreadable text.
  EXPECT_EQ(SSLn::ParseNodeId("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(SSLn::ParseNodeId("18446744073709551616"), 0u);
}

TEST_F(SSLTest, NodeContextsExchangeAndDieAfterTerminate) {
  vn::test::LogCapture log;
  auto sctx = SSLn::CreateContextEC("1001");
  auto cctx = SSLn::CreateContextEC("2002");
  TlsPair p = MakePair(sctx, cctx);
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client);
  // The side follows the server flag MakePair passes: 1 for the accepting end, 2 for the
  // connecting end.
  EXPECT_EQ(p.server->GetSide(), 1);
  EXPECT_EQ(p.client->GetSide(), 2);
  EXPECT_EQ(p.server->GetKind(), 1);
  // each end learns the other's node id; the node serial reads as -1
  EXPECT_EQ(p.clientSawServer.nodeId, 1001u);
  EXPECT_EQ(p.serverSawClient.nodeId, 2002u);
  EXPECT_EQ(p.clientSerial, -1);
  EXPECT_TRUE(log.Contains("Cert serial of 'cli' is -1"));
  // the channel handshake style, then the rdc style
  ASSERT_EQ(p.client->Send("hello\0", 6), 6);
  // The callback holds a reference to this promise, and waiting on its future keeps the test here
  // until the callback has run.
  std::promise<std::string> got;
  ASSERT_TRUE(p.server->RecvUntil(0, [&](const uint8_t* d, size_t n, int e) {
    got.set_value(e == 0 ? std::string(reinterpret_cast<const char*>(d), n) : "error");
  }));
  EXPECT_EQ(got.get_future().get(), std::string("hello\0", 6));
  ExchangeMiB(p);
  uint64_t rx, tx;
  p.client->GetStatistics(rx, tx);
  // Lower bounds only: three rounds of 1 MiB make 3145728 payload bytes in each direction, and the
  // client sent its greeting besides.
  EXPECT_GE(tx, 3u << 20);
  EXPECT_GE(rx, 3u << 20);
  // The client goes first here and the server first in the anonymous test, so each end is also
  // checked after its peer has already gone.
  ExpectDeadAfterTerminate(p.client);
  ExpectDeadAfterTerminate(p.server);
}

TEST_F(SSLTest, AnonymousDHContextsExchange) {
  auto sctx = SSLn::CreateContextDH(512);  // raised to 1024 bits
  auto cctx = SSLn::CreateContextDH(-1);
  ASSERT_TRUE(sctx);
  ASSERT_TRUE(cctx);
  TlsPair p = MakePair(sctx, cctx);
  ASSERT_TRUE(p.server);
  ASSERT_TRUE(p.client);
  // Without a certificate the serial reads as 0, which sets this case apart from the -1 of a node
  // certificate.
  EXPECT_EQ(p.clientSerial, 0);
  EXPECT_FALSE(p.clientSawServer.hasCertificate);
  auto* ssl = static_cast<tarvik::Net::SSLSocket*>(p.client->GetSocket().get());
  (void)ssl;
  ExchangeMiB(p);
  ExpectDeadAfterTerminate(p.server);
  ExpectDeadAfterTerminate(p.client);
}

TEST_F(SSLTest, ReadAfterPeerCloseNotifyGivesEconnreset) {
  TlsPair p = MakePair(SSLn::CreateContextEC("1"), SSLn::CreateContextEC(""));
  ASSERT_TRUE(p.server && p.client);
  p.client->Terminate();
  uint8_t b[4];
  int err = 0;
  // The end of the stream is reported as 0 bytes with ECONNRESET. UncleanEofReadsAsZero expects
  // the same pair, so a reader can't tell a clean close from an abrupt one by these values.
  EXPECT_EQ(p.server->GetSocket()->Read(b, sizeof b, &err), 0);
  EXPECT_EQ(err, ECONNRESET);
}

// Many small records read with small and large reads mixed (a message reader's header
// and body reads), the peer's last bytes coming just before its close notification: every
// byte in order, then the end.
TEST_F(SSLTest, SmallAndLargeReadsAcrossManyRecordsKeepEveryByteUpToTheClose) {
  TlsPair p = MakePair(SSLn::CreateContextEC("1"), SSLn::CreateContextEC(""));
  ASSERT_TRUE(p.server && p.client);
  std::vector<uint8_t> sent;
  std::vector<size_t> writes;
  // Sizes run from 1 to 90 in a scattered order: 1, 38, 75, 22 and so on.
  for (int i = 0; i < 400; ++i) writes.push_back(1 + (i * 37) % 90);
  writes.push_back(200000);  // larger than any read buffer, and many records
  for (int i = 0; i < 50; ++i) writes.push_back(24);
  // Each byte depends on its place in the whole stream, not in its own write (17, 148, 23, ...),
  // so bytes lost or swapped across write borders show up in the final comparison.
  for (size_t n : writes)
    for (size_t k = 0; k < n; ++k) sent.push_back(static_cast<uint8_t>(sent.size() * 131 + 17));
  // Terminate follows the last write at once, while the reader may be far behind. Bytes already
  // received must therefore be delivered before the close is reported.
  auto writer = std::async(std::launch::async, [&] {
    size_t at = 0;
    for (size_t n : writes) {
      if (tarvik::IO::WriteAll(p.client->GetSocket(), sent.data() + at, n) != static_cast<int>(n)) return false;
      at += n;
    }
    p.client->Terminate();
    return true;
  });
  std::vector<uint8_t> got(sent.size());
  size_t at = 0;
  for (int i = 0; at < got.size(); ++i) {
    // Reads cycle through 1, 23 and 70000 bytes. The cap matters on the last large read: asking
    // for more than is left would run into the close and come back short.
    const size_t want = std::min(got.size() - at, i % 3 == 0 ? size_t{1} : i % 3 == 1 ? size_t{23} : size_t{70000});
    int err = 0;
    ASSERT_EQ(tarvik::IO::ReadAll(p.server->GetSocket(), got.data() + at, want, &err), static_cast<int>(want));
    ASSERT_EQ(err, 0);
    at += want;
  }
  // Joining the writer first means Terminate has already run when the final read looks for the
  // end.
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, sent);
  uint8_t b[4];
  int err = 0;
  EXPECT_EQ(p.server->GetSocket()->Read(b, sizeof b, &err), 0);
  EXPECT_EQ(err, ECONNRESET);
}

// Large writes against a reader that starts late: the writer's records wait in full
// socket buffers, and every byte still arrives once, in order.
TEST_F(SSLTest, WritesThatFindTheSocketFullArriveWholeOnceTheReaderStarts) {
  TlsPair p = MakePair(SSLn::CreateContextEC("1"), SSLn::CreateContextEC(""));
  ASSERT_TRUE(p.server && p.client);
  std::vector<uint8_t> sent(8 << 20);
  // The i * 29 part alone repeats every 256 bytes. Adding i / 4099 shifts the pattern as it goes,
  // so a missing or misplaced block of a round size is noticed.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 29 + i / 4099);
  auto writer = std::async(std::launch::async, [&] {
    int total = 0;
    // 8388608 bytes go out as 27 writes of 300000 and a last one of 288608. A short write lowers
    // the total that is checked after the join.
    for (size_t at = 0; at < sent.size(); at += 300000) {
      const size_t n = std::min<size_t>(300000, sent.size() - at);
      total += tarvik::IO::WriteAll(p.client->GetSocket(), sent.data() + at, n);
    }
    return total;
  });
  std::this_thread::sleep_for(300ms);  // the socket buffers fill meanwhile
  std::vector<uint8_t> got(sent.size());
  int err = -1;
  EXPECT_EQ(tarvik::IO::ReadAll(p.server->GetSocket(), got.data(), got.size(), &err), static_cast<int>(got.size()));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(writer.get(), static_cast<int>(sent.size()));
  EXPECT_EQ(got, sent);
}

TEST_F(SSLTest, UncleanEofReadsAsZero) {
  auto [c, s] = vn::test::TcpPair();
  auto ctx = SSLn::CreateContextEC("5");
  auto srv = std::async(std::launch::async, [&, s = s] { return tarvik::Net::CreateSSL(s, ctx, true); });
  ::SSL* cli = tarvik::Net::CreateSSL(c, SSLn::CreateContextEC(""), false);
  // A null context must give a null transport. This call has no part in the connection under test.
  auto t = tarvik::Net::CreateSSLTransport("x", -1, nullptr, true);  // no context
  EXPECT_FALSE(t);
  ::SSL* sslSrv = srv.get();
  ASSERT_TRUE(cli && sslSrv);
  tarvik::Net::SSLSocket sock("srv", sslSrv);
  ::close(c);  // no close notification
  uint8_t b[4];
  int err = 0;
  EXPECT_EQ(sock.Read(b, sizeof b, &err), 0);
  EXPECT_EQ(err, ECONNRESET);
  SSL_free(cli);
}

TEST_F(SSLTest, HandshakeTimesOutAgainstSilentPeer) {
  vn::test::LogCapture log;
  // The other end stays open and sends nothing. Closing it early would end the handshake through
  // end of stream instead of the timeout.
  auto [c, s] = vn::test::TcpPair();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tarvik::Net::CreateSSL(s, SSLn::CreateContextEC("1"), true, 300), nullptr);
  // Ten times the 300 ms limit, so a slow machine passes while a handshake that ignores its limit
  // does not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(log.Contains("Failed to perform SSL accept"));
  ::close(c);
  ::close(s);
}

// ShutdownSSL sends our close notification and then waits for the peer's, even when the
// peer answers a moment later.
TEST_F(SSLTest, ShutdownWaitsForThePeersCloseNotify) {
  auto sctx = SSLn::CreateContextEC("7");
  auto [c, s] = vn::test::TcpPair();
  auto srv = std::async(std::launch::async, [&, s = s] {
    ::SSL* ssl = tarvik::Net::CreateSSL(s, sctx, true);
    if (!ssl) return;
    char b;
    SSL_read(ssl, &b, 1);  // returns at the client's close notification
    // The pause makes the client really wait: its own notification is out, and the answer comes
    // about 100 ms later, well within the 3000 ms it allows.
    std::this_thread::sleep_for(100ms);
    SSL_shutdown(ssl);
    SSL_free(ssl);
  });
  ::SSL* cli = tarvik::Net::CreateSSL(c, SSLn::CreateContextEC(""), false);
  ASSERT_TRUE(cli);
  tarvik::Net::ShutdownSSL(cli, 3000);
  // The received flag is set only once the peer's notification has been read. Returning right
  // after sending would leave the sent flag alone.
  EXPECT_EQ(SSL_get_shutdown(cli), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(cli);
  // The server thread uses its socket until it ends, so it is joined before the descriptors are
  // closed.
  srv.get();
  ::close(c);
  ::close(s);
}

TEST_F(SSLTest, ProbePeerLearnsNodeId) {
  auto sctx = SSLn::CreateContextEC("42");
  auto [c, s] = vn::test::TcpPair();
  // The server side closes its own descriptor on this thread, which is why the test body closes
  // only the client's.
  auto srv = std::async(std::launch::async, [&, s = s] {
    ::SSL* ssl = tarvik::Net::CreateSSL(s, sctx, true);
    if (ssl) {
      tarvik::Net::ShutdownSSL(ssl, 1000);
      SSL_free(ssl);
    }
    ::close(s);
  });
  uint64_t serial = 0, id = 0;
  EXPECT_TRUE(SSLn::ProbePeer(c, SSLn::CreateContextEC(""), serial, id));
  EXPECT_EQ(id, 42u);
  // The same -1 that MakePair reports as a signed serial, seen here through an unsigned 64-bit
  // variable.
  EXPECT_EQ(serial, UINT64_MAX);  // the node serial reads as -1
  srv.get();
  ::close(c);
}

// openssl s_server with certificates of chosen common names.
class OpenSSLPeerTest : public SSLTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!vn::test::HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
  }
  // Writes a fresh key and certificate over those of an earlier call and returns the certificate's
  // path; StartServer finds the key by its fixed name. The name is placed inside single quotes in
  // a shell command, so it must not contain a quote.
  std::string MakeCert(const std::string& cn) {
    const std::string key = (dir / "peer.key").string(), crt = (dir / "peer.crt").string();
    const std::string cmd = std::string(kOpenSSL) + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" +
                            cn + "' -keyout " + key + " -out " + crt + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return crt;
  }
  // Creates the certificate, starts s_server with it and returns once the port answers, so the
  // caller can connect straight away. The extra arguments go after the fixed ones.
  int StartServer(const std::string& cn, const std::vector<std::string>& extra) {
    const std::string crt = MakeCert(cn);
    const int port = vn::test::FreePort();
    std::vector<std::string> argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", crt,
                                     "-key", (dir / "peer.key").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_TRUE(server.Start(argv, (dir / "s_server.log").string()));
    EXPECT_TRUE(vn::test::WaitForPort(port));
    return port;
  }
  // Declared before the child process, so it is destroyed after it and the key and log files
  // outlast the server object.
  vn::test::TempDir dir;
  vn::test::Child server;
};

TEST_F(OpenSSLPeerTest, ProbeCommonNames) {
  struct Case {
    std::string cn;
    uint64_t id;
  };
  // Both accepted spellings of a node name, and one with a foreign prefix that must give 0.
  for (const Case& k : {Case{"node 77", 77}, Case{"77", 77}, Case{"host 77", 0}}) {
    vn::test::LogCapture log;
    const int port = StartServer(k.cn, {"-rev"});  // -rev: does not read standard input
    const int c = vn::test::ConnectLoopback(port);
    uint64_t serial = 0, id = 0;
    const bool ok = SSLn::ProbePeer(c, SSLn::CreateContextEC(""), serial, id, 5000);
    EXPECT_EQ(id, k.id) << k.cn;
    // The probe succeeds exactly when a node id could be read from the name.
    EXPECT_EQ(ok, k.id != 0) << k.cn;
    // The serial is filled in even for "host 77", where the probe itself returns false.
    EXPECT_NE(serial, 0u);
    if (k.id == 0) {
      EXPECT_TRUE(log.Contains("Unable to parse CN: 'host 77'"));
    }
    if (id != k.id) ADD_FAILURE() << log.All() << vn::test::ReadFile(dir / "s_server.log");
    ::close(c);
    // The same child object and certificate files serve the next case, so this server has to stop
    // first.
    server.Stop();
  }
}

TEST_F(OpenSSLPeerTest, TransportTalksToSServer) {
  // With -rev the server sends each line back reversed and keeps the newline last, so "hello"
  // returns as "olleh". With -naccept 2 it exits by itself after two connections.
  const int port = StartServer("node 9", {"-rev", "-naccept", "2"});
  const int c = vn::test::ConnectLoopback(port);
  tarvik::SSL::PeerIdentity peer;
  auto t = tarvik::Net::CreateSSLTransport("s_server", c, SSLn::CreateContextEC("1"), false, nullptr, &peer);
  ASSERT_TRUE(t);
  EXPECT_EQ(peer.nodeId, 9u);
  ASSERT_EQ(t->Send("hello\n", 6), 6);
  std::promise<std::string> got;
  ASSERT_TRUE(t->RecvUntil('\n', [&](const uint8_t* d, size_t n, int) {
    got.set_value(std::string(reinterpret_cast<const char*>(d), n));
  }));
  auto f = got.get_future();
  // The time limit turns a lost answer into a failed test instead of a hang.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "olleh\n");
  t->Terminate();
}

TEST_F(OpenSSLPeerTest, SClientTalksToOurServer) {
  // Listening starts before s_client does, so its connection can wait in the queue until Accept is
  // called.
  vn::test::Listener l;
  vn::test::Child client;
  // -quiet leaves session and certificate details out of the output, so the later search for
  // "pong" looks at little besides the received data. It also keeps s_client running when its
  // input ends.
  ASSERT_TRUE(client.Start({kOpenSSL, "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port), "-quiet"},
                           (dir / "s_client.log").string(), true));
  const int s = l.Accept();
  auto t = tarvik::Net::CreateSSLTransport("s_client", s, SSLn::CreateContextEC("3"), true);
  ASSERT_TRUE(t);
  client.WriteStdin("ping\n");
  std::promise<std::string> got;
  ASSERT_TRUE(t->RecvUntil('\n', [&](const uint8_t* d, size_t n, int) {
    got.set_value(std::string(reinterpret_cast<const char*>(d), n));
  }));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ping\n");
  ASSERT_EQ(t->Send("pong\n", 5), 5);
  bool answered = false;  // s_client prints what it received to its log
  // Polls for at most 1000 times 20 ms, about 20 seconds, because the child writes its log in its
  // own time.
  for (int i = 0; i < 1000 && !answered; ++i) {
    answered = vn::test::ReadFile(dir / "s_client.log").find("pong") != std::string::npos;
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  // The connection and the child are ended only after the answer was seen or the time ran out,
  // since stopping sooner could cut s_client off before it prints.
  t->Terminate();
  client.Stop();
  EXPECT_TRUE(answered) << vn::test::ReadFile(dir / "s_client.log");
}
