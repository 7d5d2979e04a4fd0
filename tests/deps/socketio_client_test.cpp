// The Socket.IO client against the real socket.io server (tests/services/chat-server.js):
// the opening, events both ways, queued emits, pings, missed pings, reconnection delays and
// limits, closing from other threads and from handlers, handler tables, bad input, and a
// server that floods the client with what it must answer or take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "deps/socketio/sio_client.h"
#include "deps/socketio/sio_json.h"
#include "hubmodule/hub/JsonText.h"
#include "tests/support/ChatServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/Wait.h"

using vn::test::ChatServer;

#if defined(VN_TEST_ASAN)
// The sanitizer build keeps freed memory aside (256 MiB by default) to catch late uses: a
// small reserve lets this process's resident memory show what the client holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace {

// This process's resident memory in bytes (VmRSS); 0 when unknown.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(kelmark::vn2::hubmodule::json::Parse(text, v)) << text;
  return v;
}

// What a client's listeners and handlers saw, in order, as short texts.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(m_);
    seen_.push_back(std::move(s));
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(m_);
    return seen_;
  }
  size_t Count(const std::string& s) {
    size_t n = 0;
    for (auto& e : Seen()) n += e == s;
    return n;
  }
  size_t CountPrefix(const std::string& p) {
    size_t n = 0;
    for (auto& e : Seen()) n += e.rfind(p, 0) == 0;
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> seen_;
};

class SioClientTest : public ::testing::Test {
 protected:
  bool Start(ChatServer::Options o = {}) {
    server = std::make_unique<ChatServer>(o);
    if (!server->failure().empty()) return false;
    Listen(client);
    return true;
  }
  void Listen(sio::client& c) {
    c.set_ca_file(server->ca_file());
    c.set_open_listener([this] { rec.Add("open"); });
    c.set_close_listener([this](sio::client::close_reason r) { rec.Add("close " + std::to_string(r)); });
    c.set_fail_listener([this] { rec.Add("fail"); });
    c.set_reconnect_listener([this](unsigned a, unsigned d) {
      rec.Add("reconnect " + std::to_string(a) + " " + std::to_string(d));
    });
    c.set_socket_close_listener([this](const std::string& nsp) { rec.Add("socket close " + nsp); });
    c.set_log_listener([this](const std::string& line) { rec.Add("log " + line); });
  }
  void OnEvent(const std::string& name) {
    client.socket()->on(name, [this](const std::string& n, const sio::message::ptr& m) {
      rec.Add("event " + n + " " + sio::write_json(m));
    });
  }
  bool WaitOpen(size_t n = 1) {
    return vn::test::Eventually([&] { return rec.Count("open") >= n; }) && server->WaitForCount("connection", 1);
  }
  std::unique_ptr<ChatServer> server;
  Recorder rec;
  sio::client client;  // destroyed first: its thread ends before the recorder goes
};

#define START(...) VN_START_STAND_IN(ChatServer::Unavailable(), Start(__VA_ARGS__), server->failure())

TEST_F(SioClientTest, OpensAndCarriesEventsBothWaysWithEmitsMadeBeforeTheNamespaceInOrder) {
  START();
  OnEvent("back");
  EXPECT_EQ(client.get_state(), sio::client::state::closed);
  ASSERT_TRUE(server->Reply("ask", J(R"({"text":"Grüße, 世界"})")));
  ASSERT_TRUE(client.connect(server->url()));
  EXPECT_EQ(client.get_state(), sio::client::state::opening);
  // Emitted before the server confirmed the namespace: they wait and go in order.
  for (int i = 0; i < 3; ++i) {
    auto o = std::make_shared<sio::object_message>();
    o->insert("i", sio::int_message::create(i));
    o->insert("t", std::string("été"));
    client.socket()->emit("ask", o);
  }
  ASSERT_TRUE(server->WaitForReceived("ask", 3)) << ::testing::PrintToString(rec.Seen())
                                                 << ::testing::PrintToString(server->RawTexts());
  ASSERT_TRUE(WaitOpen());
  EXPECT_TRUE(client.opened());
  EXPECT_EQ(client.get_state(), sio::client::state::open);
  auto raw = server->RawTexts();
  ASSERT_GE(raw.size(), 3u);
  EXPECT_EQ(raw[0], "2[\"ask\",{\"i\":0,\"t\":\"été\"}]");
  EXPECT_EQ(raw[2], "2[\"ask\",{\"i\":2,\"t\":\"été\"}]");
  // The server's answers reach the handler of their name with the first argument.
  client.socket()->on("ask", [this](const std::string&, const sio::message::ptr& m) {
    rec.Add("answer " + m->get_map().at("text")->get_string());
  });
  client.socket()->emit("ask", sio::string_message::create("again"));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("answer Grüße, 世界") >= 1; }));
  ASSERT_TRUE(server->Push("back", J(R"({"a":[1,2.5,null,true],"b":"ü"})")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count(R"(event back {"a":[1,2.5,null,true],"b":"ü"})") == 1; }));
  EXPECT_EQ(server->Events("connection")[0]["query"]["EIO"].asString(), "4");
}

