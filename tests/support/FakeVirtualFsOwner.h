#pragma once
// The owner of a virtual drive, answering remote reads from memory: optionally holding each
// read until released, and noting the streams whose drives ended.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rdc/clipboard/VirtualFsManager.h"

namespace vn::test {

// Answers remote reads from memory, optionally holding each read until released. The
// files' contents may be added to while reads run, not changed.
class FakeOwner : public VirtualFsOwner {
 public:
  std::map<int32_t, std::string> files;  // index -> content

  uint64_t readFileContent(int32_t, int32_t, int32_t index, uint64_t offset, void* destination,
                           uint64_t length) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    inRead_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    inRead_ = false;
    auto it = files.find(index);
    if (it == files.end() || offset >= it->second.size()) return 0;
    const std::string& content = it->second;
    lock.unlock();  // reads copy side by side, as the remote side answers them
    uint64_t n = std::min<uint64_t>(length, content.size() - offset);
    std::memcpy(destination, content.data() + offset, n);
    return n;
  }
  void fileStreamEnded(int32_t streamId) override {
    std::lock_guard lock(mutex_);
    ended_.push_back(streamId);
  }

  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    changed_.notify_all();
  }
  bool WaitInRead() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return inRead_; });
  }
  std::vector<int32_t> Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  int Reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool inRead_ = false;
  int reads_ = 0;
  std::vector<int32_t> ended_;
};

}  // namespace vn::test
