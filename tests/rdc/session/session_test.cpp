// The viewer session against a scripted host over socket pairs: opening, monitors, frame
// acknowledgements, back-pressure, the frame watchdog, the capture-failure drain, shutdown.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>

#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/Net/TCP.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "tests/rdc/session/SessionHarness.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/Wait.h"

namespace proto = kelmark::rdc::protocol;
using namespace vn::test;
using hostmsg::MonitorRecord;
using hostmsg::RawRect;

namespace {

const std::vector<MonitorRecord> kTwoMonitors = {{1, 0, 0, 0, 64, 48, 192, "left"},
                                                 {2, 1, 64, 0, 32, 32, 96, "right"}};

std::vector<std::pair<int32_t, uint32_t>> Acks(RdcHostFixture& host) {
  std::vector<std::pair<int32_t, uint32_t>> out;
  for (auto& a : host.Of<proto::FrameAck>()) out.emplace_back(a.monitorId, a.frameNumber);
  return out;
}

size_t FrameCount(FakeFrontend& fe) {
  std::lock_guard<std::mutex> l(fe.log.lock);
  return fe.log.frames.size();
}

size_t CursorPositionCount(FakeFrontend& fe) {
  std::lock_guard<std::mutex> l(fe.log.lock);
  return fe.log.cursorPositions.size();
}

std::vector<int> Errors(FakeFrontend& fe) {
  std::lock_guard<std::mutex> l(fe.log.lock);
  return fe.log.errors;
}

// A JPEG of w × h pixels of one grey level.
std::vector<uint8_t> JpegOf(int w, int h, uint8_t grey) {
  auto encoder = CreateRDCCodec(proto::JPEG, 10, 90, false);
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4, grey);
  size_t outSize = 0;
  EXPECT_TRUE(encoder->Encode(w, h, nullptr, 0, nullptr, outSize));  // the size query
  std::vector<uint8_t> out(outSize);
  EXPECT_TRUE(encoder->Encode(w, h, pixels.data(), pixels.size(), out.data(), outSize));
  out.resize(outSize);
  return out;
}

}  // namespace

TEST(ViewerSession, OpensWithVersionByteAndOneFrontendPerMonitor) {
  SessionHarness h;
  h.Connect();
  ASSERT_TRUE(h.host.WaitForCount<proto::ProtocolVersion>(1));
  ASSERT_TRUE(std::holds_alternative<proto::ProtocolVersion>(h.host.Messages().front()));
  EXPECT_EQ(h.host.Of<proto::ProtocolVersion>()[0].version, 2);

  h.ListMonitors(kTwoMonitors);
  ASSERT_EQ(h.Frontends().size(), 2u);
  auto m1 = h.Find(1)->log.monitors.at(0);
  EXPECT_EQ(m1.Width, 64);
  EXPECT_EQ(m1.Adapter, 0x7FFFFFFF);
  EXPECT_FLOAT_EQ(m1.Scaling, 2.0f);
  EXPECT_STREQ(m1.DisplayName, "left");
  auto m2 = h.Find(2)->log.monitors.at(0);
  EXPECT_EQ(m2.OffsetX, 64);
  ASSERT_TRUE(Eventually([&] { return h.Events().size() == 2; }));
  auto events = h.Events();
  EXPECT_EQ(events[0].id, 1);
  EXPECT_TRUE(events[0].windowOpen);
  EXPECT_EQ(events[0].code, 0u);

  // A list without monitor 2 hides its window and reports it without one; the front end stays.
  h.host.Send(hostmsg::Monitors({kTwoMonitors[0]}));
  ASSERT_TRUE(h.Find(2)->log.WaitFor([](FrontendLog& l) { return l.hides == 1; }));
  ASSERT_TRUE(Eventually([&] { return h.Events().size() == 4; }));
  EXPECT_EQ(h.Events()[3].id, 2);
  EXPECT_FALSE(h.Events()[3].windowOpen);
  EXPECT_EQ(h.session->GetFrontends().size(), 2u);
  // Listed again, it is shown through a monitor change.
  h.host.Send(hostmsg::Monitors(kTwoMonitors));
  EXPECT_TRUE(h.Find(2)->log.WaitFor([](FrontendLog& l) { return l.monitors.size() == 2; }));
}

TEST(ViewerSession, OneMonitorsMessageOpensAtMostSixteenWindows) {
  SessionHarness h;
  h.Connect();
  std::vector<MonitorRecord> many;
  for (int i = 0; i < 20; ++i) many.push_back({i + 1, i, static_cast<int16_t>(i * 10), 0, 10, 10, 96, ""});
  h.host.Send(hostmsg::Monitors(many));
  h.host.Send(hostmsg::PointerPosition(0, 0));  // a marker: handled after the monitor list
  ASSERT_TRUE(Eventually([&] { return h.Find(1) && CursorPositionCount(*h.Find(1)) > 0; }));
  EXPECT_EQ(h.Frontends().size(), RDCClientBackend::kMaxMonitorWindows);

  // Later lists naming other monitors do not add windows past the same bound.
  std::vector<MonitorRecord> others;
  for (int i = 0; i < 4; ++i) others.push_back({100 + i, i, static_cast<int16_t>(i * 10), 0, 10, 10, 96, ""});
  h.host.Send(hostmsg::Monitors(others));
  h.host.Send(hostmsg::PointerPosition(1, 1));
  ASSERT_TRUE(Eventually([&] { return CursorPositionCount(*h.Find(1)) >= 2; }));
  EXPECT_EQ(h.Frontends().size(), RDCClientBackend::kMaxMonitorWindows);
}

