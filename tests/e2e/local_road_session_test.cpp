// The session part of the road against the local service, with a customer whose screen is
// two monitors side by side: the operator program shows one of them, the operator clicks the
// other monitor's switch in the toolbar and the customer's host streams that monitor; then
// the customer takes control back (the hub stops every channel with "revoke"): the picture
// goes, the request is not sent again, and the program keeps running and quits in order.
#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/xtest_driver.h"

namespace {

using namespace vn::e2e::road;

// The customer's screen is split at its middle: the first monitor holds the left quarters
// (top left 0, bottom left 2), the second the right ones (1, 3).
constexpr std::array<std::array<int, 2>, 2> kMonitorQuarters = {{{0, 2}, {1, 3}}};

// Where a picture (0xAARRGGBB) appears on a screen (0x00RRGGBB): the top left corners of
// every place whose opaque pixels match, the middle of the picture (where a title is drawn
// over it) left out.
std::vector<std::pair<int, int>> FindPicture(const std::vector<uint32_t>& screen, int sw, int sh,
                                             const std::vector<uint32_t>& picture, int pw, int ph) {
  std::vector<std::pair<int, int>> out;
  const auto counted = [&](int x, int y) {
    return (picture[size_t(y) * size_t(pw) + size_t(x)] >> 24) == 0xFF &&
           !(x >= pw / 4 && x < pw - pw / 4 && y >= ph / 5 && y < ph - ph / 5);
  };
  for (int y = 0; y + ph <= sh; ++y)
    for (int x = 0; x + pw <= sw; ++x) {
      int miss = 0, seen = 0;
      for (int py = 0; py < ph && miss <= 4; ++py)
        for (int px = 0; px < pw && miss <= 4; ++px) {
          if (!counted(px, py)) continue;
          ++seen;
          const uint32_t want = picture[size_t(py) * size_t(pw) + size_t(px)] & 0xFFFFFF;
          if (!Near(screen[size_t(y + py) * size_t(sw) + size_t(x + px)], want, 6)) ++miss;
        }
      if (miss <= 4 && seen > 0) out.emplace_back(x, y);
    }
  return out;
}

class LocalRoadSession : public LocalRoad {
 protected:
  std::string ServiceOptions() const override { return "--link-customer --customer-monitors 2"; }

  // Which monitor of the customer the operator's screen shows: 0 or 1 when that monitor's
  // quarters are there and the other's are not, -1 otherwise.
  int ShownMonitor(const std::vector<uint32_t>& pixels, int width, std::array<long, 4>& counts) {
    for (int i = 0; i < 4; ++i) counts[size_t(i)] = Find(pixels, width, colours_[size_t(i)]).count;
    const auto shows = [&](int m) {
      return counts[size_t(kMonitorQuarters[size_t(m)][0])] >= 2000 && counts[size_t(kMonitorQuarters[size_t(m)][1])] >= 2000;
    };
    const auto absent = [&](int m) {
      return counts[size_t(kMonitorQuarters[size_t(m)][0])] < 200 && counts[size_t(kMonitorQuarters[size_t(m)][1])] < 200;
    };
    if (shows(0) && absent(1)) return 0;
    if (shows(1) && absent(0)) return 1;
    return -1;
  }
  // Waits up to ms until the operator's screen shows the monitor wanted (-1: either one);
  // returns the monitor shown, or -1 when none came. Saves the screen as picture when given.
  int WaitForMonitor(vn::e2e::XScreen& screen, int wanted, int ms, const std::string& picture = "") {
    std::vector<uint32_t> pixels;
    int shown = -1;
    const bool ok = WaitFor(
        [&] {
          pixels = screen.Grab();
          shown = ShownMonitor(pixels, screen.Width(), counts_);
          return shown != -1 && (wanted == -1 || shown == wanted);
        },
        ms);
    if (!picture.empty()) vn::e2e::SaveScreenPicture(pixels, screen.Width(), screen.Height(), picture);
    return ok ? shown : -1;
  }
  std::string Counts() const {
    return "quarters seen: " + std::to_string(counts_[0]) + " " + std::to_string(counts_[1]) + " " +
           std::to_string(counts_[2]) + " " + std::to_string(counts_[3]);
  }
  // The toolbar's monitor switches on the operator's screen: the checked ones and the others.
  void FindSwitches(vn::e2e::XScreen& screen, std::vector<std::pair<int, int>>& checked,
                    std::vector<std::pair<int, int>>& unchecked) {
    const auto pixels = screen.Grab();
    checked = FindPicture(pixels, screen.Width(), screen.Height(), checkedImage_, sw_, sh_);
    unchecked = FindPicture(pixels, screen.Width(), screen.Height(), uncheckedImage_, sw_, sh_);
  }

