// The capture's frame clock on made-up times: timer passes stay on the ideal ticks however
// late they run, a change goes at once while the budget of changed frames allows, whatever
// its phase against the ticks, and the budget caps the changed frames at the rate setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/capture/FrameClock.h"

namespace sc = SL::Screen_Capture;
using us = std::chrono::microseconds;

namespace {

const sc::FrameClock::Time kStart = sc::FrameClock::Time{} + std::chrono::hours(5);

struct Passes {
  std::vector<int64_t> waits;                 // per change: how long it waited for its pass
  std::vector<sc::FrameClock::Time> frames;  // when each pass that delivered began
};

// The capture thread's loop on a made-up clock: the screen changes at the given times, the
// thread learns of each change when it next wakes (it sleeps until the clock's wake time or
// the next change) and reports it to the clock, as the capture kit does with the server's
// damage reports; each pass sees the changes made up to when it begins (taking them only
// where the clock allows). Waking takes `lateness`, and the pass for change number kHiccup
// `hiccup` more.
constexpr size_t kHiccup = 10;
Passes Capture(sc::FrameClock& clock, const std::vector<sc::FrameClock::Time>& changes, us lateness,
               sc::FrameClock::Time end, us hiccup = us(0)) {
  Passes out;
  out.waits.assign(changes.size(), -1);
  size_t taken = 0;     // changes before it were captured
  size_t reported = 0;  // changes before it were reported to the clock
  auto now = kStart;
  while (now < end) {
    if (reported < changes.size() && changes[reported] <= now) {
      clock.Changed(now);
      while (reported < changes.size() && changes[reported] <= now) ++reported;
    }
    const bool damaged = taken < changes.size() && changes[taken] <= now;
    if (clock.Due(now, damaged)) {
      size_t seen = taken;
      while (clock.MayDeliver(now) && seen < changes.size() && changes[seen] <= now) {
        out.waits[seen] = std::chrono::duration_cast<us>(now - changes[seen]).count();
        ++seen;
      }
      clock.Ran(now, seen > taken);
      if (seen > taken) out.frames.push_back(now);
      taken = seen;
      reported = std::max(reported, taken);
      now += us(1);
      continue;
    }
    // Asleep until the clock's wake time or the next change, whichever comes first.
    auto wake = clock.WakeAt(damaged);
    if (reported < changes.size()) wake = std::min(wake, changes[reported]);
    now = std::max(now + us(1), wake + lateness + (taken == kHiccup ? hiccup : us(0)));
  }
  return out;
}

// count changes every `period` from `first`.
std::vector<sc::FrameClock::Time> Train(sc::FrameClock::Time first, us period, int count) {
  std::vector<sc::FrameClock::Time> t;
  for (int i = 0; i < count; ++i) t.push_back(first + i * period);
  return t;
}

}  // namespace

TEST(FrameClock, TimerPassesStayOnTheIdealTicksHoweverLateTheyRun) {
  const us interval(16667);  // 60 per second, exact to the microsecond
  sc::FrameClock clock(interval, kStart);
  auto now = kStart;
  for (int k = 0; k < 600; ++k) {
    // Late by whole milliseconds, as a wait rounded up to them would be, or by more than a
    // whole interval now and then: the next pass is still on the grid.
    const auto due = clock.WakeAt(false);
    ASSERT_EQ((due - kStart) % interval, us(0)) << "pass " << k;
    const us late = k % 50 == 49 ? us(20000) : us(1000 * (k % 3));
    now = due + late;
    ASSERT_TRUE(clock.Due(now, false));
    clock.Ran(now, false);
    EXPECT_GT(clock.WakeAt(false), now);
    EXPECT_LE(clock.WakeAt(false) - now, interval);
  }
  // No drift: 600 passes, 12 of them late by more than an interval (each skipping a tick),
  // leave the next pass exactly 612 intervals after the first.
  EXPECT_EQ(clock.WakeAt(false), kStart + 612 * interval);
}

