// The remote-desktop session end to end over loopback TLS on private Xvfb screens, drawn by
// the real front end in an offscreen window (bench/host/MarkerSession.h says how a change's
// latency is measured), beside the codecs' own time for the same work.
//
// Per codec and case: frames per second (changes that reached the screen), latency p50 and
// p99, process CPU per drawn frame (the host's and the viewer's threads; the X server is
// another process), and the codec's own encode + decode time for the same work, warmed up
// and best of several repetitions: the rectangles that carried each change for still-image
// codecs, the whole frame for video codecs. "ratio" is p50 over that time, "over" their
// difference.
//
// Usage: bench_host [--seconds=S (animation; interactive runs twice as long)] [--runs=N] [--codecs=jpeg,qoi,...]
//                   [--table | --full | --first | --clock | --under-load]
//   default    the cases that have a goal (what bench/run.sh prints), each run N times (3
//              unless --runs says):
//              per goal the median with the spread (least to most) and its ratio to the
//              goal (at most 1.00 meets it): interactive p50 at 1920 × 1080 and 3840 × 2160,
//              and at 1920 × 1080 once more with the window on an X screen of its own (a
//              change counts when that screen shows it; run in a child process); the first
//              picture from the host's launch to the first paint, every codec at both sizes
//              in sessions that end there, idle and under load (goal twice the idle one),
//              each the median with the spread over all codecs' runs; animation p50 and p99 at
//              a 60 fps setting with the screen changing at 59, 60 and 61 Hz; frames per
//              second at 3840 × 2160 with 4 moving windows; every codec's frames per second
//              and p99 under a load of two busy processes per core against the same case idle
//              (and VP8's at 3840 × 2160 with 4 windows); changes never drawn. A run that drew nothing is a failure ("FAIL"), never a figure.
//   --first    only the first picture's cases (`VN_BENCH_TRACE=1` prints each session's stages);
//   --clock    of those, only the animation at a 60 fps setting with the screen changing at
//              59, 60 and 61 Hz;
//   --under-load  of those, only the cases under load and the same cases idle: the ratio of
//              each loaded run's frame rate to the idle median (goal at least 0.8) and p99;
//   --full     every codec at every size and window count (long);
//   --table    every codec at 1920 × 1080 (both workloads, 1 moving window), then JPEG
//              and VP8 at 1280 × 720 and 2560 × 1440 and with 4 and 16 moving windows.
//   --runs=N   repeats each case N times: an animation row is its worst run (the lowest
//              fps), an interactive row its median run by "over", with the spread of "over"
//              (the codec's time and the session's both vary from run to run).
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/Spread.h"
#include "bench/host/MarkerSession.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/ui/MainQueue.h"
#include "platform/x11/CaptureKit.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/SyntheticDesktop.h"

using namespace vn::bench::marker;

