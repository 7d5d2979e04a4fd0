#include "platform/capture/FrameClock.h"

#include <algorithm>

namespace SL::Screen_Capture {

FrameClock::FrameClock(std::chrono::microseconds interval, Time first) { Reset(interval, first); }

void FrameClock::Reset(std::chrono::microseconds interval, Time first) {
  interval_ = std::max(interval, std::chrono::microseconds(1));
  origin_ = first;
  next_ = first;
}

FrameClock::Time FrameClock::TickAtOrBefore(Time t) const {
  const int64_t step = interval_.count();
  const int64_t offset = std::chrono::duration_cast<std::chrono::microseconds>(t - origin_).count();
  // Floor division: ticks before the origin belong to the same grid.
  int64_t k = offset / step;
  if (offset % step < 0) --k;
  return origin_ + std::chrono::microseconds(k * step);
}

bool FrameClock::Due(Time now, bool damaged) const { return damaged ? MayDeliver(now) : now >= next_; }

FrameClock::Time FrameClock::WakeAt(bool damaged) const { return damaged ? ChangesGoAt() : next_; }

FrameClock::Time FrameClock::ChangesGoAt() const {
  return Holding() ? std::max(allowedAt_, waitingSince_ + interval_) : allowedAt_;
}

void FrameClock::Changed(Time at) {
  if (waiting_) {
    changedAgain_ = true;
    return;
  }
  waiting_ = true;
  holding_ = at < allowedAt_;
  changedAgain_ = false;
  waitingSince_ = at;
}

void FrameClock::Ran(Time now, bool delivered) {
  waiting_ = holding_ = changedAgain_ = false;
  if (now >= next_)
    next_ = TickAtOrBefore(now) + interval_;
  else if (delivered)
    next_ = std::max(next_, TickAtOrBefore(now) + 2 * interval_);  // it told that the screen answers
  // The budget as the time it holds one frame from: it fills at one frame per interval up
  // to kBurst, which is the time (kBurst - 1) intervals before now at the earliest; a
  // delivery takes one frame, an interval of filling. A delivery outside the budget (the
  // timer's, of a monitor newly wanted) is paid for by the changes after it.
  if (delivered) allowedAt_ = std::max(allowedAt_, now - (kBurst - 1) * interval_) + interval_;
}

}  // namespace SL::Screen_Capture
