// The host reading a hostile viewer: the input is the viewer's whole stream, written into
// one end of a socket pair whose other end a connection of a launched RDCServer reads.
// Whatever the bytes, the host must neither crash nor write outside its folder of received
// files. Input goes to a sink that drops it; the capture kit is a stand-in with one monitor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/IO/FdSocket.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/host/InputInjection.h"
#include "rdc/host/RDCServer.h"
#include "tests/support/FakeCaptureKit.h"

namespace fs = std::filesystem;
namespace SC = SL::Screen_Capture;

namespace {

// One 64 x 48 monitor; capturing never starts.
std::shared_ptr<vn::test::FakeCaptureKit> OneMonitorKit() {
  SC::Monitor m = SC::MonitorWithId(5);
  m.Width = m.OriginalWidth = 64;
  m.Height = m.OriginalHeight = 48;
  auto kit = std::make_shared<vn::test::FakeCaptureKit>(std::vector<SC::Monitor>{m});
  kit->refuseStart = true;
  return kit;
}

const fs::path& Base() {
  static const fs::path base = [] {
    char pattern[] = "/tmp/fuzz-host-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return fs::path(made);
  }();
  return base;
}

std::shared_ptr<RDCServer>& Server() {
  static std::shared_ptr<RDCServer> server;
  return server;
}

// Everything under the base folder lies inside the received-files root.
void CheckConfined() {
  const fs::path root = Base() / "run" / "VN2" / "rdc";
  for (auto& e : fs::recursive_directory_iterator(Base())) {
    const fs::path p = e.path();
    if (p == Base() / "run" || p == Base() / "run" / "VN2" || p == root) continue;
    auto rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      fprintf(stderr, "written outside the received-files folder: %s\n", p.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvik::Core::Logging::SetLevel(0, 0);  // quiet
  fs::create_directories(Base() / "run");
  setenv("XDG_RUNTIME_DIR", (Base() / "run").c_str(), 1);
  setenv("VN_CONFIG_HOME", (Base() / "config").c_str(), 1);
  SC::SetKit(OneMonitorKit());
  kelmark::rdc::host::SetInputTargets(nullptr, nullptr);
  auto board = std::make_shared<platform::pasteboard::MemoryPasteboard>();
  Server() = RDCServer::Create([board] {
    SL::Clipboard_Lite::ClipboardOptions o;
    o.pasteboard = board;
    return SL::Clipboard_Lite::CreateClipboard(o);
  });
  Server()->SetInputGate([](const std::string&) { return true; });
  Server()->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
  std::atexit([] {
    Server()->Stop();
    std::error_code ec;
    fs::remove_all(Base(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvik::IO::Transport::Ptr host, viewer;
  if (!tarvik::IO::CreateTransportPair("host", "viewer", host, viewer)) return 0;
  auto& server = Server();
  auto connection = server->AttachConnection({});
  server->StartConnection(connection, host, 10);
  tarvik::IO::WriteAll(viewer->GetSocket(), data, size);
  viewer->Terminate();
  for (int i = 0; i < 2000 && server->ConnectionCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server->ConnectionCount() > 0) {
    fprintf(stderr, "the host did not end the connection of a closed stream\n");
    std::abort();
  }
  CheckConfined();
  return 0;
}