namespace {

double CodecMs(int encoding, const Case& c, const std::vector<std::vector<std::pair<int, int>>>& work) {
  const bool video = proto::IsVideoEncoding(encoding);
  auto encoder = CreateRDCCodec(encoding, c.rate, kQuality, false);
  auto decoder = CreateRDCCodec(encoding, c.rate, kQuality, false);
  if (!encoder || !decoder) return 0;
  std::vector<vn::test::codecs::Bytes> frames;
  for (int i = 0; i < 4; ++i) frames.push_back(vn::test::codecs::MakeImage(c.width, c.height, i));
  std::vector<unsigned char> out(size_t(c.width) * c.height * 5 + 4096), back(size_t(c.width) * c.height * 4);
  std::vector<unsigned char> rect;
  size_t phase = 0;
  auto one = [&](int w, int h) {
    const auto& f = frames[phase++ % frames.size()];
    const unsigned char* src = f.data();
    size_t len = f.size();
    if (w != c.width || h != c.height) {
      w = std::min(w, c.width);
      h = std::min(h, c.height);
      rect.resize(size_t(w) * h * 4);
      for (int y = 0; y < h; ++y) std::memcpy(rect.data() + size_t(y) * w * 4, f.data() + size_t(y) * c.width * 4, size_t(w) * 4);
      src = rect.data();
      len = rect.size();
    }
    size_t size = out.size();
    if (!encoder->Encode(w, h, src, len, out.data(), size)) return false;
    encoder->OnFrameAck(encoder->GetCurrentFrame());  // a viewer that keeps up
    return decoder->Decode(out.data(), size, back.data(), back.size());
  };
  std::vector<std::vector<std::pair<int, int>>> jobs;
  if (video || work.empty())
    jobs.assign(10, {{c.width, c.height}});
  else
    jobs = work;
  for (int i = 0; i < 10; ++i) one(jobs[size_t(i) % jobs.size()][0].first, jobs[size_t(i) % jobs.size()][0].second);
  double best = 1e9;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = Clock::now();
    for (const auto& job : jobs)
      for (const auto& [w, h] : job) one(w, h);
    best = std::min(best, Seconds(Clock::now() - t0) * 1000 / double(jobs.size()));
  }
  return best;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t end = s.find(',', at);
    if (end == std::string::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Runs `cases` with a private Xvfb screen of that size as the display and capture kit;
// false when no Xvfb started.
bool OnScreen(int width, int height, const std::function<void(const std::string& display)>& cases) {
  vn::test::PrivateXvfb xvfb(width, height);
  if (xvfb.Display().empty()) {
    std::fprintf(stderr, "no Xvfb for %dx%d\n", width, height);
    return false;
  }
  setenv("DISPLAY", xvfb.Display().c_str(), 1);
  SL::Screen_Capture::SetKit(platform::x11::CreateX11CaptureKit(xvfb.Display()));
  cases(xvfb.Display());
  SL::Screen_Capture::SetKit(nullptr);
  return true;
}

using vn::bench::Spread;
using vn::bench::SpreadOf;

// Two busy processes per core this process may run on (its CPU affinity: under taskset the
// machine's other cores are not the session's) for as long as it lives.
class Load {
 public:
  Load() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    const unsigned n = 2 * unsigned(usable > 0 ? usable : int(std::max(1u, std::thread::hardware_concurrency())));
    for (unsigned i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        for (uint64_t x = 0;; ++x) asm volatile("" : "+r"(x));  // spins until killed
      }
      if (pid > 0) children_.push_back(pid);
    }
  }
  ~Load() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

 private:
  std::vector<pid_t> children_;
};

// A run that drew nothing (no change reached the picture) is a failure of its case, never
// a figure of 0 ms or 0 fps: a figure's spread is over the runs that drew.
struct Figure {
  Spread spread;
  int failed = 0, runs = 0;
};

// The one case measured with the window on a real X server: the viewer's own Xvfb screen,
// a change counting once that screen shows it (bench/host/MarkerSession.h, ScreenPoll).
// Runs in a child process of this program (Qt's platform is chosen once per process);
// its results, one line per run, on the child's standard output.
const Case kOnScreenCase{1920, 1080, false, 0};
constexpr const char* kOnScreenCodec = "jpeg";

int RunOnScreenChild(int runs, double seconds, int encoding) {
  int status = 0;
  OnScreen(kOnScreenCase.width, kOnScreenCase.height, [&](const std::string& display) {
    Case c = kOnScreenCase;
    c.viewerScreen = getenv("VN_BENCH_VIEWER_SCREEN");
    for (int run = 0; run < runs; ++run) {
      Result r = RunSession(display, encoding, c, 2 * seconds);
      std::fprintf(stderr, "%s %dx%d interactive on an X screen: fps %.1f p50 %.1f p99 %.1f first %.0f ms %s\n",
                   kOnScreenCodec, c.width, c.height, r.fps, r.p50, r.p99, r.firstMs, r.error.c_str());
      std::printf("run %d %f %f %f %f %d\n", r.ok ? 1 : 0, r.fps, r.p50, r.p99, r.firstMs, r.missing);
      std::fflush(stdout);
      if (!r.ok) status = 1;
    }
  });
  return status;
}

