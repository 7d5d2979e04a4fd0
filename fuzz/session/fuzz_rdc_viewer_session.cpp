// A viewer session reading a hostile host: the input is the host's whole stream, written
// into one end of a socket pair whose other end the session reads. Whatever the bytes, the
// session must neither crash nor write outside its folder for received files.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/IO/FdSocket.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/FrontendStub.h"

namespace {

// Front ends still alive: the session closes them on threads of their own, which must have
// finished before an input ends, or their memory looks leaked to the leak checker.
std::atomic<int> g_liveFrontends{0};

// A front end without a window: takes everything, shows nothing.
// Counts the live front ends and notes whether a frame was drawable.
class NullFrontend : public vn::test::FrontendStub {
 public:
  NullFrontend(int id, std::shared_ptr<RDCClientBackend> b) : FrontendStub(id, std::move(b)) { ++g_liveFrontends; }
  ~NullFrontend() override { --g_liveFrontends; }
  void OnFrame(const RDCFrame& f) override { delivered_ = f.IsDrawable(); }
  bool IsFrameDelivered() override { return delivered_; }
  void Close() override { Backend.reset(); }

 private:
  std::atomic<bool> delivered_{false};
};

const std::string& Root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/fuzz-session-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made) std::abort();
    return std::string(made) + "/rdc";
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvik::Core::Logging::SetLevel(0, 0);  // quiet
  std::filesystem::create_directories(Root());
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Root()).parent_path(), ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarvik::IO::Transport::Ptr host, viewer;
  if (!tarvik::IO::CreateTransportPair("host", "viewer", host, viewer)) return 0;
  RDCClientBackend::Options options;
  options.makeFrontend = [](int id, std::shared_ptr<RDCClientBackend> b) {
    return std::make_shared<NullFrontend>(id, std::move(b));
  };
  options.makeClipboard = nullptr;
  options.receivedFilesRoot = Root();
  options.sleepMs = [](int) {};
  auto session = CreateRDCClientBackend(options);
  session->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10, nullptr, nullptr);
  session->AddTransport(viewer, 10);

  auto socket = host->GetSocket();
  std::thread drain([socket] {  // what the viewer sends must not fill the pair
    uint8_t buffer[4096];
    int error = 0;
    while (socket->Read(buffer, sizeof buffer, &error) > 0) {
    }
  });
  tarvik::IO::WriteAll(socket, data, size);
  // Until the session has read the whole stream, or given the connection up.
  auto read = viewer->GetSocket();
  for (int i = 0; i < 2000 && read->BytesReceived() < size && session->GetConnection(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  session->Close();  // the reader finishes the message in hand, then stops
  host->Terminate();
  drain.join();
  for (int i = 0; i < 5000 && g_liveFrontends.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Nothing may have appeared beside the folder for received files.
  for (auto& entry : std::filesystem::directory_iterator(std::filesystem::path(Root()).parent_path()))
    if (entry.path() != Root()) std::abort();
  return 0;
}