  void SetUp() override {
    LocalRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    int w = 0, h = 0;
    ASSERT_TRUE(vn::e2e::LoadPicture(std::string(VN_IMAGES_DIR) + "/button_monitor_checked.png", checkedImage_, sw_, sh_));
    ASSERT_TRUE(vn::e2e::LoadPicture(std::string(VN_IMAGES_DIR) + "/button_monitor_unchecked.png", uncheckedImage_, w, h));
    ASSERT_EQ(w, sw_);
    ASSERT_EQ(h, sh_);
  }

  // The operator program started with the launch link once the customer with its two
  // monitors is online; screen opened on the operator's display.
  void StartOperatorOnTwoMonitors(std::unique_ptr<Child>& app, vn::e2e::XScreen& screen) {
    ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
    ASSERT_TRUE(LogHas(R"("monitors":2)", 1000)) << ServiceLog();
    ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
    PrepareOperator();
    app = StartOperator(Link());
    ASSERT_TRUE(app->Running());
    ASSERT_TRUE(screen.Open(operatorDisplay_));
  }

  // The hub's "chan_stop" commands as its log shows them: how many it sent, and how many
  // answers "ok" came back.
  std::pair<size_t, size_t> ChannelStops() {
    std::istringstream in(ServiceLog());
    std::pair<size_t, size_t> n{0, 0};
    for (std::string line; std::getline(in, line);) {
      if (line.find(R"(hub sent {"_":"chan_stop")") != std::string::npos) ++n.first;
      // A reply's line names the answering node first: {"nid":N,"_":"chan_stop",...}.
      if (line.find("hub recv {") != std::string::npos && line.find(R"("_":"chan_stop")") != std::string::npos &&
          line.find(R"("_e":"ok")") != std::string::npos)
        ++n.second;
    }
    return n;
  }

