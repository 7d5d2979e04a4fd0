/*
 * Stands in for the UI behind a session bridge, so a test can check what reached it and on which
 * thread. Calls that arrive are logged through Record, while PostMain only queues its work, which
 * RunMain later takes off and runs on the shell's own thread. One mutex guards the log, the
 * statuses and the queue, and one condition variable serves the worker, Drain and WaitForCall
 * alike.
 */
#pragma once
// A recording shell for the session-to-UI bridge: keeps a status per client, records every
// call with the thread it came on, and runs main-queue work on a thread of its own in
// posting order (so tests see which steps were queued and which ran on the caller).
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chat/SessionUiBridge.h"

namespace vn::test {

class FakeUiShell : public kelmark::vn2::chat::UiShell {
 public:
  struct Call {
    std::string name, client, arg;
    bool onMain = false;
  };

  FakeUiShell() : main_([this] { RunMain(); }) {}
  ~FakeUiShell() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    main_.join();
  }

  void SetChatStatus(const std::string& c, const std::string& s) override { Record("SetChatStatus", c, s), Set(c, s); }
  std::string ChatStatus(const std::string& c) override {
    Record("ChatStatus", c, "");
    std::lock_guard lock(mutex_);
    return status_[c];  // made with the empty status when missing
  }
  void ResetModel() override { Record("ResetModel", "", ""); }
  std::function<void()> PrepareHistory(const std::string& c, const std::string& s, const Json::Value& h) override {
    Record("PrepareHistory", c, s);
    Set(c, s);
    // The history's size is taken now, but the entry is logged only when the returned function
    // runs, so its onMain tells where the replacing was done. The function holds this and must not
    // outlive the shell.
    return [this, c, n = h.size()] { Record("ReplaceHistory", c, std::to_string(n)); };
  }
  void PostMain(std::function<void()> work) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_all();
  }
  bool AddMessage(const std::string& c, const Json::Value& record) override {
    Record("AddMessage", c, record.get("msg_id", "").asString());
    return attention;
  }
  void DeleteMessage(const std::string& c, const std::string& id) override { Record("DeleteMessage", c, id); }
  void EnsureChat(const std::string& c) override { Record("EnsureChat", c, ""); }
  void AddUserInfo(const std::string& u, const std::string& name, const std::string&, const std::string& peer,
                   bool) override {
    Record("AddUserInfo", peer, u + ":" + name);
  }
  void SetPictures(const std::string& u, const std::string& avatar, const std::string& logo) override {
    // Logs only the byte sizes: a 3-byte avatar with no logo gives "3,0".
    Record("SetPictures", u, std::to_string(avatar.size()) + "," + std::to_string(logo.size()));
  }
  void Reload(uint32_t flags) override { Record("Reload", "", std::to_string(flags)); }

  bool attention = false;  // what AddMessage answers

  std::vector<Call> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until the main queue has run everything posted so far.
  bool Drain(int ms = 10000) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: RunMain pops an item before running it, so running_ covers the
    // one under way.
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return queue_.empty() && !running_; });
  }
  bool WaitForCall(const std::string& name, int ms = 20000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (const auto& c : calls_)
        if (c.name == name) return true;
      return false;
    });
  }

 private:
  void Set(const std::string& c, const std::string& s) {
    std::lock_guard lock(mutex_);
    status_[c] = s;
  }
  void Record(const char* name, const std::string& c, const std::string& arg) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({name, c, arg, std::this_thread::get_id() == main_.get_id()});
    }
    cv_.notify_all();
  }
  void RunMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stopping waits for an empty queue, so work posted before destruction still runs before the
      // join returns.
      if (queue_.empty() && stop_) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      // Work runs unlocked because it may call back into Record or PostMain, which take this same
      // non-recursive mutex.
      lock.unlock();
      work();
      lock.lock();
      running_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> status_;
  std::vector<Call> calls_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false, running_ = false;
  // Declared last so the mutex, queue and flags exist before the thread starts using them.
  std::thread main_;
};

}  // namespace vn::test
