#pragma once
// The main queue: hands work to the thread that runs the Qt event loop (the thread that
// created the application object), where every widget, window and the system clipboard
// must be touched.
//
// Any thread may post. Work posted from one thread runs in posting order. Work captures
// what it needs by value: after a timed-out PostAndWait the work still runs later, when
// the caller has long gone on.
#include <functional>

namespace platform::ui {

class MainQueue {
 public:
  using Work = std::function<void()>;

  // True on the thread of the application object; false when there is none.
  static bool IsMainThread();

  // Queues the work for the main thread and returns at once. On the main thread too, the
  // work is queued (it runs from the event loop, after what was posted before it).
  // False when there is no application object: the work is dropped.
  static bool Post(Work work);

  // Runs the work on the main thread and waits for it at most timeoutMs milliseconds.
  // On the main thread it runs the work inline. True when the work ran within the time;
  // false on time-out (the work stays queued and runs later) or without an application
  // object (the work is dropped).
  static bool PostAndWait(Work work, int timeoutMs);

  // How long the viewer waits for the main thread.
  static constexpr int kDefaultWaitMs = 3000;
};

}  // namespace platform::ui