TEST_F(SioClientTest, AnswersPingsAndDropsAServerThatStoppedAfterItsPingWindow) {
  ChatServer::Options o;
  o.ping_interval = 200;
  o.ping_timeout = 300;
  START(o);
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  ASSERT_TRUE(server->WaitForCount("pong", 3));
  EXPECT_EQ(rec.CountPrefix("reconnect"), 0u);
  EXPECT_EQ(server->Count("connection"), 1u);
  // A stopped server sends no ping: the client gives up on it and tries again.
  server->Pause();
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.CountPrefix("reconnect") >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - paused, std::chrono::milliseconds(200));
  EXPECT_TRUE(rec.CountPrefix("log connection lost: no ping from the server") >= 1);
  server->Resume();
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") >= 2; }));
}

TEST_F(SioClientTest, ReconnectDelaysGrowToTheMaximumAndALimitEndsWithCloseDrop) {
  START();
  client.set_reconnect_delay(150);
  client.set_reconnect_delay_max(500);
  client.set_reconnect_attempts(5);
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  server->Kill();
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("close 1") == 1; }));
  std::vector<std::string> tries;
  for (auto& s : rec.Seen())
    if (s.rfind("reconnect", 0) == 0) tries.push_back(s);
  EXPECT_EQ(tries, (std::vector<std::string>{"reconnect 1 150", "reconnect 2 225", "reconnect 3 337",
                                             "reconnect 4 500", "reconnect 5 500"}));
  EXPECT_EQ(client.get_state(), sio::client::state::closed);
  // No further attempt: a server started again sees nobody.
  ASSERT_TRUE(server->Restart()) << server->failure();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(server->Count("connection"), 0u);
  EXPECT_EQ(rec.CountPrefix("reconnect"), 5u);
}

TEST_F(SioClientTest, UnlimitedClientReconnectsToARestartedServerAndANeverOpenedOneFails) {
  START();
  client.set_reconnect_delay(100);
  client.set_reconnect_delay_max(200);
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  server->Kill();
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.CountPrefix("reconnect") >= 2; }));
  ASSERT_TRUE(server->Restart()) << server->failure();
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") == 2; }));
  client.socket()->emit("after", sio::string_message::create("x"));
  ASSERT_TRUE(server->WaitForReceived("after", 1));
  EXPECT_EQ(rec.CountPrefix("close"), 0u);

  // A client that never opened (its CA unknown) reports fail once its attempts are used.
  sio::client other;
  Recorder orec;
  other.set_reconnect_attempts(1);
  other.set_reconnect_delay(50);
  other.set_fail_listener([&] { orec.Add("fail"); });
  other.set_open_listener([&] { orec.Add("open"); });
  other.set_close_listener([&](sio::client::close_reason r) { orec.Add("close " + std::to_string(r)); });
  other.connect(server->url());
  ASSERT_TRUE(vn::test::Eventually([&] { return orec.Count("fail") == 1; }));
  EXPECT_EQ(orec.Seen(), std::vector<std::string>{"fail"});
}

TEST_F(SioClientTest, SyncCloseFromAnotherThreadAndCloseInAHandler) {
  START();
  OnEvent("e");
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  std::thread([&] { client.sync_close(); }).join();
  // Everything has happened by the time sync_close returned.
  EXPECT_EQ(rec.Count("close 0"), 1u);
  EXPECT_EQ(client.get_state(), sio::client::state::closed);
  ASSERT_TRUE(server->WaitForCount("disconnect", 1));
  const size_t seen = rec.Seen().size();

  // Connect again; a handler closes the client from the network thread.
  client.socket()->on("bye", [this](const std::string&, const sio::message::ptr&) {
    rec.Add("bye");
    client.close();
  });
  client.connect(server->url());
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") == 2; }));
  ASSERT_TRUE(server->Push("bye", J("{}")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("close 0") == 2; }));
  // sync_close on the network thread does not wait for itself.
  client.socket()->on("bye", [this](const std::string&, const sio::message::ptr&) { client.sync_close(); });
  client.connect(server->url());
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") == 3; }));
  ASSERT_TRUE(server->Push("bye", J("{}")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("close 0") == 3; }));
  EXPECT_EQ(rec.CountPrefix("reconnect"), 0u);
  EXPECT_GT(rec.Seen().size(), seen);
}

