// The real operator program from a launch link to the customer's first picture, over the
// local service (the road tests' fixture, tests/e2e/LocalRoad.h: a private Xvfb for the
// operator, the stand-in services and the customer stand-in on an Xvfb of its own).
//
// The clock starts just before the program is spawned and stops at the first grab of the
// operator's X server that shows the four quarters of the customer's screen (the screen is
// grabbed back to back, so the stop is at most one grab late): what a person in front of
// the program would see, not a log line. In the same launch, the first window the program
// draws is noted too. The baseline, in the same run and against the same service, is the
// program started without a link until its first window is drawn (its bare start-up).
//
// One service for all samples: the program is launched with the link N times, each time
// closed in order, then N times without. The summary prints medians and the ratio of the
// road to the bare start-up.
//
// Usage: bench_road_link [--samples=N] (default 5)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/LocalRoad.h"

namespace {

using namespace vn::e2e::road;

struct Sample {
  double pictureMs = -1, windowMs = -1, bareMs = -1;
};
int g_count = 5;
std::vector<Sample> g_samples;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return x < 0; }), v.end());
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

class RoadLink : public LocalRoad {
 protected:
  // Grabs the operator's screen back to back from `start` until a window of the program
  // covers part of it (windowMs) and, when wanted, until the customer's quarters show
  // (pictureMs); at most ms.
  void Watch(Clock::time_point start, bool picture, Sample& s, int ms) {
    const std::vector<uint32_t> empty = before_;
    const auto end = start + std::chrono::milliseconds(ms);
    while (Clock::now() < end && (s.windowMs < 0 || (picture && s.pictureMs < 0))) {
      const auto pixels = screen_->Grab();
      const auto at = Clock::now();
      if (s.windowMs < 0 && pixels.size() == empty.size()) {
        size_t changed = 0;
        for (size_t i = 0; i < pixels.size(); ++i) changed += pixels[i] != empty[i];
        if (changed >= 5000) s.windowMs = Ms(at - start);
      }
      if (picture && s.pictureMs < 0) {
        bool all = true;
        for (int i = 0; i < 4 && all; ++i) all = Find(pixels, screen_->Width(), colours_[size_t(i)]).count >= 2000;
        if (all) s.pictureMs = Ms(at - start);
      }
    }
  }
  // Closes the program's windows and waits for its orderly end.
  void Quit(Child& app) {
    EXPECT_GE(screen_->CloseWindows("Veltrane Operator"), 1);
    EXPECT_EQ(app.WaitExit(15000), 0);
  }

  // Closed before the fixture stops the X server (Xlib ends the process on a lost server).
  void TearDown() override {
    screen_.reset();
    LocalRoad::TearDown();
  }

  std::unique_ptr<vn::e2e::XScreen> screen_ = std::make_unique<vn::e2e::XScreen>();
  std::vector<uint32_t> before_;
};

TEST_F(RoadLink, LaunchLinkToFirstPicture) {
  ASSERT_TRUE(LogHas(R"("nid":"2050"})", 60000)) << "the customer stand-in never logged in\n" << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  ASSERT_TRUE(screen_->Open(operatorDisplay_));
  g_samples.assign(size_t(g_count), Sample());
  // Every launch with the link first: a start without one makes the service's backend a
  // quick-connect link, whose customer stand-in then starts and would load later samples.
  for (auto& s : g_samples) {
    before_ = screen_->Grab();
    const auto start = Clock::now();
    auto app = StartOperator(Link());
    ASSERT_TRUE(app->Running());
    Watch(start, true, s, 60000);
    EXPECT_GE(s.pictureMs, 0) << "no picture within 60 s\n" << ServiceLog();
    Quit(*app);
  }
  // The bare start-up: the same program and settings, no link (it opens on the
  // quick-connect wizard).
  for (auto& s : g_samples) {
    before_ = screen_->Grab();
    Sample bare;
    const auto start = Clock::now();
    auto app = StartOperator("");
    ASSERT_TRUE(app->Running());
    Watch(start, false, bare, 30000);
    EXPECT_GE(bare.windowMs, 0) << "no window within 30 s";
    s.bareMs = bare.windowMs;
    Quit(*app);
  }
  for (size_t i = 0; i < g_samples.size(); ++i)
    std::fprintf(stderr, "sample %zu: picture %.0f ms, first window %.0f ms; bare start-up %.0f ms\n", i + 1,
                 g_samples[i].pictureMs, g_samples[i].windowMs, g_samples[i].bareMs);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--samples=", 10) == 0)
      g_count = std::max(1, std::atoi(argv[i] + 10));
    else
      args.push_back(argv[i]);
  }
  int n = int(args.size());
  ::testing::InitGoogleTest(&n, args.data());
  GTEST_FLAG_SET(brief, true);
  const int rc = RUN_ALL_TESTS();
  std::vector<double> picture, window, bare;
  for (const auto& s : g_samples) {
    picture.push_back(s.pictureMs);
    window.push_back(s.windowMs);
    bare.push_back(s.bareMs);
  }
  const double p = Median(picture), w = Median(window), b = Median(bare);
  std::printf("\nlaunch link to first picture, median of %zu samples\n", g_samples.size());
  std::printf("%-40s %10s %10s\n", "", "ms", "ratio");
  std::printf("%-40s %10.0f %10.3f\n", "link -> first picture", p, b > 0 ? p / b : 0);
  std::printf("%-40s %10.0f %10.3f\n", "link -> first window drawn", w, b > 0 ? w / b : 0);
  // The first launch meets fresh settings and a customer that has not hosted yet.
  if (!g_samples.empty())
    std::printf("%-40s %10.0f %10.3f\n", "link -> first picture, first launch", g_samples[0].pictureMs,
                b > 0 ? g_samples[0].pictureMs / b : 0);
  std::printf("%-40s %10.0f %10.3f\n", "baseline: no link -> first window drawn", b, 1.0);
  return rc;
}