// A screen changing at 60 per second at every phase against the tick grid: at a rate of 60
// every change goes at once (it waits no more than the pass's own lateness), also after a
// pass late by most of an interval and when the screen's own clock restarts shortly after
// a change (an animation restarted); at 30 a change waits at most one interval, and a pass's
// lateness twice where a change was held (its interval counts from when the thread learnt
// of it, which the lateness delays too).
TEST(FrameClock, ChangesWaitLessThanOneIntervalAtAnyPhase) {
  struct Case {
    int rate;
    us lateness;
    us hiccup;        // the pass for one change is this much later still
    us restartAfter;  // 0: one clock; else the second half of the changes starts this soon after a change
    int64_t mostWaitUs;
  };
  const Case cases[] = {
      {60, us(0), us(0), us(0), 0},           {60, us(900), us(0), us(0), 900},
      {60, us(0), us(0), us(1100), 0},        {60, us(0), us(15000), us(1100), 0},
      {60, us(900), us(15000), us(4000), 900}, {30, us(0), us(0), us(0), 33334},
      {30, us(900), us(0), us(0), 33334 + 2 * 900}, {30, us(0), us(0), us(1100), 33334},
  };
  const us changePeriod(16667);
  for (const Case& c : cases) {
    for (int phase = 0; phase < 16667; phase += 1111) {
      const us interval(1000000 / c.rate);
      sc::FrameClock clock(interval, kStart);
      auto changes = Train(kStart + us(phase) + us(5), changePeriod, 120);
      if (c.restartAfter > us(0)) {
        auto more = Train(changes.back() + c.restartAfter, changePeriod, 120);
        changes.insert(changes.end(), more.begin(), more.end());
      }
      auto waits = Capture(clock, changes, c.lateness, changes.back() + std::chrono::seconds(1), c.hiccup).waits;
      EXPECT_GE(waits[kHiccup], c.hiccup.count());
      waits[kHiccup] = 0;
      const int64_t most = *std::max_element(waits.begin(), waits.end());
      const int64_t least = *std::min_element(waits.begin(), waits.end());
      EXPECT_GE(least, 0) << "a change was never taken; rate " << c.rate << " phase " << phase;
      EXPECT_LE(most, c.mostWaitUs) << "rate " << c.rate << " phase " << phase << " restart "
                                    << c.restartAfter.count();
    }
  }
}

// However fast the screen changes, changed frames keep to the rate: no more than the burst
// plus one per interval in any span of time, the rate itself in the long run, and no change
// waits longer than an interval.
TEST(FrameClock, ChangedFramesKeepToTheRateSetting) {
  for (const int rate : {60, 30, 5}) {
    const us interval(1000000 / rate);
    sc::FrameClock clock(interval, kStart);
    const auto changes = Train(kStart + us(700), us(1000), 10000);  // every millisecond for 10 s
    const Passes p = Capture(clock, changes, us(0), changes.back() + interval);
    for (size_t i = 0; i < p.frames.size(); ++i)
      for (size_t j = i; j < p.frames.size(); ++j) {
        const auto span = std::chrono::duration_cast<us>(p.frames[j] - p.frames[i]);
        ASSERT_LE(int64_t(j - i + 1), sc::FrameClock::kBurst + span / interval) << "rate " << rate;
      }
    EXPECT_GE(p.frames.size(), size_t(10 * rate)) << "rate " << rate;
    EXPECT_LE(p.frames.size(), size_t(10 * rate + sc::FrameClock::kBurst)) << "rate " << rate;
    EXPECT_LE(*std::max_element(p.waits.begin(), p.waits.end()), interval.count()) << "rate " << rate;
  }
}

// A screen changing a little faster than the rate, where every change would come when the
// budget has just run out: a change that finds it empty goes with the next one, and the
// frame the budget keeps lets the dozens after it go at once, so that most changes wait no
// more than the pass's own lateness, none more than an interval, and the rate still holds.
TEST(FrameClock, AScreenALittleFasterThanTheRateHasMostChangesGoAtOnce) {
  const us interval(16667);
  for (const double hz : {61.0, 62.0, 65.0, 75.0}) {
    sc::FrameClock clock(interval, kStart);
    const auto changes = Train(kStart + us(300), us(int64_t(1e6 / hz)), int(10 * hz));
    const Passes p = Capture(clock, changes, us(200), changes.back() + 2 * interval);
    std::vector<int64_t> waits = p.waits;
    std::sort(waits.begin(), waits.end());
    EXPECT_GE(waits.front(), 0) << hz << " Hz: a change was never taken";
    EXPECT_LE(waits[waits.size() / 2], 200) << hz << " Hz";
    EXPECT_LE(waits.back(), interval.count() + 2 * 200) << hz << " Hz";  // learnt and woken late
    const auto span = std::chrono::duration_cast<us>(p.frames.back() - p.frames.front());
    EXPECT_LE(int64_t(p.frames.size()), sc::FrameClock::kBurst + span / interval) << hz << " Hz";
  }
}

