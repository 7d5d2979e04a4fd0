#pragma once
// The worker thread of a connector, replaced by each new connection attempt.
//
// Any thread may call Start and Join. The owner calls Join from its Terminate and keeps the
// WorkerThread as a member: when the worker held the owner's last reference, the owner ends
// on the worker itself, where Join returns at once and the destructor lets the thread end
// on its own.
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tarvik::Core {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.detach();
  }

  // Runs work on a new thread and returns once it runs. An earlier worker is let go and
  // ends on its own.
  void Start(std::function<void()> work) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::thread t([started = std::move(started), work = std::move(work)]() mutable {
      started.set_value();
      work();
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (thread_.joinable()) thread_.detach();
      thread_ = std::move(t);
    }
    running.wait();
  }

  // Waits until the current worker has ended; at once when there is none or when called on
  // the worker itself.
  void Join() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
      t = std::move(thread_);
    }
    t.join();
  }

 private:
  std::mutex mutex_;
  std::thread thread_;
};

}  // namespace tarvik::Core