TEST(ViewerSession, AcknowledgesEachUpdateInAscendingMonitorOrderBeforeDecoding) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  h.gate->Close();  // nothing gets drawn until the gate opens
  h.host.Send(hostmsg::FrameUpdate({RawRect(2, 0, 0, 2, 2, 3), RawRect(1, 0, 0, 2, 2, 7), RawRect(1, 2, 0, 2, 2, 8)}));
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(2));
  EXPECT_EQ(Acks(h.host), (std::vector<std::pair<int32_t, uint32_t>>{{1, 8}, {2, 3}}));
  EXPECT_EQ(FrameCount(*h.Find(1)) + FrameCount(*h.Find(2)), 0u);

  h.gate->Open();
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 2 && FrameCount(*h.Find(2)) == 1; }));

  // An update whose only rectangle is empty is neither acknowledged nor drawn.
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1)}));
  h.host.Send(hostmsg::FrameUpdate({RawRect(2, 0, 0, 1, 1, 4)}));
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(3));
  EXPECT_EQ(Acks(h.host).back(), (std::pair<int32_t, uint32_t>{2, 4}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(2)) == 2; }));
  EXPECT_EQ(FrameCount(*h.Find(1)), 2u);
  auto frame = h.Find(1)->log.frames[1];
  EXPECT_EQ(frame.X, 2);
  EXPECT_EQ(frame.Size, 16u);
  EXPECT_TRUE(frame.IsDrawable());
}

TEST(ViewerSession, ASlowScreenHoldsBothLoopsAtFourJobsThenTheReaderAndLosesNothing) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  h.gate->Close();
  for (uint32_t f = 1; f <= 9; ++f) h.host.Send(hostmsg::FrameUpdate({RawRect(1, static_cast<uint16_t>(f), 0, 1, 1, f)}));
  ASSERT_TRUE(Eventually([&] { return h.session->RendersInFlight() == 4; }));
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(3));
  // The fourth hand-over to the renderer holds the decoder, the decoder's fourth the reader:
  // at most two loops' worth of updates are acknowledged while nothing is drawn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_LE(Acks(h.host).size(), 6u);
  EXPECT_EQ(FrameCount(*h.Find(1)), 0u);

  h.gate->Open();
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(9));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 9; }));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(h.Find(1)->log.frames[i].X, i + 1);
  EXPECT_TRUE(Eventually([&] { return h.session->DecodesInFlight() == 0 && h.session->RendersInFlight() == 0; }));
}

TEST(ViewerSession, ASlowScreenSkipsToTheNewestVideoPictureAndEndsOnIt) {
  // Whole H.264 pictures of monitor 1, each a brighter grey, while the screen holds the
  // first: the ones queued behind it are all decoded (each depends on the one before) but
  // only the newest is drawn, in order, and the screen ends on the last picture sent. A
  // decoder of our own tells which picture each drawn one is.
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto encoder = CreateRDCCodec(proto::H264, 30, 90, false);
  auto reference = CreateRDCCodec(proto::H264, 30, 90, false);
  constexpr uint32_t kPictures = 8;
  std::vector<std::vector<uint8_t>> streams, expected;
  for (uint32_t f = 1; f <= kPictures; ++f) {
    std::vector<uint8_t> pixels(64 * 48 * 4, uint8_t(0x18 * f)), out(pixels.size() + 4096);
    int w = 64, ht = 48;
    size_t size = out.size();
    ASSERT_TRUE(encoder->Encode(w, ht, pixels.data(), pixels.size(), out.data(), size));
    encoder->OnFrameAck(encoder->GetCurrentFrame());
    out.resize(size);
    std::vector<uint8_t> decoded(pixels.size());
    ASSERT_TRUE(reference->DecodeRect(out.data(), out.size(), decoded.data(), decoded.size(), 64, 48));
    streams.push_back(std::move(out));
    expected.push_back(std::move(decoded));
  }
  auto send = [&](uint32_t f) {
    h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 64, 48, proto::H264, f, streams[f - 1]}}));
  };
  // The first picture, alone, is drawn and held there; the next three fill the renderer's
  // queue (the third holds the decoder until it runs), the rest wait to be decoded.
  h.gate->Close();
  send(1);
  ASSERT_TRUE(h.gate->WaitHeld(1));
  for (uint32_t f = 2; f <= kPictures; ++f) send(f);
  ASSERT_TRUE(Eventually([&] { return h.session->RendersInFlight() == 4; }));
  h.gate->Open();
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(kPictures));
  ASSERT_TRUE(Eventually([&] { return h.session->DecodesInFlight() == 0 && h.session->RendersInFlight() == 0; }));

  std::lock_guard<std::mutex> l(h.Find(1)->log.lock);
  std::vector<size_t> drawn;
  for (const RDCFrame& f : h.Find(1)->log.frames) {
    const std::vector<uint8_t> pixels(f.Pixels->begin(), f.Pixels->begin() + f.Size);
    drawn.push_back(std::find(expected.begin(), expected.end(), pixels) - expected.begin());
  }
  ASSERT_GE(drawn.size(), 2u);
  EXPECT_EQ(drawn.front(), 0u);
  // The two pictures queued between the held one and the newest decoded were never drawn.
  EXPECT_GT(drawn[1], 2u);
  for (size_t i = 1; i < drawn.size(); ++i) EXPECT_GT(drawn[i], drawn[i - 1]) << "drawn picture " << i;
  EXPECT_EQ(drawn.back(), kPictures - 1);
}

