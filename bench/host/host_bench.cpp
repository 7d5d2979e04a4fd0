// The remote-desktop session as a whole at 1920 × 1080: an Xvfb screen of that size with a
// desktop-like picture and a scripted animation, the host capturing it and a viewer session
// receiving it over a loopback TLS transport. Each step of the animation recolours a marker
// whose colour encodes the step; a step's time runs from the change on the X screen until
// the viewer's front end holds a decoded rectangle showing that marker (capture-to-draw
// latency; frames per second is its inverse, the steps being driven one after another).
// Beside each codec's session, the same codec's own encode + decode of a 1920 × 1080 desktop
// frame (as the codec benchmark measures it), and the ratio of the two.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bench/BenchRatio.h"
#include "platform/pasteboard/MemoryPasteboard.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/host/RDCServer.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/XScreen.h"
#include "tests/platform/x11/PrivateXvfb.h"
#include "tests/support/FrontendStub.h"
#include "tests/support/SyntheticDesktop.h"

namespace proto = kelmark::rdc::protocol;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kQuality = 70, kFrameRate = 60, kSteps = 60;
constexpr int kMarkerX = 16, kMarkerY = 16, kMarker = 64;

// The marker colour of a step: each of the three low bits full on or off in one channel.
uint32_t MarkerColour(int step) {
  return (step & 1 ? 0xFF0000u : 0) | (step & 2 ? 0x00FF00u : 0) | (step & 4 ? 0x0000FFu : 0);
}


// A front end without a window: it notes the last marker step it saw.
class MarkerFrontend : public vn::test::FrontendStub {
 public:
  MarkerFrontend(int id, std::shared_ptr<RDCClientBackend> backend) : FrontendStub(id, std::move(backend)) {}
  std::mutex lock;
  std::condition_variable cond;
  int step = -1;
  bool haveMonitor = false;

  void OnMonitorChanged(const SL::Screen_Capture::Monitor& m) override {
    FrontendStub::OnMonitorChanged(m);
    std::lock_guard<std::mutex> g(lock);
    haveMonitor = true;
    cond.notify_all();
  }
  void OnFrame(const RDCFrame& f) override {
    const int cx = kMarkerX + kMarker / 2, cy = kMarkerY + kMarker / 2;
    if (!f.Pixels || cx < f.X || cy < f.Y || cx >= f.X + f.Width || cy >= f.Y + f.Height) return;
    const uint8_t* p = f.Pixels->data() + (size_t(cy - f.Y) * f.Width + (cx - f.X)) * 4;
    const int seen = (p[2] > 127 ? 1 : 0) | (p[1] > 127 ? 2 : 0) | (p[0] > 127 ? 4 : 0);
    std::lock_guard<std::mutex> g(lock);
    step = seen;
    cond.notify_all();
  }
  bool WaitStep(int s, int ms) {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return step == s; });
  }
  bool WaitMonitor(int ms) {
    std::unique_lock<std::mutex> g(lock);
    return cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return haveMonitor; });
  }
  bool IsFrameDelivered() override {
    std::lock_guard<std::mutex> g(lock);
    return step >= 0;
  }
};

vn::test::PrivateXvfb* g_xvfb = nullptr;

