// RDCServer against a scripted viewer over a socket pair: the opening, input, settings,
// pushed files, monitor announcements, connection ends, clipboard and the frame pipeline.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/pasteboard/MemoryPasteboard.h"
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "rdc/host/InputInjection.h"
#include "rdc/host/RDCServer.h"
#include "rdc/keys/KeyTables.h"
#include "rdc/protocol/Messages.h"
#include "tests/rdc/host/FakeX11.h"
#include "tests/support/HostHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace proto = kelmark::rdc::protocol;
namespace SC = SL::Screen_Capture;
namespace fs = std::filesystem;
using namespace vn::test;

namespace {

// A file header (path) or a chunk (bytes) of a viewer's push (peer version 1), built from
// the text alone: the builders would measure and read a real file.
kelmark::rdc::utils::BufferPtr PushMessage(uint8_t type, uint32_t stream, const std::string& text) {
  auto m = kelmark::rdc::utils::MakeBuffer(12 + text.size());
  (*m)[0] = type;
  memcpy(m->data() + 4, &stream, 4);
  const uint32_t n = uint32_t(text.size());
  memcpy(m->data() + 8, &n, 4);
  memcpy(m->data() + 12, text.data(), text.size());
  return m;
}
kelmark::rdc::utils::BufferPtr PushHeader(uint32_t stream, const std::string& path) {
  return PushMessage(proto::FileHeaderType, stream, path);
}
kelmark::rdc::utils::BufferPtr PushChunk(uint32_t stream, const std::string& data) {
  return PushMessage(proto::FileChunkType, stream, data);
}

class HostServer : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_->monitors = {MakeMonitor(11, 0, 64, 48, "left"), MakeMonitor(12, 64, 32, 16, "right")};
    SC::SetKit(kit_);
    kelmark::rdc::host::SetInputTargets(sink_, desktop_);
    auto board = board_;
    server_ = RDCServer::Create([board] {
      SL::Clipboard_Lite::ClipboardOptions o;
      o.pasteboard = board;
      o.pollMs = 5;
      return SL::Clipboard_Lite::CreateClipboard(o);
    });
    server_->SetInputGate([this](const std::string& node) {
      std::lock_guard<std::mutex> lock(withdrawnLock_);
      return inputAllowed_.load() && !withdrawn_.count(node);
    });
  }
  void TearDown() override {
    sink_->Resume();
    server_->Stop();
    for (auto& v : viewers_) EXPECT_TRUE(Eventually([&] { return v->Closed(); }));
    viewers_.clear();
    kelmark::rdc::host::WaitInputIdle();
    kelmark::rdc::host::SetInputTargets(nullptr, nullptr);
    kelmark::rdc::host::ResetTweakState();
    SC::SetKit(nullptr);
  }

  // A viewer attached and started, past the opening (version byte and monitor list).
  std::pair<std::shared_ptr<ScriptedViewer>, RDCConnectionPtr> Connect(RDCServer::OnStop onStop = {},
                                                                        const std::string& peerNode = {}) {
    auto v = std::make_shared<ScriptedViewer>();
    auto c = server_->AttachConnection(std::move(onStop), peerNode);
    server_->StartConnection(c, v->HostEnd(), 10);
    EXPECT_TRUE(v->WaitForCount<proto::Monitors>(1));
    viewers_.push_back(v);
    return {v, c};
  }
  // Sends and waits for the Settings reply, so that what was sent before has been applied.
  // The pointer rate follows the frame rate, as a viewer sends it.
  proto::Settings Apply(ScriptedViewer& v, proto::StreamSettings settings, const std::set<int32_t>* monitors) {
    size_t n = v.Of<proto::Settings>().size();
    if (!settings.pointerRate) settings.pointerRate = settings.frameRate;
    v.Send(proto::MakeSettings(proto::SettingsType, settings, monitors));
    EXPECT_TRUE(v.WaitForCount<proto::Settings>(n + 1));
    return v.Of<proto::Settings>().back();
  }
  void Sync(ScriptedViewer& v) { Apply(v, {}, nullptr); }

  // The first picture of a viewer of `own` goes as `first`, the next whole frame as `own`;
  // both show the screen (within `tolerance` per channel).
  void FirstPictureThenOwn(proto::EncodingType own, proto::EncodingType first, int tolerance);

  TempDir dir_;
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  std::shared_ptr<FakeCaptureKit> kit_ = std::make_shared<FakeCaptureKit>();
  std::shared_ptr<platform::pasteboard::MemoryPasteboard> board_ =
      std::make_shared<platform::pasteboard::MemoryPasteboard>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<RDCServer> server_;
  std::atomic<bool> inputAllowed_{true};  // what the server's input gate answers
  std::mutex withdrawnLock_;
  std::set<std::string> withdrawn_;  // peer nodes whose operator lost the grant
  std::vector<std::shared_ptr<ScriptedViewer>> viewers_;
};

TEST_F(HostServer, OpeningSendsVersionAndMonitorList) {
  auto [v, c] = Connect();
  auto all = v->Messages();
  ASSERT_GE(all.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<proto::ProtocolVersion>(all[0]));
  EXPECT_EQ(std::get<proto::ProtocolVersion>(all[0]).version, 2);
  auto list = std::get<proto::Monitors>(all[1]).monitors;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Id, 11);
  EXPECT_EQ(list[1].OffsetX, 64);
  EXPECT_STREQ(list[1].DisplayName, "right");
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  // Before Launch there is no pointer image and no capture.
  EXPECT_TRUE(v->Of<proto::PointerImage>().empty());
  EXPECT_FALSE(server_->GetCaptureManager());
}

TEST_F(HostServer, KeysAndPointerReachTheSink) {
  auto [v, c] = Connect();
  v->Send(proto::MakeKeyboardEvent(4, false));  // up without down: skipped
  v->Send(proto::MakeKeyboardEvent(4, true));
  v->Send(proto::MakeKeyboardEvent(4, false));
  v->Send(proto::MakeKeyboardEvent(4, false));  // already up
  v->Send(proto::MakeMouseEvent(100, 50, 0));
  v->Send(proto::MakeMouseEvent(-1, -1, 0x01));
  v->Send(proto::MakeMouseEvent(-1, -1, 0x05));
  v->Send(proto::MakeMouseEvent(-1, -1, 0x8005));  // double-click marker: nothing, state kept
  v->Send(proto::MakeMouseEvent(5, -40, 0x08 | 0x05));  // two wheel clicks down, no move
  v->Send(proto::MakeMouseEvent(-1, -1, 0));
  v->Send(proto::MakeMouseEvent(-1, -1, 0x20));
  Sync(*v);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  auto K = [](bool d) { return SinkEvent{"key", 38, d, 0, 0, {}}; };
  auto B = [](uint32_t b, bool d) { return SinkEvent{"button", b, d, 0, 0, {}}; };
  // Keys are paced, pointer events go at once: compare each kind in its own order.
  std::vector<SinkEvent> keys, pointer;
  for (auto& e : sink_->Events()) (e.kind == "key" ? keys : pointer).push_back(e);
  EXPECT_EQ(keys, (std::vector<SinkEvent>{K(true), K(false)}));
  EXPECT_EQ(pointer, (std::vector<SinkEvent>{{"move", 0, false, 100, 50, {}}, B(1, true), B(3, true), B(5, true),
                                             B(5, false), B(5, true), B(5, false), B(1, false), B(3, false),
                                             B(8, true)}));
  EXPECT_EQ(c->LastButtonMask.load(), 0x20);
}

// Control taken back at this computer: from the next event on nothing is injected, and what
// the viewer holds down is released at once; a new grant lets its input through again.
TEST_F(HostServer, InputStopsTheMomentControlIsTakenBack) {
  auto [v, c] = Connect();
  v->Send(proto::MakeKeyboardEvent(224, true));  // left control
  v->Send(proto::MakeMouseEvent(-1, -1, 0x01));
  Sync(*v);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  const size_t before = sink_->Events().size();
  ASSERT_EQ(before, 2u);

  inputAllowed_ = false;
  v->Send(proto::MakeMouseEvent(300, 200, 0x01));
  v->Send(proto::MakeKeyboardEvent(4, true));
  v->Send(proto::MakeKeyboardEvent(4, false));
  Sync(*v);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  const auto events = sink_->Events();
  std::vector<SinkEvent> after(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  std::sort(after.begin(), after.end(), [](const SinkEvent& a, const SinkEvent& b) { return a.kind < b.kind; });
  EXPECT_EQ(after, (std::vector<SinkEvent>{{"button", 1, false, 0, 0, {}}, {"key", 37, false, 0, 0, {}}}));

  inputAllowed_ = true;
  v->Send(proto::MakeMouseEvent(10, 20, 0));
  Sync(*v);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  EXPECT_EQ(sink_->Events().back(), (SinkEvent{"move", 0, false, 10, 20, {}}));
}

// Two operators drive this computer; the grant of one (A) is withdrawn while the other (C)
// keeps his: A's live viewer loses its input and what it holds is released, C's goes on.
TEST_F(HostServer, EachViewersInputIsGatedByItsOwnOperator) {
  auto [a, ca] = Connect({}, "node-a");
  auto [c, cc] = Connect({}, "node-c");
  a->Send(proto::MakeMouseEvent(-1, -1, 0x01));
  Sync(*a);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  {
    std::lock_guard<std::mutex> lock(withdrawnLock_);
    withdrawn_.insert("node-a");
  }
  a->Send(proto::MakeMouseEvent(300, 200, 0x01));
  Sync(*a);
  c->Send(proto::MakeMouseEvent(10, 20, 0));
  Sync(*c);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  const auto events = sink_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), SinkEvent{"move", 0, false, 300, 200, {}}), 0)
      << "input of a withdrawn operator's viewer went through";
  EXPECT_EQ(std::count(events.begin(), events.end(), SinkEvent{"button", 1, false, 0, 0, {}}), 1)
      << "the withdrawn viewer's button stays down";
  EXPECT_EQ(events.back(), (SinkEvent{"move", 0, false, 10, 20, {}}));
}