TEST(ViewerSession, UndecodableEncodingReportsError45AndReadingGoesOn) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto bad = RawRect(1, 0, 0, 2, 2, 1);
  bad.encoding = 7;
  h.host.Send(hostmsg::FrameUpdate({bad}));
  h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 2, 2, 2)}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty() && !l.frames.empty(); }));
  EXPECT_EQ(Errors(*h.Find(1)), std::vector<int>{45});
  // The monitor callback hears of the error too.
  EXPECT_TRUE(Eventually([&] {
    for (auto& e : h.Events())
      if (e.id == 1 && e.code == 45) return true;
    return false;
  }));
}

TEST(ViewerSession, DecodesJpegRectanglesWithTheMonitorsCodec) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto jpegOf = [](uint8_t grey) { return JpegOf(16, 16, grey); };
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 4, 4, 16, 16, proto::JPEG, 9, jpegOf(0x80)}}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.frames.empty(); }));
  auto frame = h.Find(1)->log.frames[0];
  EXPECT_EQ(frame.Width, 16);
  EXPECT_EQ(frame.Size, 16u * 16 * 4);
  EXPECT_NEAR(frame.Pixels->at(0), 0x80, 8);
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameAck>(1));
  EXPECT_EQ(Acks(h.host), (std::vector<std::pair<int32_t, uint32_t>>{{1, 9}}));
  // Decoded pictures are reused only once the front end lets go of them: the ones it still
  // holds keep their pixels while more arrive.
  for (uint32_t f = 10; f < 16; ++f)
    h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 4, 4, 16, 16, proto::JPEG, f, jpegOf(0x20)}}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return l.frames.size() == 7; }));
  std::lock_guard<std::mutex> l(h.Find(1)->log.lock);
  EXPECT_NEAR(h.Find(1)->log.frames[0].Pixels->at(0), 0x80, 8);
  EXPECT_NEAR(h.Find(1)->log.frames[6].Pixels->at(0), 0x20, 8);
}

TEST(ViewerSession, RectanglesOfAMonitorReachItsFrontEndInTheOrderTheyWereRead) {
  // The host sends a region raw when that is smaller than its JPEG: a small raw rectangle
  // over a large coded one, in one update. The raw one must not be drawn first.
  SessionHarness h;
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 256, 256, 96, "big"}});
  auto encoder = CreateRDCCodec(proto::JPEG, 10, 90, false);
  std::vector<uint8_t> pixels(256 * 256 * 4, 0x40);
  int w = 256, ht = 256;
  size_t outSize = 0;
  ASSERT_TRUE(encoder->Encode(w, ht, nullptr, 0, nullptr, outSize));
  std::vector<uint8_t> jpeg(outSize);
  ASSERT_TRUE(encoder->Encode(w, ht, pixels.data(), pixels.size(), jpeg.data(), outSize));
  jpeg.resize(outSize);

  constexpr uint32_t kUpdates = 24;
  for (uint32_t f = 1; f <= kUpdates; ++f)
    h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 256, 256, proto::JPEG, f, jpeg}, RawRect(1, 7, 7, 1, 1, f)}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 2 * kUpdates; }, 10000));
  std::lock_guard<std::mutex> l(h.Find(1)->log.lock);
  for (uint32_t i = 0; i < 2 * kUpdates; ++i) EXPECT_EQ(h.Find(1)->log.frames[i].Width, i % 2 ? 1 : 256) << "rectangle " << i;
}

// The watchdog's checks run on the renderer loop by due time: a check armed later runs after
// every check armed before it. The tests below use that order to show what did not happen,
// instead of waiting a fixed time that a slow build may not cover.
TEST(ViewerSession, WatchdogReportsError60ForWantedMonitorsOnly) {
  SessionHarness h(/*watchdogMs=*/60);
  h.Connect();
  h.ListMonitors({kTwoMonitors[0], kTwoMonitors[1], {3, 2, 96, 0, 32, 32, 96, "third"}});
  std::vector<int32_t> wanted{1, 3};
  h.host.Send(hostmsg::Settings(255, 255, 255, 255, &wanted));
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1), hostmsg::EmptyRect(2)}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }));
  EXPECT_EQ(Errors(*h.Find(1)), std::vector<int>{60});
  // Monitor 3's check is armed after monitor 1's report: by the time it reports, monitor 2's
  // check and any re-armed check of monitor 1 would have run.
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(3)}));
  ASSERT_TRUE(h.Find(3)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }));
  EXPECT_TRUE(Errors(*h.Find(2)).empty());
  EXPECT_EQ(Errors(*h.Find(1)).size(), 1u);  // reported once while it stands
}