  std::vector<uint32_t> checkedImage_, uncheckedImage_;
  int sw_ = 0, sh_ = 0;
  std::array<long, 4> counts_{};
};

TEST_F(LocalRoadSession, OtherMonitorChosenThenControlRevoked) {
  std::unique_ptr<Child> app;
  vn::e2e::XScreen screen;
  ASSERT_NO_FATAL_FAILURE(StartOperatorOnTwoMonitors(app, screen));

  // One monitor of the two is shown, and the toolbar has a switch for each, in the monitors'
  // order: the shown one's checked.
  const int first = WaitForMonitor(screen, -1, 60000);
  ASSERT_NE(first, -1) << Counts() << "\n" << ServiceLog();
  std::vector<std::pair<int, int>> checked, unchecked;
  const auto switchesShow = [&](int monitor) {
    return WaitFor(
        [&] {
          FindSwitches(screen, checked, unchecked);
          return checked.size() == 1 && unchecked.size() == 1 && (checked[0].first > unchecked[0].first) == (monitor == 1);
        },
        20000);
  };
  ASSERT_TRUE(switchesShow(first)) << "monitor switches: " << checked.size() << " checked, " << unchecked.size()
                                   << " not";

  // A click on the other switch: the customer's host streams the other monitor. As a user
  // would, the click is made again when nothing happened (the toolbar may have been rebuilt
  // under the pointer between press and release); a second click selects the same monitor.
  Display* op = XOpenDisplay(operatorDisplay_.c_str());
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(vn::test::xtest::Available(op));
  int shown = first;
  for (int click = 0; click < 3 && shown != 1 - first; ++click) {
    FindSwitches(screen, checked, unchecked);
    ASSERT_EQ(unchecked.size(), 1u);
    vn::test::xtest::MovePointer(op, unchecked[0].first + sw_ / 2, unchecked[0].second + sh_ / 2);
    vn::test::xtest::Sync(op);
    vn::test::xtest::Button(op, 1, true);
    vn::test::xtest::Button(op, 1, false);
    vn::test::xtest::Sync(op);
    shown = WaitForMonitor(screen, 1 - first, 20000);
  }
  XCloseDisplay(op);
  WaitForMonitor(screen, -1, 0, "road-other-monitor");
  EXPECT_EQ(shown, 1 - first) << Counts() << "\n" << ServiceLog();
  // The switches follow: the one clicked is now the checked one.
  EXPECT_TRUE(switchesShow(1 - first)) << "monitor switches: " << checked.size() << " checked, " << unchecked.size()
                                       << " not";

  // The customer takes control back: the hub stops the channels with "revoke"; the operator's
  // session ends, the customer's picture goes, and no new request goes out.
  const size_t requests = LogCount(R"("_":"uchannel_open")");
  ASSERT_TRUE(Control("revoke"));
  EXPECT_TRUE(LogHas(R"("st":"revoke")", 20000)) << ServiceLog();
  std::array<long, 4> counts{};
  std::vector<uint32_t> pixels;
  const bool gone = WaitFor(
      [&] {
        pixels = screen.Grab();
        for (int i = 0; i < 4; ++i) counts[size_t(i)] = Find(pixels, screen.Width(), colours_[size_t(i)]).count;
        for (long c : counts)
          if (c >= 200) return false;
        return true;
      },
      30000);
  vn::e2e::SaveScreenPicture(pixels, screen.Width(), screen.Height(), "road-control-revoked");
  EXPECT_TRUE(gone) << "quarters still seen: " << counts[0] << " " << counts[1] << " " << counts[2] << " "
                    << counts[3];
  // A revoked request is not retried: nothing new within a few request delays.
  EXPECT_FALSE(WaitFor([&] { return LogCount(R"("_":"uchannel_open")") > requests; }, 3000)) << ServiceLog();
  EXPECT_EQ(app->WaitExit(0), -1) << "the operator program ended";

  // The program still quits in order within the termination bound.
  ExpectOrderlyQuit(screen, *app);
}

// Quitting with the customer's two monitors open: every "chan_stop" the hub sends on the
// session's end (to both ends of each channel) is answered "ok", no thread of the operator
// program gave up waiting for another (the quit waits for the hub's "chan_stop" while that is
// handled on another thread, which must not wait for the quitting one in turn), and the
// program ends in order.
TEST_F(LocalRoadSession, QuitWithBothMonitorsOpenAnswersEveryChannelStop) {
  std::unique_ptr<Child> app;
  vn::e2e::XScreen screen;
  ASSERT_NO_FATAL_FAILURE(StartOperatorOnTwoMonitors(app, screen));
  ASSERT_NE(WaitForMonitor(screen, -1, 60000), -1) << Counts() << "\n" << ServiceLog();
  // Both monitors have their window (the switches show one checked, one not).
  std::vector<std::pair<int, int>> checked, unchecked;
  ASSERT_TRUE(WaitFor(
      [&] {
        FindSwitches(screen, checked, unchecked);
        return checked.size() == 1 && unchecked.size() == 1;
      },
      20000));
  EXPECT_EQ(ChannelStops().first, 0u) << ServiceLog();

  ExpectOrderlyQuit(screen, *app);

  // The customer answers after the operator has gone: wait for the answers to settle.
  std::pair<size_t, size_t> stops;
  const bool answered = WaitFor(
      [&] {
        stops = ChannelStops();
        return stops.first > 0 && stops.second == stops.first;
      },
      10000);
  EXPECT_TRUE(answered) << stops.first << " \"chan_stop\" sent, " << stops.second << " answered \"ok\"\n"
                        << ServiceLog();
  const std::string log = ReadText(run_ / "logs" / "operator.stderr");
  for (const char* timedOut : {"did not run the work within", "no \"chan_stop\" within"}) {
    const auto at = log.find(timedOut);
    EXPECT_EQ(at, std::string::npos) << log.substr(at < 300 ? 0 : at - 300, 600);
  }
}

}  // namespace