void Session(benchmark::State& state, int encoding) {
  vn::e2e::XScreen screen;
  if (!g_xvfb || g_xvfb->Display().empty() || !screen.Open(g_xvfb->Display())) {
    state.SkipWithError("no Xvfb");
    return;
  }
  screen.Pattern(0, 0, kWidth, kHeight);
  const auto block = screen.Window(600, 300, 320, 240, 0x3060C0);
  const auto marker = screen.Window(kMarkerX, kMarkerY, kMarker, kMarker, MarkerColour(0));

  auto board = std::make_shared<platform::pasteboard::MemoryPasteboard>();
  auto server = RDCServer::Create([board] {
    SL::Clipboard_Lite::ClipboardOptions o;
    o.pasteboard = board;
    return SL::Clipboard_Lite::CreateClipboard(o);
  });
  server->Launch(proto::EncodingType(encoding), kQuality, false, kFrameRate);
  uint16_t port = 0;
  int listener = vn::e2e::ListenLoopback(port);
  tarvik::IO::Transport::Ptr hostEnd;
  std::thread accept([&] { hostEnd = vn::e2e::AcceptTls(listener, "1001"); });
  auto viewerEnd = vn::e2e::ConnectTls(port, "2002");
  accept.join();
  close(listener);
  if (!hostEnd || !viewerEnd) {
    state.SkipWithError("no TLS transport");
    return;
  }
  auto connection = server->AttachConnection({});
  server->StartConnection(connection, hostEnd, 10);

  std::shared_ptr<MarkerFrontend> frontend;
  RDCClientBackend::Options o;
  o.makeFrontend = [&](int id, std::shared_ptr<RDCClientBackend> backend) {
    frontend = std::make_shared<MarkerFrontend>(id, std::move(backend));
    return frontend;
  };
  o.makeClipboard = [](const RDCClipboardCallbacks&) -> std::shared_ptr<RDCClipboardPort> { return nullptr; };
  auto session = CreateRDCClientBackend(o);
  session->Launch(proto::EncodingType(encoding), kQuality, false, kFrameRate, {}, {});
  session->AddTransport(viewerEnd, 10);
  for (int i = 0; i < 500 && !frontend; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!frontend || !frontend->WaitMonitor(5000)) {
    state.SkipWithError("no monitor");
    return;
  }
  std::set<int32_t> wanted = {frontend->GetMonitorId()};
  session->SendSettings(kFrameRate, encoding, kQuality, 0, 0, &wanted);
  frontend->WaitStep(0, 5000);

  int step = 0, missed = 0;
  double total = 0;
  for (auto _ : state) {
    step = (step + 1) & 7;
    const auto t0 = std::chrono::steady_clock::now();
    screen.MoveAndRecolour(block, 200 + (step * 97) % 1300, 200 + (step * 61) % 700, 0x102030u * step);
    screen.MoveAndRecolour(marker, kMarkerX, kMarkerY, MarkerColour(step));
    if (!frontend->WaitStep(step, 3000)) ++missed;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s;
    state.SetIterationTime(s);
  }
  state.counters["fps"] = total > 0 ? double(state.iterations()) / total : 0;
  state.counters["latency_ms"] = state.iterations() ? total * 1000 / double(state.iterations()) : 0;
  state.counters["missed"] = missed;
  session->Close();
  server->Stop();
}

void CodecRoundTrip(benchmark::State& state, int encoding) {
  auto encoder = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
  auto decoder = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
  std::vector<vn::test::codecs::Bytes> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(vn::test::codecs::MakeImage(kWidth, kHeight, i));
  std::vector<unsigned char> out(size_t(kWidth) * kHeight * 5), back(size_t(kWidth) * kHeight * 4);
  size_t i = 0;
  for (auto _ : state) {
    int w = kWidth, h = kHeight;
    size_t size = out.size();
    const auto& f = frames[i++ % frames.size()];
    if (!encoder->Encode(w, h, f.data(), f.size(), out.data(), size)) {
      state.SkipWithError("encode failed");
      return;
    }
    encoder->OnFrameAck(encoder->GetCurrentFrame());  // a viewer that keeps up
    if (!decoder->Decode(out.data(), size, back.data(), back.size())) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  vn::test::PrivateXvfb xvfb(kWidth, kHeight);  // the benchmark's size
  g_xvfb = &xvfb;
  if (!xvfb.Display().empty()) setenv("DISPLAY", xvfb.Display().c_str(), 1);
  std::vector<std::pair<std::string, std::string>> pairs;
  // Every encoding a viewer may choose that has a codec.
  for (const auto& e : proto::kEncodings) {
    if (!e.acceptedFromViewer || !e.codecPerMonitor) continue;
    const std::string name(e.name);
    const int enc = e.type;
    benchmark::RegisterBenchmark((std::string("session/") + name).c_str(), Session, enc)
        ->UseManualTime()
        ->Iterations(kSteps)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("codec_round_trip/") + name).c_str(), CodecRoundTrip, enc)
        ->Unit(benchmark::kMillisecond);
    pairs.emplace_back(std::string("session/") + name + "/iterations:" + std::to_string(kSteps) + "/manual_time",
                       std::string("codec_round_trip/") + name);
  }
  return vn::bench::RunWithRatios(argc, argv, pairs);
}
