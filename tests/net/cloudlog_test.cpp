// The cloud log writer against a recording HTTPS stand-in, and the log identity.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/CloudLog.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/Wait.h"

namespace L = tarvik::Core::Logging;
using namespace std::chrono_literals;

namespace {

const char* kRecorder = VN_HTTPS_RECORDER;

// The settings store of this program lives in its own folder, chosen before first use.
const vn::test::TempDir& ConfigHome() {
  static vn::test::TempDir dir;
  return dir;
}
const bool g_homeSet = [] {
  ::setenv("VN_CONFIG_HOME", ConfigHome().path().c_str(), 1);
  return true;
}();

void Log(L::CloudWriter& w, int level, const std::string& name, const char* format, ...) {
  va_list a;
  va_start(a, format);
  w.VLog(level, name, format, a);
  va_end(a);
}

std::vector<std::string> Lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

size_t CountEvents(const std::filesystem::path& p, const std::string& event) {
  size_t n = 0;
  for (const auto& l : Lines(p))
    if (l.find("\"event\": \"" + event + "\"") != std::string::npos) ++n;
  return n;
}

bool WaitForEvents(const std::filesystem::path& p, const std::string& event, size_t n, int ms = 20000) {
  // Every 20 ms: each look reads the whole recording.
  return vn::test::Eventually([&] { return CountEvents(p, event) >= n; }, ms, 20);
}

class CloudLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca = new vn::test::TestCA(); }
  void SetUp() override {
    if (!vn::test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    vn::test::WriteFile(dir / "root.pem", ca->Root().cert);
    tarvik::Settings::Set(tarvik::Settings::kTlsCaFile, (dir / "root.pem").string());
  }
  // Starts the stand-in with the certificate (and chain) given; returns its port.
  int Start(const vn::test::Issued& leaf, const std::string& mode, vn::test::Child& child, const std::string& tag) {
    vn::test::WriteFile(dir / (tag + ".crt"), leaf.cert + ca->Intermediate().cert);
    vn::test::WriteFile(dir / (tag + ".key"), leaf.key);
    const auto out = dir / (tag + ".out");
    const int port = vn::test::StartPrintingPort(
        child, {"/usr/bin/python3", kRecorder, (dir / (tag + ".crt")).string(), (dir / (tag + ".key")).string(),
                (dir / (tag + ".log")).string(), mode},
        out.string());
    if (!port) ADD_FAILURE() << "the stand-in did not start: " << vn::test::ReadFile(out);
    return port;
  }
  std::filesystem::path LogOf(const std::string& tag) { return dir / (tag + ".log"); }

  static vn::test::TestCA* ca;
  vn::test::TempDir dir;
};
vn::test::TestCA* CloudLogTest::ca = nullptr;