// A screen that never sends a picture ends in error 60 within the deadline, whether its host
// sends signs of life without end (monitor 1) or nothing at all (monitor 2), and it is asked
// for its whole picture.
TEST(ViewerSession, AScreenThatNeverSendsAPictureEndsInError60) {
  SessionHarness h(/*watchdogMs=*/100);
  h.Connect();
  std::vector<int32_t> wanted{1, 2};
  h.host.Send(hostmsg::Settings(255, 255, 255, 255, &wanted));
  h.ListMonitors(kTwoMonitors);
  std::atomic<bool> alive{true};
  std::thread signs([&] {
    while (alive) {
      h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool one = h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }, 20000);
  const bool two = h.Find(2)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }, 20000);
  alive = false;
  signs.join();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(Errors(*h.Find(1)), std::vector<int>{60});
  EXPECT_EQ(Errors(*h.Find(2)), std::vector<int>{60});
  EXPECT_TRUE(Eventually([&] {
    std::set<int32_t> asked;
    for (const auto& r : h.host.Of<proto::FrameUpdateRequest>())
      if (!r.incremental) asked.insert(r.monitorId);
    return asked == std::set<int32_t>{1, 2};
  }));
}

// A monitor reported silent is asked for its whole picture, again and again with a growing
// pause, until a rectangle with data comes: signs of life alone neither clear the error nor
// stop the requests. The picture ends the silence, and the next one is reported anew.
TEST(ViewerSession, SilentMonitorIsAskedForItsWholePictureUntilOneComes) {
  SessionHarness h(/*watchdogMs=*/60);
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  std::vector<int32_t> wanted{1};
  h.host.Send(hostmsg::Settings(255, 255, 255, 255, &wanted));
  auto wholeRequests = [&] {
    size_t n = 0;
    for (const auto& r : h.host.Of<proto::FrameUpdateRequest>()) n += !r.incremental && r.monitorId == 1;
    return n;
  };
  const size_t before = wholeRequests();
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1)}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }));
  ASSERT_TRUE(Eventually([&] { return wholeRequests() >= before + 1; }));
  for (size_t asked = before + 2; asked <= before + 4; ++asked) {
    h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1)}));
    ASSERT_TRUE(Eventually([&] { return wholeRequests() >= asked; }, 10000)) << wholeRequests() - before;
  }
  EXPECT_EQ(Errors(*h.Find(1)), std::vector<int>{60});

  h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, 1)}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 1; }));
  // The drawn picture clears the error: monitor 1 is told with code 0 after its 60.
  ASSERT_TRUE(Eventually([&] {
    bool reported = false;
    for (const auto& e : h.Events())
      if (e.id == 1 && e.code == 60) reported = true;
      else if (e.id == 1 && e.code == 0 && reported) return true;
    return false;
  }));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return l.errors.size() == 2; }));
  EXPECT_EQ(Errors(*h.Find(1)), (std::vector<int>{60, 60}));
}

// Every update that mentions the monitor, empty or not, pushes its deadline out; a capture
// failure drops the pending check with everything else the renderer holds.
TEST(ViewerSession, UpdatesPushTheWatchdogDeadlineAndACaptureFailureDropsIt) {
  constexpr int kWatchdogMs = 400;
  SessionHarness h(kWatchdogMs);
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  std::vector<int32_t> wanted{1, 2};
  h.host.Send(hostmsg::Settings(255, 255, 255, 255, &wanted));
  // A picture first: until its window shows one, only a picture pushes a monitor's deadline.
  h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, 1)}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 1; }));
  // The second update comes well after the first deadline was set, so a deadline it did not
  // push would end early. Reported no sooner than a whole period after it was sent (1 ms for
  // the loop's millisecond clock), however slow the delivery.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto secondSent = std::chrono::steady_clock::now();
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(1)}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }, 30000));
  EXPECT_GE(std::chrono::steady_clock::now() - secondSent, std::chrono::milliseconds(kWatchdogMs - 1));
  EXPECT_EQ(Errors(*h.Find(1)), std::vector<int>{60});

  // A drawn rectangle shows the update's deadline is set before the failure comes.
  h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, 1)}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 2; }));
  h.host.Send(hostmsg::CaptureFailed(1, 5));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return l.errors.size() == 2; }));
  // Monitor 2's check, armed after the failure, runs after the dropped one would have.
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(2)}));
  ASSERT_TRUE(h.Find(2)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }, 30000));
  EXPECT_EQ(Errors(*h.Find(1)), (std::vector<int>{60, 5}));
}

