// The session-to-UI bridge: flags, threads and order with a recording shell; the real
// shell over the UI model and timelines; picture downloads against real TLS servers
// (openssl s_server with the test CA or an untrusted certificate, and a Node server that
// redirects to file://, without end, to another loopback service, a private or the metadata
// address, sends too much or without end, or stays silent).
#include "chat/SessionUiBridge.h"

#include <QBuffer>
#include <QImage>

#include <filesystem>
#include <fstream>

#include "app/ChatUiShell.h"
#include "app/Model.h"
#include "app/VNChat.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/FakeUiShell.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/qt/QtTestSupport.h"

namespace vn::test {
namespace {

using kelmark::vn2::chat::PictureFetcher;
using kelmark::vn2::chat::SessionUiBridge;

Json::Value Record(const std::string& id, const std::string& author, const std::string& client = "5") {
  Json::Value r(Json::objectValue);
  r["msg_id"] = id;
  r["kind"] = "msg";
  r["ts"] = 1700000000;
  r["author"] = author;
  r["client"] = client;
  r["msg"] = "hi";
  return r;
}

std::vector<std::string> Reloads(FakeUiShell& shell) {
  std::vector<std::string> out;
  for (const auto& c : shell.Calls())
    if (c.name == "Reload") out.push_back(c.arg);
  return out;
}

TEST(BridgeFlags, EachCallQueuesItsStepAndReloadInCallOrder) {
  auto shell = std::make_shared<FakeUiShell>();
  auto bridge = SessionUiBridge::Create(shell);
  Json::Value history(Json::arrayValue);
  history.append(Record("1", "5"));

  bridge->SetChatStatus("5", "ready");
  bridge->SetChatHistory("5", "rc", history);
  bridge->AddChatMessage("5", Record("2", "5"));
  bridge->DeleteChatMessage("5", "2");
  bridge->RefreshChat("6");
  bridge->AddUserInfo("5", "7", "Ann", "", "Acme", "", false);
  bridge->AddUserInfo("5", "", "Nobody", "", "", "", false);
  bridge->ResetChatModel();
  ASSERT_TRUE(shell->Drain());

  EXPECT_EQ(Reloads(*shell), (std::vector<std::string>{"2", "3", "4", "1", "2", "1", "1", "2"}));
  std::vector<std::string> order;
  for (const auto& c : shell->Calls()) {
    order.push_back(c.name + (c.onMain ? "@main" : "@caller"));
  }
  auto pos = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  // Statuses and resets on the caller's thread, timeline work on the main queue.
  EXPECT_LT(pos("SetChatStatus@caller"), static_cast<long>(order.size()));
  EXPECT_LT(pos("PrepareHistory@caller"), static_cast<long>(order.size()));
  EXPECT_LT(pos("ResetModel@caller"), static_cast<long>(order.size()));
  for (const char* main : {"ReplaceHistory@main", "AddMessage@main", "DeleteMessage@main", "EnsureChat@main", "AddUserInfo@main"})
    EXPECT_LT(pos(main), static_cast<long>(order.size())) << main;
  EXPECT_LT(pos("ReplaceHistory@main"), pos("AddMessage@main"));
  EXPECT_LT(pos("AddMessage@main"), pos("DeleteMessage@main"));
  int userInfos = 0;
  for (const auto& c : shell->Calls()) userInfos += c.name == "AddUserInfo";
  EXPECT_EQ(userInfos, 1);  // the empty user id only reloads
}

TEST(BridgeFlags, AttentionAndHistoriesThatAreNotArrays) {
  auto shell = std::make_shared<FakeUiShell>();
  auto bridge = SessionUiBridge::Create(shell);
  shell->attention = true;
  bridge->AddChatMessage("5", Record("1", "5"));
  ASSERT_TRUE(shell->Drain());
  EXPECT_EQ(Reloads(*shell), std::vector<std::string>{std::to_string(0x80000004u)});

  for (Json::Value v : {Json::Value(Json::nullValue), Json::Value(Json::objectValue), Json::Value("x")})
    bridge->SetChatHistory("5", "ready", v);
  ASSERT_TRUE(shell->Drain());
  EXPECT_EQ(Reloads(*shell).size(), 1u);  // nothing at all for them
  EXPECT_EQ(bridge->GetChatStatus("5"), 0);  // status untouched: still none

  struct Case {
    const char* status;
    int number;
  } cases[] = {{"ready", 3}, {"wrong_proto", 9}, {"rc2", 0}, {"", 0}, {"idle", 0}, {"cant_chat", 8}};
  for (const auto& c : cases) {
    bridge->SetChatStatus("9", c.status);
    EXPECT_EQ(bridge->GetChatStatus("9"), c.number) << c.status;
  }
  EXPECT_EQ(bridge->GetChatStatus("never-seen"), 0);
}

// The real shell: the model, the client's timeline and the attention bit.
class BridgeShellTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    session->userId = "op1";
    session->ownNodeId = "100";
    bridge = ChatUiShell::Install(model, *chatSession, *hubModule, [this](uint32_t f) { flags.push_back(f); });
    VNSessionInfo::Set(session);  // Install registered the real session's information
  }
  void TearDown() override {
    kelmark::vn2::chat::SetUiBridge(nullptr);
    AppTest::TearDown();
  }
  std::vector<uint32_t> flags;
  std::shared_ptr<SessionUiBridge> bridge;
};

