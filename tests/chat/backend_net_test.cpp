// The quick-connect backend client against the stand-in backend (the real socket.io
// server over TLS with a test CA): the request chain for each stored state, the reported
// statuses, what is stored where, and what the log shows. Every test runs in a process of
// its own (ctest): the backend client is process-wide.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "chat/Backend.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ChatServer.h"
#include "tests/support/TempDir.h"

using kelmark::vn2::chat::Backend;
using vn::test::ChatServer;

namespace {

bool Root() { return tarvik::Platform::IsRoot(); }

struct Statuses {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> seen;

  Backend::StatusCallback Callback() {
    return [this](int status, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(status, text);
      cv.notify_all();
    };
  }
  bool WaitFor(int status, const std::string& text, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (auto& s : seen)
        if (s.first == status && s.second == text) return true;
      return false;
    });
  }
  std::vector<std::pair<int, std::string>> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
};

class BackendNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChatServer::Options o;
    o.script = "backend-server.js";
    o.path = "/ws/socket.io/";
    if (const std::string missing = ChatServer::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    server = std::make_unique<ChatServer>(o);
    ASSERT_EQ(server->failure(), "") << "the stand-in backend did not start";
    tarvik::Config::SetString("qc_backend_host", "https://localhost", Root());
    tarvik::Config::SetInt("qc_backend_port", server->port(), Root());
    tarvik::Config::SetString("tls_ca_file", server->ca_file(), Root());
  }
  void TearDown() override { Backend::Instance().Close(); }

  // The received requests' names, in order.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (auto& e : server->Events("recv")) out.push_back(e["name"].asString());
    return out;
  }
  Json::Value Account(const std::string& token) {
    Json::Value c;
    c["cmd"] = "account";
    c["token"] = token;
    return c;
  }

  vn::test::TempDir home;
  vn::test::ScopedEnv config{"VN_CONFIG_HOME", home.path().string()};
  vn::test::ScopedEnv secrets{"VN_SECRETS_BACKEND", "file"};
  std::unique_ptr<ChatServer> server;
  Statuses statuses;
};

using NameList = std::vector<std::string>;

TEST_F(BackendNetTest, FirstRunMakesAccountCompanyAndClient) {
  vn::test::LogCapture log;
  auto& b = Backend::Instance();
  // Termination may call these before any start: they do nothing.
  b.RefreshToken();
  b.Close();
  EXPECT_EQ(b.GetRequestId(), 0);
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kLinkReady, ""));
  // The server records an event after it has answered it: the client may be told first.
  ASSERT_TRUE(server->WaitForReceived("create_client", 1));
  EXPECT_EQ(Names(), (NameList{"hello", "hello", "create_company", "create_client"}));
  const auto hellos = server->Received("hello");
  EXPECT_EQ(hellos[0]["auth"].asString(), "anonymous");
  EXPECT_EQ(hellos[0]["ver"].asInt(), 1);
  EXPECT_TRUE(std::regex_match(hellos[0]["_t"].asString(), std::regex(R"(chat-\d+-first-1)")))
      << hellos[0]["_t"].asString();
  EXPECT_EQ(hellos[1]["auth"].asString(), "op-1");
  EXPECT_TRUE(std::regex_match(hellos[1]["_t"].asString(), std::regex(R"(chat-\d+-2)")))
      << hellos[1]["_t"].asString();
  EXPECT_EQ(server->Received("create_company")[0]["name"].asString(), "");

  EXPECT_EQ(b.GetLink(), "https://my.veltrane.net/builds/?token=cust-7-1");
  EXPECT_EQ(b.GetToken(), "op-1");
  EXPECT_EQ(b.GetClientId(), 7);
  EXPECT_EQ(b.GetRequestId(), 0);
  EXPECT_EQ(tarvik::Config::GetInt("qc_client_id", 0, Root()), 7);
  // The operator token goes to the secret store, never to the clear settings or the log.
  EXPECT_EQ(platform::secrets::Get("qc_operator_token").value_or(""), "op-1");
  EXPECT_EQ(tarvik::Config::GetString("qc_operator_token", "", Root()), "");
  EXPECT_FALSE(log.Contains("op-1")) << log.All();
  EXPECT_TRUE(log.Contains(R"(Chat: sent: '{"_":"hello","_t":)")) << log.All();
  EXPECT_TRUE(log.Contains(R"("auth":"***")"));
  EXPECT_TRUE(log.Contains(R"("token":"***")"));
  EXPECT_TRUE(log.Contains("Establishing connection to backend server: https://localhost"));
  EXPECT_EQ(statuses.All().size(), 1u);

  // A new link for the same client account.
  b.RefreshToken();
  ASSERT_TRUE(server->WaitForReceived("refresh_token", 1));
  EXPECT_EQ(server->Received("refresh_token")[0]["client_id"].asInt(), 7);
  ASSERT_TRUE(server->WaitFor([&] { return b.GetLink() == "https://my.veltrane.net/builds/?token=cust-7-2"; }));
  b.Close();
  ASSERT_TRUE(server->WaitForCount("disconnect", 1));
}

