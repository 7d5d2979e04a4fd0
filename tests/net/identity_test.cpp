// Certificate identities under our own root, verified contexts against openssl s_server and
// s_client in both directions, certificate requests and the certificate readers.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "hubmodule/shared/common/SSL/Identity.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"

namespace SSLn = tarvik::SSL;
using vn::test::TestCA;

namespace {

// Fixed path rather than a PATH search. The tests that need the program ask HaveProgram first and
// skip when it is absent.
const char* kOpenSSL = "/usr/bin/openssl";

// Shares one certificate authority among the tests of a suite. IdentityClientTest inherits the
// suite setup, so it runs again there: a fresh authority replaces ca and the identity root is set
// to match it. Certificates must therefore come from the current ca to be accepted.
class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSLn::Initialize();
    ca = new TestCA();
    SSLn::SetIdentityRoot(ca->Root().cert);
  }
  static TestCA* ca;
};
TestCA* IdentityTest::ca = nullptr;

// Limits each blocking read and write on the socket to 10 seconds, so a peer that goes silent
// makes the handshake fail instead of hanging the test.
void SetTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One handshake over fd with the context; true when it completed.
bool Handshake(const SSLn::Context& ctx, int fd, bool server) {
  SetTimeouts(fd);
  ::SSL* ssl = SSL_new(ctx.get());
  // SSL_set_fd leaves ownership of the descriptor with the caller: SSL_free below does not close
  // it, so both callers close fd themselves.
  SSL_set_fd(ssl, fd);
  const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
  // OpenSSL reports a completed handshake with exactly 1; 0 and negative values are failures. The
  // closing alert is sent only after success, because SSL_shutdown must not be called once a
  // handshake has failed.
  if (rc == 1) SSL_shutdown(ssl);
  SSL_free(ssl);
  // A refused handshake leaves entries in this thread's OpenSSL error queue. Clearing them keeps a
  // later call on the thread from reporting them as its own.
  ERR_clear_error();
  return rc == 1;
}

TEST_F(IdentityTest, ContextNeedsExactlyOneOfIdentityAndHostname) {
  // The two wrong combinations: neither argument given, and both given.
  for (auto [identity, host] : {std::pair<std::string, std::string>{"", ""}, {"x", "localhost"}}) {
    vn::test::LogCapture log;
    EXPECT_FALSE(SSLn::CreateContext(identity, host, false));
    EXPECT_TRUE(log.Contains("bad arguments"));
  }
}

TEST_F(IdentityTest, ContextRefusesABadIdentity) {
  const auto leaf = ca->Leaf("localhost");
  const auto other = TestCA::SelfSigned("other");
  struct Case {
    const char* what;
    std::string identity;
    const char* line;
  };
  // The first two identities lack a part. The third has both parts, but they do not belong
  // together, so the expected text is the prefix of an SSL_CTX_ call rather than the load failure.
  for (const Case& c : {Case{"no key", leaf.cert + ca->Intermediate().cert, "Failed to load Identity"},
                        Case{"no certificate", leaf.key, "Failed to load Identity"},
                        Case{"key of another certificate", leaf.cert + other.key, "SSL_CTX_"}}) {
    vn::test::LogCapture log;
    EXPECT_FALSE(SSLn::CreateContext(c.identity, "", false)) << c.what;
    EXPECT_TRUE(log.Contains(c.line)) << c.what << "\n" << log.All();
  }
  // Counter-check: the same leaf with all its parts is accepted, so the refusals above come from
  // the altered identities.
  EXPECT_TRUE(SSLn::CreateContext(ca->Identity(leaf), "", false));
}