// Control withdrawn at this computer while a viewer holds a key and a button and sends
// nothing more: asking the gate again releases both at once; another operator's viewer keeps
// what it holds.
TEST_F(HostServer, WithdrawingControlReleasesWhatTheViewerHoldsWithoutItsNextEvent) {
  auto [a, ca] = Connect({}, "node-a");
  auto [c, cc] = Connect({}, "node-c");
  a->Send(proto::MakeKeyboardEvent(224, true));  // left control: X key 37
  a->Send(proto::MakeMouseEvent(-1, -1, 0x01));
  c->Send(proto::MakeKeyboardEvent(225, true));  // left shift: X key 50
  Sync(*a);
  Sync(*c);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  const size_t before = sink_->Events().size();
  ASSERT_EQ(before, 3u);
  {
    std::lock_guard<std::mutex> lock(withdrawnLock_);
    withdrawn_.insert("node-a");
  }
  server_->RecheckInputGate();
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  auto events = sink_->Events();
  std::vector<SinkEvent> after(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  std::sort(after.begin(), after.end(), [](const SinkEvent& x, const SinkEvent& y) { return x.kind < y.kind; });
  EXPECT_EQ(after, (std::vector<SinkEvent>{{"button", 1, false, 0, 0, {}}, {"key", 37, false, 0, 0, {}}}));
  server_->RecheckInputGate();  // nothing changed: nothing more is released
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  EXPECT_EQ(sink_->Events().size(), before + 2);
}

// Keys queue up behind one the sink holds: a press repeated before its release, presses of
// a key already down at X, a burst past the bound, a queue of nothing but releases. The
// queue stays within its bound (beyond it only releases of keys held), and once the viewer
// has gone no key is left down at X.
TEST_F(HostServer, KeysPastTheQueueBoundLeaveNoKeyDownOnceTheViewerWent) {
  using kelmark::rdc::host::kMaxQueuedKeys;
  using kelmark::rdc::host::QueuedKeyCount;
  constexpr uint32_t kA = 4, kShift = 225;  // X keys 38 and 50
  constexpr uint32_t kForeign = 0xF00D;      // another source's releases
  struct Case {
    const char* name;
    size_t foreignReleases;  // queued first; they let no key go
    std::vector<std::pair<uint32_t, bool>> keys;  // after the press of "a" the sink holds
    bool burst;               // then letters until exactly one finds the queue full
    int pairs;                // then presses and releases of one letter
    uint32_t sentBeforeGoing;  // a key whose press reaches X before the viewer goes (0: none)
  };
  const Case cases[] = {
      {"a press repeated before its release, then a burst", 0,
       {{kShift, true}, {kShift, true}, {kShift, false}, {kA, false}}, true, 0, kShift},
      {"a key down at X pressed again, then a burst", 0, {{kA, true}, {kA, false}}, true, 0, 0},
      {"only releases wait, then typing", kMaxQueuedKeys, {{kA, false}}, false, 500, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    sink_->Clear();
    sink_->Hold();
    std::atomic<bool> gone{false};
    auto [v, c] = Connect([&gone] { gone = true; });
    v->Send(proto::MakeKeyboardEvent(kA, true));
    ASSERT_TRUE(Eventually([&] { return sink_->KeyWaiting(); }));
    for (size_t i = 0; i < t.foreignReleases; ++i) InjectKeyboardEvent(false, 0x2C, kForeign);  // space
    for (auto [usage, down] : t.keys) v->Send(proto::MakeKeyboardEvent(usage, down));
    Sync(*v);
    if (t.burst)
      for (size_t i = 0, n = kMaxQueuedKeys + 1 - QueuedKeyCount(); i < n; ++i)
        v->Send(proto::MakeKeyboardEvent(uint32_t(5 + (i / 2) % 20), i % 2 == 0));
    for (int i = 0; i < t.pairs; ++i) {
      v->Send(proto::MakeKeyboardEvent(5, true));
      v->Send(proto::MakeKeyboardEvent(5, false));
    }
    Sync(*v);
    EXPECT_LE(QueuedKeyCount(), kMaxQueuedKeys + 4);
    sink_->Resume();
    if (t.sentBeforeGoing) {
      const SinkEvent press{"key", kelmark::rdc::keys::UsageToX11KeyCode(uint8_t(t.sentBeforeGoing)), true, 0, 0, {}};
      ASSERT_TRUE(Eventually([&] {
        const auto events = sink_->Events();
        return std::count(events.begin(), events.end(), press) > 0;
      }));
    }
    v->Close();
    ASSERT_TRUE(Eventually([&] { return gone.load(); }));
    DropQueuedKeys(kForeign);
    ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
    std::map<uint32_t, int> down;
    for (const auto& e : sink_->Events())
      if (e.kind == "key") down[e.code] = e.down ? 1 : 0;  // X keeps no count: the last event counts
    for (const auto& [code, d] : down) EXPECT_EQ(d, 0) << "key " << code << " left down";
  }
}

TEST_F(HostServer, FrameRequestsForEverNewMonitorIdsStayBounded) {
  auto [v, c] = Connect();
  for (int32_t id = 0; id < 400; ++id) v->Send(proto::MakeFrameUpdateRequest(false, 1000 + id, 0, 0, 1, 1));
  Sync(*v);
  EXPECT_LE(c->FrameRequests.size(), proto::DefaultLimits().monitors);
  v->Send(proto::MakeFrameUpdateRequest(false, 1000, 0, 0, 1, 1));  // a known id is still marked
  Sync(*v);
  EXPECT_TRUE(c->FrameRequests.at(1000));
}

TEST_F(HostServer, KeysAndButtonsHeldByAViewerThatGoesAreReleased) {
  auto [v, c] = Connect();
  v->Send(proto::MakeKeyboardEvent(224, true));  // left control
  v->Send(proto::MakeMouseEvent(-1, -1, 0x04));
  Sync(*v);
  // Keys are paced: the press has gone once the sink saw it (a press still waiting when its
  // viewer goes is dropped, with its release).
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : sink_->Events())
      if (e == SinkEvent{"key", 37, true, 0, 0, {}}) return true;
    return false;
  }));
  v->Close();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  // The connection leaves the list before its held input is let go: wait for the releases.
  ASSERT_TRUE(Eventually([&] {
    const auto events = sink_->Events();
    return std::count(events.begin(), events.end(), SinkEvent{"key", 37, false, 0, 0, {}}) > 0 &&
           std::count(events.begin(), events.end(), SinkEvent{"button", 3, false, 0, 0, {}}) > 0;
  }));
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  std::vector<SinkEvent> keys, buttons;
  for (auto& e : sink_->Events()) (e.kind == "key" ? keys : buttons).push_back(e);
  EXPECT_EQ(keys, (std::vector<SinkEvent>{{"key", 37, true, 0, 0, {}}, {"key", 37, false, 0, 0, {}}}));
  EXPECT_EQ(buttons, (std::vector<SinkEvent>{{"button", 3, true, 0, 0, {}}, {"button", 3, false, 0, 0, {}}}));

  // A second reader of the connection applied a press after the connection was ended; its
  // own end, which finds the connection gone, still lets go of it.
  sink_->Clear();
  ASSERT_TRUE(InjectKeyboardEvent(true, 4, c->GetSerialNumber()));
  c->PressedKeys[4] = true;
  c->LastButtonMask = 0x01;
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  server_->TerminateConnection(c);
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  keys.clear();
  buttons.clear();
  for (auto& e : sink_->Events()) (e.kind == "key" ? keys : buttons).push_back(e);
  EXPECT_EQ(keys, (std::vector<SinkEvent>{{"key", 38, true, 0, 0, {}}, {"key", 38, false, 0, 0, {}}}));
  EXPECT_EQ(buttons, (std::vector<SinkEvent>{{"button", 1, false, 0, 0, {}}}));
}

TEST_F(HostServer, TypingOfAViewerThatWentIsNotInjected) {
  auto [v, c] = Connect();
  for (int i = 0; i < 200; ++i) {
    v->Send(proto::MakeKeyboardEvent(uint32_t(4 + i % 20), true));
    v->Send(proto::MakeKeyboardEvent(uint32_t(4 + i % 20), false));
  }
  v->Send(proto::MakeKeyboardEvent(224, true));  // held when the viewer goes
  Sync(*v);
  v->Close();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  ASSERT_TRUE(kelmark::rdc::host::WaitInputIdle());
  // Only what was typed before the end went (the keys are paced), and no key stayed down.
  std::map<uint32_t, int> down;
  size_t keys = 0;
  for (auto& e : sink_->Events())
    if (e.kind == "key") {
      ++keys;
      down[e.code] += e.down ? 1 : -1;
    }
  EXPECT_LT(keys, 100u);
  for (auto& [code, n] : down) EXPECT_EQ(n, 0) << "key " << code;
}

