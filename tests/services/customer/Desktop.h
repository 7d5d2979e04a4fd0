#pragma once
// Something to look at on the customer's screen: a window over the whole screen of $DISPLAY
// in four coloured quarters with a caption and a clock ticking every second, redrawn when
// exposed. Colours (RGB):
// top left 0xD03030, top right 0x30B050, bottom left 0x3050D0, bottom right 0xD0B030.
//
// Threads: Start and Stop from the same thread; the window is served by a thread of its own.
#include <memory>

namespace vn::customer {

class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // False when the display cannot be opened.
  bool Start();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vn::customer