TEST_F(IdentityTest, ValidateIdentity) {
  const auto leaf = ca->Leaf("node");
  // The offsets are seconds: three days ago to one day ago, so the validity has already ended.
  const auto expired = ca->Leaf("node", -3 * 86400, -86400);
  const auto impostor = TestCA::SelfSigned("node");
  const auto stranger = TestCA::SelfSigned("stranger");
  // A second authority that is never passed to SetIdentityRoot. Its identities are complete and
  // consistent, yet must be refused because they end at another root.
  TestCA other;
  const auto otherLeaf = other.Leaf("node");
  struct Case {
    const char* what;
    std::string identity;
    bool checkKey;
    bool valid;
    // Text expected in the log, or nullptr for the accepted identities, where the log is not
    // checked.
    const char* line;
  };
  const Case cases[] = {
      {"issued under the root", ca->Identity(leaf), true, true, nullptr},
      {"without intermediate key check off", leaf.cert + ca->Intermediate().cert + ca->Root().cert, false, true, nullptr},
      {"empty", "", true, false, "Failing due to: Empty identity"},
      {"not a certificate", "garbage", true, false, "failed to load x509"},
      {"key of another certificate", leaf.cert + ca->Intermediate().cert + ca->Root().cert + stranger.key, true, false,
       "failed to verify private key"},
      {"no key", leaf.cert + ca->Intermediate().cert + ca->Root().cert, true, false, "failed to read private key"},
      {"chain ends elsewhere", leaf.cert + ca->Intermediate().cert + leaf.key, true, false, "unexpected ca"},
      {"another authority", other.Identity(otherLeaf), true, false, "unexpected ca"},
      // A self-signed certificate followed by a copy of the root: the root is there, but it
      // signed nothing.
      {"forged chain", impostor.cert + ca->Root().cert + impostor.key, true, false, "failed to verify x509_store ("},
      {"expired leaf", ca->Identity(expired), true, false, "Failing due to: Certificate is expired"},
  };
  for (const Case& c : cases) {
    vn::test::LogCapture log;
    EXPECT_EQ(SSLn::ValidateIdentity(c.identity, c.checkKey), c.valid) << c.what << "\n" << log.All();
    if (c.line) {
      EXPECT_TRUE(log.Contains(std::string("ERR")) && log.Contains(c.line)) << c.what << "\n" << log.All();
      EXPECT_TRUE(log.Contains("Failing due to error: ")) << c.what;
    }
    // Checked for accepted and refused identities alike: validation must leave no OpenSSL error
    // behind on the thread.
    EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
  }
  // A new capture around a single call, so that the counts show each date is logged once per
  // validation.
  vn::test::LogCapture log;
  EXPECT_FALSE(SSLn::ValidateIdentity(ca->Identity(expired), true));
  EXPECT_EQ(log.Count("Issue  date: "), 1u);
  EXPECT_EQ(log.Count("Expire date: "), 1u);
}

TEST_F(IdentityTest, CertificateReaders) {
  const auto leaf = ca->Leaf("reader.example");
  std::string cn;
  EXPECT_TRUE(SSLn::GetCertificateField(leaf.cert, "CN", cn));
  EXPECT_EQ(cn, "reader.example");
  // Fields can be asked for by OpenSSL's long name as well as by the short one used above.
  EXPECT_TRUE(SSLn::GetCertificateField(leaf.cert, "organizationName", cn));
  EXPECT_EQ(cn, "Test");
  // In order: a known field this certificate does not carry, an unknown field name, empty PEM, an
  // empty field name, and PEM that breaks off. Each must answer false.
  for (auto [pem, field] : {std::pair<std::string, std::string>{leaf.cert, "emailAddress"}, {leaf.cert, "noSuchField"},
                            {"", "CN"}, {leaf.cert, ""}, {"-----BEGIN CERTIFICATE-----\nAAAA\n", "CN"}})
    EXPECT_FALSE(SSLn::GetCertificateField(pem, field, cn)) << field;

  // Two-digit years: 00-49 are 20yy, 50-99 are 19yy; four-digit years as written.
  struct Case {
    const char* notBefore;
    const char* notAfter;
    time_t from, to;
  };
  // Year 50 reads as 1950 (-631152000) and 49 as 2049 (2524607999, past the 32-bit range). The
  // second case ends before it begins, so the reader must not reject reversed dates. In the third,
  // -1 is a real time, one second before the epoch, and must not be taken for an error value.
  for (const Case& c : {Case{"500101000000Z", "491231235959Z", -631152000, 2524607999},
                        Case{"700101000000Z", "690101000000Z", 0, -31536000},
                        Case{"19691231235959Z", "21000101000000Z", -1, 4102444800}}) {
    const std::string pem = TestCA::WithDates(c.notBefore, c.notAfter);
    // Starts from 1, which no case expects, so an output left unwritten fails the comparison.
    time_t from = 1, to = 1;
    ASSERT_TRUE(SSLn::GetCertificateValidity(pem, from, to)) << c.notBefore;
    EXPECT_EQ(from, c.from) << c.notBefore;
    EXPECT_EQ(to, c.to) << c.notAfter;
    EXPECT_EQ(SSLn::GetCertificateExpiry(pem), c.to);
  }
  // Unreadable input gives 0.
  EXPECT_EQ(SSLn::GetCertificateExpiry("nothing"), 0);
}