TEST_F(HostServer, FileContentAnswersQueuedForAViewerThatDoesNotReadAreBounded) {
  server_->Launch(proto::JPEG, 70, false, 10);
  // A viewer end that is never read: the host's answers pile up behind a full socket.
  tarvik::IO::Transport::Ptr hostEnd, viewerEnd;
  ASSERT_TRUE(tarvik::IO::CreateTransportPair("host", "viewer", hostEnd, viewerEnd));
  auto c = server_->AttachConnection({});
  server_->StartConnection(c, hostEnd, 10);
  uint64_t most = 0;
  std::vector<uint8_t> requests;
  for (int i = 0; i < 2000; ++i) {
    auto r = proto::MakeFileContentRequest(proto::FileContentRequestType, 1, 0, 0, 0x20000);
    requests.insert(requests.end(), r->begin(), r->end());
  }
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(tarvik::IO::WriteAll(viewerEnd->GetSocket(), requests.data(), requests.size()), int(requests.size()));
    most = std::max(most, c->QueuedAnswerBytes.load());
  }
  // The last requests were read once a later write went through; the queue never passed
  // its bound (one answer over at most).
  EXPECT_LE(most, RDCServer::kMaxQueuedAnswerBytes + RDCServer::kQueuedAnswerCost + 24);
  EXPECT_GE(most, RDCServer::kMaxQueuedAnswerBytes / 2);
  viewerEnd->Terminate();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }, 15000));
  EXPECT_TRUE(Eventually([&] { return c->QueuedAnswerBytes.load() == 0; }, 15000));
}

TEST_F(HostServer, SettingsAreAppliedAndAnswered) {
  auto [v, c] = Connect();
  auto s = Apply(*v, {}, nullptr);  // all unchanged
  EXPECT_EQ(s.stream.frameRate, 10);
  EXPECT_EQ(s.stream.encoding, proto::VP8);  // the server's default until the viewer asks
  EXPECT_EQ(s.stream.quality, 70);
  EXPECT_FALSE(s.monitors.has_value());

  // Rate 0 taken as 1; PNG is not accepted.
  s = Apply(*v, {.frameRate = 0, .quality = 55, .disableUIEffects = true, .adjustResolution = false,
                 .encoding = proto::PNG}, nullptr);
  EXPECT_EQ(s.stream.frameRate, 1);
  EXPECT_EQ(s.stream.encoding, proto::VP8);
  EXPECT_EQ(s.stream.quality, 55);
  EXPECT_EQ(s.stream.disableUIEffects, true);
  EXPECT_EQ(s.stream.adjustResolution, false);

  std::set<int32_t> wanted = {12, 11, 12};
  s = Apply(*v, {.frameRate = 25, .encoding = proto::VP9}, &wanted);
  EXPECT_EQ(s.stream.encoding, proto::VP9);
  ASSERT_TRUE(s.monitors.has_value());
  EXPECT_EQ(*s.monitors, (std::vector<int32_t>{11, 12}));
  EXPECT_TRUE(c->HasMonitor(11));
  EXPECT_TRUE(c->HasMonitor(12));
  // Without Launch the display tweaks are not touched.
  EXPECT_TRUE(desktop_->log.empty());
}

// A monitor newly wanted is captured at once, not at the capture's next tick; settings that
// repeat the same monitors (a viewer does so when a transport joins) leave the ticks alone.
TEST_F(HostServer, AMonitorNewlyWantedIsCapturedAtOnce) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto manager = kit_->manager;
  ASSERT_TRUE(manager);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  const auto before = std::chrono::steady_clock::now();
  Apply(*v, {.frameRate = 10}, &wanted);
  EXPECT_LE(manager->frameDue.load(), std::chrono::steady_clock::now());
  EXPECT_GE(manager->frameDue.load(), before);
  EXPECT_EQ(manager->frameMs.load(), 100);
  const auto again = std::chrono::steady_clock::now();
  Apply(*v, {.frameRate = 10}, &wanted);
  EXPECT_GT(manager->frameDue.load(), again) << "the next tick, one interval on";
}

TEST_F(HostServer, PushedFilesLandWholeInTheirStreamFolderAndHostilePathsNowhere) {
  auto [v, c] = Connect();
  const std::string root = RDCServer::ReceivedFilesRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(FileMode(root), 0700u);
  const fs::path folder = RDCServer::PushedFilesFolder(c->GetSerialNumber());
  EXPECT_EQ(folder, fs::path(root) / "host" / std::to_string(c->GetSerialNumber()));
  const std::string big(40000, 'x');
  v->Send(PushHeader(7, "dir/a.txt"));
  v->Send(PushChunk(7, big.substr(0, 16384)));
  v->Send(PushChunk(7, big.substr(16384)));
  v->Send(PushChunk(9, "other stream"));  // not the current stream: dropped
  v->Send(PushHeader(7, "../escape.txt"));
  v->Send(PushChunk(7, "evil"));
  v->Send(PushHeader(7, "/tmp/abs.txt"));
  v->Send(PushChunk(7, "evil"));
  v->Send(PushHeader(7, "b.txt"));
  v->Send(PushChunk(7, "bee"));
  v->Send(PushHeader(7, ""));  // end of the transfer
  Sync(*v);
  EXPECT_EQ(ReadFile(folder / "7/dir/a.txt"), big);
  EXPECT_EQ(ReadFile(folder / "7/b.txt"), "bee");
  EXPECT_FALSE(fs::exists(folder / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escape.txt"));
  size_t entries = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 2u);

  // A new stream starts a new folder; the old one goes.
  v->Send(PushHeader(8, "c.txt"));
  v->Send(PushChunk(8, "sea"));
  Sync(*v);
  EXPECT_EQ(ReadFile(folder / "8/c.txt"), "sea");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / "7"); }));

  // The highest stream id is a stream like any other.
  v->Send(PushHeader(0xFFFFFFFF, "d.txt"));
  v->Send(PushChunk(0xFFFFFFFF, "dee"));
  Sync(*v);
  EXPECT_EQ(ReadFile(folder / "4294967295/d.txt"), "dee");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / "8"); }));

  // The connection's end removes its folder; Stop removes the host's, and the root stays.
  server_->TerminateConnection(c);
  EXPECT_FALSE(fs::exists(folder));
  server_->Stop();
  EXPECT_FALSE(fs::exists(fs::path(root) / "host"));
  EXPECT_TRUE(fs::exists(root));
}

// A pushed transfer past its bytes, its files, its depth or the free space it must leave is
// stopped where it breaks the bound: its folder goes, what follows of its stream is dropped
// (also a fresh end mark), and the next transfer starts afresh.
TEST_F(HostServer, APushedTransferPastABoundIsStoppedAndRemoved) {
  LogCapture log;
  auto [connected, c] = Connect();
  const auto v = connected;  // a variable of its own: the lambdas below take it by reference
  const fs::path folder = RDCServer::PushedFilesFolder(c->GetSerialNumber());
  const std::string block(16 << 10, 'x');
  proto::PushLimits tight;
  tight.bytes = 64 << 10;
  tight.files = 5;
  tight.depth = 4;
  tight.freeMargin = 0;
  proto::PushLimits noRoom;
  noRoom.freeMargin = UINT64_MAX / 2;  // more than any disk has free
  struct Case {
    uint32_t stream;
    proto::PushLimits limits;
    const char* reason;  // part of the log line
    std::function<void(uint32_t)> push;
  } cases[] = {
      {11, tight, "more than 64 KiB", [&](uint32_t s) {
         v->Send(PushHeader(s, "big.bin"));
         for (int i = 0; i < 10; ++i) v->Send(PushChunk(s, block));
       }},
      {12, tight, "more than 5 files", [&](uint32_t s) {
         for (int i = 0; i < 8; ++i) {
           v->Send(PushHeader(s, "f" + std::to_string(i)));
           v->Send(PushChunk(s, "x"));
           if (i == 2) v->Send(PushHeader(s, ""));  // an end mark does not start the count again
         }
       }},
      {13, tight, "a path deeper than 4 folders", [&](uint32_t s) {
         v->Send(PushHeader(s, "a/b/c.txt"));
         v->Send(PushChunk(s, "ok"));
         v->Send(PushHeader(s, "a/b/c/d/e.txt"));
         v->Send(PushChunk(s, "too deep"));
       }},
      {14, noRoom, "too little free space", [&](uint32_t s) {
         v->Send(PushHeader(s, "a.txt"));
         v->Send(PushChunk(s, "payload"));
       }},
  };
  for (const auto& k : cases) {
    server_->SetPushLimits(k.limits);
    k.push(k.stream);
    v->Send(PushHeader(k.stream, "late.txt"));
    v->Send(PushChunk(k.stream, "late"));
    v->Send(PushHeader(k.stream, ""));
    Sync(*v);
    EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / std::to_string(k.stream)); })) << k.stream;
    EXPECT_EQ(log.Count(std::string("(stream ") + std::to_string(k.stream) + ") refused and removed: " + k.reason), 1u)
        << log.All();
  }
  // Under every bound, a transfer lands whole.
  server_->SetPushLimits(tight);
  v->Send(PushHeader(15, "fits.bin"));
  for (int i = 0; i < 4; ++i) v->Send(PushChunk(15, block));
  Sync(*v);
  EXPECT_EQ(fs::file_size(folder / "15" / "fits.bin"), 4 * block.size());
}