TEST_F(CloudLogTest, RecordsAreSentByteExact) {
  vn::test::Child server;
  const int port = Start(ca->Leaf("localhost"), "ok", server, "ok");
  L::SetNodeName("host name&more");
  L::SetNodeId("42");
  L::SetServerHost("srv.example");
  const std::string hid = tarvik::Core::MD5Hex(tarvik::Platform::GetSystemHID());
  {
    L::CloudWriter w("https://localhost:" + std::to_string(port) + "/logs/put?x=1", "user", "pa:ss", "svc");
    Log(w, L::kWarning, "Hub::Connect#peer;", "quote \" back \\ nl\n tab\t ctl\x01 %s %d", "caf\xc3\xa9 bad\xff",
        7);
    ASSERT_TRUE(WaitForEvents(LogOf("ok"), "request", 1));
  }
  const auto lines = Lines(LogOf("ok"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_NE(l.find("\"method\": \"PUT\", \"path\": \"/logs/put?x=1\""), std::string::npos) << l;
  EXPECT_NE(l.find("[\"Authorization\", \"Basic dXNlcjpwYTpzcw==\"]"), std::string::npos) << l;
  EXPECT_NE(l.find("[\"Content-Type\", \"application/json\"]"), std::string::npos) << l;
  // The body as sent (inside the recorder's JSON, so escaped once more).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(l, m, std::regex("\"body\": \"(.*)\"\\}$"))) << l;
  std::string body = m[1];
  const std::regex stamp("\\\\\"time_local\\\\\": \\\\\"\\d{8}\\.\\d{6}\\.\\d{3}\\\\\"");
  (void)stamp;
  const std::string expectedTail =
      R"(,\"level\":\"warning\",\"service\":\"svc\",\"id\":\"Hub::Connect#peer;\",)"
      R"(\"message\":\"quote \\\" back \\\\ nl\\n tab\\t ctl\\u0001 caf\u00e9 bad\\ufffd 7\",)"
      R"(\"params\":\"node_name=host%20name%26more&node_id=42&hid=)" +
      hid + R"(\",\"h\":\"srv.example\"})";
  ASSERT_TRUE(std::regex_search(body, m, std::regex(R"(^\{\\"time_local\\":\\"\d{8}\.\d{6}\.\d{3}\\")"))) << body;
  EXPECT_EQ(body.substr(m[0].length()), expectedTail);
}

TEST_F(CloudLogTest, UntrustedWrongNameAndPlainHttpSendNothing) {
  vn::test::Child good, impostor;
  const int goodPort = Start(ca->Leaf("localhost"), "ok", good, "good");
  const int badPort = Start(vn::test::TestCA::SelfSigned("localhost"), "ok", impostor, "impostor");
  vn::test::Listener plain;
  const std::string urls[] = {
      "https://localhost:" + std::to_string(badPort) + "/",   // certificate from no trusted authority
      "https://127.0.0.1:" + std::to_string(goodPort) + "/",  // certificate for another name
      "http://localhost:" + std::to_string(plain.port) + "/",  // not https
  };
  {
    // The same server takes a record under its own name: the refusals below are about trust.
    L::CloudWriter w("https://localhost:" + std::to_string(goodPort) + "/", "user", "secret", "svc");
    Log(w, L::kInfo, "x", "control");
    ASSERT_TRUE(WaitForEvents(LogOf("good"), "request", 1));
  }
  for (const auto& url : urls) {
    L::CloudWriter w(url, "user", "secret", "svc");
    Log(w, L::kInfo, "x", "secret text");
    ASSERT_TRUE(vn::test::Eventually([&] { return w.Settled() == 1; })) << url;  // its request, if any, has ended
  }
  // No further record reached either server, and nothing came to the plain port.
  ::fcntl(plain.fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(plain.Accept(), 0);
  EXPECT_EQ(CountEvents(LogOf("good"), "request"), 1u);
  EXPECT_EQ(CountEvents(LogOf("impostor"), "request"), 0u);
}

TEST_F(CloudLogTest, RedirectsAreBoundedAndStayOnHttps) {
  vn::test::Child loop, toHttp;
  vn::test::Listener plain;
  const int loopPort = Start(ca->Leaf("localhost"), "redirect-loop", loop, "loop");
  const int httpPort = Start(ca->Leaf("localhost"), "redirect-http:" + std::to_string(plain.port), toHttp, "tohttp");
  L::CloudWriter::Limits limits;
  limits.maxRedirects = 3;
  {
    L::CloudWriter a("https://localhost:" + std::to_string(loopPort) + "/a", "u", "p", "s", limits);
    L::CloudWriter b("https://localhost:" + std::to_string(httpPort) + "/b", "u", "p", "s", limits);
    Log(a, L::kInfo, "x", "loop");
    Log(b, L::kInfo, "x", "to http");
    ASSERT_TRUE(WaitForEvents(LogOf("loop"), "request", 4));
    ASSERT_TRUE(WaitForEvents(LogOf("tohttp"), "request", 1));
    // Each record's request has ended, with every redirect it followed.
    ASSERT_TRUE(vn::test::Eventually([&] { return a.Settled() == 1 && b.Settled() == 1; }));
  }
  // The writers are gone, so their requests have ended: the first request and three
  // redirects, and no request followed to plain http.
  EXPECT_EQ(CountEvents(LogOf("loop"), "request"), 4u);
  EXPECT_EQ(CountEvents(LogOf("tohttp"), "request"), 1u);
  ::fcntl(plain.fd, F_SETFL, O_NONBLOCK);
  EXPECT_LT(plain.Accept(), 0);
}

TEST_F(CloudLogTest, SilentServerTimesOutAndTeardownIsPrompt) {
  vn::test::Child server;
  const int port = Start(ca->Leaf("localhost"), "silent", server, "silent");
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  {
    L::CloudWriter::Limits limits;
    limits.totalTimeoutMs = 4000;
    L::CloudWriter w(url, "u", "p", "s", limits);
    Log(w, L::kInfo, "x", "one");
    // The client gives up on its own, within its time-out (and some slack for a slow build).
    ASSERT_TRUE(WaitForEvents(LogOf("silent"), "request", 1));
    ASSERT_TRUE(WaitForEvents(LogOf("silent"), "closed", 1, 20000));
  }
  // Five requests hang in flight, more wait in the queue, beyond the bound some are dropped;
  // destroying the writer does not wait for the one-minute time-out.
  L::CloudWriter::Limits limits;
  limits.totalTimeoutMs = 60000;
  limits.maxQueued = 10;
  auto w = std::make_unique<L::CloudWriter>(url, "u", "p", "s", limits);
  for (int i = 0; i < 30; ++i) Log(*w, L::kInfo, "x", "record %d", i);
  ASSERT_TRUE(WaitForEvents(LogOf("silent"), "request", 1 + 5));
  EXPECT_GT(w->Dropped(), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  w.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  EXPECT_EQ(CountEvents(LogOf("silent"), "request"), 1u + 5u);
}

TEST(LogIdentity, ParamsHoldOnlySetValues) {
  // The identity is process-wide: start from none, whatever ran before in this process.
  L::SetNodeId("");
  L::SetServerHost("");
  L::SetNodeName("box");
  std::string params, host;
  L::GetLogIdentity(params, host);
  const std::string hid = tarvik::Core::MD5Hex(tarvik::Platform::GetSystemHID());
  EXPECT_EQ(params, "node_name=box" + (hid.empty() ? "" : "&hid=" + hid));
  L::SetNodeId("7 7");
  L::GetLogIdentity(params, host);
  EXPECT_EQ(params, "node_name=box&node_id=7%207" + (hid.empty() ? "" : "&hid=" + hid));
  L::SetNodeName("");
  L::SetServerHost("h.example");
  L::GetLogIdentity(params, host);
  EXPECT_EQ(params, "node_id=7%207" + (hid.empty() ? "" : "&hid=" + hid));
  EXPECT_EQ(host, "h.example");
}

}  // namespace