TEST_F(SioClientTest, OnReplacesOffAndOffAllRemove) {
  START();
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  client.socket()->on("x", [this](const std::string&, const sio::message::ptr&) { rec.Add("first"); });
  client.socket()->on("x", [this](const std::string&, const sio::message::ptr&) { rec.Add("second"); });
  client.socket()->on("y", [this](const std::string&, const sio::message::ptr&) { rec.Add("y"); });
  server->Push("x", J("{}"));
  server->Push("y", J("{}"));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("y") == 1; }));
  EXPECT_EQ(rec.Count("first"), 0u);
  EXPECT_EQ(rec.Count("second"), 1u);
  client.socket()->off("y");
  server->Push("y", J("{}"));
  client.socket()->off_all();
  server->Push("x", J("{}"));
  // A marker handler registered last shows the earlier pushes were handled (or not).
  client.socket()->on("mark", [this](const std::string&, const sio::message::ptr&) { rec.Add("mark"); });
  server->Push("mark", J("{}"));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("mark") == 1; }));
  EXPECT_EQ(rec.Count("y"), 1u);
  EXPECT_EQ(rec.Count("second"), 1u);
}

TEST_F(SioClientTest, ServerEndingTheNamespaceAndTheReservedDisconnectEvent) {
  START();
  OnEvent("disconnect");
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  // The server's own "disconnect" event (sent raw: the name is reserved in its emit).
  ASSERT_TRUE(server->Raw("2[\"disconnect\",{\"_e\":\"\"}]"));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count(R"(event disconnect {"_e":""})") == 1; }));
  ASSERT_TRUE(server->Command(J(R"({"cmd":"disconnect"})")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("socket close /") == 1; }));
}

TEST_F(SioClientTest, BadPacketsAreLoggedAndDroppedAndAnOversizeFrameRemakesTheConnection) {
  START();
  OnEvent("ok");
  OnEvent("bin");
  client.set_reconnect_delay(100);
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  const std::string deep = "42[\"ok\"," + std::string(5000, '[') + std::string(5000, ']') + "]";
  for (const std::string& frame : {std::string("9junk"), std::string(""), std::string("42{\"a\":1}"),
                                  std::string("42[1]"), std::string("4x"), deep, std::string("42[\"ok\",\"\\ud800"),
                                  std::string("0{\"sid\":1}"), std::string("43[1]"),
                                  std::string("42/other,[\"ok\",1]")}) {
    Json::Value c;
    c["cmd"] = "frame";
    c["text"] = frame;
    ASSERT_TRUE(server->Command(c));
  }
  // A binary event: its placeholder reads as null; the attachment frame is dropped.
  ASSERT_TRUE(server->Raw("51-[\"bin\",{\"_placeholder\":true,\"num\":0}]"));
  ASSERT_TRUE(server->Push("ok", J(R"({"still":true})")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count(R"(event ok {"still":true})") == 1; }));
  EXPECT_EQ(rec.Count("event bin null"), 1u);
  EXPECT_EQ(rec.CountPrefix("event ok"), 1u);
  EXPECT_GE(rec.CountPrefix("log packet dropped"), 2u);
  EXPECT_GE(rec.CountPrefix("log socket packet dropped"), 5u);
  EXPECT_EQ(rec.CountPrefix("reconnect"), 0u);
  EXPECT_EQ(server->Count("connection"), 1u);

  // A message of the largest size is taken (and dropped: it is no packet); one byte more
  // ends the connection as a lost one, with one log line.
  Json::Value big;
  big["cmd"] = "frame";
  big["fill"] = Json::UInt64(sio::client::max_message_bytes - 1);
  ASSERT_TRUE(server->Command(big));
  ASSERT_TRUE(server->Push("ok", J(R"({"after":"largest"})")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count(R"(event ok {"after":"largest"})") == 1; }));
  EXPECT_EQ(rec.CountPrefix("reconnect"), 0u);
  const size_t logs = rec.CountPrefix("log ");
  big["fill"] = Json::UInt64(sio::client::max_message_bytes);
  ASSERT_TRUE(server->Command(big));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") == 2; }));
  EXPECT_EQ(rec.CountPrefix("reconnect"), 1u);
  EXPECT_EQ(rec.CountPrefix("log "), logs + 1);
  EXPECT_EQ(rec.Count("log connection lost: a message over 4 MiB from the server"), 1u)
      << ::testing::PrintToString(rec.Seen());
}