// A pushed file that could not be written whole is never offered: a failed write (the file
// size limit stands in for a full disk), a path that names a folder already made, and a
// transport that broke in the middle of a file (its chunks lost, the rest arriving over the
// connection's other transport) each refuse the transfer and remove what it wrote. A push
// that follows lands as before.
TEST_F(HostServer, APushThatFailedIsNeitherOfferedNorLeftBehind) {
  server_->Launch(proto::JPEG, 70, false, 10);  // makes the clipboard
  LogCapture log;
  struct Case {
    const char* name;
    uint32_t stream;
    const char* reason;  // part of the log line
    // Pushes over the connection; returns the viewer that carries on.
    std::function<ScriptedViewer&(ScriptedViewer&, const RDCConnectionPtr&, uint32_t)> push;
  } cases[] = {
      {"a write that fails", 41, "writing 'big.bin' failed",
       [&](ScriptedViewer& v, const RDCConnectionPtr&, uint32_t s) -> ScriptedViewer& {
         struct rlimit before {};
         getrlimit(RLIMIT_FSIZE, &before);
         struct rlimit small = before;
         small.rlim_cur = 64 << 10;
         auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
         setrlimit(RLIMIT_FSIZE, &small);
         v.Send(PushHeader(s, "small.txt"));
         v.Send(PushChunk(s, "fits"));
         v.Send(PushHeader(s, "big.bin"));
         for (int i = 0; i < 3; ++i) v.Send(PushChunk(s, std::string(40 << 10, 'b')));
         Sync(v);
         setrlimit(RLIMIT_FSIZE, &before);
         std::signal(SIGXFSZ, oldHandler);
         return v;
       }},
      {"a path that names a folder", 42, "'dir' could not be created",
       [&](ScriptedViewer& v, const RDCConnectionPtr&, uint32_t s) -> ScriptedViewer& {
         v.Send(PushHeader(s, "dir/a.txt"));
         v.Send(PushChunk(s, "in the folder"));
         v.Send(PushHeader(s, "dir"));
         v.Send(PushChunk(s, "cannot go into a folder"));
         return v;
       }},
      {"a transport cut in the middle of a file", 43, "the connection broke during the transfer",
       [&](ScriptedViewer& v, const RDCConnectionPtr& c, uint32_t s) -> ScriptedViewer& {
         auto other = std::make_shared<ScriptedViewer>();
         viewers_.push_back(other);
         server_->StartConnection(c, other->HostEnd(), 5);
         EXPECT_TRUE(Eventually([&] { return c->GetTransports().size() == 2; }));
         v.Send(PushHeader(s, "cut.bin"));
         v.Send(PushChunk(s, "first half, "));
         Sync(v);
         v.Close();
         // The rest follows once the host noticed, as it would over a link that took longer.
         const std::string refused = "(stream " + std::to_string(s) + ") refused";
         EXPECT_TRUE(Eventually([&] { return c->GetTransports().size() == 1 && log.Count(refused) > 0; }));
         other->Send(PushChunk(s, "second half"));
         return *other;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [v, c] = Connect();
    const fs::path folder = RDCServer::PushedFilesFolder(c->GetSerialNumber());
    const int writes = board_->WriteCount();
    ScriptedViewer& on = k.push(*v, c, k.stream);
    on.Send(PushHeader(k.stream, ""));
    Sync(on);
    EXPECT_EQ(log.Count(std::string("(stream ") + std::to_string(k.stream) + ") refused and removed: " + k.reason), 1u)
        << log.All();
    EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / std::to_string(k.stream)); }));
    // The next transfer is offered, and it is the only one that was.
    on.Send(PushHeader(k.stream + 100, "ok.txt"));
    on.Send(PushChunk(k.stream + 100, "whole"));
    on.Send(PushHeader(k.stream + 100, ""));
    const std::string ok = (folder / std::to_string(k.stream + 100) / "ok.txt").string();
    EXPECT_TRUE(Eventually([&] { return board_->Peek().files == std::vector<std::string>{ok}; }));
    EXPECT_EQ(board_->WriteCount(), writes + 1);
    EXPECT_EQ(ReadFile(ok), "whole");
    server_->TerminateConnection(c);
  }
}

// A file offered as a stream (FileStream) between the files of a push is not the pushed
// stream: the push's earlier folder still goes when it switches streams, and switching to
// an offered id and back does not start a transfer's count again.
TEST_F(HostServer, OfferedStreamsBetweenPushedFilesNeitherKeepFoldersNorResetTheCount) {
  auto [connected, c] = Connect();
  const auto v = connected;  // a variable of its own: the lambdas below take it by reference
  const fs::path folder = RDCServer::PushedFilesFolder(c->GetSerialNumber());
  auto offer = [&](uint32_t s) { v->Send(proto::MakeFileStream(proto::FileStreamType, s, nullptr, 0)); };
  for (uint32_t s = 20; s < 24; ++s) {
    v->Send(PushHeader(s, "f.txt"));
    v->Send(PushChunk(s, std::to_string(s)));
    offer(s + 1);
  }
  Sync(*v);
  EXPECT_EQ(ReadFile(folder / "23" / "f.txt"), "23");
  for (uint32_t s = 20; s < 23; ++s)
    EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / std::to_string(s)); })) << s;

  proto::PushLimits limits;
  limits.files = 3;
  limits.freeMargin = 0;
  server_->SetPushLimits(limits);
  for (int i = 0; i < 4; ++i) {
    v->Send(PushHeader(30, "g" + std::to_string(i)));
    v->Send(PushChunk(30, "x"));
    offer(31);
  }
  Sync(*v);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / "30"); }));
}

// The viewer side of this program keeps the files an operator received from other
// computers, and the virtual drive its tree, under the same root: a viewer of this computer
// that pushes with their ids, the end of its connection and the host's Stop leave them be.
TEST_F(HostServer, FilesOfTheViewerSideUnderTheRootOutliveTheHost) {
  const fs::path root = RDCServer::ReceivedFilesRoot();
  for (const char* sub : {"7", "8", ".rdcstream"}) fs::create_directories(root / sub);
  WriteFile(root / "7" / "received.txt", "operator's");
  WriteFile(root / "8" / "received.txt", "operator's");
  WriteFile(root / ".rdcstream" / "tree.txt", "drive");
  auto [v, c] = Connect();
  v->Send(PushHeader(7, "received.txt"));
  v->Send(PushChunk(7, "viewer's"));
  v->Send(PushHeader(8, "received.txt"));  // the push's earlier folder goes
  v->Send(PushChunk(8, "viewer's"));
  Sync(*v);
  const fs::path folder = RDCServer::PushedFilesFolder(c->GetSerialNumber());
  EXPECT_EQ(ReadFile(folder / "8" / "received.txt"), "viewer's");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder / "7"); }));
  server_->TerminateConnection(c);
  server_->Stop();
  EXPECT_EQ(ReadFile(root / "7" / "received.txt"), "operator's");
  EXPECT_EQ(ReadFile(root / "8" / "received.txt"), "operator's");
  EXPECT_EQ(ReadFile(root / ".rdcstream" / "tree.txt"), "drive");
  EXPECT_FALSE(fs::exists(root / "host"));
}

// A copied file goes whole to a viewer of the push protocol while content requests for the
// same file, offered as a stream too, are answered: neither moves the other's position.
TEST_F(HostServer, APushAndContentRequestsOfTheSameFileEachGetItsBytes) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [connected, c] = Connect();
  const auto v = connected;  // a variable of its own: the lambdas below take it by reference
  std::string content(3 << 20, '\0');
  uint32_t x = 12345;
  for (auto& ch : content) ch = char((x = x * 1103515245 + 12345) >> 24);
  const fs::path source = dir_.path() / "copied" / "big.bin";
  fs::create_directories(source.parent_path());
  WriteFile(source, content);
  platform::pasteboard::Contents copied;
  copied.hasFiles = true;
  copied.files = {source.string()};
  board_->WriteForeign(copied);
  ASSERT_TRUE(v->WaitForCount<proto::FileHeader>(1, 10000));
  const uint32_t stream = v->Of<proto::FileHeader>()[0].streamId;
  auto pushEnded = [&] {
    auto headers = v->Of<proto::FileHeader>();
    return headers.size() >= 2 && headers.back().path.empty();
  };
  // One request at a time while the push runs (about a third of a second at this quality).
  size_t asked = 0;
  for (uint64_t offset = 0; asked < 400 && !pushEnded(); offset = (offset + 777777) % content.size(), ++asked) {
    ASSERT_TRUE(v->Send(proto::MakeFileContentRequest(proto::FileContentRequestType, stream, 0, offset, 4096)));
    ASSERT_TRUE(v->WaitForCount<proto::FileContent>(asked + 1, 10000));
  }
  EXPECT_GT(asked, 5u) << "the requests ran beside the push";
  ASSERT_TRUE(Eventually(pushEnded, 30000));
  std::string pushed;
  for (const auto& chunk : v->Of<proto::FileChunk>())
    if (chunk.streamId == stream && chunk.data) pushed.append(chunk.data->begin(), chunk.data->end());
  EXPECT_TRUE(pushed == content) << "pushed " << pushed.size() << " of " << content.size() << " bytes, not the file's";
  for (const auto& answer : v->Of<proto::FileContent>()) {
    ASSERT_TRUE(answer.data);
    EXPECT_EQ(std::string(answer.data->begin(), answer.data->end()), content.substr(answer.offset, 4096))
        << answer.offset;
  }
}

TEST_F(HostServer, OnStopRunsOnceWhenTheLastTransportEnds) {
  std::atomic<int> stops{0};
  auto [v, c] = Connect([&] { ++stops; });
  v->Close();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  server_->TerminateConnection(c);
  server_->Stop();
  server_->Stop();
  EXPECT_EQ(stops.load(), 1);
  EXPECT_FALSE(c->HasTransports());
}

// A reader that used TLS keeps per-thread library state until its thread has ended: a
// program that exits right after Stop must find no reader left running.
TEST_F(HostServer, StopReturnsOnlyOnceEveryReaderThreadHasEnded) {
  for (int i = 0; i < 4; ++i) Connect();
  EXPECT_EQ(ThreadsNamed("rdc:host:host"), 4);
  server_->Stop();
  EXPECT_EQ(ThreadsNamed("rdc:host:host"), 0);
}

