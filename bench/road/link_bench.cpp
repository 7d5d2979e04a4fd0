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
// The stand-in chat server greets an operator on a timer and only then grants the launch
// link's request (its scripted waits, about 600 ms after the operator's "hello"). Where the
// program waited for that grant before asking for its channel, the wait is the stand-in's:
// it is read from the service's log for each launch and the program's own share is the
// road less it (today the channel is asked for before the grant, so the share is the whole
// road). The customer stand-in publishes its addresses only once its NAT probing has given
// up on the missing probing server, ~3 s after it logged in; the launches wait for that,
// or the first one would measure the customer's start and not the program's (that was the
// first launch's extra ~2.4 s). Each launch's program log is kept as
// logs/operator-link-N.stderr for a look at where a launch spends its time.
//
// Usage: bench_road_link [--samples=N] (default 5)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Spread.h"
#include "tests/e2e/LocalRoad.h"

namespace {

using namespace vn::e2e::road;

struct Sample {
  double pictureMs = -1, windowMs = -1, bareMs = -1, scriptedMs = -1;
  double OwnMs() const { return pictureMs < 0 || scriptedMs < 0 ? -1 : pictureMs - scriptedMs; }
};
int g_count = 5;
std::vector<Sample> g_samples;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The time of day, in ms, of a service log line ("2026-12-15T05:17:07.123Z ..."); -1 when
// the line does not start so.
double LineMs(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (line.size() < 24 || std::sscanf(line.c_str() + 11, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4) return -1;
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
}

// The stand-in's scripted wait that a launch's channel waited for, from its part of the
// service log: from the operator's "hello" to the grant of its request when the grant came
// before the program asked for its channel, else 0; -1 when the log shows no channel asked.
double ScriptedWait(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  double hello = -1, allowed = -1;
  while (std::getline(lines, line)) {
    if (hello < 0 && line.find(" chat recv ") != std::string::npos && line.find(R"("name":"hello")") != std::string::npos)
      hello = LineMs(line);
    else if (allowed < 0 && line.find(" remote control allowed ") != std::string::npos)
      allowed = LineMs(line);
    else if (line.find(" hub recv ") != std::string::npos && line.find(R"("_":"uchannel_open")") != std::string::npos) {
      if (hello < 0 || allowed < 0) return 0;
      return allowed >= hello ? allowed - hello : allowed + 86400000.0 - hello;  // past midnight
    }
  }
  return -1;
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
  ASSERT_TRUE(LogHas(R"(customer listens {"nid":"2050")", 60000)) << "the customer stand-in never listened\n"
                                                                   << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  ASSERT_TRUE(screen_->Open(operatorDisplay_));
  g_samples.assign(size_t(g_count), Sample());
  // Every launch with the link first: a start without one makes the service's backend a
  // quick-connect link, whose customer stand-in then starts and would load later samples.
  for (size_t i = 0; i < g_samples.size(); ++i) {
    Sample& s = g_samples[i];
    before_ = screen_->Grab();
    const size_t logAt = ServiceLog().size();
    const auto start = Clock::now();
    auto app = StartOperator(Link());
    ASSERT_TRUE(app->Running());
    Watch(start, true, s, 60000);
    EXPECT_GE(s.pictureMs, 0) << "no picture within 60 s\n" << ServiceLog();
    Quit(*app);
    s.scriptedMs = ScriptedWait(ServiceLog().substr(logAt));
    std::error_code ec;
    fs::copy_file(run_ / "logs" / "operator.stderr", run_ / "logs" / ("operator-link-" + std::to_string(i + 1) + ".stderr"),
                  fs::copy_options::overwrite_existing, ec);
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
    std::fprintf(stderr,
                 "sample %zu: picture %.0f ms (the stand-in's scripted wait %.0f ms of it), first window %.0f ms; "
                 "bare start-up %.0f ms\n",
                 i + 1, g_samples[i].pictureMs, g_samples[i].scriptedMs, g_samples[i].windowMs, g_samples[i].bareMs);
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
  // Each figure: the median of the samples in ms, and the median of each sample's ratio to
  // the same sample's baseline with their spread (least to most).
  auto row = [](const char* what, double (*figure)(const Sample&)) {
    std::vector<double> ms, ratios;
    for (const auto& s : g_samples) {
      const double f = figure(s);
      if (f < 0) continue;
      ms.push_back(f);
      if (s.bareMs > 0) ratios.push_back(f / s.bareMs);
    }
    const vn::bench::Spread m = vn::bench::SpreadOf(ms), r = vn::bench::SpreadOf(ratios);
    std::printf("%-40s %10.0f %10.3f [%.3f-%.3f] n=%zu\n", what, m.median, r.median, r.least, r.most, r.runs);
  };
  std::printf("\nlaunch link to first picture, median of %zu samples\n", g_samples.size());
  std::printf("%-40s %10s %10s\n", "", "ms", "ratio [spread]");
  row("link -> first picture", [](const Sample& s) { return s.pictureMs; });
  row("  the program's own share", [](const Sample& s) { return s.OwnMs(); });
  row("link -> first window drawn", [](const Sample& s) { return s.windowMs; });
  // The first launch meets fresh settings and a customer that has not hosted yet (but
  // listens already): one sample only.
  if (!g_samples.empty()) {
    const Sample& first = g_samples[0];
    const double b = first.bareMs;
    std::printf("%-40s %10.0f %10.3f\n", "link -> first picture, first launch", first.pictureMs,
                b > 0 ? first.pictureMs / b : 0);
    std::printf("%-40s %10.0f %10.3f\n", "  the program's own share", first.OwnMs(), b > 0 ? first.OwnMs() / b : 0);
  }
  row("baseline: no link -> first window drawn", [](const Sample& s) { return s.bareMs; });
  return rc;
}
