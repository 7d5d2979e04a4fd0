// Quick connect driven only by the operator's clicks: the program starts with no link and
// shows the wizard; the operator asks for a new customer link, copies it and hands it on; the
// customer who opens that link is shown in the workspace; when the customer leaves, the
// wizard's completed screen comes, and its close button leads back to a fresh link. The
// operator renews that link (the old one then opens nothing) and a second customer joins over
// the new one; the operator ends that session from the toolbar (after the
// confirmation); three more customers come after End Session and Close, each shown and sent
// off the same way; the last customer refuses remote control and the denied screen follows. The
// first window of a first run is the terms dialog, and the menus open by their keys. The
// buttons are found on the operator's screen by their colours and clicked through XTest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/xtest_driver.h"

namespace {

using namespace vn::e2e::road;

// The wizard's colours: the link form's panel, the teal of its main buttons; the toolbar's
// end-session button; the red of the denied screen's mark.
constexpr uint32_t kFormPanel = 0x323E3D;
constexpr uint32_t kTeal = 0x27C1B6;
constexpr uint32_t kEndSession = 0x9E2A2B;
constexpr uint32_t kDeniedMark = 0xE5534B;
// Key symbols (X11/keysymdef.h).
constexpr unsigned long kReturn = 0xff0d, kEscape = 0xff1b, kAlt = 0xffe9, kLetterF = 0x66, kLetterV = 0x76;

// The rectangle a colour covers on the screen (within `in` when given).
struct Box {
  int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
  long count = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
  bool Contains(int x, int y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

Box BoxOf(const std::vector<uint32_t>& pixels, int width, uint32_t colour, int tolerance, const Box* in = nullptr) {
  Box b;
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int x = int(i % size_t(width)), y = int(i / size_t(width));
    if ((in && !in->Contains(x, y)) || !Near(pixels[i], colour, tolerance)) continue;
    ++b.count;
    b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
  }
  return b;
}

// A teal button standing alone in its rows: rows whose teal pixels are fewer than half the
// screen's width (the wizard's background band is teal across the whole window).
Box LoneTealButton(const std::vector<uint32_t>& pixels, int width) {
  Box b;
  const int height = int(pixels.size() / size_t(width));
  for (int y = 0; y < height; ++y) {
    int n = 0, left = INT_MAX, right = -1;
    for (int x = 0; x < width; ++x)
      if (Near(pixels[size_t(y) * size_t(width) + size_t(x)], kTeal, 6)) ++n, left = std::min(left, x), right = x;
    if (n < 150 || n > width / 2) continue;
    b.count += n;
    b.x0 = std::min(b.x0, left), b.x1 = std::max(b.x1, right), b.y0 = std::min(b.y0, y), b.y1 = y;
  }
  // A button stands clear of the window's sides and is a line of text high. A screen caught
  // while still being painted can show the completed screen's teal gradient over part of
  // the width only, from the window's side, which is no button.
  if (b.count > 0 && (b.x0 < 40 || b.x1 >= width - 40 || b.y1 - b.y0 > 100)) return Box{};
  return b;
}

class LocalRoadWizard : public LocalRoad {
 protected:
  std::string ServiceOptions() const override { return "--customer-waits"; }

  void TearDown() override {
    if (op_) XCloseDisplay(op_);
    LocalRoad::TearDown();
  }

  // The operator's pointer clicks at a place of the screen, then leaves it for a corner (a
  // button under the pointer shows its hover colour).
  void Click(int x, int y) {
    vn::test::xtest::MovePointer(op_, x, y);
    vn::test::xtest::Sync(op_);
    vn::test::xtest::Button(op_, 1, true);
    vn::test::xtest::Button(op_, 1, false);
    vn::test::xtest::Sync(op_);
    vn::test::xtest::MovePointer(op_, 1, 1);
    vn::test::xtest::Sync(op_);
  }

  void Type(unsigned long keysym, unsigned long modifier = 0) {
    if (modifier) vn::test::xtest::Key(op_, vn::test::xtest::Keycode(op_, modifier), true);
    const unsigned code = vn::test::xtest::Keycode(op_, keysym);
    vn::test::xtest::Key(op_, code, true);
    vn::test::xtest::Key(op_, code, false);
    if (modifier) vn::test::xtest::Key(op_, vn::test::xtest::Keycode(op_, modifier), false);
    vn::test::xtest::Sync(op_);
  }