TEST(ViewerSession, WatchdogKeepsDeadlinesOnlyForListedMonitors) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  // A host naming ever new monitor ids in its updates.
  for (int32_t id = 100; id < 2100; id += 4)
    h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(id), hostmsg::EmptyRect(id + 1), hostmsg::EmptyRect(id + 2),
                                      hostmsg::EmptyRect(id + 3), hostmsg::EmptyRect(1)}));
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(2)}));
  ASSERT_TRUE(Eventually([&] { return h.session->WatchdogCount() == 2; })) << h.session->WatchdogCount();
  // A new list drops the deadlines of monitors it no longer names.
  h.ListMonitors({{7, 0, 0, 0, 32, 32, 96, "only"}});
  h.host.Send(hostmsg::FrameUpdate({hostmsg::EmptyRect(7)}));
  EXPECT_TRUE(Eventually([&] { return h.session->WatchdogCount() == 1; })) << h.session->WatchdogCount();
}

// A listed monitor's decoded pictures get a whole picture's memory while the host still
// captures it; the first rectangle decodes into that memory.
TEST(ViewerSession, AListedMonitorsPictureMemoryIsReadyBeforeItsFirstRectangle) {
  SessionHarness h;
  h.Connect();
  EXPECT_FALSE(h.session->HasPictureMemory(1, 64 * 48 * 4));
  h.ListMonitors(kTwoMonitors);
#if !VN_TEST_TSAN  // a race-checked build's pools hand out fresh buffers only
  EXPECT_TRUE(Eventually([&] { return h.session->HasPictureMemory(1, 64 * 48 * 4); }));
  EXPECT_TRUE(Eventually([&] { return h.session->HasPictureMemory(2, 32 * 32 * 4); }));
#endif
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 64, 48, proto::JPEG, 1, JpegOf(64, 48, 0x60)}}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.frames.empty(); }));
  EXPECT_NEAR(h.Find(1)->log.frames[0].Pixels->at(0), 0x60, 8);
}

// Picture memory is kept only for monitors of the host's last list that have a window: a host
// listing more monitors than a session shows, or new ids in each list, costs no more.
TEST(ViewerSession, PictureMemoryIsKeptOnlyForShownMonitorsOfTheLastList) {
  SessionHarness h;
  h.Connect();
  std::vector<MonitorRecord> many;
  for (int32_t i = 0; i < 20; ++i) many.push_back({100 + i, i, static_cast<int16_t>(64 * i), 0, 64, 48, 96, "m"});
  h.ListMonitors(many);
  const size_t bytes = 64 * 48 * 4;
#if !VN_TEST_TSAN  // a race-checked build's pools hand out fresh buffers only
  EXPECT_TRUE(Eventually([&] { return h.session->HasPictureMemory(115, bytes); }));
#endif
  // Listed beyond the windows a session opens: no memory, and its rectangles are not decoded.
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{118, 0, 0, 64, 48, proto::JPEG, 1, JpegOf(64, 48, 0x60)}}));
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{100, 0, 0, 64, 48, proto::JPEG, 1, JpegOf(64, 48, 0x60)}}));
  ASSERT_TRUE(h.Find(100)->log.WaitFor([](FrontendLog& l) { return !l.frames.empty(); }));
  EXPECT_FALSE(h.session->HasPictureMemory(118, 1));
  // A list without them: their memory goes.
  h.ListMonitors({many[0]});
  EXPECT_TRUE(Eventually([&] { return !h.session->HasPictureMemory(115, 1); }));
#if !VN_TEST_TSAN
  EXPECT_TRUE(Eventually([&] { return h.session->HasPictureMemory(100, bytes); }));
#endif
}

TEST(ViewerSession, RectangleWhoseDataCannotDescribeItCostsNoPictureMemory) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // 8192 × 8192 announced with 16 bytes: each would be a 256 MiB picture.
  std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  for (int i = 0; i < 4; ++i)
    h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 8192, 8192, proto::JPEG, uint32_t(i + 1), junk}}));
  // A good rectangle behind them is still decoded.
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 8, 8, proto::JPEG, 9, JpegOf(8, 8, 0x40)}}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.frames.empty(); }));
  EXPECT_EQ(FrameCount(*h.Find(1)), 1u);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "peak resident memory grew by KiB";
}

TEST(ViewerSession, HostSettingsUpdateTheConnection) {
  SessionHarness h;
  h.Connect();
  auto connection = h.session->GetConnection();
  std::vector<int32_t> wanted{3, 4};
  h.host.Send(hostmsg::Settings(25, 40, 1, proto::PNG, &wanted));
  ASSERT_TRUE(Eventually([&] { return connection->HasMonitor(4); }));
  EXPECT_EQ(connection->FrameRate, 25);
  EXPECT_EQ(connection->Quality, 40);
  EXPECT_TRUE(connection->DisableUIEffects);
  EXPECT_EQ(connection->Encoding, proto::PNG);
  // 255 leaves a field, count 0xFFFF the monitor set as they are; count 0 empties the set.
  h.host.Send(hostmsg::Settings(255, 255, 255, 255, nullptr));
  std::vector<int32_t> none;
  h.host.Send(hostmsg::Settings(255, 55, 255, 255, &none));
  ASSERT_TRUE(Eventually([&] { return connection->Quality == 55; }));
  EXPECT_EQ(connection->FrameRate, 25);
  EXPECT_FALSE(connection->HasMonitor(3));
}

