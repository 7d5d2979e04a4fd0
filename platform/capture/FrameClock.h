#pragma once
// The frame pacing of a capture: a timer on an exact clock of ideal ticks, and a budget of
// changed frames that caps them at one per interval on average.
//
// The timer's pass runs at the ticks of a grid (a grid origin + k × interval, to the
// microsecond; a late one is skipped to the next tick of the grid, so lateness never shifts
// the grid): it delivers what needs no change to go (monitors newly wanted, a resume, every
// frame where changes are not reported) and tells that a still screen answers. A pass that
// delivered a change between two ticks did all that, so the timer skips the tick after it:
// on a changing screen the timer adds no passes, on a still one it runs at every tick.
//
// A change goes in a damage pass as soon as the budget allows a changed frame. The budget
// fills by one frame per interval up to kBurst frames, and each pass that delivers a changed
// frame takes one: over any span of time T no more than kBurst + T / interval passes
// deliver, so the rate setting caps them. Changes at the setting's rate or slower go at once
// whatever their phase against the grid; the frames held in reserve let a change that comes
// early against the ones before it (a screen whose own clock jitters or restarts, after a
// pass that ran late) go at once too, where a budget of one frame per interval would hold
// every later change of a screen changing at the capped rate for as long as the first one
// waited. A pass that runs outside the budget (the timer's, with no change known to wait)
// must not take changes: they stay for the damage pass that the budget allows.
//
// A change that comes while the budget is empty is held. Given to the budget's next frame at
// once, it would leave the budget empty again for the change after it, and on a screen that
// changes a little faster than the rate every change would wait, each a little longer than
// the one before, up to an interval (half an interval in the median). So a held change goes
// together with the screen's next change, as soon as the budget allows that one, or one
// interval after it came if the screen does not change again: the budget then holds a frame
// more than it would, and the changes after it go at once again. The caller reports the
// changes it learns of (Changed) to make use of that; one that does not gets a change due as
// soon as the budget allows it.
//
// Both schedules are fixed points in time, never "last pass + interval", so a late pass
// neither delays the ones after it nor lets the schedule drift.
//
// Times are passed in by the caller (the capture thread, with steady_clock::now(); tests
// with made-up times). One thread at a time; the owner guards it.
#include <chrono>

namespace SL::Screen_Capture {

class FrameClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // Changed frames that may go at once after a quiet time. Two in reserve: one is taken by a
  // pass that ran late (the next one comes early against it), the other by a screen whose
  // changes shift their phase.
  static constexpr int kBurst = 3;

  // Ticks at first + k × interval (interval at least 1 µs); the timer's next pass is at first.
  FrameClock(std::chrono::microseconds interval, Time first);

  // A new interval and grid, the timer's next pass at first; the budget already spent stays spent.
  void Reset(std::chrono::microseconds interval, Time first);
  // Whether a pass is due at now: with a change waiting, when the budget allows it to go;
  // otherwise when the timer's tick has come.
  bool Due(Time now, bool damaged) const;
  // Whether a pass at now may take changes and deliver them.
  bool MayDeliver(Time now) const { return now >= ChangesGoAt(); }
  // When to look again without news: for a waiting change when it may go, otherwise the
  // timer's next pass.
  Time WakeAt(bool damaged) const;
  // The screen changed (the caller learnt of it at `at`). The first change after a pass is
  // the waiting one; a later one before the next pass lets a held change go.
  void Changed(Time at);
  // Whether the waiting change came while the budget was empty and waits for the next one.
  bool Holding() const { return holding_ && !changedAgain_; }
  // A pass began at now; delivered: it delivered a changed frame. Any change it took goes
  // with it: the next change reported is a new waiting one.
  void Ran(Time now, bool delivered);

  std::chrono::microseconds Interval() const { return interval_; }
  // The latest tick of the grid at or before t.
  Time TickAtOrBefore(Time t) const;

 private:
  std::chrono::microseconds interval_;
  Time origin_;
  Time next_;                       // the timer's next pass
  Time allowedAt_ = Time::min();    // from when the budget holds a changed frame
  bool waiting_ = false;            // a change was reported since the last pass
  bool holding_ = false;            // ...while the budget was empty
  bool changedAgain_ = false;       // ...and another one after it
  Time waitingSince_{};

  // From when the waiting change may go.
  Time ChangesGoAt() const;
};

}  // namespace SL::Screen_Capture