TEST_F(IdentityTest, CsrPassesOpensslVerify) {
  if (!vn::test::HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
  std::string req, key;
  ASSERT_EQ(SSLn::GenerateCSR(2048, "Operator Ä", "ops@example.com", req, key), 0);
  // This header marks the traditional PKCS#1 form; a PKCS#8 key would begin with "BEGIN PRIVATE
  // KEY".
  EXPECT_NE(key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  vn::test::TempDir dir;
  vn::test::WriteFile(dir / "req.pem", req);
  // The utf8 option together with sep_comma_plus prints the subject unescaped and without spaces
  // after the commas, which the exact search for "Operator Ä" below relies on.
  const std::string cmd = std::string(kOpenSSL) + " req -verify -noout -subject -nameopt utf8,sep_comma_plus -in " +
                          (dir / "req.pem").string() + " > " + (dir / "out").string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << vn::test::ReadFile(dir / "out");
  const std::string out = vn::test::ReadFile(dir / "out");
  EXPECT_NE(out.find("description=Operator Ä,emailAddress=ops@example.com"), std::string::npos) << out;

  vn::test::LogCapture log;
  // Both strings still hold the results of the successful call, so finding them empty afterwards
  // proves that a failure clears them.
  EXPECT_EQ(SSLn::GenerateCSR(-1, "x", "y", req, key), -1);
  EXPECT_TRUE(req.empty() && key.empty());
  EXPECT_TRUE(log.Contains("error: "));
}

// Our hostname context as the client of openssl s_server.
class IdentityClientTest : public IdentityTest {
 protected:
  void SetUp() override {
    if (!vn::test::HaveProgram(kOpenSSL)) GTEST_SKIP() << "openssl is not installed";
  }
  // Serves cert/key (and chain) with s_server; returns the port.
  int Serve(const vn::test::Issued& leaf, const std::string& chain) {
    vn::test::WriteFile(dir / "srv.crt", leaf.cert);
    vn::test::WriteFile(dir / "srv.key", leaf.key);
    vn::test::WriteFile(dir / "chain.pem", chain);
    // The port has to be known before the start because it goes into the argument list.
    // WaitForPort then holds the test back until the server can be reached.
    const int port = vn::test::FreePort();
    std::vector<std::string> argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     (dir / "srv.crt").string(), "-key", (dir / "srv.key").string(), "-rev"};
    // An empty chain is left off the command line, so the server sends only its leaf.
    if (!chain.empty()) argv.insert(argv.end(), {"-cert_chain", (dir / "chain.pem").string()});
    // EXPECT is used because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns int.
    EXPECT_TRUE(server.Start(argv, (dir / "s_server.log").string()));
    EXPECT_TRUE(vn::test::WaitForPort(port));
    return port;
  }
  // Declared before server, so it is destroyed after it and the directory outlasts the child that
  // uses its files.
  vn::test::TempDir dir;
  vn::test::Child server;
};

TEST_F(IdentityClientTest, VerifiesServerChainAndName) {
  struct Case {
    const char* what;
    vn::test::Issued leaf;
    bool withChain;
    std::string host;
    bool ok;
    // Text expected in the log; nullptr where only the outcome of the handshake is checked.
    const char* line;
  };
  const Case cases[] = {
      {"valid", ca->Leaf("localhost"), true, "localhost", true, "[0]: X509_check_host result = 1"},
      {"wrong host", ca->Leaf("localhost"), true, "example.com", false, "[0]: X509_check_host result = 0"},
      {"forged", TestCA::SelfSigned("localhost"), false, "localhost", false, nullptr},
      {"expired", ca->Leaf("localhost", -3 * 86400, -86400), true, "localhost", false, nullptr},
      {"intermediate missing", ca->Leaf("localhost"), false, "localhost", false, nullptr},
  };
  for (const Case& c : cases) {
    vn::test::LogCapture log;
    const int port = Serve(c.leaf, c.withChain ? ca->Intermediate().cert : "");
    // verify false: a context made for a host name verifies it all the same.
    auto ctx = SSLn::CreateContext("", c.host, false);
    ASSERT_TRUE(ctx) << c.what;
    const int fd = vn::test::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Handshake(ctx, fd, false), c.ok) << c.what << "\n" << log.All();
    ::close(fd);
    if (c.line) {
      EXPECT_TRUE(log.Contains("[0]: hostname: '" + c.host + "'")) << c.what << "\n" << log.All();
      EXPECT_TRUE(log.Contains(c.line)) << c.what << "\n" << log.All();
    }
    if (c.ok) {
      EXPECT_TRUE(log.Contains("[0]: matching peername: localhost")) << log.All();
    }
    // The next case reuses this Child and overwrites the certificate files, so the server is
    // stopped first.
    server.Stop();
  }
}