TEST(ViewerSession, CaptureFailedDrainsBothLoopsThenShowsTheHostsCode) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  h.gate->Close();
  for (uint32_t f = 1; f <= 3; ++f) h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, f)}));
  ASSERT_TRUE(h.gate->WaitHeld(1));  // the first frame is being drawn
  ASSERT_TRUE(Eventually([&] { return h.session->RendersInFlight() == 3; }));
  h.host.Send(hostmsg::CaptureFailed(2, 5));
  // The two queued jobs are dropped; the one being drawn finishes.
  ASSERT_TRUE(Eventually([&] { return h.session->RendersInFlight() == 1; }));
  h.gate->Open();
  ASSERT_TRUE(h.Find(2)->log.WaitFor([](FrontendLog& l) { return !l.errors.empty(); }));
  EXPECT_EQ(Errors(*h.Find(2)), std::vector<int>{5});
  EXPECT_EQ(FrameCount(*h.Find(1)), 1u);
  EXPECT_TRUE(Eventually([&] { return h.session->RendersInFlight() == 0; }));
  EXPECT_EQ(h.session->DecodesInFlight(), 0u);
  for (uint32_t f = 4; f <= 8; ++f) h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, f)}));
  EXPECT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 6; }));
  // The dropped frames of monitor 1 were acknowledged: its whole picture was asked for again,
  // the failed monitor's not (the host would answer with its failure again).
  std::set<int32_t> asked;
  for (const auto& r : h.host.Of<proto::FrameUpdateRequest>())
    if (!r.incremental) asked.insert(r.monitorId);
  EXPECT_EQ(asked, std::set<int32_t>{1});
}

// A rectangle that cannot be decoded was acknowledged all the same: the monitor's whole
// picture is asked for again, at most once a second however many fail.
TEST(ViewerSession, AnUndecodableRectangleAsksForTheWholePictureAgain) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto wholeRequests = [&] {
    size_t n = 0;
    for (const auto& r : h.host.Of<proto::FrameUpdateRequest>()) n += !r.incremental && r.monitorId == 1;
    return n;
  };
  const size_t before = wholeRequests();
  std::vector<uint8_t> broken = JpegOf(64, 48, 0x60);
  broken.resize(40);  // its header, then nothing
  for (uint32_t f = 1; f <= 5; ++f)
    h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 64, 48, proto::JPEG, f, broken}}));
  h.host.Send(hostmsg::FrameUpdate({hostmsg::Rect{1, 0, 0, 64, 48, proto::JPEG, 6, JpegOf(64, 48, 0x60)}}));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return !l.frames.empty(); }));
  EXPECT_TRUE(Eventually([&] { return wholeRequests() == before + 1; }));
  EXPECT_FALSE(Eventually([&] { return wholeRequests() > before + 1; }, 300));
}

TEST(ViewerSession, ShutdownReleasesEveryWaiterAndReportsError57) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  h.gate->Close();
  // One update at a time, so that where each one waits is known: the first is being drawn,
  // the next three are with the renderer (the fourth hand-over holds the decoder), and the
  // fifth waits in the decoder's queue.
  for (uint32_t f = 1; f <= 5; ++f) {
    h.host.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, f)}));
    const uint64_t renders = std::min<uint64_t>(f, 4), decodes = f > 3 ? f - 3 : 0;
    ASSERT_TRUE(Eventually([&] {
      return h.session->RendersInFlight() == renders && h.session->DecodesInFlight() == decodes;
    })) << "update " << f;
  }
  std::thread shutdown([&] { h.session->Shutdown(); });
  // Shutdown has dropped the decoder's queue; only the decode waiting for the renderer is left.
  EXPECT_TRUE(Eventually([&] { return h.session->DecodesInFlight() == 1; }, 30000));
  h.gate->Open();  // lets the frame being drawn finish, so the decoder can stop
  shutdown.join();
  for (auto& [id, fe] : h.Frontends()) {
    ASSERT_FALSE(Errors(*fe).empty());
    EXPECT_EQ(Errors(*fe).back(), 57);
  }
  // What the renderer had taken may still be drawn; the fifth update never is.
  EXPECT_LE(FrameCount(*h.Find(1)), size_t(RDCClientBackend::kHandOverBound));
  EXPECT_EQ(h.Disconnects(), 1);
  EXPECT_EQ(h.session->GetConnection(), nullptr);
  EXPECT_EQ(h.session->DecodesInFlight(), 0u);
  EXPECT_EQ(h.session->RendersInFlight(), 0u);
  EXPECT_FALSE(h.session->SendKeyboardEvent(4, true));
  h.session->Shutdown();
  EXPECT_EQ(h.Disconnects(), 1);
}

