// Hostile peers over real TLS on loopback: a viewer that floods the host and a host that
// floods the viewer, each with 100 MB of what used to grow the other side's memory or log
// (typing without end, file-content requests whose answers are hardly read, junk type
// bytes, forged log lines, ever new monitor ids, pictures announced far beyond their data).
// The other side runs in a process of its own: its peak resident memory must stay under a
// fixed bound, it must still answer a well-behaved peer, and its log must stay small.
// Beside them, a host whose X server goes away with a viewer attached must still stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "hubmodule/shared/common/IO/Transport.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/protocol/Messages.h"
#include "rdc/protocol/Readers.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/TempDir.h"
#include "tests/support/rdc_host_fixture.h"

namespace fs = std::filesystem;
namespace proto = kelmark::rdc::protocol;
namespace hostmsg = vn::test::hostmsg;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint64_t kFloodBytes = 100ull << 20;
// Bounds on the other side, sanitizer build included (its shadow memory and allocator keep
// more resident than a plain build).
constexpr uint64_t kPeakResidentMiB = 256;
constexpr uint64_t kLogBytes = 1u << 20;

// The peak resident memory of a process, from /proc (VmHWM), in MiB; 0 when unknown.
uint64_t PeakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  return 0;
}

uint64_t SizeOf(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
void Append(Bytes& out, const kelmark::rdc::utils::BufferPtr& m) { out.insert(out.end(), m->begin(), m->end()); }

void Put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// A file header naming a path that carries a forged log line.
Bytes ForgedFileHeader(uint8_t type, uint32_t stream) {
  const std::string path = "a.txt\n20991231.235959.999 ERR forged line\x1b[2J";
  Bytes out = {type, 0, 0, 0};
  Put32(out, stream);
  Put32(out, uint32_t(path.size()));
  out.insert(out.end(), path.begin(), path.end());
  return out;
}

// Reads what a peer sends and throws it away: at full speed, or slowly (16 KiB every
// 50 ms), as a peer that hardly keeps up with its answers.
class Drain {
 public:
  explicit Drain(tarvik::IO::Socket::Ptr socket) : socket_(std::move(socket)) {
    thread_ = std::thread([this] {
      uint8_t buffer[4096];
      int error = 0;
      size_t taken = 0;
      for (int n; !stop_.load() && (n = socket_->Read(buffer, sizeof buffer, &error)) > 0;) {
        taken += size_t(n);
        if (slow_.load() && taken >= 16384) {
          taken = 0;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  ~Drain() {
    stop_ = true;
    socket_->Close();
    thread_.join();
  }
  void Slow() { slow_ = true; }

 private:
  tarvik::IO::Socket::Ptr socket_;
  std::atomic<bool> stop_{false}, slow_{false};
  std::thread thread_;
};

// Writes blocks until `total` bytes went or the peer ended the connection (or took nothing
// for 30 s).
uint64_t Flood(const tarvik::IO::Socket::Ptr& socket, uint64_t total, const std::function<Bytes()>& block) {
  socket->SetWriteTimeout(30000);
  uint64_t sent = 0;
  while (sent < total) {
    const Bytes b = block();
    if (tarvik::IO::WriteAll(socket, b.data(), b.size()) != int(b.size())) break;
    sent += b.size();
  }
  return sent;
}

// Reads one message of the host's stream.
bool ReadHost(const tarvik::IO::Socket::Ptr& socket, proto::HostStreamReader& reader, proto::HostMessage& out) {
  auto source = [socket](void* b, size_t n) { return tarvik::IO::ReadAll(socket, b, n) == int(n); };
  return reader.Read(source, out) == proto::ReadStatus::Message;
}

class HostilePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    fs::create_directories(dir_ / "config");
    ::setenv("VN_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // The sanitizer build keeps freed memory aside (256 MiB by default) to catch late uses:
    // a small reserve in the programs under test lets their peak show what they hold.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=16").c_str(), 1);
  }

  // The host program's port once it was launched (JPEG, quality 70, 10 frames a second); 0
  // when it did not start.
  static uint16_t Launch(vn::e2e::HostProcess& host) {
    const std::string first = host.Running() ? host.ReadLine() : std::string();
    if (first.rfind("port ", 0) != 0 || host.Command("launch 100 70 10") != "ok") return 0;
    return uint16_t(std::stoi(first.substr(5)));
  }

  // A viewer attached to the host process over TLS.
  tarvik::IO::Transport::Ptr Attach(vn::e2e::HostProcess& host, uint16_t port) {
    host.Write("accept");
    auto transport = vn::e2e::ConnectTls(port, "2002");
    EXPECT_EQ(host.ReadLine(), "ok 2002");
    return transport;
  }

  vn::test::TempDir dir_;
};

TEST_F(HostilePeers, HostileViewerLeavesTheHostBoundedAndAnswering) {
  ::setenv("DISPLAY", "", 1);  // no X server: injected keys are queued and dropped
  const fs::path log = dir_ / "host.log";
  vn::e2e::HostProcess host(VN_E2E_HOST, log.string());
  const uint16_t port = Launch(host);
  ASSERT_NE(port, 0);
  auto viewer = Attach(host, port);
  ASSERT_TRUE(viewer);
  auto socket = viewer->GetSocket();
  uint64_t sent = 0;
  {
    Drain drain(socket);
    // Typing without end, runs of junk type bytes and file names that forge log lines.
    uint8_t usage = 4;
    sent += Flood(socket, kFloodBytes * 6 / 10, [&] {
      Bytes b;
      for (int i = 0; i < 2000; ++i) {
        Append(b, proto::MakeKeyboardEvent(usage, true));
        Append(b, proto::MakeKeyboardEvent(usage, false));
        usage = uint8_t(usage == 29 ? 4 : usage + 1);
      }
      for (int i = 0; i < 4; ++i) {
        Append(b, Bytes(8192, 0xEE));
        Append(b, proto::MakeFrameAck(1, 1));
      }
      Append(b, ForgedFileHeader(proto::FileHeaderType, 1));
      return b;
    });
    // File-content requests whose answers the viewer hardly reads.
    drain.Slow();
    sent += Flood(socket, kFloodBytes - sent, [] {
      Bytes b;
      for (int i = 0; i < 4096; ++i)
        Append(b, proto::MakeFileContentRequest(proto::FileContentRequestType, 1, 0, 0, 0x20000));
      return b;
    });
    const uint64_t peak = PeakResidentMiB(host.Pid());
    std::printf("hostile viewer: %llu MiB sent; host peak resident memory %llu MiB (bound %llu MiB)\n",
                (unsigned long long)(sent >> 20), (unsigned long long)peak, (unsigned long long)kPeakResidentMiB);
    EXPECT_GE(sent, kFloodBytes);
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakResidentMiB);
    viewer->Terminate();
  }

  // A well-behaved viewer is answered: the opening, then its settings.
  auto good = Attach(host, port);
  ASSERT_TRUE(good);
  auto reader = proto::CreateHostStreamReader();
  proto::HostMessage m;
  ASSERT_TRUE(ReadHost(good->GetSocket(), *reader, m));
  EXPECT_TRUE(std::holds_alternative<proto::ProtocolVersion>(m));
  auto settings = proto::MakeSettings(proto::SettingsType,
                                      {.frameRate = 5, .pointerRate = 5, .quality = 60, .disableUIEffects = false,
                                       .adjustResolution = false, .encoding = proto::JPEG},
                                      nullptr);
  ASSERT_EQ(tarvik::IO::WriteAll(good->GetSocket(), settings->data(), settings->size()), int(settings->size()));
  bool answered = false;
  while (!answered && ReadHost(good->GetSocket(), *reader, m)) answered = std::holds_alternative<proto::Settings>(m);
  EXPECT_TRUE(answered);
  good->Terminate();
  EXPECT_EQ(host.Command("quit", 20000), "bye");

  const uint64_t logSize = SizeOf(log);
  std::printf("hostile viewer: host log %llu bytes (bound %llu)\n", (unsigned long long)logSize,
              (unsigned long long)kLogBytes);
  EXPECT_LT(logSize, kLogBytes);
  EXPECT_EQ(vn::test::ReadFile(log).find("\n20991231.235959.999 ERR forged"), std::string::npos);
}

TEST_F(HostilePeers, HostileHostLeavesTheViewerBoundedAndAnswering) {
  uint16_t port = 0;
  const int listener = vn::e2e::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  const fs::path log = dir_ / "viewer.log";
  vn::e2e::HostProcess viewer(VN_E2E_VIEWER, log.string());
  ASSERT_TRUE(viewer.Running());
  auto accept = [&] {
    viewer.Write("connect " + std::to_string(port));
    auto transport = vn::e2e::AcceptTls(listener, "1001");
    EXPECT_EQ(viewer.ReadLine(), "ok");
    return transport;
  };
  const std::vector<hostmsg::MonitorRecord> monitors = {{1, 0, 0, 0, 64, 48, 96, "one"}};

  auto host = accept();
  ASSERT_TRUE(host);
  auto socket = host->GetSocket();
  uint64_t sent = 0;
  {
    Drain drain(socket);
    Bytes opening = hostmsg::Version(102);
    Append(opening, hostmsg::Monitors(monitors));
    ASSERT_EQ(tarvik::IO::WriteAll(socket, opening.data(), opening.size()), int(opening.size()));
    // Ever new monitor ids, pictures of 8192 × 8192 announced with 16 bytes, runs of junk
    // type bytes, and pushed file names that forge log lines.
    const Bytes junk = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
    int32_t nextId = 1000;
    uint32_t frame = 1;
    sent = Flood(socket, kFloodBytes, [&] {
      Bytes b;
      std::vector<hostmsg::Rect> rects;
      for (int i = 0; i < 2000; ++i) rects.push_back(hostmsg::EmptyRect(nextId++));
      Append(b, hostmsg::FrameUpdate(rects));
      rects.clear();
      for (int i = 0; i < 16; ++i) rects.push_back(hostmsg::Rect{1, 0, 0, 8192, 8192, proto::JPEG, frame++, junk});
      Append(b, hostmsg::FrameUpdate(rects));
      for (int i = 0; i < 4; ++i) {
        Append(b, Bytes(8192, 0xEE));
        Append(b, hostmsg::Version(102));
      }
      Append(b, ForgedFileHeader(proto::FileHeaderType, 5));
      return b;
    });
    const uint64_t peak = PeakResidentMiB(viewer.Pid());
    std::printf("hostile host: %llu MiB sent; viewer peak resident memory %llu MiB (bound %llu MiB)\n",
                (unsigned long long)(sent >> 20), (unsigned long long)peak, (unsigned long long)kPeakResidentMiB);
    EXPECT_GE(sent, kFloodBytes);
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kPeakResidentMiB);
    host->Terminate();
  }

  // A well-behaved host is answered: its picture is decoded and acknowledged.
  auto good = accept();
  ASSERT_TRUE(good);
  auto encoder = CreateRDCCodec(proto::JPEG, 10, 90, false);
  std::vector<uint8_t> pixels(16 * 16 * 4, 0x80);
  int w = 16, h = 16;
  size_t size = 0;
  ASSERT_TRUE(encoder->Encode(w, h, nullptr, 0, nullptr, size));
  std::vector<uint8_t> jpeg(size);
  ASSERT_TRUE(encoder->Encode(w, h, pixels.data(), pixels.size(), jpeg.data(), size));
  jpeg.resize(size);
  Bytes opening = hostmsg::Version(102);
  Append(opening, hostmsg::Monitors(monitors));
  Append(opening, hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 16, 16, proto::JPEG, 7, jpeg}}));
  ASSERT_EQ(tarvik::IO::WriteAll(good->GetSocket(), opening.data(), opening.size()), int(opening.size()));
  auto reader = proto::CreateViewerStreamReader();
  auto source = [s = good->GetSocket()](void* b, size_t n) { return tarvik::IO::ReadAll(s, b, n) == int(n); };
  bool acknowledged = false;
  for (proto::ViewerMessage m; !acknowledged && reader->Read(source, m) == proto::ReadStatus::Message;)
    if (auto* ack = std::get_if<proto::FrameAck>(&m)) acknowledged = ack->monitorId == 1 && ack->frameNumber == 7;
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ(viewer.Command("quit", 20000), "bye");
  good->Terminate();

  const uint64_t logSize = SizeOf(log);
  std::printf("hostile host: viewer log %llu bytes (bound %llu)\n", (unsigned long long)logSize,
              (unsigned long long)kLogBytes);
  EXPECT_LT(logSize, kLogBytes);
  EXPECT_EQ(vn::test::ReadFile(log).find("\n20991231.235959.999 ERR forged"), std::string::npos);
  ::close(listener);
}

