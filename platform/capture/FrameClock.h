#pragma once
// The frame pacing of a capture: passes on an exact clock of ideal ticks (a grid origin +
// k × interval, to the microsecond), never "last pass + interval", so the schedule neither
// drifts nor locks in phase with the screen's own changes.
//
// Two kinds of pass: the timer's, at every tick (a late one is skipped to the next tick of
// the grid, so lateness never shifts the grid), and a damage pass, which runs at once when a
// change waits and no pass since the latest tick delivered a frame; otherwise the change is
// taken at the next tick. So at most one damage pass delivers per tick interval beside the
// timer's, a change waits less than one interval, and at a rate as fast as the changes
// every change goes at once.
//
// Times are passed in by the caller (the capture thread, with steady_clock::now(); tests
// with made-up times). One thread at a time; the owner guards it.
#include <chrono>

namespace SL::Screen_Capture {

class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // Ticks at first + k × interval (interval at least 1 µs); the timer's next pass is at first.
  FrameClock(std::chrono::microseconds interval, Time first);

  // A new interval and grid, the timer's next pass at first; what was delivered stays known.
  void Reset(std::chrono::microseconds interval, Time first);
  // Whether a pass is due at now: the timer's tick has come, or a change waits and may go at once.
  bool Due(Time now, bool damaged) const;
  // When to look again without news: the timer's next tick, or for a waiting change the
  // first tick after the last pass that delivered (never later than the timer's).
  Time WakeAt(bool damaged) const;
  // A pass began at now; delivered: it delivered a changed frame.
  void Ran(Time now, bool delivered);

  std::chrono::microseconds Interval() const { return interval_; }
  // The latest tick of the grid at or before t.
  Time TickAtOrBefore(Time t) const;

 private:
  std::chrono::microseconds interval_;
  Time origin_;
  Time next_;                 // the timer's next pass
  Time lastDelivered_ = Time::min();  // when the last pass that delivered began
};

}  // namespace SL::Screen_Capture