TEST(ViewerSession, ATransportEndsOnlyItsReaderAndTheLastOneShutsTheSessionDown) {
  SessionHarness h;
  RdcHostFixture second("second");
  h.Connect();
  h.session->AddTransport(second.ViewerTransport(), 5);
  h.ListMonitors(kTwoMonitors);
  ASSERT_TRUE(h.host.WaitForCount<proto::ProtocolVersion>(2));  // one opening byte per transport
  h.session->RemoveTransport(h.host.ViewerTransport());
  second.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, 1)}));
  ASSERT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 1; }));
  EXPECT_EQ(h.Disconnects(), 0);
  h.session->RemoveTransport(second.ViewerTransport());
  ASSERT_TRUE(Eventually([&] { return h.Disconnects() == 1; }));
  EXPECT_EQ(Errors(*h.Find(2)).back(), 57);
}

// A transport whose read fails (its host end shut down) leaves the session at once, as the
// host side drops a viewer's failed transport: nothing more is sent into it, every monitor's
// whole picture is asked for again over the other transport, and that one carries keys and
// pictures on.
TEST(ViewerSession, AFailedReadRemovesItsTransportAndTheOtherCarriesTheSessionOn) {
  SessionHarness h;
  RdcHostFixture second("second");
  h.Connect();  // the preferred transport: everything is sent through it while it works
  h.session->AddTransport(second.ViewerTransport(), 5);
  h.ListMonitors(kTwoMonitors);
  ASSERT_TRUE(h.host.WaitForCount<proto::ProtocolVersion>(2));  // one opening byte per reader
  const size_t before = second.Of<proto::FrameUpdateRequest>().size();
  auto connection = h.session->GetConnection();
  ASSERT_EQ(connection->GetTransports().size(), 2u);

  h.host.Close();
  ASSERT_TRUE(Eventually([&] {
    return connection->GetTransports() == std::vector<tarvik::IO::Transport::Ptr>{second.ViewerTransport()};
  }));
  // The reader ends the transport just after taking it off the list.
  EXPECT_TRUE(Eventually([&] { return !h.host.ViewerTransport()->IsConnected(); }));
  ASSERT_TRUE(second.WaitForCount<proto::FrameUpdateRequest>(before + 2));
  std::set<int32_t> whole;
  const auto requests = second.Of<proto::FrameUpdateRequest>();
  for (size_t i = before; i < requests.size(); ++i)
    if (!requests[i].incremental) whole.insert(requests[i].monitorId);
  EXPECT_EQ(whole, (std::set<int32_t>{1, 2}));

  EXPECT_TRUE(h.session->SendKeyboardEvent(4, true));
  EXPECT_TRUE(second.WaitForCount<proto::KeyboardEvent>(1));
  second.Send(hostmsg::FrameUpdate({RawRect(1, 0, 0, 1, 1, 1)}));
  EXPECT_TRUE(Eventually([&] { return FrameCount(*h.Find(1)) == 1; }));
  EXPECT_EQ(h.Disconnects(), 0);
  EXPECT_TRUE(Errors(*h.Find(1)).empty());
}

// The hub module removes the group's last transport and then shuts the session down, while
// the reader of that transport, woken by the removal, shuts it down too: whichever of the two
// takes the connection, the disconnect callback runs exactly once.
TEST(ViewerSession, ShutdownRacingTheLastReaderCallsTheDisconnectCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SessionHarness h;
    h.Connect();
    h.ListMonitors(kTwoMonitors);
    h.session->RemoveTransport(h.host.ViewerTransport());
    h.session->Shutdown();
    EXPECT_TRUE(Eventually([&] { return h.Disconnects() == 1; }, 1000));
    h.session->Shutdown();
    EXPECT_EQ(h.Disconnects(), 1);
  }
}

TEST(ViewerSession, SecondLaunchChangesNothingAndTransportsNeedALaunch) {
  SessionHarness h;
  auto connection = h.session->GetConnection();
  EXPECT_TRUE(h.session->Launch(proto::PNG, 10, true, 5, nullptr, nullptr));
  EXPECT_EQ(h.session->GetConnection(), connection);
  EXPECT_EQ(connection->Encoding, proto::JPEG);

  auto idle = CreateRDCClientBackend({});
  RdcHostFixture host;
  idle->AddTransport(host.ViewerTransport(), 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(host.Messages().empty());  // no reader, no opening byte
}

TEST(ViewerSession, PointerGoesToTheMonitorUnderItAndItsImageToAll) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  h.host.Send(hostmsg::PointerPosition(70, 5));
  h.host.Send(hostmsg::PointerPosition(500, 5));  // outside every monitor: dropped
  h.host.Send(hostmsg::PointerImage(1, 1, 2, 2, std::vector<uint8_t>(16, 0xFF)));
  ASSERT_TRUE(h.Find(1)->log.WaitFor([](FrontendLog& l) { return l.cursorImages == 1; }));
  ASSERT_TRUE(h.Find(2)->log.WaitFor([](FrontendLog& l) { return l.cursorImages == 1; }));
  EXPECT_EQ(h.Find(2)->log.cursorPositions, (std::vector<RDCPoint>{{70, 5}}));
  EXPECT_TRUE(h.Find(1)->log.cursorPositions.empty());
}