TEST_F(SioClientTest, AServerThatSendsButDoesNotReadIsLostOnceItsPongsPassTheQueueBound) {
  START();
  client.set_reconnect_delay(100);
  client.connect(server->url());
  ASSERT_TRUE(WaitOpen());
  // Pings of 1 MiB, each answered by a pong that carries it back, to a server that reads
  // nothing: without a bound on what waits to be sent, the process grows by every ping.
  constexpr size_t kPing = 1 << 20;
  constexpr size_t kGrowthBound = 64 << 20;
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  size_t peak = before;
  Json::Value flood;
  flood["cmd"] = "flood";
  flood["size"] = Json::UInt64(kPing);
  ASSERT_TRUE(server->Command(flood));
  // Sampled while it lasts; the wait also ends once the growth is past the bound.
  ASSERT_TRUE(vn::test::Eventually([&] {
    peak = std::max(peak, ResidentBytes());
    return rec.Count("open") == 2 || peak - before > kGrowthBound;
  })) << ::testing::PrintToString(rec.Seen());
  EXPECT_LT(peak - before, kGrowthBound) << "resident memory grew by " << ((peak - before) >> 20) << " MiB";
  ASSERT_EQ(rec.Count("open"), 2u) << ::testing::PrintToString(rec.Seen());
  // Lost as a dead connection: one log line, the reconnect rules, a connection made again.
  std::vector<std::string> logs;
  for (auto& e : rec.Seen())
    if (e.rfind("log ", 0) == 0) logs.push_back(e);
  EXPECT_EQ(logs, std::vector<std::string>{"log connection lost: over 8 MiB waiting to be sent: the server does not read"});
  EXPECT_EQ(rec.Count("reconnect 1 100"), 1u);
  EXPECT_EQ(rec.CountPrefix("close"), 0u);
  ASSERT_TRUE(server->WaitForCount("flood_end", 1));
  EXPECT_GE(server->Events("flood_end")[0]["sent"].asUInt64() * kPing, sio::client::max_queued_bytes);
  EXPECT_TRUE(server->WaitForCount("connection", 2));
}

TEST_F(SioClientTest, AServerThatNeverConfirmsTheNamespaceHasItsEventsDroppedAndIsLost) {
  // Pings every 200 ms: they alone keep an Engine.IO connection alive.
  ChatServer::Options o;
  o.ping_interval = 200;
  o.ping_timeout = 300;
  START(o);
  OnEvent("early");
  client.set_reconnect_delay(100);
  ASSERT_TRUE(server->Command(J(R"({"cmd":"hold","on":true})")));
  client.connect(server->url());
  ASSERT_TRUE(server->WaitForCount("held", 1));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("open") == 1; }));

  // Events before the confirmation are dropped, their handlers not run; the log is thinned
  // (the 1st, 2nd, 4th and 8th).
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(server->Raw("2[\"early\",{}]"));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.CountPrefix("log event 'early'") == 4; }))
      << ::testing::PrintToString(rec.Seen());
  EXPECT_EQ(rec.Count("log event 'early' before the namespace was connected dropped (8 on this connection)"), 1u);
  ASSERT_TRUE(server->WaitForCount("pong", 3));
  EXPECT_EQ(rec.CountPrefix("event "), 0u);

  // Emits waiting for the namespace are bound like the send queue: past it (the 8th emit of
  // a little over 1 MiB) the connection is lost and they go with it.
  for (int i = 0; i < 8; ++i) client.socket()->emit("big", sio::string_message::create(std::string(1 << 20, 'b')));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.Count("reconnect 1 100") == 1; }))
      << ::testing::PrintToString(rec.Seen());
  EXPECT_EQ(rec.Count("log connection lost: over 8 MiB emitted before the namespace was connected"), 1u);

  // The next connection is held too; an emit made meanwhile waits. Without the confirmation
  // the connection is lost at the connect limit, despite the pings, as a failed attempt.
  ASSERT_TRUE(server->WaitForCount("held", 2));
  client.socket()->emit("ask", sio::string_message::create("kept"));
  ASSERT_TRUE(server->Command(J(R"({"cmd":"hold","on":false})")));
  ASSERT_TRUE(vn::test::Eventually([&] { return rec.CountPrefix("reconnect 2") == 1; }, 40000))
      << ::testing::PrintToString(rec.Seen());
  EXPECT_EQ(rec.Count("reconnect 2 150"), 1u);
  EXPECT_EQ(rec.Count("log connection lost: the server did not confirm the namespace"), 1u);

  // A server that confirms gets what waited, and no event of the held connections.
  ASSERT_TRUE(server->WaitForCount("connection", 1));
  ASSERT_TRUE(server->WaitForReceived("ask", 1));
  EXPECT_EQ(server->Received("ask")[0].asString(), "kept");
  EXPECT_EQ(server->Received("big").size(), 0u);
  EXPECT_EQ(rec.CountPrefix("event "), 0u);
  EXPECT_EQ(rec.CountPrefix("close"), 0u);
}

TEST_F(SioClientTest, RefusesUrlsThatAreNotHttps) {
  START();
  for (const char* url : {"http://localhost:1/", "ftp://x/", "https://", "https://:443/", "https://h:p0rt/",
                          "https://[::1/"})
    EXPECT_FALSE(client.connect(url)) << url;
  EXPECT_EQ(client.get_state(), sio::client::state::closed);
}

}  // namespace