// The X server goes away under a host with a viewer attached: Stop still returns within the
// longest wait it may owe, and the process exits normally.
TEST_F(HostilePeers, HostStopsAfterItsXServerWasKilled) {
  if (const std::string missing = vn::test::PrivateXvfb::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  vn::test::PrivateXvfb xvfb(320, 240);
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", xvfb.Display().c_str(), 1);
  vn::e2e::HostProcess host(VN_E2E_HOST);
  const uint16_t port = Launch(host);
  ASSERT_NE(port, 0);
  auto viewer = Attach(host, port);
  ASSERT_TRUE(viewer);

  // Want the host's monitor and wait for its picture: capture runs on the server.
  auto socket = viewer->GetSocket();
  auto reader = proto::CreateHostStreamReader();
  proto::HostMessage m;
  int32_t monitor = -1;
  while (monitor < 0 && ReadHost(socket, *reader, m))
    if (auto* list = std::get_if<proto::Monitors>(&m); list && !list->monitors.empty()) monitor = list->monitors[0].Id;
  ASSERT_GE(monitor, 0);
  std::set<int32_t> wanted{monitor};
  auto settings = proto::MakeSettings(proto::SettingsType,
                                      {.frameRate = 10, .pointerRate = 10, .quality = 70, .disableUIEffects = false,
                                       .adjustResolution = false, .encoding = proto::JPEG},
                                      &wanted);
  ASSERT_EQ(tarvik::IO::WriteAll(socket, settings->data(), settings->size()), int(settings->size()));
  bool pictured = false;
  while (!pictured && ReadHost(socket, *reader, m)) pictured = std::holds_alternative<proto::FrameUpdate>(m);
  ASSERT_TRUE(pictured);

  xvfb.Kill();
  // The host tells the viewer that capture failed once it met the loss.
  bool failed = false;
  while (!failed && ReadHost(socket, *reader, m)) failed = std::holds_alternative<proto::CaptureFailed>(m);
  EXPECT_TRUE(failed);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(host.Command("quit", 15000), "bye");
  EXPECT_EQ(host.ReadLine(15000), "");  // nothing more: the process ends
  EXPECT_EQ(host.WaitExit(15000), 0);
  std::printf("host stop and exit after the X server went: %lld ms\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count());
  viewer->Terminate();
}

}  // namespace