TEST(ViewerSession, ScreenPointsMapThroughTheWindowUnderThem) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto fe2 = h.Find(2);
  fe2->shown = true;
  fe2->screenImage = {100, 100, 64, 64};  // monitor 2 (32 × 32 at x 64) shown at twice its size
  fe2->screenVisible = {100, 100, 50, 64};
  RDCPoint out;
  ASSERT_TRUE(h.session->ScreenToRemotePoint({120, 110}, out));
  EXPECT_EQ(out, (RDCPoint{64 + 10, 5}));
  EXPECT_FALSE(h.session->ScreenToRemotePoint({160, 110}, out));  // beyond the visible part
  EXPECT_FALSE(h.session->IsMouseTracking());
  fe2->tracking = true;
  EXPECT_TRUE(h.session->IsMouseTracking());
}

TEST(ViewerSession, ClosingTheLastWindowShutsDownAndClosesTheSession) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors(kTwoMonitors);
  auto fe1 = h.Find(1), fe2 = h.Find(2);
  h.session->OnWindowClosed(1);
  EXPECT_EQ(h.Disconnects(), 0);
  EXPECT_EQ(h.session->GetFrontends().size(), 1u);
  h.session->OnWindowClosed(2);
  EXPECT_EQ(h.Disconnects(), 1);
  EXPECT_EQ(h.session->GetConnection(), nullptr);
  EXPECT_TRUE(h.session->GetFrontends().empty());
  EXPECT_GE(fe2->log.finished, 1);
}

TEST(ViewerSession, SendersBuildTheirMessagesAndNeedATransport) {
  SessionHarness h;
  EXPECT_FALSE(h.session->SendKeyboardEvent(4, true));  // no transport yet
  h.Connect();
  EXPECT_TRUE(h.session->SendKeyboardEvent(224, true));
  EXPECT_TRUE(h.session->SendMouseEvent(-1, 20, 0x08));
  std::set<int32_t> monitors{2, 1};
  EXPECT_TRUE(h.session->SendSettings({.frameRate = 15, .quality = 60, .adjustResolution = true}, &monitors));
  ASSERT_TRUE(h.host.WaitForCount<proto::FrameUpdateRequest>(2));
  auto keys = h.host.Of<proto::KeyboardEvent>();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].usage, 224u);
  EXPECT_TRUE(keys[0].down);
  auto mouse = h.host.Of<proto::MouseEvent>();
  ASSERT_EQ(mouse.size(), 1u);
  EXPECT_EQ(mouse[0].x, -1);
  EXPECT_EQ(mouse[0].y, 20);
  EXPECT_EQ(mouse[0].buttons, 0x08);
  auto settings = h.host.Of<proto::Settings>();
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].stream.frameRate, 15);
  EXPECT_EQ(settings[0].stream.encoding, std::nullopt);
  EXPECT_EQ(*settings[0].monitors, (std::vector<int32_t>{1, 2}));
  auto requests = h.host.Of<proto::FrameUpdateRequest>();
  EXPECT_EQ(requests[0].monitorId, 1);
  EXPECT_FALSE(requests[0].incremental);
  EXPECT_EQ(requests[1].monitorId, 2);
}

TEST(ViewerSession, LaunchesOverADirectTlsConnection) {
  tarvik::SSL::Initialize();
  tarvik::IO::Transport::Ptr hostSide;
  std::mutex lock;
  std::condition_variable cond;
  auto acceptor = tarvik::Net::CreateTCPAcceptor();
  ASSERT_TRUE(acceptor->Launch(
      [&](int socket, const std::string& peer) {
        auto t = tarvik::Net::CreateSSLTransport(peer, socket, tarvik::SSL::CreateContextDH(512), true);
        std::lock_guard<std::mutex> l(lock);
        hostSide = t;
        cond.notify_all();
      },
      "0", "127.0.0.1", true));
  TempDir dir;
  RDCClientBackend::Options o;
  o.receivedFilesRoot = dir.path().string();
  auto session = CreateRDCClientBackend(o);
  std::atomic<int> disconnects{0};
  EXPECT_TRUE(session->Launch("127.0.0.1", acceptor->GetBoundPort(), proto::PNG, 50, false, 10, nullptr,
                              [&] { ++disconnects; }));
  {
    std::unique_lock<std::mutex> l(lock);
    ASSERT_TRUE(cond.wait_for(l, std::chrono::seconds(10), [&] { return hostSide != nullptr; }));
  }
  uint8_t opening = 0;
  int error = 0;
  ASSERT_EQ(tarvik::IO::ReadAll(hostSide->GetSocket(), &opening, 1, &error), 1);
  EXPECT_EQ(opening, 102);
  ASSERT_TRUE(Eventually([&] { return session->GetConnection() != nullptr; }));
  EXPECT_EQ(session->GetConnection()->Encoding, proto::PNG);
  EXPECT_EQ(session->GetConnection()->Quality, 50);
  EXPECT_TRUE(session->SendKeyboardEvent(4, true));
  session->Close();
  EXPECT_EQ(disconnects.load(), 1);
  hostSide->Terminate();
  acceptor->Terminate();
}
