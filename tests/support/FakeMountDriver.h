#pragma once
// A mount driver that mounts nothing: it records each request (so a test can reach the
// volume through the server with the request's port and root handle) and answers unmounts
// from a script (EBUSY a few times, a failing mount). Given a real driver, it records the
// same and passes each request on to it instead.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nfsmount/NfsMount.h"

namespace vn::test {

class FakeMountDriver : public platform::nfsmount::MountDriver {
 public:
  FakeMountDriver() = default;
  explicit FakeMountDriver(platform::nfsmount::MountDriverPtr inner) : inner_(std::move(inner)) {}

  bool Available() override { return inner_ ? inner_->Available() : true; }

  int Mount(const platform::nfsmount::MountRequest& request) override {
    if (inner_) {
      {
        // Noted before the mount, which may take a while: the volume is served already.
        std::lock_guard lock(mutex_);
        mounts.push_back(request);
        changed_.notify_all();
      }
      return inner_->Mount(request);
    }
    if (const int ms = mountDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard lock(mutex_);
    if (mountError != 0) return mountError;
    mounts.push_back(request);
    changed_.notify_all();
    return 0;
  }

  int Unmount(const std::string& mountPoint, platform::nfsmount::UnmountMode mode) override {
    {
      std::lock_guard lock(mutex_);
      unmounts.push_back({mountPoint, mode});
      changed_.notify_all();
    }
    if (inner_) return inner_->Unmount(mountPoint, mode);
    std::lock_guard lock(mutex_);
    if (mode == platform::nfsmount::UnmountMode::Gentle && busyUnmounts > 0) {
      --busyUnmounts;
      return EBUSY;
    }
    return 0;
  }

  // Mounts take this long (a slow mount driver).
  std::atomic<int> mountDelayMs{0};

  // The last request mounted on a folder, waiting for it up to the time-out.
  bool WaitMounted(const std::string& mountPoint, platform::nfsmount::MountRequest* out, int timeoutMs = 30000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->mountPoint == mountPoint) {
          *out = *it;
          return true;
        }
      return false;
    });
  }

  size_t UnmountCount(const std::string& mountPoint) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto& u : unmounts) n += u.mountPoint == mountPoint;
    return n;
  }

  struct Unmounted {
    std::string mountPoint;
    platform::nfsmount::UnmountMode mode;
  };

  std::vector<Unmounted> UnmountsOf(const std::string& mountPoint) {
    std::lock_guard lock(mutex_);
    std::vector<Unmounted> out;
    for (auto& u : unmounts)
      if (u.mountPoint == mountPoint) out.push_back(u);
    return out;
  }
  void SetMountError(int error) {
    std::lock_guard lock(mutex_);
    mountError = error;
  }
  void SetBusyUnmounts(int n) {
    std::lock_guard lock(mutex_);
    busyUnmounts = n;
  }

 private:
  platform::nfsmount::MountDriverPtr inner_;  // the driver requests go on to, if any
  std::mutex mutex_;
  int mountError = 0;    // answered to every mount when not 0
  int busyUnmounts = 0;  // gentle unmounts still to answer EBUSY
  std::vector<platform::nfsmount::MountRequest> mounts;
  std::vector<Unmounted> unmounts;
  std::condition_variable changed_;
};

}  // namespace vn::test