TEST_F(BridgeShellTest, MessagesReachTheClientsTimeline) {
  Json::Value history(Json::arrayValue);
  history.append(Record("1", "5"));
  history.append(Record("2", "op1"));
  bridge->SetChatHistory("5", "ready", history);
  EXPECT_EQ(model->chatForUser("5")->status(), "ready");  // set on the caller's thread
  bridge->AddChatMessage("5", Record("3", "5"));          // the remote user: attention
  bridge->AddChatMessage("5", Record("4", "op1"));        // our own: none
  Json::Value request = Record("5", "5");
  request["kind"] = "ra_request";
  request["msg"] = R"({"nid":"100","req":"op2"})";
  bridge->AddChatMessage("5", request);  // a request for this computer: attention
  bridge->DeleteChatMessage("5", "3");
  bridge->AddChatMessage("new", Record("6", "new", "new"));  // a chat made on first use
  ASSERT_TRUE(WaitFor([&] { return flags.size() == 6; }));
  EXPECT_EQ(flags, (std::vector<uint32_t>{3, 0x80000004u, 4, 0x80000004u, 1, 0x80000004u}));
  auto chat = model->chatForUser("5");
  EXPECT_EQ(chat->message("3"), nullptr);
  EXPECT_NE(chat->message("4"), nullptr);
  EXPECT_EQ(model->chatForUser("new")->status(), "");
  EXPECT_NE(model->chatForUser("new")->message("6"), nullptr);
  EXPECT_EQ(bridge->GetChatStatus("5"), 3);
}