// Our identity context as the server of openssl s_client, with and without a client
// certificate asked for.
TEST_F(IdentityClientTest, PresentsIdentityToSClient) {
  const auto leaf = ca->Leaf("localhost");
  const auto client = ca->Leaf("client");
  const auto impostor = TestCA::SelfSigned("client");
  vn::test::WriteFile(dir / "root.pem", ca->Root().cert);
  vn::test::WriteFile(dir / "client.pem", client.cert);
  vn::test::WriteFile(dir / "inter.pem", ca->Intermediate().cert);
  vn::test::WriteFile(dir / "client.key", client.key);
  vn::test::WriteFile(dir / "impostor.pem", impostor.cert);
  vn::test::WriteFile(dir / "impostor.key", impostor.key);
  struct Case {
    const char* what;
    bool verify;
    // Appended directly to the command, hence the leading space in each non-empty value.
    std::string clientArgs;
    // The result on our side, the server's. The client's view of our certificate is checked
    // separately and is the same in each case.
    bool ok;
  };
  const Case cases[] = {
      {"server only", false, "", true},
      {"client certificate required and given", true,
       " -cert " + (dir / "client.pem").string() + " -cert_chain " + (dir / "inter.pem").string() + " -key " +
           (dir / "client.key").string(),
       true},
      {"client certificate required, none given", true, "", false},
      {"client certificate from elsewhere", true,
       " -cert " + (dir / "impostor.pem").string() + " -key " + (dir / "impostor.key").string(), false},
  };
  for (const Case& c : cases) {
    auto ctx = SSLn::CreateContext(ca->Identity(leaf), "", c.verify);
    ASSERT_TRUE(ctx);
    vn::test::Listener l;
    const std::string out = (dir / "s_client.out").string();
    // The command blocks until s_client exits, so it runs on its own thread while this one accepts
    // and answers. The lambda captures by reference; should an assertion leave the loop early, the
    // future's destructor waits for the command before l and out are destroyed.
    auto rc = std::async(std::launch::async, [&] {
      // The timeout bounds a stuck client, and input from /dev/null ends the session once it is
      // connected. With -verify_return_error a chain or name that fails verification aborts the
      // handshake instead of only being printed.
      const std::string cmd = "timeout 30 " + std::string(kOpenSSL) + " s_client -connect 127.0.0.1:" +
                              std::to_string(l.port) + " -CAfile " + (dir / "root.pem").string() +
                              " -verify_return_error -verify_hostname localhost" + c.clientArgs + " </dev/null >" +
                              out + " 2>&1";
      return std::system(cmd.c_str());
    });
    const int fd = l.Accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Handshake(ctx, fd, true), c.ok) << c.what;
    ::close(fd);
    // Waits for s_client to exit so that its output file is complete before it is read. The exit
    // status is not judged, since some cases expect the client to be refused.
    rc.get();
    const std::string text = vn::test::ReadFile(out);
    // s_client itself always accepts our chain and name.
    EXPECT_NE(text.find("Verify return code: 0 (ok)"), std::string::npos) << c.what << "\n" << text;
  }
}

}  // namespace