TEST_F(HostServer, MonitorChangesAreAnnouncedOnlyWhenTheListChanged) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  auto list = kit_->monitors;
  server_->UpdateMonitors(list);  // the first list recorded: a change
  ASSERT_TRUE(v->WaitForCount<proto::Monitors>(2));
  std::reverse(list.begin(), list.end());
  server_->UpdateMonitors(list);  // same records, other order
  list[0].Name[3] = 'X';          // one byte of one record
  server_->UpdateMonitors(list);
  ASSERT_TRUE(v->WaitForCount<proto::Monitors>(3));
  list.pop_back();
  server_->UpdateMonitors(list);
  ASSERT_TRUE(v->WaitForCount<proto::Monitors>(4));
  Sync(*v);
  auto all = v->Of<proto::Monitors>();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].monitors.size(), 1u);
}

TEST_F(HostServer, LaunchPausesCaptureUntilAViewerAttachesAndRestoresTweaksAfterTheLast) {
  server_->Launch(proto::VP8, 70, false, 20);
  auto manager = kit_->manager;
  ASSERT_TRUE(manager);
  EXPECT_TRUE(manager->paused);
  EXPECT_EQ(manager->frameMs.load(), 50);
  EXPECT_EQ(manager->mouseMs.load(), 33);
  EXPECT_FALSE(kit_->config->HasFrameChangedCallback());  // video: whole frames only
  desktop_->background = {{0, 5}};
  auto [v1, c1] = Connect();
  auto [v2, c2] = Connect();
  EXPECT_FALSE(manager->paused);
  Apply(*v1, {.disableUIEffects = true}, nullptr);
  // A still-image viewer: regions wanted.
  Apply(*v2, {.frameRate = 4, .disableUIEffects = false, .encoding = proto::Raw}, nullptr);
  EXPECT_EQ(manager->frameMs.load(), 250);
  EXPECT_TRUE(kit_->config->HasFrameChangedCallback());
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->background[0], 5u);  // the second viewer's 0 restored it
  Apply(*v1, {.disableUIEffects = true}, nullptr);
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->background[0], 0xB1ACu);
  server_->TerminateConnection(c2);  // the remaining viewer still wants them off
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->background[0], 0xB1ACu);
  EXPECT_FALSE(manager->paused);
  server_->TerminateConnection(c1);
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->background[0], 5u);
  EXPECT_TRUE(manager->paused);
}

TEST_F(HostServer, ReducedDisplayModesComeBackWhenTheHostStops) {
  using platform::x11::DisplayMode;
  desktop_->modes[7] = {DisplayMode{70, 3840, 2160, 60}, DisplayMode{72, 2560, 1440, 60}};
  desktop_->current[7] = desktop_->modes[7][0];
  server_->Launch(proto::VP8, 70, false, 10);
  auto [v, c] = Connect();
  Apply(*v, {.adjustResolution = true}, nullptr);
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->current[7].id, 72u);
  server_->Stop();
  kelmark::rdc::host::WaitInputIdle();
  EXPECT_EQ(desktop_->current[7].id, 70u);
}

// A 64 × 48 BGRA picture whose pixels tell their position.
std::vector<uint8_t> Picture(int w, int h, uint8_t salt) {
  std::vector<uint8_t> p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      q[0] = uint8_t(x * 3 + salt), q[1] = uint8_t(y * 5), q[2] = salt, q[3] = 0xFF;
    }
  return p;
}
SC::Image ImageOf(const std::vector<uint8_t>& p, int w, int h, int x = 0, int y = 0, int stride = 0) {
  SC::Image img;
  img.Bounds = {x, y, x + w, y + h};
  img.Width = w;
  img.Height = h;
  img.RowStride = stride ? stride : w * 4;
  img.Data = p.data();
  return img;
}

// The rectangles with pixels the viewer has received, in order.
std::vector<proto::FrameRect> DrawnRects(ScriptedViewer& v) {
  std::vector<proto::FrameRect> out;
  for (const auto& u : v.Of<proto::FrameUpdate>())
    for (const auto& r : u.rects)
      if (r.data) out.push_back(r);
  return out;
}

// The drawn rectangles of the video stream (a video viewer's first picture is a still image).
std::vector<proto::FrameRect> VideoRects(ScriptedViewer& v) {
  std::vector<proto::FrameRect> out;
  for (auto& r : DrawnRects(v))
    if (proto::IsVideoEncoding(proto::EncodingType(r.encoding))) out.push_back(r);
  return out;
}

TEST_F(HostServer, RawViewerGetsTheWholeFrameOnRequestThenOnlyChangedRegions) {
  server_->Launch(proto::Raw, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  Apply(*v, {.encoding = proto::Raw}, &wanted);
  const SC::Monitor m = kit_->monitors[0];
  auto first = Picture(64, 48, 1);
  server_->ProcessNewFrame(ImageOf(first, 64, 48), m, true);
  ASSERT_TRUE(v->WaitForCount<proto::FrameUpdate>(1));
  auto update = v->Of<proto::FrameUpdate>()[0];
  ASSERT_EQ(update.rects.size(), 1u);
  EXPECT_EQ(update.rects[0].monitorId, 11);
  EXPECT_EQ(update.rects[0].width, 64);
  EXPECT_EQ(update.rects[0].encoding, proto::Raw);
  ASSERT_TRUE(update.rects[0].data);
  EXPECT_EQ(*update.rects[0].data, first);

  // A change of a 4 × 3 area: the region travels alone.
  auto second = Picture(64, 48, 9);
  const int stride = 64 * 4;
  server_->ProcessFrameChanged(ImageOf({}, 0, 0), m, false);  // empty: ignored
  SC::Image region = ImageOf(second, 4, 3, 8, 6, stride);
  region.Data = second.data() + 6 * stride + 8 * 4;
  server_->ProcessFrameChanged(region, m, false);
  server_->ProcessNewFrame(ImageOf(second, 64, 48), m, true);
  ASSERT_TRUE(v->WaitForCount<proto::FrameUpdate>(2));
  update = v->Of<proto::FrameUpdate>()[1];
  ASSERT_EQ(update.rects.size(), 1u);
  const auto& r = update.rects[0];
  EXPECT_EQ(r.x, 8);
  EXPECT_EQ(r.y, 6);
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 3);
  ASSERT_TRUE(r.data);
  ASSERT_EQ(r.data->size(), 4u * 3 * 4);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(0, memcmp(r.data->data() + y * 16, second.data() + (6 + y) * stride + 8 * 4, 16)) << y;

  // A monitor the viewer does not want is never sent.
  server_->ProcessNewFrame(ImageOf(first, 32, 16), kit_->monitors[1], true);
  Sync(*v);
  EXPECT_EQ(v->Of<proto::FrameUpdate>().size(), 2u);
  EXPECT_TRUE(Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }));
}

TEST_F(HostServer, AnEndedViewerIsNotKeptByItsPendingRegions) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  Apply(*v, {.encoding = proto::JPEG}, &wanted);
  auto whole = Picture(64, 48, 4);
  server_->ProcessNewFrame(ImageOf(whole, 64, 48), kit_->monitors[0], true);  // the whole frame asked for
  ASSERT_TRUE(v->WaitForCount<proto::FrameUpdate>(1));
  auto picture = Picture(8, 8, 5);
  server_->ProcessFrameChanged(ImageOf(picture, 8, 8), kit_->monitors[0], false);  // waits for the next frame
  v->Close();
  ASSERT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
  RDCConnectionPtr ended = c;
  c.reset();
  EXPECT_TRUE(Eventually([&] { return ended.use_count() == 1; })) << ended.use_count() << " owners";
}

TEST_F(HostServer, AQualityCutMadeWhileDroppingAFrameIsToldToTheViewer) {
  server_->Launch(proto::VP8, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  // At 3 frames per second a lag of more than two unacknowledged frames counts as congestion:
  // the fourth frame is dropped and the quality cut on the way.
  Apply(*v, {.frameRate = 3, .encoding = proto::VP8}, &wanted);
  const size_t settings = v->Of<proto::Settings>().size();
  auto picture = Picture(64, 48, 2);
  for (int i = 0; i < 5; ++i) {
    server_->ProcessNewFrame(ImageOf(picture, 64, 48), kit_->monitors[0], true);
    ASSERT_TRUE(Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }));
  }
  ASSERT_TRUE(v->WaitForCount<proto::Settings>(settings + 1));
  const std::optional<uint8_t> told = v->Of<proto::Settings>().back().stream.quality;
  ASSERT_TRUE(told);
  EXPECT_LT(*told, 70);
  EXPECT_EQ(c->Quality.load(), *told);
  // Sent is not yet read by the viewer: wait for the four frames (beside them the empty
  // updates of a quiet monitor may come); the dropped fifth is never sent.
  auto frames = [&, v = v] {
    size_t n = 0;
    for (const auto& u : v->Of<proto::FrameUpdate>()) n += u.rects.empty() ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return frames() >= 4; }));
  EXPECT_EQ(frames(), 4u);
}