// Picture downloads against real servers.
class PictureTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    QImage image(6, 4, QImage::Format_ARGB32);
    image.fill(Qt::green);
    image.save(QString::fromStdString((dir.path() / "pic.png").string()));
    auto leaf = ca.Leaf("localhost");
    WriteFile(dir.path() / "srv.crt", leaf.cert);
    WriteFile(dir.path() / "chain.pem", ca.Intermediate().cert);
    WriteFile(dir.path() / "srv-full.crt", leaf.cert + ca.Intermediate().cert);
    WriteFile(dir.path() / "srv.key", leaf.key);
    WriteFile(dir.path() / "ca.pem", ca.Root().cert);
    auto self = TestCA::SelfSigned("localhost");
    WriteFile(dir.path() / "self.crt", self.cert);
    WriteFile(dir.path() / "self.key", self.key);
    options.extraCaFile = (dir.path() / "ca.pem").string();
    options.connectTimeoutMs = 2000;
    options.totalTimeoutMs = 4000;
    options.maxBytes = 256 * 1024;
    options.serverHost = "localhost";
  }
  static void WriteFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  // openssl s_server -WWW serving the folder with the certificate given.
  int ServeWww(const std::string& cert, const std::string& key, const std::string& chain, Child& server) {
    int port = FreePort();
    std::string cmd = "cd '" + dir.path().string() + "' && exec openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                      std::to_string(port) + " -cert " + cert + " -key " + key + (chain.empty() ? "" : " -cert_chain " + chain);
    EXPECT_TRUE(server.Start({"/bin/sh", "-c", cmd}, (dir.path() / "s_server.log").string()));
    EXPECT_TRUE(WaitForPort(port));
    return port;
  }

  static std::string Node() {
    return HaveProgram("/usr/bin/node") ? "/usr/bin/node" : HaveProgram("/usr/local/bin/node") ? "/usr/local/bin/node" : "";
  }
  // Starts picture_server.js where the chat server is (localhost, its first port).
  bool StartPictureServer() {
    const std::string node = Node();
    serverLog = (dir.path() / "server.log").string();
    EXPECT_TRUE(pictureServer.Start({node, VN_PICTURE_SERVER, (dir.path() / "srv-full.crt").string(),
                                     (dir.path() / "srv.key").string(), (dir.path() / "pic.png").string()},
                                    serverLog));
    const bool up = WaitFor([&] {
      std::ifstream f(serverLog);
      return std::getline(f, port) && std::getline(f, otherPort) && !port.empty() && !otherPort.empty();
    }, 20000);
    EXPECT_TRUE(up) << "picture server did not start";
    base = "https://localhost:" + port;
    options.serverPort = port;
    return up;
  }
  // The paths the picture server's listener on this port was asked for.
  std::vector<std::string> ServerHits(const std::string& listener) {
    std::vector<std::string> hits;
    std::ifstream f(serverLog);
    const std::string prefix = "hit " + listener + " ";
    for (std::string line; std::getline(f, line);)
      if (line.rfind(prefix, 0) == 0) hits.push_back(line.substr(prefix.size()));
    return hits;
  }

  TempDir dir;
  TestCA ca;
  PictureFetcher::Options options;
  Child pictureServer;
  std::string serverLog, port, otherPort, base;
};

TEST_F(PictureTest, TrustedServerGivesThePictureAndAnUntrustedOneNothing) {
  if (!HaveProgram("/usr/bin/openssl")) GTEST_SKIP() << "openssl is not installed";
  Child good, bad;
  int goodPort = ServeWww("srv.crt", "srv.key", "chain.pem", good);
  int badPort = ServeWww("self.crt", "self.key", "", bad);
  // Each server in turn stands where the chat server is (loopback is allowed only there).
  options.serverPort = std::to_string(goodPort);
  std::string bytes = PictureFetcher::Download("https://localhost:" + std::to_string(goodPort) + "/pic.png", options);
  QImage got;
  ASSERT_TRUE(got.loadFromData(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))));
  EXPECT_EQ(got.size(), QSize(6, 4));
  auto untrusted = options;
  untrusted.serverPort = std::to_string(badPort);
  LogCapture log;
  EXPECT_EQ(PictureFetcher::Download("https://localhost:" + std::to_string(badPort) + "/pic.png", untrusted), "");
  EXPECT_FALSE(log.Contains("refused")) << log.All();  // the certificate failed, not the address

  // Through the bridge: the user first without, then with pictures.
  std::vector<uint32_t> flags;
  auto bridge = ChatUiShell::Install(model, *chatSession, *hubModule, [&](uint32_t f) { flags.push_back(f); }, options);
  std::string url = "https://localhost:" + std::to_string(goodPort) + "/pic.png";
  bridge->AddUserInfo("5", "u7", "Ann", url, "Acme", "https://localhost:" + std::to_string(badPort) + "/pic.png", true);
  ASSERT_TRUE(WaitFor([&] { return flags.size() == 2; }, 20000));
  EXPECT_EQ(flags, (std::vector<uint32_t>{1, 0}));
  auto info = model->userInfo("u7");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->avatar.size(), QSize(6, 4));
  EXPECT_TRUE(info->logo.isNull());  // the untrusted server gave nothing
  kelmark::vn2::chat::SetUiBridge(nullptr);
}