// A change held by an empty budget goes with the next change once the budget allows it, or
// one interval after it came when the screen stays still.
TEST(FrameClock, AHeldChangeGoesWithTheNextOneOrAnIntervalAfterItCame) {
  const us interval(10000);
  sc::FrameClock clock(interval, kStart);
  auto spend = [&](sc::FrameClock::Time at) {
    clock.Changed(at);
    ASSERT_TRUE(clock.Due(at, true));
    clock.Ran(at, true);
  };
  for (int i = 0; i < sc::FrameClock::kBurst; ++i) spend(kStart + us(i));
  // The budget is empty until kStart + interval: a change at +2 ms is held past that.
  const auto came = kStart + us(2000);
  clock.Changed(came);
  EXPECT_TRUE(clock.Holding());
  EXPECT_FALSE(clock.Due(kStart + interval, true));
  EXPECT_EQ(clock.WakeAt(true), came + interval);
  EXPECT_TRUE(clock.Due(came + interval, true));
  // The next change lets it go as soon as the budget allows.
  clock.Changed(kStart + us(6000));
  EXPECT_FALSE(clock.Holding());
  EXPECT_FALSE(clock.Due(kStart + us(9000), true));
  EXPECT_TRUE(clock.Due(kStart + interval, true));
  clock.Ran(kStart + interval, true);
  // A change that finds a frame in the budget is not held.
  clock.Changed(kStart + 3 * interval);
  EXPECT_FALSE(clock.Holding());
  EXPECT_TRUE(clock.Due(kStart + 3 * interval, true));
}

TEST(FrameClock, TheBudgetHoldsAChangeUntilItRefillsAndTheTimerTakesNoChange) {
  const us interval(100000);
  sc::FrameClock clock(interval, kStart);
  // Before any frame went out a change is due at once, also ahead of the first tick.
  EXPECT_TRUE(clock.Due(kStart - us(50000), true));
  EXPECT_FALSE(clock.Due(kStart - us(50000), false));
  clock.Ran(kStart, false);  // the first tick: nothing changed
  // After a quiet time the burst goes at once, change after change...
  auto now = kStart + us(30000);
  for (int i = 0; i < sc::FrameClock::kBurst; ++i) {
    ASSERT_TRUE(clock.Due(now, true)) << i;
    clock.Ran(now, true);
    now += us(1000);
  }
  // ...then the budget holds the next one until it has refilled by a frame. A timer pass
  // meanwhile takes no change.
  EXPECT_FALSE(clock.Due(now, true));
  EXPECT_EQ(clock.WakeAt(true), kStart + us(30000) + interval);
  EXPECT_FALSE(clock.MayDeliver(kStart + interval));
  EXPECT_TRUE(clock.Due(kStart + interval + us(30000), true));
  // A new grid from a new interval keeps what was spent.
  clock.Reset(us(50000), kStart + interval);
  EXPECT_FALSE(clock.Due(kStart + interval, true));
  EXPECT_TRUE(clock.Due(kStart + interval, false));
}

TEST(FrameClock, AChangeBetweenTicksStandsForTheTimersNextPass) {
  const us interval(10000);
  sc::FrameClock clock(interval, kStart);
  clock.Ran(kStart, false);
  // A pass that found nothing to deliver leaves the timer's tick as it was.
  clock.Ran(kStart + us(2000), false);
  EXPECT_EQ(clock.WakeAt(false), kStart + interval);
  // One that delivered skips the timer's next tick, never more than that one.
  clock.Ran(kStart + us(3000), true);
  EXPECT_EQ(clock.WakeAt(false), kStart + 2 * interval);
  EXPECT_FALSE(clock.Due(kStart + interval, false));
  clock.Ran(kStart + 2 * interval, false);
  EXPECT_EQ(clock.WakeAt(false), kStart + 3 * interval);
  // The timer's own pass that delivered (a monitor newly wanted) keeps the next tick.
  clock.Ran(kStart + 3 * interval, true);
  EXPECT_EQ(clock.WakeAt(false), kStart + 4 * interval);
}
