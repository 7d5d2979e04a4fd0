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
// Usage: bench_host [--seconds=S (animation; interactive runs twice as long)] [--runs=N] [--codecs=jpeg,qoi,...] [--full]
//   --full     every codec at every size and window count (long);
//   default    every codec at 1920 × 1080 (both workloads, 1 moving window), then JPEG
//              and VP8 at 1280 × 720 and 2560 × 1440 and with 4 and 16 moving windows.
//   --runs=N   repeats each case N times: an animation row is its worst run (the lowest
//              fps), an interactive row its median run by "over", with the spread of "over"
//              (the codec's time and the session's both vary from run to run).
#include <signal.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/host/MarkerSession.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/ui/MainQueue.h"
#include "platform/x11/CaptureKit.h"
#include "rdc/codecs/RDCCodecFactory.h"
#include "tests/platform/x11/PrivateXvfb.h"
#include "tests/support/SyntheticDesktop.h"

using namespace vn::bench::marker;

namespace {

double CodecMs(int encoding, const Case& c, const std::vector<std::vector<std::pair<int, int>>>& work) {
  const bool video = proto::IsVideoEncoding(encoding);
  auto encoder = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
  auto decoder = CreateRDCCodec(encoding, kFrameRate, kQuality, false);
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


}  // namespace


int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  double seconds = 6;
  int runs = 1;
  bool full = false;
  std::vector<std::string> codecs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--codecs=", 0) == 0) codecs = Split(a.substr(9));
    else if (a == "--full") full = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds=S] [--runs=N] [--codecs=jpeg,qoi,...] [--full]\n", argv[0]);
      return 2;
    }
  }
  std::vector<std::pair<std::string, int>> all;
  for (const auto& e : proto::kEncodings)
    if (e.codecPerMonitor && (codecs.empty() || std::count(codecs.begin(), codecs.end(), std::string(e.name))))
      all.emplace_back(std::string(e.name), int(e.type));

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // each session closes its window
  std::atomic<int> status{0};
  std::thread driver([&] {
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
      vn::test::PrivateXvfb xvfb(size.first, size.second);
      if (xvfb.Display().empty()) {
        std::fprintf(stderr, "no Xvfb for %dx%d\n", size.first, size.second);
        status = 1;
        continue;
      }
      setenv("DISPLAY", xvfb.Display().c_str(), 1);
      SL::Screen_Capture::SetKit(platform::x11::CreateX11CaptureKit(xvfb.Display()));
      for (const auto& [c, list] : cases)
        for (const auto& name : list) {
          int enc = 0;
          for (const auto& [n, e] : all)
            if (n == name) enc = e;
          Row row{name, c, {}, 1e9, 0, 1e9, -1e9};
          std::vector<Result> done;
          for (int run = 0; run < runs; ++run) {
            Result r = RunSession(xvfb.Display(), enc, c, c.animation ? seconds : 2 * seconds);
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
      SL::Screen_Capture::SetKit(nullptr);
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
  return status;
}