  // Waits until the screen changes from what it showed before (a dialog or a menu opened),
  // then a moment more for it to be drawn whole; the grab is kept in pixels_.
  bool WaitForChange(vn::e2e::XScreen& screen, const std::vector<uint32_t>& before, int ms = 15000) {
    const bool changed = WaitFor(
        [&] {
          pixels_ = screen.Grab();
          size_t differ = 0;
          for (size_t i = 0; i < pixels_.size() && i < before.size(); ++i) differ += pixels_[i] != before[i];
          return differ > 2000;
        },
        ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pixels_ = screen.Grab();
    return changed;
  }

  // The text on the operator's X clipboard, as another program of that display reads it.
  std::string Clipboard() {
    const std::string command = "DISPLAY=" + operatorDisplay_ + " timeout 10 xclip -o -selection clipboard 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buf[512];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }

  // Waits until the screen shows what `find` looks for (a box with pixels); the last grab is
  // kept in pixels_.
  template <class Find>
  Box WaitForBox(vn::e2e::XScreen& screen, Find find, int ms = 30000) {
    Box b;
    WaitFor(
        [&] {
          pixels_ = screen.Grab();
          b = find(pixels_, screen.Width());
          return b.count > 0;
        },
        ms);
    return b;
  }

  Display* op_ = nullptr;
  std::vector<uint32_t> pixels_;
};

TEST_F(LocalRoadWizard, OperatorClicksThroughQuickConnectToTheCustomerAndTheCompletedScreen) {
  if (!Shell("command -v xclip >/dev/null")) GTEST_SKIP() << "needs xclip";
  PrepareOperator();
  // A first run: the terms are not accepted yet; the chat panel is on.
  const fs::path config = ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"];
  std::ofstream(config / "user-defaults.ini") << "[General]\nDontRemindFileTransfer=true\nChatEnabled=1\n";
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  op_ = XOpenDisplay(operatorDisplay_.c_str());
  ASSERT_NE(op_, nullptr);
  ASSERT_TRUE(vn::test::xtest::Available(op_));
  const std::vector<uint32_t> empty = screen.Grab();
  auto app = StartOperator("");
  ASSERT_TRUE(app->Running());

  // The terms dialog comes first; Return agrees (its default button).
  ASSERT_TRUE(WaitForChange(screen, empty, 30000)) << "no terms dialog";
  vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-terms");
  Type(kReturn);
  ASSERT_TRUE(LogHas("customer link made")) << ServiceLog();

  // The wizard: its form with the copy button (teal) and the new-link button right of it.
  Box form, copy;
  const auto wizard = [&](const std::vector<uint32_t>& px, int w) {
    form = BoxOf(px, w, kFormPanel, 4);
    if (form.count < 20000) return Box{};
    copy = BoxOf(px, w, kTeal, 6, &form);
    return copy.count >= 1000 ? copy : Box{};
  };
  ASSERT_GT(WaitForBox(screen, wizard).count, 0) << "no wizard with its copy button on the operator's screen";
  ASSERT_LT(copy.x1, form.x1 - 40) << "no room for the new-link button right of the copy button";

  // A new link: the backend makes one more.
  const size_t made = LogCount("customer link made");
  Click((copy.x1 + form.x1 - 24) / 2, copy.cy());
  ASSERT_TRUE(WaitFor([&] { return LogCount("customer link made") > made; }, 20000))
      << "the new-link button made no link\n" << ServiceLog();
  const size_t links = LogCount("customer link made");

  // Copy: the clipboard holds the newest link (the backend numbers its links).
  std::string link;
  const std::regex newest("https://localhost/builds/\\?token=cust-(\\d+)-" + std::to_string(links));
  std::smatch m;
  EXPECT_TRUE(WaitFor(
      [&] {
        Click(copy.cx(), copy.cy());
        link = Clipboard();
        return std::regex_match(link, m, newest);
      },
      20000))
      << "clipboard: " << link;
  ASSERT_FALSE(m.empty());
  const std::string client = m[1];
  EXPECT_GT(WaitForBox(screen, wizard).count, 0);
  vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-wizard-link");

  // The customer opens the copied link: the session starts and the workspace shows them.
  std::ofstream(run_ / "control") << "open " << link << "\n" << std::flush;
  ASSERT_TRUE(LogHas("customer opens the link")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("nid":")" + std::to_string(2000 + std::stoi(client)) + R"("})"))
      << "the customer never logged in\n" << ServiceLog();
  EXPECT_TRUE(LogHas("remote control allowed")) << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen, "road-wizard-connected"));

  // The customer leaves: the completed screen, with its sign-up button (teal) and close
  // button left of it; the wizard asks for a new link meanwhile.
  const size_t before = LogCount("customer link made");
  ASSERT_TRUE(Control("end-session"));
  const Box signUp = WaitForBox(screen, LoneTealButton);
  ASSERT_GT(signUp.count, 0) << "no completed screen";
  EXPECT_LT(BoxOf(pixels_, screen.Width(), kFormPanel, 4).count, 2000) << "the link form is still shown";
  vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-wizard-completed");
  EXPECT_TRUE(WaitFor([&] { return LogCount("customer link made") > before; }, 20000)) << ServiceLog();

  // Close: back to the wizard's link form.
  Click(signUp.x0 - 40, signUp.cy());
  EXPECT_GT(WaitForBox(screen, wizard).count, 0) << "the close button did not lead back to the wizard";