// A video frame the congested codec dropped is the screen's last picture once changes stop:
// the passes over the still screen send it, and the viewer decodes that picture, not the
// one before.
// The first pass after a viewer asked for a whole frame reports the whole monitor as a
// region and then as the frame: the viewer gets it once, and a whole frame
// whose request an older pass's encode took in between still goes.
TEST_F(HostServer, AViewerWaitingForAWholeFrameGetsItWithoutTheSamePassesRegions) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  Apply(*v, {.encoding = proto::JPEG}, &wanted);
  const SC::Monitor m = kit_->monitors[0];
  auto settled = [&] { return Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }); };
  auto frames = [v = v] { return DrawnRects(*v); };
  const auto first = Picture(64, 48, 6), second = Picture(64, 48, 7);
  server_->ProcessFrameChanged(ImageOf(first, 64, 48), m, false);
  server_->ProcessNewFrame(ImageOf(first, 64, 48), m, true);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return frames().size() >= 1; }));
  Sync(*v);
  auto got = frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].width, 64);
  EXPECT_EQ(got[0].height, 48);
  auto decoder = CreateRDCCodec(proto::JPEG, 10, 70, false);
  std::vector<uint8_t> picture(64 * 48 * 4);
  ASSERT_TRUE(decoder->Decode(got[0].data->data(), got[0].data->size(), picture.data(), picture.size()));

  // Asked for again; an older pass's encode takes the request after this pass's regions.
  v->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
  Sync(*v);
  server_->ProcessFrameChanged(ImageOf(second, 64, 48), m, false);
  c->FrameRequests[11] = false;  // nothing else runs: the encoder and sender are idle
  server_->ProcessNewFrame(ImageOf(second, 64, 48), m, true);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return frames().size() >= 2; }));
  got = frames();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].width, 64);
  EXPECT_EQ(got[1].height, 48);
}

TEST_F(HostServer, ADroppedVideoFrameIsSentOnceTheScreenIsStill) {
  server_->Launch(proto::VP8, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  Apply(*v, {.frameRate = 3, .encoding = proto::VP8}, &wanted);  // at 3 fps the fourth unacknowledged frame drops
  const SC::Monitor m = kit_->monitors[0];
  auto solid = [](uint8_t b, uint8_t g, uint8_t r) {
    std::vector<uint8_t> p(64 * 48 * 4);
    for (size_t i = 0; i < p.size(); i += 4) p[i] = b, p[i + 1] = g, p[i + 2] = r, p[i + 3] = 0xFF;
    return p;
  };
  const auto before = solid(0, 0, 220), last = solid(220, 30, 0);
  auto settled = [&] { return Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }); };
  auto frames = [v = v] { return VideoRects(*v); };
  // The first pass's picture goes as a still image; the video stream starts with the next.
  server_->ProcessNewFrame(ImageOf(before, 64, 48), m, true);
  ASSERT_TRUE(settled());
  for (int i = 0; i < 3; ++i) {
    server_->ProcessNewFrame(ImageOf(before, 64, 48), m, true);
    ASSERT_TRUE(settled());
  }
  server_->ProcessNewFrame(ImageOf(last, 64, 48), m, true);  // dropped
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return frames().size() >= 3; }));
  ASSERT_EQ(frames().size(), 3u);
  // The kit's passes over the still screen: the picture goes out within a few of them.
  for (int pass = 0; pass < 6 && frames().size() < 4; ++pass) {
    server_->ProcessNewFrame(ImageOf(last, 64, 48), m, false);
    ASSERT_TRUE(settled());
    Eventually([&] { return frames().size() >= 4; }, 200);
  }
  const auto got = frames();
  ASSERT_EQ(got.size(), 4u);
  auto decoder = CreateRDCCodec(proto::VP8, 3, 70, false);
  ASSERT_TRUE(decoder);
  std::vector<uint8_t> picture(64 * 48 * 4);
  for (const auto& r : got) {
    ASSERT_EQ(r.encoding, proto::VP8);
    ASSERT_TRUE(decoder->Decode(r.data->data(), r.data->size(), picture.data(), picture.size()));
  }
  const uint8_t* centre = picture.data() + (24 * 64 + 32) * 4;
  EXPECT_GT(centre[0], 160) << "blue of the last picture";
  EXPECT_LT(centre[2], 60) << "red of the picture before";
  // A still screen with nothing new sends nothing more.
  server_->ProcessNewFrame(ImageOf(last, 64, 48), m, false);
  ASSERT_TRUE(settled());
  Sync(*v);
  EXPECT_EQ(frames().size(), 4u);
  // New settings make the codec afresh: its first frame, of the still screen, goes out and
  // starts a stream that a new decoder reads.
  Apply(*v, {.quality = 50}, nullptr);
  server_->ProcessNewFrame(ImageOf(last, 64, 48), m, false);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return frames().size() >= 5; }));
  auto restarted = CreateRDCCodec(proto::VP8, 3, 50, false);
  ASSERT_TRUE(restarted);
  const auto first = frames().back();
  ASSERT_TRUE(restarted->Decode(first.data->data(), first.data->size(), picture.data(), picture.size()));
  EXPECT_GT(centre[0], 160);
}

// The viewer asks for whole frames several times at start-up and whenever its watchdog fires,
// and repeats its settings: the video encoder made for the first frame stays, and answers
// each request with a key frame that continues the stream's numbering.
TEST_F(HostServer, WholeFrameRequestsAndRepeatedSettingsKeepTheVideoEncoder) {
  server_->Launch(proto::VP8, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  Apply(*v, {.frameRate = 10, .encoding = proto::VP8}, &wanted);
  for (int i = 0; i < 2; ++i) v->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
  Sync(*v);
  const SC::Monitor m = kit_->monitors[0];
  auto settled = [&] { return Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }); };
  auto frames = [v = v] { return VideoRects(*v); };
  const auto first = Picture(64, 48, 2), second = Picture(64, 48, 3);
  server_->ProcessNewFrame(ImageOf(first, 64, 48), m, true);  // the first picture, a still image
  ASSERT_TRUE(settled());
  server_->ProcessNewFrame(ImageOf(first, 64, 48), m, false);  // the video stream's first frame
  ASSERT_TRUE(settled());
  const std::shared_ptr<RDCICodec> codec = c->GetCodec(11);
  server_->ProcessNewFrame(ImageOf(second, 64, 48), m, true);
  ASSERT_TRUE(settled());
  Apply(*v, {.frameRate = 10}, nullptr);
  v->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
  Sync(*v);
  EXPECT_EQ(c->GetCodec(11).get(), codec.get());
  server_->ProcessNewFrame(ImageOf(second, 64, 48), m, false);  // the still screen, asked for whole
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return frames().size() >= 3; }));
  const auto got = frames();
  ASSERT_EQ(got.size(), 3u);
  auto decoder = CreateRDCCodec(proto::VP8, 10, 70, false);
  ASSERT_TRUE(decoder);
  std::vector<uint8_t> picture(64 * 48 * 4);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].frameNumber, got[0].frameNumber + i);  // one stream, not a new one from 0
    EXPECT_EQ((got[i].data->data()[0] & 1) == 0, i != 1) << "a VP8 key frame has bit 0 clear";
    EXPECT_TRUE(decoder->Decode(got[i].data->data(), got[i].data->size(), picture.data(), picture.size()));
  }
}

// A video viewer's first picture goes as a still image, at once; the video stream follows on
// the next pass over the still screen, starting with a key frame of the same picture.
void HostServer::FirstPictureThenOwn(proto::EncodingType own, proto::EncodingType first, int tolerance) {
  server_->Launch(own, 70, false, 10);
  auto [connected, c] = Connect();
  auto v = connected;
  std::set<int32_t> wanted = {11};
  Apply(*v, {.encoding = own}, &wanted);
  const SC::Monitor m = kit_->monitors[0];
  auto settled = [&] { return Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }); };
  std::vector<uint8_t> screen(64 * 48 * 4);
  for (size_t i = 0; i < screen.size(); i += 4) screen[i] = 30, screen[i + 1] = 200, screen[i + 2] = 90, screen[i + 3] = 0xFF;
  server_->ProcessNewFrame(ImageOf(screen, 64, 48), m, true);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return DrawnRects(*v).size() >= 1; }));
  // A video viewer gets the still screen as its stream's first frame; a still-image viewer
  // gets a whole frame when it asks again.
  if (!proto::IsVideoEncoding(own)) Apply(*v, {.encoding = own}, &wanted);
  server_->ProcessNewFrame(ImageOf(screen, 64, 48), m, false);
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Eventually([&] { return DrawnRects(*v).size() >= 2; }));
  const auto got = DrawnRects(*v);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].encoding, first);
  ASSERT_EQ(got[1].encoding, own);
  for (const auto& r : got) {
    SCOPED_TRACE(r.encoding);
    EXPECT_EQ(r.width, 64);
    EXPECT_EQ(r.height, 48);
    auto decoder = CreateRDCCodec(r.encoding, 10, 70, false);  // a fresh decoder: a stream starts here
    ASSERT_TRUE(decoder);
    std::vector<uint8_t> picture(64 * 48 * 4);
    ASSERT_TRUE(decoder->Decode(r.data->data(), r.data->size(), picture.data(), picture.size()));
    const uint8_t* centre = picture.data() + (24 * 64 + 32) * 4;
    EXPECT_NEAR(centre[0], 30, tolerance);
    EXPECT_NEAR(centre[1], 200, tolerance);
    EXPECT_NEAR(centre[2], 90, tolerance);
  }
  // The viewer's acknowledgement of the first picture leaves its own codec in place.
  Sync(*v);
  EXPECT_EQ(c->GetCodec(11)->GetEncodingType(), own);
}

// A viewer's first picture of a monitor goes in an encoding quicker to make and to show where
// its own is slow: a video viewer's as a JPEG image, then its stream; a PNG viewer's as QOI
// (the same pixels), then PNG again.
TEST_F(HostServer, AVideoViewersFirstPictureIsAStillImageAndTheStreamFollows) {
  FirstPictureThenOwn(proto::H264, proto::JPEG, 16);
}
TEST_F(HostServer, APngViewersFirstPictureIsLosslessQoiThenPng) { FirstPictureThenOwn(proto::PNG, proto::QOI, 0); }

