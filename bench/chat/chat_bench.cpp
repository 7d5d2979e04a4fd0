// Events per second through the Socket.IO client: "send_msg" events emitted to the stand-in
// chat server (the real socket.io server), each answered with a "new_msg" that reaches the
// client's handler. The baseline is a bare Beast WebSocket client over TLS sending the very
// same frames to the same server and reading the answers as frames: what the client's
// queueing, JSON tree, packet codec and network thread add on top.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "bench/BenchRatio.h"
#include "deps/socketio/sio_client.h"
#include "tests/support/ChatServer.h"

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr int kBatch = 100;  // events in flight per iteration
// The frame both clients send: the client writes object members in byte order.
const char kFrame[] = R"(42["send_msg",{"client_id":"bench","msg":"a chat line of ordinary length"}])";

vn::test::ChatServer* Server() {
  static vn::test::ChatServer* server = [] {
    auto* s = new vn::test::ChatServer();
    if (!s->failure().empty()) {
      std::fprintf(stderr, "chat server: %s\n", s->failure().c_str());
      return s;
    }
    Json::Value echo;
    echo["cmd"] = "echo";
    echo["on"] = true;
    echo["author_id"] = 7;
    s->Command(echo);
    return s;
  }();
  return server;
}

// Counts the echoes the handler saw; the benchmark thread waits for a count.
struct Echoes {
  std::mutex m;
  std::condition_variable cv;
  long seen = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(m);
    ++seen;
    cv.notify_all();
  }
  bool WaitFor(long n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen >= n; });
  }
};

void BM_SioEmitToEchoHandler(benchmark::State& state) {
  auto* server = Server();
  if (!server->failure().empty()) return state.SkipWithError("no chat server");
  Echoes echoes;
  sio::client client;
  client.set_ca_file(server->ca_file());
  client.socket()->on("new_msg", [&](const std::string&, const sio::message::ptr&) { echoes.Add(); });
  client.connect(server->url());
  auto payload = std::make_shared<sio::object_message>();
  payload->insert("client_id", std::string("bench"));
  payload->insert("msg", std::string("a chat line of ordinary length"));
  // One event through before timing: the namespace is connected.
  client.socket()->emit("send_msg", payload);
  if (!echoes.WaitFor(1)) return state.SkipWithError("no echo");
  long target = 1;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) client.socket()->emit("send_msg", payload);
    target += kBatch;
    if (!echoes.WaitFor(target)) return state.SkipWithError("echoes missing");
  }
  state.counters["events/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  client.sync_close();
}
BENCHMARK(BM_SioEmitToEchoHandler)->UseRealTime()->MinTime(2.0);

// The bare client: TLS, WebSocket, the Engine.IO open and namespace connect by hand, then
// frames only.
class BareClient {
 public:
  BareClient() : tls_(ssl::context::tls_client), ws_(ioc_, tls_) {}

  bool Open(const std::string& ca_file, int port) {
    boost::system::error_code ec;
    tls_.load_verify_file(ca_file, ec);
    if (ec) return false;
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve("localhost", std::to_string(port), ec);
    if (ec) return false;
    net::connect(beast::get_lowest_layer(ws_).socket(), results, ec);
    if (ec) return false;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    ws_.next_layer().set_verify_mode(ssl::verify_peer);
    ws_.next_layer().set_verify_callback(ssl::host_name_verification("localhost"));
    ws_.next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return false;
    ws_.handshake("localhost:" + std::to_string(port), "/chat/socket.io/?EIO=4&transport=websocket", ec);
    if (ec) return false;
    if (Read().rfind("0{", 0) != 0) return false;
    ws_.write(net::buffer(std::string("40")), ec);
    if (ec) return false;
    return Read().rfind("40", 0) == 0;
  }

  // Sends n frames, then reads until n echoes came (answering pings on the way).
  bool Batch(int n) {
    boost::system::error_code ec;
    ws_.text(true);
    for (int i = 0; i < n; ++i) {
      ws_.write(net::buffer(kFrame, sizeof kFrame - 1), ec);
      if (ec) return false;
    }
    for (int got = 0; got < n;) {
      const std::string text = Read();
      if (text.empty()) return false;
      if (text == "2") {
        ws_.write(net::buffer(std::string("3")), ec);
      } else if (text.rfind("42[\"new_msg\"", 0) == 0) {
        ++got;
      }
    }
    return true;
  }

  void Close() {
    boost::system::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  std::string Read() {
    boost::system::error_code ec;
    buffer_.consume(buffer_.size());
    ws_.read(buffer_, ec);
    if (ec) return {};
    return beast::buffers_to_string(buffer_.data());
  }

  net::io_context ioc_;
  ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer buffer_;
};

void BM_BareBeastFrames(benchmark::State& state) {
  auto* server = Server();
  if (!server->failure().empty()) return state.SkipWithError("no chat server");
  BareClient client;
  if (!client.Open(server->ca_file(), server->port()) || !client.Batch(1))
    return state.SkipWithError("bare client could not open");
  for (auto _ : state)
    if (!client.Batch(kBatch)) return state.SkipWithError("echoes missing");
  state.counters["events/s"] = benchmark::Counter(double(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  client.Close();
}
BENCHMARK(BM_BareBeastFrames)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(
      argc, argv, {{"BM_SioEmitToEchoHandler/min_time:2.000/real_time", "BM_BareBeastFrames/min_time:2.000/real_time"}});
}