// Runs the on-screen case in a child of this program with its own viewer screen.
std::vector<Result> RunOnScreen(int runs, double seconds) {
  std::vector<Result> results;
  char command[256];
  std::snprintf(command, sizeof command, "/proc/%d/exe --on-screen-child --runs=%d --seconds=%g", int(getpid()), runs,
                seconds);
  FILE* child = popen(command, "r");
  if (!child) return results;
  char text[256];
  while (std::fgets(text, sizeof text, child)) {
    Result r;
    int ok = 0;
    if (std::sscanf(text, "run %d %lf %lf %lf %lf %d", &ok, &r.fps, &r.p50, &r.p99, &r.firstMs, &r.missing) != 6)
      continue;
    r.ok = ok != 0;
    results.push_back(r);
  }
  pclose(child);
  while (int(results.size()) < runs) results.push_back(Result{});  // a run the child never finished
  return results;
}

// The cases with a goal, each run `runs` times; prints one line per goal. Returns the exit
// status (1 when a case could not run or a run drew nothing, not when a goal is missed).
// With firstOnly, only the first picture's cases; with loadOnly, only the cases under load
// and their idle counterparts; with clockOnly, only the 60 fps setting at 59, 60 and 61 Hz.
int RunGoals(int runs, double seconds, const std::vector<std::pair<std::string, int>>& all, bool firstOnly,
             bool loadOnly, bool clockOnly = false) {
  struct Probe {
    std::string codec;
    Case c;
    bool loaded;
    std::vector<Result> results;
  };
  auto at60 = [](double hz) { return Case{1920, 1080, true, 1, 60, hz}; };
  std::vector<Probe> probes = {
      {"jpeg", {1920, 1080, false, 0}, false, {}},      {"jpeg", {3840, 2160, false, 0}, false, {}},
      {"jpeg", at60(59), false, {}},                    {"jpeg", at60(60), false, {}},
      {"jpeg", at60(61), false, {}},                    {"qoi", at60(59), false, {}},
      {"qoi", at60(60), false, {}},                     {"qoi", at60(61), false, {}},
      {"vp9", at60(60), false, {}},                     {"jpeg", {3840, 2160, true, 4}, false, {}},
      {"qoi", {3840, 2160, true, 4}, false, {}},        {"h264", {3840, 2160, true, 4}, false, {}},
      {"vp8", {3840, 2160, true, 4}, false, {}},        {"vp8", {3840, 2160, true, 4}, true, {}},
  };
  // Every codec at 1920 × 1080 with one moving window, idle and under load.
  for (const auto& [name, encoding] : all)
    for (const bool loaded : {false, true}) probes.push_back({name, {1920, 1080, true, 1}, loaded, {}});
  // --under-load: the cases under load and their idle counterparts only.
  if (loadOnly)
    probes.erase(std::remove_if(probes.begin(), probes.end(),
                                [](const Probe& p) {
                                  return !(p.c.animation && p.c.rate == kFrameRate &&
                                           ((p.c.width == 1920 && p.c.windows == 1) ||
                                            (p.c.width == 3840 && p.c.windows == 4 && p.codec == "vp8")));
                                }),
                 probes.end());
  if (firstOnly) probes.clear();
  if (clockOnly)
    probes.erase(std::remove_if(probes.begin(), probes.end(), [](const Probe& p) { return !p.c.animation || p.c.rate != 60 || p.loaded; }),
                 probes.end());
  // The first picture: sessions that end at their first paint, every codec at both sizes,
  // idle and under load.
  if (!loadOnly && !clockOnly)
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {3840, 2160}})
      for (const auto& [name, encoding] : all)
        for (const bool loaded : {false, true}) {
          Case c{w, h, false, 0};
          c.firstOnly = true;
          probes.push_back({name, c, loaded, {}});
        }
  int status = 0;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {3840, 2160}}) {
    const bool screen = OnScreen(w, h, [&, w = w, h = h](const std::string& display) {
      for (auto& p : probes) {
        if (p.c.width != w || p.c.height != h) continue;
        int enc = -1;
        for (const auto& [n, e] : all)
          if (n == p.codec) enc = e;
        if (enc < 0) continue;
        for (int run = 0; run < runs; ++run) {
          std::unique_ptr<Load> load;
          if (p.loaded) load = std::make_unique<Load>();
          Result r = RunSession(display, enc, p.c, p.c.animation ? seconds : 2 * seconds);
          load.reset();
          if (p.c.firstOnly)
            std::fprintf(stderr, "%s %dx%d first picture%s: %.0f ms %s\n", p.codec.c_str(), p.c.width, p.c.height,
                         p.loaded ? " under load" : "", r.firstMs, r.error.c_str());
          else
            std::fprintf(stderr, "%s %dx%d %s/%d at %d fps (screen %.0f Hz)%s: fps %.1f p50 %.1f p99 %.1f first %.0f ms %s\n",
                         p.codec.c_str(), p.c.width, p.c.height, p.c.animation ? "animation" : "interactive",
                         p.c.windows, p.c.rate, p.c.changeHz, p.loaded ? " under load" : "", r.fps, r.p50, r.p99,
                         r.firstMs, r.error.c_str());
          if (!r.ok) status = 1;
          p.results.push_back(std::move(r));
        }
      }
    });
    if (!screen) status = 1;
  }
  Probe onScreen{kOnScreenCodec, kOnScreenCase, false, {}};
  if (!firstOnly && !loadOnly && !clockOnly && std::count_if(all.begin(), all.end(), [](const auto& e) { return e.first == kOnScreenCodec; })) {
    onScreen.results = RunOnScreen(runs, seconds);
    for (const auto& r : onScreen.results)
      if (!r.ok) status = 1;
  }

  auto find = [&](const std::string& codec, int w, bool animation, int windows, int rate, bool loaded,
                  double hz = 60) -> Probe* {
    for (auto& p : probes)
      if (!p.c.firstOnly && p.codec == codec && p.c.width == w && p.c.animation == animation && p.c.windows == windows &&
          p.c.rate == rate && p.loaded == loaded && p.c.changeHz == hz && !p.results.empty())
        return &p;
    return nullptr;
  };
  auto figures = [](const std::vector<const Probe*>& from, double Result::*field) {
    Figure f;
    std::vector<double> v;
    for (const Probe* p : from)
      for (const auto& r : p->results) {
        ++f.runs;
        if (r.ok) v.push_back(r.*field);
        else ++f.failed;
      }
    f.spread = SpreadOf(v);
    return f;
  };
  auto of = [&](const Probe& p, double Result::*field) { return figures({&p}, field); };
  std::printf("\ngoals (median of %d runs, least to most; ratio = figure over goal for an upper bound, goal over\n"
              "figure for a lower one: at most 1.00 meets it; FAIL: a run drew nothing)\n",
              runs);
  std::printf("%-52s %8s %17s %8s %7s\n", "goal", "median", "spread", "goal", "ratio");
  auto line = [](const std::string& what, const Figure& f, double goal, bool upper) {
    const Spread& s = f.spread;
    if (f.failed > 0 || s.runs == 0) {
      std::printf("%-52s %8.2f %8.2f-%-8.2f %8.2f %7s  %d of %d runs drew nothing\n", what.c_str(), s.median, s.least,
                  s.most, goal, "FAIL", f.failed, f.runs);
      return;
    }
    const double ratio = upper ? s.median / goal : (s.median > 0 ? goal / s.median : 0);
    std::printf("%-52s %8.2f %8.2f-%-8.2f %8.2f %7.2f\n", what.c_str(), s.median, s.least, s.most, goal, ratio);
  };
  for (const auto& [w, goal] : std::vector<std::pair<int, double>>{{1920, 1.5}, {3840, 2.5}})
    if (Probe* p = find("jpeg", w, false, 0, kFrameRate, false))
      line("jpeg " + std::to_string(w) + " interactive p50 ms", of(*p, &Result::p50), goal, true);
  if (!onScreen.results.empty()) {
    line("jpeg 1920 interactive p50 ms, on an X screen", of(onScreen, &Result::p50), 1.5, true);
    line("jpeg 1920 interactive p99 ms, on an X screen", of(onScreen, &Result::p99), 16, true);
  }
  // The first picture: from the host's launch until the viewer painted it, over every
  // codec's sessions of the size; under load the goal is twice the idle one.
  for (const auto& [w, goal] : std::vector<std::pair<int, double>>{{1920, 300}, {3840, 600}})
    for (const bool loaded : {false, true}) {
      std::vector<const Probe*> from;
      for (const auto& p : probes)
        if (p.c.firstOnly && p.c.width == w && p.loaded == loaded && !p.results.empty()) from.push_back(&p);
      if (!from.empty())
        line("first picture " + std::to_string(w) + " ms" + (loaded ? " under load" : ""),
             figures(from, &Result::firstMs), loaded ? 2 * goal : goal, true);
    }
  for (const std::string codec : {"jpeg", "qoi"})
    for (const double hz : {59.0, 60.0, 61.0})
      if (Probe* p = find(codec, 1920, true, 1, 60, false, hz)) {
        char what[64];
        std::snprintf(what, sizeof what, "%s 1920 at 60 fps, screen %.0f Hz", codec.c_str(), hz);
        const Figure p50 = of(*p, &Result::p50);
        line(std::string(what) + " p50 ms", p50, 8, true);
        line(std::string(what) + " p99 ms", of(*p, &Result::p99), 16, true);
        if (hz == 60 && p50.failed == 0)
          std::printf("%-52s %8.2f %17s %8.2f %7.2f\n", (std::string(what) + " p50 spread ms").c_str(),
                      p50.spread.most - p50.spread.least, "", 2.0, (p50.spread.most - p50.spread.least) / 2);
      }
  if (Probe* p = find("vp9", 1920, true, 1, 60, false)) line("vp9 1920 at 60 fps p50 ms", of(*p, &Result::p50), 8, true);
  for (const std::string codec : {"jpeg", "qoi", "h264", "vp8"})
    if (Probe* p = find(codec, 3840, true, 4, kFrameRate, false)) {
      line(codec + " 3840 animation 4 windows fps", of(*p, &Result::fps), kFrameRate, false);
      line(codec + " 3840 animation 4 windows p50 ms", of(*p, &Result::p50), 1000.0 / kFrameRate, true);
    }
  // Under a load of two busy processes per core: at least 0.8 of the same case's idle frame
  // rate, as the ratio of each loaded run's frame rate to the idle runs' median (a run that
  // drew nothing fails it), and p99 at most 250 ms.
  auto underLoad = [&](const std::string& what, const Probe& idle, const Probe& loaded) {
    const Figure idleFps = of(idle, &Result::fps);
    Figure ratio;
    std::vector<double> v;
    for (const auto& r : loaded.results) {
      ++ratio.runs;
      if (r.ok && idleFps.failed == 0 && idleFps.spread.median > 0) v.push_back(r.fps / idleFps.spread.median);
      else ++ratio.failed;
    }
    ratio.spread = SpreadOf(v);
    line(what + " fps under load / idle", ratio, 0.8, false);
    line(what + " p99 ms under load", of(loaded, &Result::p99), 250, true);
  };
  for (const auto& [name, encoding] : all) {
    Probe* idle = find(name, 1920, true, 1, kFrameRate, false);
    Probe* loaded = find(name, 1920, true, 1, kFrameRate, true);
    if (idle && loaded) underLoad(name + " 1920 animation", *idle, *loaded);
  }
  Probe* idle4k = find("vp8", 3840, true, 4, kFrameRate, false);
  Probe* loaded4k = find("vp8", 3840, true, 4, kFrameRate, true);
  if (idle4k && loaded4k) underLoad("vp8 3840 animation 4 windows", *idle4k, *loaded4k);
  int missing = 0, failed = 0, total = 0;
  std::string where, failedWhere;
  std::vector<const Probe*> everything;
  for (const auto& p : probes) everything.push_back(&p);
  everything.push_back(&onScreen);
  for (const Probe* p : everything)
    for (const auto& r : p->results) {
      const std::string name = " " + p->codec + "/" + std::to_string(p->c.width) + (p->c.firstOnly ? "/first" : "") +
                               (p->loaded ? "/loaded" : "") +
                               (p->c.viewerScreen || p == &onScreen ? "/screen" : "");
      ++total;
      if (!r.ok) {
        ++failed;
        failedWhere += name;
      }
      if (r.missing > 0) {
        missing += r.missing;
        where += name;
      }
    }
  std::printf("%-52s %8d  (goal 0)%s\n", "changes never drawn, all runs", missing, where.c_str());
  std::printf("%-52s %8d  (goal 0, of %d)%s\n", "runs that drew nothing", failed, total, failedWhere.c_str());
  std::fflush(stdout);
  return status;
}

}  // namespace


