// The capture's frame clock on made-up times: passes stay on the ideal ticks however late
// they run, and a change waits for the next tick only when a frame already went out since
// the latest one.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/capture/FrameClock.h"

namespace sc = SL::Screen_Capture;
using us = std::chrono::microseconds;

namespace {

const sc::FrameClock::Time kStart = sc::FrameClock::Time{} + std::chrono::hours(5);

// The capture thread's loop on a made-up clock: the screen changes at the given times, each
// pass sees the changes made up to when it begins and takes `lateness` to wake. Returns,
// per change, how long it waited for the pass that took it.
std::vector<int64_t> Waits(sc::FrameClock& clock, const std::vector<sc::FrameClock::Time>& changes, us lateness,
                           sc::FrameClock::Time end) {
  std::vector<int64_t> waits(changes.size(), -1);
  size_t taken = 0;  // changes before it were captured
  auto now = kStart;
  while (now < end) {
    const bool damaged = taken < changes.size() && changes[taken] <= now;
    if (clock.Due(now, damaged)) {
      size_t seen = taken;
      while (seen < changes.size() && changes[seen] <= now) {
        waits[seen] = std::chrono::duration_cast<us>(now - changes[seen]).count();
        ++seen;
      }
      clock.Ran(now, seen > taken);
      taken = seen;
      now += us(1);
      continue;
    }
    // Asleep until the clock's wake time or the next change, whichever comes first.
    auto wake = clock.WakeAt(damaged);
    if (taken < changes.size() && !damaged) wake = std::min(wake, changes[taken]);
    now = std::max(now + us(1), wake + lateness);
  }
  return waits;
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

// Changes at 60 per second at every phase against the tick grid: at a rate of 60 every
// change goes at once (it waits no more than the pass's own lateness), at 30 a change waits
// at most one interval, never "last pass + interval" plus rounding.
TEST(FrameClock, ChangesWaitLessThanOneIntervalAtAnyPhase) {
  struct Case {
    int rate;
    us lateness;
    int64_t mostWaitUs;
  };
  const Case cases[] = {{60, us(0), 0}, {60, us(900), 900}, {30, us(0), 33334}, {30, us(900), 33334 + 900}};
  const us changePeriod(16667);
  for (const Case& c : cases) {
    for (int phase = 0; phase < 16667; phase += 1111) {
      const us interval(1000000 / c.rate);
      sc::FrameClock clock(interval, kStart);
      std::vector<sc::FrameClock::Time> changes;
      for (int i = 0; i < 240; ++i) changes.push_back(kStart + us(phase) + i * changePeriod + us(5));
      const auto waits = Waits(clock, changes, c.lateness, changes.back() + std::chrono::seconds(1));
      const int64_t most = *std::max_element(waits.begin(), waits.end());
      const int64_t least = *std::min_element(waits.begin(), waits.end());
      EXPECT_GE(least, 0) << "a change was never taken; rate " << c.rate << " phase " << phase;
      EXPECT_LE(most, c.mostWaitUs) << "rate " << c.rate << " phase " << phase;
    }
  }
}

TEST(FrameClock, AChangeAfterAFrameOfThisTickWaitsForTheNextTick) {
  const us interval(100000);
  sc::FrameClock clock(interval, kStart);
  clock.Ran(kStart, false);  // the first tick: nothing changed
  // A change inside the interval goes at once...
  EXPECT_TRUE(clock.Due(kStart + us(30000), true));
  clock.Ran(kStart + us(30000), true);
  // ...the next one in the same interval waits for the tick, then goes.
  EXPECT_FALSE(clock.Due(kStart + us(60000), true));
  EXPECT_EQ(clock.WakeAt(true), kStart + interval);
  EXPECT_FALSE(clock.Due(kStart + us(60000), false));
  EXPECT_TRUE(clock.Due(kStart + interval, true));
  clock.Ran(kStart + interval, true);
  // A new grid from a new interval keeps what was delivered: no second frame in that tick.
  clock.Reset(us(50000), kStart + interval + us(50000));
  EXPECT_FALSE(clock.Due(kStart + interval + us(20000), true));
  EXPECT_TRUE(clock.Due(kStart + interval + us(50000), true));
  // Before any frame went out a change is due at once, also ahead of the first tick.
  sc::FrameClock fresh(interval, kStart + std::chrono::hours(1));
  EXPECT_TRUE(fresh.Due(kStart, true));
  EXPECT_FALSE(fresh.Due(kStart, false));
}
