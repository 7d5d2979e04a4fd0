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

bool FrameClock::Due(Time now, bool damaged) const {
  if (now >= next_) return true;
  return damaged && (lastDelivered_ == Time::min() || lastDelivered_ < TickAtOrBefore(now));
}

FrameClock::Time FrameClock::WakeAt(bool damaged) const {
  if (!damaged) return next_;
  if (lastDelivered_ == Time::min()) return Time::min();
  return std::min(next_, TickAtOrBefore(lastDelivered_) + interval_);
}

void FrameClock::Ran(Time now, bool delivered) {
  if (now >= next_) next_ = TickAtOrBefore(now) + interval_;
  if (delivered) lastDelivered_ = now;
}

}  // namespace SL::Screen_Capture