TEST_F(BackendNetTest, KnownAccountRefreshesOrCreatesTheClient) {
  // A token left in the clear settings by an older version moves to the secret store.
  tarvik::Config::SetString("qc_operator_token", "known", Root());
  ASSERT_TRUE(server->Command(Account("known")));
  tarvik::Config::SetInt("qc_client_id", 7, Root());
  auto& b = Backend::Instance();
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kLinkReady, ""));
  // The server's own report of the request may come after the client has the link.
  ASSERT_TRUE(server->WaitForReceived("refresh_token", 1));
  EXPECT_EQ(Names(), (NameList{"hello", "refresh_token"}));
  EXPECT_EQ(server->Received("hello")[0]["auth"].asString(), "known");
  EXPECT_EQ(server->Received("refresh_token")[0]["client_id"].asInt(), 7);
  EXPECT_TRUE(std::regex_match(server->Received("hello")[0]["_t"].asString(), std::regex(R"(chat-\d+-1)")));
  EXPECT_EQ(b.GetLink(), "https://my.veltrane.net/builds/?token=cust-7-1");
  EXPECT_EQ(tarvik::Config::GetString("qc_operator_token", "", Root()), "");
  EXPECT_EQ(platform::secrets::Get("qc_operator_token").value_or(""), "known");

  // Without a client id: a new client account (the restart ends the connection first).
  tarvik::Config::SetInt("qc_client_id", 0, Root());
  b.Start(statuses.Callback());
  ASSERT_TRUE(server->WaitForReceived("create_client", 1));
  ASSERT_TRUE(server->WaitFor([&] { return b.GetLink() == "https://my.veltrane.net/builds/?token=cust-7-2"; }));
  EXPECT_EQ(Names(), (NameList{"hello", "refresh_token", "hello", "create_client"}));
  EXPECT_EQ(server->Count("disconnect"), 1u);
}

TEST_F(BackendNetTest, UnknownUserStartsAnonymouslyAfterTheClose) {
  ASSERT_TRUE(platform::secrets::Set("qc_operator_token", "gone"));
  tarvik::Config::SetInt("qc_client_id", 3, Root());
  auto& b = Backend::Instance();
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kLinkReady, ""));
  EXPECT_EQ(Names(), (NameList{"hello", "hello", "hello", "create_company", "create_client"}));
  const auto hellos = server->Received("hello");
  EXPECT_EQ(hellos[0]["auth"].asString(), "gone");
  EXPECT_EQ(hellos[1]["auth"].asString(), "anonymous");
  EXPECT_NE(hellos[1]["_t"].asString().find("-first-"), std::string::npos);
  EXPECT_EQ(server->Count("connection"), 2u);
  EXPECT_EQ(b.GetToken(), "op-1");
  EXPECT_EQ(platform::secrets::Get("qc_operator_token").value_or(""), "op-1");
  EXPECT_EQ(b.GetClientId(), 7);
  for (auto& s : statuses.All()) EXPECT_EQ(s.first, Backend::kLinkReady) << s.second;
}

TEST_F(BackendNetTest, ReplyErrorsAreReported) {
  ASSERT_TRUE(server->Command(Account("known")));
  ASSERT_TRUE(platform::secrets::Set("qc_operator_token", "known"));
  Json::Value bad;
  bad["_e"] = "ok";
  bad["info"]["user_id"] = 0;
  bad["info"]["link"] = "https://my.veltrane.net/builds/?token=x";
  ASSERT_TRUE(server->Reply("create_client", bad));
  auto& b = Backend::Instance();
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kFailure, "no_info"));
  EXPECT_EQ(b.GetClientId(), 0);
  EXPECT_EQ(b.GetLink(), "");
  EXPECT_EQ(tarvik::Config::GetInt("qc_client_id", 0, Root()), 0);

  Json::Value refused;
  refused["_e"] = "backend/limit";
  ASSERT_TRUE(server->Reply("create_client", refused));
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kFailure, "backend/limit"));
}

TEST_F(BackendNetTest, StoppedBackendReportsReconnectsThenOffline) {
  auto& b = Backend::Instance();
  b.SetReconnectOptions({2, 50, 100});
  b.Start(statuses.Callback());
  ASSERT_TRUE(statuses.WaitFor(Backend::kLinkReady, ""));
  server->Kill();
  // The dropped connection is tried again: each attempt reported, then given up.
  ASSERT_TRUE(statuses.WaitFor(Backend::kFailure, "backend/offline"));
  const auto all = statuses.All();
  size_t reconnects = 0;
  for (auto& s : all) reconnects += s.second == "backend/reconnect";
  EXPECT_GE(reconnects, 2u);
  EXPECT_EQ(all.back(), std::make_pair(int(Backend::kFailure), std::string("backend/offline")));
}

TEST(BackendUrlTest, BaseFromSettingOrAccountAddress) {
  vn::test::TempDir home;
  vn::test::ScopedEnv config{"VN_CONFIG_HOME", home.path().string()};
  // The compiled-in default: scheme and host of the backend.
  EXPECT_EQ(kelmark::vn2::chat::BackendUrl(Root()), "https://account.veltrane.net:443/ws/socket.io/");
  tarvik::Config::SetString("qc_backend_host", "", Root());
  tarvik::Config::SetInt("qc_backend_port", 8443, Root());
  // Empty: the account address cut before its last "/" (a trailing slash goes alone).
  EXPECT_EQ(kelmark::vn2::chat::BackendUrl(Root()), "https://account.veltrane.net/account:8443/ws/socket.io/");
}

}  // namespace