int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  double seconds = 6;
  int runs = 0;
  bool full = false, goals = true, onScreenChild = false, first = false, loadOnly = false, clockOnly = false;
  std::vector<std::string> codecs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--codecs=", 0) == 0) codecs = Split(a.substr(9));
    else if (a == "--full") full = true, goals = false;
    else if (a == "--on-screen-child") onScreenChild = true;
    else if (a == "--table") goals = false;
    else if (a == "--first") first = true;
    else if (a == "--under-load") loadOnly = true;
    else if (a == "--clock") clockOnly = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=S] [--runs=N] [--codecs=jpeg,qoi,...] [--table | --full | --first | --clock | --under-load]\n",
                   argv[0]);
      return 2;
    }
  }
  if (runs == 0) runs = goals ? 3 : 1;
  // The codecs read their settings: a scratch store, not the machine-wide one that other
  // runs on this machine may write.
  char home[] = "/tmp/vn-bench-host-XXXXXX";
  if (::mkdtemp(home)) ::setenv("VN_CONFIG_HOME", home, 1);
  std::vector<std::pair<std::string, int>> all;
  for (const auto& e : proto::kEncodings)
    if (e.codecPerMonitor && (codecs.empty() || std::count(codecs.begin(), codecs.end(), std::string(e.name))))
      all.emplace_back(std::string(e.name), int(e.type));

  // The on-screen child shows the viewer's window on an X screen of its own.
  std::unique_ptr<vn::test::PrivateXvfb> viewerScreen;
  if (onScreenChild) {
    viewerScreen = std::make_unique<vn::test::PrivateXvfb>(kOnScreenCase.width, kOnScreenCase.height);
    if (viewerScreen->Display().empty()) return 1;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", viewerScreen->Display().c_str(), 1);
    setenv("VN_BENCH_VIEWER_SCREEN", viewerScreen->Display().c_str(), 1);
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // each session closes its window
  std::atomic<int> status{0};
  std::thread driver([&] {
    if (onScreenChild) {
      int enc = -1;
      for (const auto& [n, e] : all)
        if (n == kOnScreenCodec) enc = e;
      status = enc < 0 ? 1 : RunOnScreenChild(runs, seconds, enc);
      platform::ui::MainQueue::Post([] { QApplication::quit(); });
      return;
    }
    if (goals) {
      status = RunGoals(runs, seconds, all, first, loadOnly, clockOnly);
      platform::ui::MainQueue::Post([] { QApplication::quit(); });
      return;
    }
    struct Row {
      std::string codec;
      Case c;
      Result r;
      double worstFps, worstP99;
      double leastOver, mostOver;
    };
    std::vector<Row> rows;
    std::map<std::pair<int, int>, std::vector<std::pair<Case, std::vector<std::string>>>> plan;
    auto add = [&](Case c, std::vector<std::string> names) { plan[{c.width, c.height}].emplace_back(c, names); };
    std::vector<std::string> names;
    for (const auto& [n, e] : all) names.push_back(n);
    const std::vector<std::pair<int, int>> sizes = {{1280, 720}, {1920, 1080}, {2560, 1440}};
    for (const auto& [w, h] : sizes) {
      const bool main = w == 1920;
      std::vector<std::string> sweep;
      for (const auto& n : names)
        if (full || n == "jpeg" || n == "vp8") sweep.push_back(n);
      if (main || full) add({w, h, false, 0}, main ? names : sweep);
      add({w, h, true, 1}, main ? names : sweep);
      if (main || full) {
        add({w, h, true, 4}, full ? names : sweep);
        add({w, h, true, 16}, full ? names : sweep);
      }
    }
    for (const auto& [size, cases] : plan) {
      const bool screen = OnScreen(size.first, size.second, [&, &cases = cases](const std::string& display) {
        for (const auto& [c, list] : cases)
          for (const auto& name : list) {
            int enc = 0;
            for (const auto& [n, e] : all)
              if (n == name) enc = e;
            Row row{name, c, {}, 1e9, 0, 1e9, -1e9};
            std::vector<Result> done;
            for (int run = 0; run < runs; ++run) {
              Result r = RunSession(display, enc, c, c.animation ? seconds : 2 * seconds);
              r.codecMs = CodecMs(enc, c, r.work);
              if (run == 0 || r.fps < row.r.fps) row.r = r;
              row.worstFps = std::min(row.worstFps, r.fps);
              row.worstP99 = std::max(row.worstP99, r.p99);
              row.leastOver = std::min(row.leastOver, r.p50 - r.codecMs);
              row.mostOver = std::max(row.mostOver, r.p50 - r.codecMs);
              done.push_back(r);
            }
            if (!c.animation) {
              std::sort(done.begin(), done.end(),
                        [](const Result& a, const Result& b) { return a.p50 - a.codecMs < b.p50 - b.codecMs; });
              row.r = done[done.size() / 2];
            }
            std::fprintf(stderr, "%s %dx%d %s/%d: fps %.1f p50 %.1f p99 %.1f %s\n", name.c_str(), c.width, c.height,
                         c.animation ? "animation" : "interactive", c.windows, row.r.fps, row.r.p50, row.r.p99,
                         row.r.error.c_str());
            rows.push_back(row);
          }
      });
      if (!screen) status = 1;
    }
    std::printf("\n%-5s %-9s %-11s %4s %6s %8s %8s %8s %9s %8s %8s %7s  %s\n", "codec", "size", "workload", "win",
                "fps", "p50 ms", "p99 ms", "samples", "cpu ms/f", "codec ms", "over ms", "ratio", "note");
    for (const auto& row : rows) {
      const auto& r = row.r;
      char size[16];
      std::snprintf(size, sizeof size, "%dx%d", row.c.width, row.c.height);
      std::printf("%-5s %-9s %-11s %4d %6.1f %8.1f %8.1f %8zu %9.1f %8.2f %8.1f %7.2f  %s", row.codec.c_str(), size,
                  row.c.animation ? "animation" : "interactive", row.c.windows, r.fps, r.p50, r.p99, r.samples,
                  r.cpuMsPerFrame, r.codecMs, r.p50 - r.codecMs, r.codecMs > 0 ? r.p50 / r.codecMs : 0,
                  r.error.c_str());
      if (row.c.animation && runs > 1) std::printf(" worst of %d: fps %.1f p99 %.1f", runs, row.worstFps, row.worstP99);
      if (!row.c.animation && runs > 1)
        std::printf(" median of %d; over %.1f to %.1f", runs, row.leastOver, row.mostOver);
      std::printf("\n");
    }
    std::fflush(stdout);
    platform::ui::MainQueue::Post([] { QApplication::quit(); });
  });
  app.exec();
  driver.join();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return status;
}