// A viewer that starts wanting a monitor finds its picture memory made ready while the
// capture runs, and the first pass, even one the kit marks unchanged, still reaches it.
TEST_F(HostServer, ANewlyWantedMonitorsPictureMemoryIsReadyBeforeItsFirstCapture) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [connected, c] = Connect();
  auto viewer = connected;
  const SC::Monitor m = kit_->monitors[0];
  const size_t bytes = size_t(m.Width) * size_t(m.Height) * 4;
  EXPECT_FALSE(server_->HasPictureMemory(m.Id, bytes));
  std::set<int32_t> wanted = {m.Id};
  Apply(*viewer, {.encoding = proto::JPEG}, &wanted);
#if !VN_TEST_TSAN  // a race-checked build's pools hand out fresh buffers only
  ASSERT_TRUE(Eventually([&] { return server_->HasPictureMemory(m.Id, bytes); }));
#endif
  auto picture = Picture(m.Width, m.Height, 1);
  server_->ProcessNewFrame(ImageOf(picture, m.Width, m.Height), m, false);
  ASSERT_TRUE(Eventually([&] { return DrawnRects(*viewer).size() >= 1; }));
  EXPECT_EQ(DrawnRects(*viewer)[0].width, m.Width);
}

// Changes travel as regions without a whole-frame copy; a whole frame asked for later is the
// current picture, and it takes no region from another viewer of the same monitor.
TEST_F(HostServer, AWholeFrameAskedForAfterRegionsIsTheCurrentPictureAndOtherViewersKeepTheirRegions) {
  server_->Launch(proto::Raw, 70, false, 10);
  const SC::Monitor m = kit_->monitors[0];
  const int stride = 64 * 4;
  // The updates that carry pixels (a quiet monitor's empty updates may come between).
  auto drawn = [](ScriptedViewer& v) {
    std::vector<proto::FrameUpdate> out;
    for (auto& u : v.Of<proto::FrameUpdate>())
      if (!u.rects.empty() && u.rects[0].data) out.push_back(u);
    return out;
  };
  auto waitDrawn = [&](ScriptedViewer& v, size_t n) { return Eventually([&] { return drawn(v).size() >= n; }); };
  std::set<int32_t> wanted = {11};
  auto [a, ca] = Connect();
  auto [b, cb] = Connect();
  Apply(*a, {.encoding = proto::Raw}, &wanted);
  Apply(*b, {.encoding = proto::Raw}, &wanted);
  auto picture = Picture(64, 48, 1);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, true);  // both asked for the first frame
  ASSERT_TRUE(waitDrawn(*a, 1));
  ASSERT_TRUE(waitDrawn(*b, 1));
  // Each viewer in turn asks for a whole frame while a region changes: the asking one gets
  // the picture with the change, the other the region.
  for (int round = 0; round < 2; ++round) {
    ScriptedViewer& asking = round == 0 ? *a : *b;
    ScriptedViewer& other = round == 0 ? *b : *a;
    const size_t askingBefore = drawn(asking).size();
    const size_t otherBefore = drawn(other).size();
    // A change sent as a region (nothing asks for a whole frame).
    picture = Picture(64, 48, uint8_t(40 + round * 2));
    SC::Image region = ImageOf(picture, 4, 3, 8 + round, 6, stride);
    region.Data = picture.data() + 6 * stride + (8 + round) * 4;
    server_->ProcessFrameChanged(region, m, false);
    server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, true);
    ASSERT_TRUE(waitDrawn(asking, askingBefore + 1));
    ASSERT_TRUE(waitDrawn(other, otherBefore + 1));
    // Then another change arrives together with a request for the whole frame.
    asking.Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
    Sync(asking);
    picture = Picture(64, 48, uint8_t(41 + round * 2));
    region = ImageOf(picture, 5, 2, 20, 30 + round, stride);
    region.Data = picture.data() + (30 + round) * stride + 20 * 4;
    server_->ProcessFrameChanged(region, m, false);
    server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, true);
    ASSERT_TRUE(waitDrawn(asking, askingBefore + 2));
    ASSERT_TRUE(waitDrawn(other, otherBefore + 2)) << "round " << round;
    const auto whole = drawn(asking).back();
    ASSERT_EQ(whole.rects.size(), 1u);
    ASSERT_EQ(whole.rects[0].width, 64);
    ASSERT_TRUE(whole.rects[0].data);
    EXPECT_EQ(*whole.rects[0].data, picture) << "round " << round;
    const auto part = drawn(other).back();
    ASSERT_EQ(part.rects.size(), 1u);
    EXPECT_EQ(part.rects[0].x, 20);
    EXPECT_EQ(part.rects[0].width, 5);
  }
  // A request on a still screen after regions only: the pass that follows sends the picture
  // as it is now, not the last whole copy.
  const size_t before = drawn(*a).size();
  picture = Picture(64, 48, 77);
  SC::Image region = ImageOf(picture, 64, 48);
  server_->ProcessFrameChanged(region, m, false);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, true);
  ASSERT_TRUE(waitDrawn(*a, before + 1));
  a->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
  Sync(*a);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, false);
  ASSERT_TRUE(waitDrawn(*a, before + 2));
  const auto whole = drawn(*a)[before + 1];
  ASSERT_EQ(whole.rects.size(), 1u);
  ASSERT_TRUE(whole.rects[0].data);
  EXPECT_EQ(*whole.rects[0].data, picture);

  // A region of the second monitor waits while the first goes whole: it is not dropped.
  std::set<int32_t> both = {11, 12};
  Apply(*a, {}, &both);  // asks for both whole
  auto small = Picture(32, 16, 5);
  server_->ProcessNewFrame(ImageOf(small, 32, 16), kit_->monitors[1], true);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, false);
  // Encoding that falls behind drops the frame waiting (here the second monitor's, when the
  // first's pass comes before it was taken); a whole frame asked for stays asked for and goes
  // with that monitor's next pass, which capture brings at its next tick: so do the passes here.
  ScriptedViewer& first = *a;
  ASSERT_TRUE(Eventually(
      [&] {
        if (drawn(first).size() >= before + 4) return true;
        server_->ProcessNewFrame(ImageOf(small, 32, 16), kit_->monitors[1], false);
        server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, false);
        return false;
      },
      20000, 100));
  ASSERT_EQ(drawn(*a).size(), before + 4);
  small = Picture(32, 16, 6);
  SC::Image part = ImageOf(small, 2, 2, 3, 4, 32 * 4);
  part.Data = small.data() + 4 * 32 * 4 + 3 * 4;
  server_->ProcessFrameChanged(part, kit_->monitors[1], false);
  a->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 64, 48));
  Sync(*a);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), m, false);
  ASSERT_TRUE(waitDrawn(*a, before + 5));
  server_->ProcessNewFrame(ImageOf(small, 32, 16), kit_->monitors[1], true);
  ASSERT_TRUE(waitDrawn(*a, before + 6)) << "the second monitor's region was dropped";
  const auto late = drawn(*a)[before + 5];
  ASSERT_EQ(late.rects.size(), 1u);
  EXPECT_EQ(late.rects[0].monitorId, 12);
  EXPECT_EQ(late.rects[0].width, 2);
}

// A viewer that takes nothing has at most the bounded number of frame updates queued for
// it, however many passes change the screen; the changes gather meanwhile (as regions, or
// past their bound as a whole frame), and once it reads again its picture is the screen's.
TEST_F(HostServer, AViewerThatDoesNotReadHasBoundedUpdatesQueuedAndThenGetsTheCurrentPicture) {
  server_->Launch(proto::Raw, 70, false, 10);
  const int w = 640, h = 480, stride = w * 4;  // one raw frame fills the socket's buffer
  kit_->monitors[0].Width = w;
  kit_->monitors[0].Height = h;
  const SC::Monitor m = kit_->monitors[0];
  // The viewer's picture: its raw rectangles drawn in order.
  auto shown = [&](ScriptedViewer& v) {
    std::vector<uint8_t> canvas(size_t(stride) * h);
    for (const auto& r : DrawnRects(v)) {
      if (r.monitorId != 11 || r.x + r.width > w || r.y + r.height > h || r.data->size() < size_t(r.width) * r.height * 4)
        continue;
      for (int y = 0; y < r.height; ++y)
        memcpy(&canvas[size_t(r.y + y) * stride + r.x * 4], r.data->data() + size_t(y) * r.width * 4, r.width * 4);
    }
    return canvas;
  };
  struct Case {
    const char* name;
    std::function<SC::ImageRect(int pass)> changed;
  } cases[] = {
      {"stripes gathered as regions", [&](int pass) { return SC::ImageRect{0, pass * 16 % h, w, pass * 16 % h + 16}; }},
      // No region covers an earlier one: what gathers passes the regions' bound.
      {"overlapping regions past their bound, then a whole frame",
       [&](int pass) { return SC::ImageRect{pass, 0, pass + w - 40, h}; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto [v, c] = Connect();
    std::set<int32_t> wanted = {11};
    Apply(*v, {.encoding = proto::Raw}, &wanted);
    auto screen = Picture(w, h, 1);
    server_->ProcessNewFrame(ImageOf(screen, w, h), m, true);
    ASSERT_TRUE(Eventually([&, v = v] { return !DrawnRects(*v).empty(); }));
    v->Pause();
    uint64_t sends = 0, updates = 0;
    for (int pass = 0; pass < 40; ++pass) {
      const SC::ImageRect r = k.changed(pass);
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) {
          uint8_t* p = &screen[size_t(y) * stride + x * 4];
          p[0] = uint8_t(pass * 7), p[1] = uint8_t(x + pass), p[2] = uint8_t(y), p[3] = 0xFF;
        }
      SC::Image region = ImageOf(screen, r.right - r.left, r.bottom - r.top, r.left, r.top, stride);
      region.Data = screen.data() + size_t(r.top) * stride + r.left * 4;
      server_->ProcessFrameChanged(region, m, false);
      server_->ProcessNewFrame(ImageOf(screen, w, h), m, true);
      ASSERT_TRUE(Eventually([&] { return server_->PendingEncodes() == 0; }));
      sends = std::max(sends, server_->QueuedSends());
      updates = std::max(updates, c->QueuedFrameUpdates.load());
    }
    EXPECT_LE(updates, RDCServer::kMaxQueuedFrameUpdates);
    EXPECT_LE(sends, RDCServer::kMaxQueuedFrameUpdates);
    v->Resume();
    // The capture's passes over the now still screen send what gathered.
    EXPECT_TRUE(Eventually(
        [&, v = v] {
          server_->ProcessNewFrame(ImageOf(screen, w, h), m, false);
          return shown(*v) == screen;
        },
        10000, 50));
    // What gathered came in updates of bounded size: the regions past their bound gave way
    // to a whole frame.
    for (const auto& u : v->Of<proto::FrameUpdate>()) {
      size_t bytes = 0;
      for (const auto& r : u.rects) bytes += r.data ? r.data->size() : 0;
      EXPECT_LE(bytes, RDCServer::kMaxGatheredRegionBytes + size_t(stride) * h);
    }
    server_->TerminateConnection(c);
  }
}

TEST_F(HostServer, EncodingKeepsAtMostOneFrameWaiting) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  std::set<int32_t> wanted = {11};
  kit_->monitors[0].Width = 1920;
  kit_->monitors[0].Height = 1080;
  Apply(*v, {.encoding = proto::VP8}, &wanted);
  auto big = Picture(1920, 1080, 3);
  uint64_t most = 0;
  for (int i = 0; i < 12; ++i) {
    server_->ProcessNewFrame(ImageOf(big, 1920, 1080), kit_->monitors[0], true);
    most = std::max(most, server_->PendingEncodes());
  }
  EXPECT_LE(most, 3u);  // counted before the oldest waiting one is dropped
  ASSERT_TRUE(Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }, 10000));
  // What was sent may still be on its way to the viewer.
  EXPECT_TRUE(Eventually([&, v = v] { return !v->Of<proto::FrameUpdate>().empty(); }));
  const size_t sent = v->Of<proto::FrameUpdate>().size();
  EXPECT_LT(sent, 12u);
}

