// Chat row heights: a 1,000-message chat read from the warm height cache against measuring
// every row through its cell; and the spacer's free space over 10,000 messages against
// over 10 (it stops measuring once the visible height is filled). Offscreen platform.
#include <QApplication>

#include <memory>
#include <vector>

#include "app/Localizer.h"
#include "app/views/VNChatView.h"
#include "bench/BenchRatio.h"

namespace {

// Each item gets its own id, because the height cache is keyed by message id and equal ids would
// share an entry.
std::vector<VNChatItemPtr> Messages(int n) {
  std::vector<VNChatItemPtr> items;
  for (int i = 0; i < n; ++i)
    items.push_back(std::make_shared<VNChatItemMessage>(std::to_string(i), std::string("5"),
                                                        std::string(i % 2 ? "5" : "3"), 1700000000 + i,
                                                        "Message number " + std::to_string(i) + " with some words",
                                                        std::nullopt));
  return items;
}

void BM_HeightsWarmCache(benchmark::State& state) {
  const auto items = Messages(1000);
  VNChatRowHeights cache;
  // This untimed pass fills the cache. The timed loop must ask with the same width, 360, since the
  // entries hold for one width, and the items must stay alive, since the cache refers to them
  // weakly.
  for (const auto& item : items) cache.height(item, 360, &VNChatView::measure);
  for (auto _ : state) {
    double total = 0;
    for (const auto& item : items) total += cache.height(item, 360, &VNChatView::measure);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_HeightsWarmCache)->Unit(benchmark::kMicrosecond);

void BM_HeightsMeasured(benchmark::State& state) {
  const auto items = Messages(1000);
  for (auto _ : state) {
    double total = 0;
    // Calls the measuring function directly for the same items and width, so no cached height can
    // answer.
    for (const auto& item : items) total += VNChatView::measure(item, 360);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_HeightsMeasured)->Unit(benchmark::kMicrosecond);

void Spacer(benchmark::State& state, int n) {
  const auto items = Messages(n);
  VNChatRowHeights cache;
  for (auto _ : state) {
    // Clearing in every iteration makes the rows be measured afresh; otherwise all iterations
    // after the first could read cached heights.
    cache.clear();
    benchmark::DoNotOptimize(VNChatFreeSpace(items, 360, 600, 0, cache, &VNChatView::measure));
  }
}
void BM_Spacer10000(benchmark::State& state) { Spacer(state, 10000); }
void BM_Spacer10(benchmark::State& state) { Spacer(state, 10); }
BENCHMARK(BM_Spacer10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Spacer10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the QApplication, which picks its platform plugin when constructed. The
  // application in turn must exist before any widget is made for measuring.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Localizer::setPreferredLanguages({"en"});
  // In the second pair a ratio near 1 means that the cost does not grow with the length of the
  // chat, although one has 1,000 times as many messages.
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_HeightsWarmCache", "BM_HeightsMeasured"}, {"BM_Spacer10000", "BM_Spacer10"}});
}
