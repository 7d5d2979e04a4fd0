/*
 * Stands in for a mounted drive: it keeps added files and stop counts in memory and forwards reads
 * and the stream's end to its owner. The factory shares ownership of its drives, so a test can
 * inspect one after the code under test has let go. Each drive's mutex guards its records and
 * owner pointer, and is released before the owner is called.
 */
#pragma once
// A virtual drive that records what the clipboard manager asks of it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rdc/clipboard/VirtualFsManager.h"

namespace vn::test {

class FakeVirtualFs : public VirtualFsManager {
 public:
  struct Added {
    std::string filename;
    uint64_t size;
    uint64_t index;
  };

  FakeVirtualFs(int32_t serial, int32_t stream, VirtualFsOwner* owner)
      : serial_(serial), stream_(stream), owner_(owner) {}

  int32_t GetConnectionSerial() const override { return serial_; }
  int32_t GetStreamId() const override { return stream_; }

  std::string AddFile(const std::string& filename, uint64_t size, uint64_t index) override {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.push_back({filename, size, index});
    // The first path component is the top-level item, so the filename must not be empty. On stream
    // 7, "d" returns "/vfs/.mount7/d"; a later "d/b.bin" is recorded too but returns an empty
    // string.
    std::string top = MountFolder() + "/" + std::filesystem::path(filename).begin()->string();
    return tops_.insert(top).second ? top : std::string();
  }

  void Stop(bool force) override {
    VirtualFsOwner* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      (force ? forcedStops_ : stops_)++;
      // Cuts the owner off: later reads return 0 and a later plain stop reports nothing.
      if (force) owner_ = nullptr;
      // Repeated plain stops are counted, but the end is reported at most once.
      if (!force && !ended_) {
        ended_ = true;
        owner = owner_;
      }
    }
    if (owner != nullptr) owner->fileStreamEnded(stream_);
  }

  // A read of the volume, as the file server would make it.
  uint64_t Read(int32_t index, uint64_t offset, void* destination, uint64_t length) {
    VirtualFsOwner* owner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      owner = owner_;
    }
    // Called unlocked, so a read waiting in the owner cannot block Stop.
    return owner ? owner->readFileContent(serial_, stream_, index, offset, destination, length) : 0;
  }

  std::string MountFolder() const { return "/vfs/.mount" + std::to_string(stream_); }
  std::vector<Added> added() {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }
  int stops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
  }
  int forcedStops() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forcedStops_;
  }

 private:
  const int32_t serial_, stream_;
  std::mutex mutex_;
  VirtualFsOwner* owner_;
  std::vector<Added> added_;
  std::set<std::string> tops_;
  int stops_ = 0, forcedStops_ = 0;
  bool ended_ = false;
};

// Makes fake drives and keeps every one it made.
class FakeVirtualFsFactory {
 public:
  VirtualFsFactory Factory() {
    // Captures a bare this, so the factory must outlive the returned function.
    return [this](int32_t serial, int32_t stream, VirtualFsOwner* owner) {
      auto drive = std::make_shared<FakeVirtualFs>(serial, stream, owner);
      std::lock_guard<std::mutex> lock(mutex_);
      drives_.push_back(drive);
      return drive;
    };
  }
  std::vector<std::shared_ptr<FakeVirtualFs>> drives() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drives_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeVirtualFs>> drives_;
};

}  // namespace vn::test