TEST_F(PictureTest, MisbehavingServersGiveNothingAndNothingHangs) {
  if (Node().empty()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(StartPictureServer());
  EXPECT_FALSE(PictureFetcher::Download(base + "/png", options).empty());
  for (const char* path : {"/file", "/loop/0", "/big", "/endless", "/silent", "/missing"})
    EXPECT_EQ(PictureFetcher::Download(base + path, options), "") << path;
  EXPECT_EQ(PictureFetcher::Download("file:///etc/passwd", options), "");
  EXPECT_EQ(PictureFetcher::Download("ftp://localhost/x", options), "");

  // The worker keeps the latest request of a user and finishes with a bounded wait.
  std::vector<std::string> done;
  std::mutex m;
  auto fetcher = PictureFetcher::Create(options, [&](const std::string& u, const std::string& a, const std::string&) {
    std::lock_guard lock(m);
    done.push_back(u + ":" + std::to_string(!a.empty()));
  });
  fetcher->Fetch("slow", base + "/silent", "");
  fetcher->Fetch("u", base + "/missing", "");
  fetcher->Fetch("u", base + "/png", "");  // replaces the queued request
  // An address longer than the fetcher takes is not asked for.
  fetcher->Fetch("long", base + "/png?" + std::string(PictureFetcher::kMaxUrlBytes, 'x'), "");
  ASSERT_TRUE(fetcher->WaitIdle(30000));
  std::lock_guard lock(m);
  EXPECT_EQ(done, (std::vector<std::string>{"slow:0", "u:1", "long:0"}));
}

// The chat server's picture URLs reach no other service on loopback, no private or
// link-local address and no plain http host: every redirect is checked like the first URL.
TEST_F(PictureTest, RedirectsAreCheckedHopByHop) {
  if (Node().empty()) GTEST_SKIP() << "node is not installed";
  ASSERT_TRUE(StartPictureServer());
  // Up to six TLS requests in a row, each hop checked: on a loaded machine under the
  // sanitizers they can take longer than the fixture's short total time, which would end a
  // chain early. The hops are under test here, not the time.
  options.totalTimeoutMs = 30000;
  EXPECT_FALSE(PictureFetcher::Download(base + "/count/5", options).empty());  // five redirects are followed
  EXPECT_EQ(PictureFetcher::Download(base + "/count/6", options), "");
  LogCapture log;
  for (const char* path : {"/other-port", "/private", "/metadata"})
    EXPECT_EQ(PictureFetcher::Download(base + path, options), "") << path;
  EXPECT_EQ(PictureFetcher::Download("https://localhost:" + otherPort + "/png", options), "");
  EXPECT_EQ(PictureFetcher::Download("http://127.0.0.1:" + port + "/png", options), "");  // http: only by the chat server's name
  EXPECT_EQ(log.Count("picture download from 'localhost' refused"), 2u) << log.All();
  EXPECT_TRUE(log.Contains("picture download from '10.0.0.1' refused")) << log.All();
  EXPECT_TRUE(log.Contains("picture download from '169.254.169.254' refused")) << log.All();
  EXPECT_TRUE(log.Contains("picture download from '127.0.0.1' refused")) << log.All();
  // The other listener was never asked; the first only for the URLs given and the redirects
  // allowed (the sixth redirect is not followed).
  EXPECT_EQ(ServerHits(otherPort), std::vector<std::string>{});
  EXPECT_EQ(ServerHits(port), (std::vector<std::string>{"/count/5", "/count/4", "/count/3", "/count/2", "/count/1",
                                                        "/count/0", "/count/6", "/count/5", "/count/4", "/count/3",
                                                        "/count/2", "/count/1", "/other-port", "/private", "/metadata"}));
}

TEST_F(PictureTest, DataThatIsNoPictureLeavesTheFieldsAlone) {
  model->addUserInfo("u8", "Eve", "", "5", false);
  QImage before(2, 2, QImage::Format_ARGB32);
  before.fill(Qt::red);
  model->updateUserInfo("u8", std::nullopt, before, std::nullopt, std::nullopt);
  ChatUiShell shell(model, nullptr);
  shell.SetPictures("u8", "not a picture", "");
  EXPECT_EQ(model->userInfo("u8")->avatar, before);
  // A picture that claims a huge size is not decoded.
  QImage big(4000, 1, QImage::Format_RGB32);
  big.fill(Qt::black);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  big.save(&buffer, "PNG");
  shell.SetPictures("u8", png.toStdString(), "");
  EXPECT_EQ(model->userInfo("u8")->avatar, before);
}

}  // namespace
}  // namespace vn::test
