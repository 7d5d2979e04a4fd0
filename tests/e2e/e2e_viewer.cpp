// The viewer side of the end-to-end tests, in a process of its own: RDCClientBackend with
// front ends that draw nothing, over a loopback TLS transport. Driven line by line on the
// standard input; each command is answered with one line on the standard output.
//   connect <port>   a new session over TLS to 127.0.0.1:<port>: "ok" or "fail"
//   frames           "frames <rectangles delivered since the start>"
//   close            closes the session
//   quit             closes the session, then exit
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "hubmodule/shared/common/Core/Logging.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FrontendStub.h"
#include "tests/support/LoopbackTls.h"

namespace {

std::atomic<uint64_t> g_frames{0};

// A front end without a window: counts the rectangles it is given.
class CountingFrontend : public vn::test::FrontendStub {
 public:
  using FrontendStub::FrontendStub;
  void OnFrame(const RDCFrame& f) override {
    ++g_frames;
    delivered_ = f.IsDrawable();
  }
  bool IsFrameDelivered() override { return delivered_; }
  void Close() override { Backend.reset(); }

 private:
  std::atomic<bool> delivered_{false};
};

}  // namespace

int main() {
  tarvik::Core::Logging::SetLevel(3, 0);
  tarvik::Core::Logging::AddWriter(tarvik::Core::Logging::StderrWriter(), 0);
  RDCClientBackendPtr session;
  auto close = [&session] {
    if (session) session->Close();
    session.reset();
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string cmd = line.substr(0, line.find(' '));
    const std::string arg = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : std::string();
    std::string reply = "ok";
    if (cmd == "connect") {
      close();
      auto transport = vn::e2e::ConnectTls(uint16_t(std::stoi(arg)), "2002");
      if (transport) {
        RDCClientBackend::Options o;
        o.makeFrontend = [](int id, std::shared_ptr<RDCClientBackend> b) {
          return std::make_shared<CountingFrontend>(id, std::move(b));
        };
        session = CreateRDCClientBackend(o);
        session->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10, nullptr, nullptr);
        session->AddTransport(transport, 10);
      } else {
        reply = "fail";
      }
    } else if (cmd == "frames") {
      reply = "frames " + std::to_string(g_frames.load());
    } else if (cmd == "close") {
      close();
    } else if (cmd == "quit") {
      close();
      std::printf("bye\n");
      std::fflush(stdout);
      break;
    } else {
      reply = "unknown";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  return 0;
}