  // A customer opens the newest link the operator copies from the wizard.
  const auto nextCustomer = [&](const std::string& picture) {
    std::string copied;
    const std::regex any("https://localhost/builds/\\?token=cust-\\d+-(\\d+)");
    std::smatch n;
    EXPECT_TRUE(WaitFor(
        [&] {
          if (WaitForBox(screen, wizard, 5000).count == 0) return false;
          Click(copy.cx(), copy.cy());
          copied = Clipboard();
          return std::regex_match(copied, n, any) && std::stoul(n[1]) == LogCount("customer link made");
        },
        30000))
        << "clipboard: " << copied << "\n" << ServiceLog();
    const size_t opened = LogCount("customer opens the link");
    std::ofstream(run_ / "control") << "open " << copied << "\n" << std::flush;
    EXPECT_TRUE(WaitFor([&] { return LogCount("customer opens the link") > opened; }, 20000)) << ServiceLog();
    if (!picture.empty()) {
      std::array<Area, 4> quarters;
      EXPECT_TRUE(WaitForPicture(screen, quarters, picture));
    }
  };

  // The operator renews the link the wizard shows since the customer left: the old link then
  // opens nothing; the second customer of the run opens the new one, and the wizard gives way
  // to their screen.
  std::string retired;
  EXPECT_TRUE(WaitFor(
      [&] {
        Click(copy.cx(), copy.cy());
        retired = Clipboard();
        return retired.find("token=") != std::string::npos && retired != link;
      },
      20000))
      << "clipboard: " << retired;
  const size_t beforeRenew = LogCount("customer link made");
  Click((copy.x1 + form.x1 - 24) / 2, copy.cy());
  ASSERT_TRUE(WaitFor([&] { return LogCount("customer link made") > beforeRenew; }, 20000))
      << "the new-link button made no link after a session\n" << ServiceLog();
  std::ofstream(run_ / "control") << "open " << retired << "\n" << std::flush;
  EXPECT_TRUE(LogHas("link retired: not opened")) << ServiceLog();
  nextCustomer("road-second-customer");

  // The menus open by their keys.
  for (auto [letter, picture] : {std::pair{kLetterV, "road-menu-view"}, {kLetterF, "road-menu-file"}}) {
    const std::vector<uint32_t> before = screen.Grab();
    Type(letter, kAlt);
    EXPECT_TRUE(WaitForChange(screen, before)) << picture;
    vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), picture);
    Type(kEscape);
    Type(kEscape);
  }

  // The operator ends the session from the toolbar: asked first, then the completed screen;
  // the chat server ends the session and the customer leaves. Close leads back to the wizard.
  const auto endSession = [&](const std::string& step) {
    const Box end = WaitForBox(screen, [](const std::vector<uint32_t>& px, int w) {
      Box b = BoxOf(px, w, kEndSession, 6);
      return b.count >= 300 ? b : Box{};
    });
    ASSERT_GT(end.count, 0) << "no end-session button in the toolbar " << step;
    const std::vector<uint32_t> beforeEnd = screen.Grab();
    const size_t ended = LogCount("session ended");
    Click(end.cx(), end.cy());
    ASSERT_TRUE(WaitForChange(screen, beforeEnd)) << "no confirmation " << step;
    if (step.empty()) vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-end-session-confirm");
    Type(kReturn);
    const Box completed = WaitForBox(screen, LoneTealButton);
    ASSERT_GT(completed.count, 0) << "no completed screen after ending the session " << step;
    if (step.empty()) vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-end-session-completed");
    EXPECT_TRUE(WaitFor([&] { return LogCount("session ended") > ended; }, 20000)) << ServiceLog();
    Click(completed.x0 - 40, completed.cy());
    ASSERT_GT(WaitForBox(screen, wizard).count, 0) << "the close button did not lead back to the wizard " << step;
  };
  ASSERT_NO_FATAL_FAILURE(endSession(""));

  // The customers who come after End Session and Close each get their screen shown, time
  // after time.
  for (int i = 1; i <= 3; ++i) {
    const std::string step = "road-after-end-" + std::to_string(i);
    SCOPED_TRACE(step);
    nextCustomer(step);
    if (HasFailure()) {
      const std::string log = OperatorLog();
      FAIL() << "the operator's log ends:\n" << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
    }
    ASSERT_NO_FATAL_FAILURE(endSession(step));
  }

  // A customer who refuses remote control: the session ends and the denied screen shows.
  ASSERT_TRUE(Control("deny"));
  nextCustomer("");
  EXPECT_TRUE(LogHas("remote control no_access")) << ServiceLog();
  const Box denied = WaitForBox(screen, [](const std::vector<uint32_t>& px, int w) {
    Box b = BoxOf(px, w, kDeniedMark, 8);
    return b.count >= 1500 && LoneTealButton(px, w).count > 0 ? b : Box{};
  });
  EXPECT_GT(denied.count, 0) << "no denied screen\n" << ServiceLog();
  vn::e2e::SaveScreenPicture(pixels_, screen.Width(), screen.Height(), "road-wizard-denied");

  // Closing the window ends the program in order (no connected session to confirm).
  const auto asked = Clock::now();
  EXPECT_GE(screen.CloseWindows("Veltrane Operator"), 1);
  EXPECT_EQ(app->WaitExit(15000), 0) << ReadText(run_ / "logs" / "operator.stderr").substr(0, 4000);
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(), 12000);
}

}  // namespace