// A still screen: the kit keeps delivering its picture marked unchanged, and the viewer is
// told every 1.5 s that the monitor is quiet, also after the host had to drop waiting work
// (the armed re-send with it) while a requested whole frame was being encoded.
TEST_F(HostServer, AStillMonitorIsToldQuietForAsLongAsCaptureRuns) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  kit_->monitors[0].Width = 1920;
  kit_->monitors[0].Height = 1080;
  std::set<int32_t> wanted = {11};
  Apply(*v, {.encoding = proto::JPEG}, &wanted);
  const SC::Monitor m = kit_->monitors[0];
  auto big = Picture(1920, 1080, 4);
  const SC::Image image = ImageOf(big, 1920, 1080);
  server_->ProcessNewFrame(image, m, true);
  ASSERT_TRUE(Eventually([&] { return server_->PendingEncodes() == 0 && server_->QueuedSends() == 0; }, 10000));
  v->Send(proto::MakeFrameUpdateRequest(false, 11, 0, 0, 1920, 1080));
  Sync(*v);
  for (int i = 0; i < 12; ++i) server_->ProcessNewFrame(image, m, false);  // piles up behind the whole frame

  auto quiet = [&, v = v] {
    size_t n = 0;
    for (const auto& u : v->Of<proto::FrameUpdate>()) n += u.rects.size() == 1 && !u.rects[0].data ? 1 : 0;
    return n;
  };
  const size_t before = quiet();
  std::atomic<bool> run{true};
  std::thread passes([&] {  // the kit's passes over the still screen
    while (run) {
      server_->ProcessNewFrame(image, m, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const bool told = Eventually([&] { return quiet() >= before + 2; }, 15000);
  run = false;
  passes.join();
  EXPECT_TRUE(told) << quiet() - before << " quiet updates";
}

// The kit reports a failing monitor once per resume, and capture runs on while a second
// viewer attaches: the host tells each viewer that starts wanting a monitor still failing,
// once, until the monitor captures again; after a pause the kit's next report counts.
TEST_F(HostServer, AViewerThatStartsWantingAFailingMonitorIsToldItsCodeOnce) {
  server_->Launch(proto::JPEG, 70, false, 10);
  const SC::Monitor failing = kit_->monitors[0];
  const std::set<int32_t> wanted = {11, 12}, other = {12};
  auto failures = [](ScriptedViewer& v) {
    std::vector<std::pair<int32_t, uint32_t>> out;
    for (const auto& f : v.Of<proto::CaptureFailed>()) out.emplace_back(f.monitorId, f.code);
    return out;
  };
  using Reports = std::vector<std::pair<int32_t, uint32_t>>;
  auto [v1, c1] = Connect();
  Apply(*v1, {}, &wanted);
  server_->ProcessCaptureFail(failing, 7);
  ASSERT_TRUE(v1->WaitForCount<proto::CaptureFailed>(1));

  // A second viewer: told once it wants the monitor (the report follows the Settings reply,
  // so the next reply shows nothing more came), not again for the same or another list.
  auto [v2, c2] = Connect();
  Apply(*v2, {}, &other);
  Sync(*v2);
  EXPECT_TRUE(failures(*v2).empty());
  Apply(*v2, {}, &wanted);
  Apply(*v2, {}, &wanted);
  EXPECT_EQ(failures(*v2), (Reports{{11, 7}}));
  EXPECT_EQ(failures(*v1), (Reports{{11, 7}}));

  // A frame ends the failure: a viewer arriving after it hears nothing; the kit's next report
  // reaches everyone who wants the monitor.
  auto picture = Picture(64, 48, 4);
  server_->ProcessNewFrame(ImageOf(picture, 64, 48), failing, true);
  auto [v3, c3] = Connect();
  Apply(*v3, {}, &wanted);
  Sync(*v3);
  EXPECT_TRUE(failures(*v3).empty());
  server_->ProcessCaptureFail(failing, 9);
  ASSERT_TRUE(v3->WaitForCount<proto::CaptureFailed>(1));
  ASSERT_TRUE(v2->WaitForCount<proto::CaptureFailed>(2));
  ASSERT_TRUE(v1->WaitForCount<proto::CaptureFailed>(2));
  EXPECT_EQ(failures(*v1), (Reports{{11, 7}, {11, 9}}));

  // Capture pauses with the last viewer; the kit reports again after resuming, so nothing
  // old is told to the next viewer.
  for (const auto& c : {c1, c2, c3}) server_->TerminateConnection(c);
  ASSERT_TRUE(kit_->manager->paused);
  auto [v4, c4] = Connect();
  Apply(*v4, {}, &wanted);
  Sync(*v4);
  EXPECT_TRUE(failures(*v4).empty());
}

TEST_F(HostServer, PointerGoesToViewersAtOnceAndItsImageToLaterOnes) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v1, c1] = Connect();
  std::vector<uint8_t> cursor(16 * 16 * 4, 0x7F);
  SC::Image img = ImageOf(cursor, 16, 16);
  SC::MousePoint p;
  p.Position = {300, 200};
  p.HotSpot = {3, 4};
  server_->ProcessMouseChanged(&img, p);
  ASSERT_TRUE(v1->WaitForCount<proto::PointerImage>(1));
  auto pos = v1->Of<proto::PointerPosition>();
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].x, 300);
  auto [v2, c2] = Connect();
  ASSERT_TRUE(v2->WaitForCount<proto::PointerImage>(1));
  auto pi = v2->Of<proto::PointerImage>()[0];
  EXPECT_EQ(pi.hotX, 3);
  EXPECT_EQ(pi.hotY, 4);
  EXPECT_EQ(pi.width, 16);
  ASSERT_TRUE(pi.pixels);
  EXPECT_EQ(*pi.pixels, cursor);
}

TEST_F(HostServer, ClipboardTextTravelsBothWays) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  platform::pasteboard::Contents foreign;
  foreign.hasText = true;
  foreign.text = "from the host";
  board_->WriteForeign(foreign);
  ASSERT_TRUE(v->WaitForCount<proto::ClipboardText>(1));
  EXPECT_EQ(v->Of<proto::ClipboardText>()[0].text, "from the host");
  v->Send(proto::MakeClipboardText(proto::viewer::ClipboardText, "from the viewer"));
  ASSERT_TRUE(Eventually([&] { return board_->Peek().text == "from the viewer"; }));
}

TEST_F(HostServer, ShortRawClipboardImageClosesTheConnection) {
  server_->Launch(proto::JPEG, 70, false, 10);
  auto [v, c] = Connect();
  auto m = kelmark::rdc::utils::MakeBuffer(20 + 10);
  (*m)[0] = proto::viewer::ClipboardImage;
  uint16_t w = 4, h = 4;
  memcpy(m->data() + 4, &w, 2);
  memcpy(m->data() + 6, &h, 2);
  (*m)[8] = 4;
  uint32_t n = 10;  // 4 × 4 × 4 bytes promised
  memcpy(m->data() + 16, &n, 4);
  v->Send(m);
  ASSERT_TRUE(Eventually([&, v = v] { return v->Closed(); }));
  EXPECT_FALSE(board_->Peek().hasImage);
  EXPECT_TRUE(Eventually([&] { return server_->ConnectionCount() == 0; }));
}

}  // namespace
