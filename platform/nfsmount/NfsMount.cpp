/*
 * Mounts loopback NFS volumes through interchangeable drivers. One driver fills in the binary
 * mount record and hands it to the kernel; a second wraps it together with the user-space driver
 * and tries the two in turn. The wrapper notes which driver took each mount point, so an unmount
 * must reach the same wrapper instance that did the mount. A mutex-guarded global holds the driver
 * for the process.
 */
#include "platform/nfsmount/NfsMount.h"

#include <arpa/inet.h>
#include <linux/nfs.h>
#include <linux/nfs2.h>
#include <linux/nfs3.h>
#include <linux/nfs_mount.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace platform::nfsmount {
namespace {

bool HasSysAdmin() {
  // CAP_SYS_ADMIN is bit 21 of the effective set in /proc/self/status.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The hex parse skips the tab after the label. A mask of 200000 shifted right by 21 leaves
      // 1, so the capability is present.
      unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
      return (caps >> 21) & 1;
    }
  }
  return false;
}

bool KernelHasNfs() {
  std::ifstream filesystems("/proc/filesystems");
  std::string line;
  while (std::getline(filesystems, line)) {
    // The tab in the suffix makes the whole name match: "nodev\tnfs" passes, while "nfs4" or
    // "nfsd" does not.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\tnfs") == 0) return true;
  }
  // The module may load on first use; mount then says ENODEV if it cannot.
  return access("/lib/modules", F_OK) == 0;
}

class KernelNfsDriver : public MountDriver {
 public:
  bool Available() override {
    // Mount may set noDevice_ from another thread. Rights and kernel support are read afresh on
    // each call.
    std::lock_guard lock(mutex_);
    return !noDevice_ && HasSysAdmin() && KernelHasNfs();
  }
  std::string Unavailable() override {
    std::lock_guard lock(mutex_);
    if (!HasSysAdmin()) return "mounting needs administrator rights";
    if (noDevice_ || !KernelHasNfs()) return "the kernel has no NFS client";
    return "";
  }

  int Mount(const MountRequest& request) override {
    // Keeps the memcpy below within the record's fixed handle array.
    if (request.rootHandle.size() > NFS3_FHSIZE) return EINVAL;
    nfs_mount_data data;
    std::memset(&data, 0, sizeof data);
    data.version = 6;
    data.fd = -1;
    data.flags = NFS_MOUNT_SOFT | NFS_MOUNT_TCP | NFS_MOUNT_VER3 | NFS_MOUNT_NONLM | NFS_MOUNT_NOACL;
    data.rsize = 262144;
    data.wsize = 262144;
    // Counted in tenths of a second, so 10 is one second.
    data.timeo = 10;
    data.retrans = 4;
    data.addr.sin_family = AF_INET;
    data.addr.sin_port = htons(request.port);
    data.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::snprintf(data.hostname, sizeof data.hostname, "%s", request.serverName.c_str());
    // With the root handle supplied here, the kernel needs no MOUNT protocol exchange to find it.
    data.root.size = static_cast<unsigned short>(request.rootHandle.size());
    std::memcpy(data.root.data, request.rootHandle.data(), request.rootHandle.size());
    unsigned long flags = MS_SYNCHRONOUS | MS_NOSUID | MS_NODEV;
    if (request.readOnly) flags |= MS_RDONLY;
    std::string source = request.serverName + ":/";
    if (mount(source.c_str(), request.mountPoint.c_str(), "nfs", flags, &data) != 0) {
      // Saved first, since locking could overwrite errno.
      int error = errno;
      if (error == ENODEV) {
        std::lock_guard lock(mutex_);
        // Sticky: after one ENODEV this driver reports itself unavailable for good. Other errors
        // leave it usable.
        noDevice_ = true;
      }
      return error;
    }
    return 0;
  }

  int Unmount(const std::string& mountPoint, UnmountMode mode) override {
    int flags = 0;
    if (mode == UnmountMode::Force) flags = MNT_FORCE;
    if (mode == UnmountMode::Detach) flags = MNT_DETACH;
    return umount2(mountPoint.c_str(), flags) == 0 ? 0 : errno;
  }

 private:
  std::mutex mutex_;
  bool noDevice_ = false;
};

// The kernel driver where it can mount, the user-space one otherwise (and where the kernel
// refuses a mount); each volume is unmounted by the driver that mounted it.
class SystemDriver : public MountDriver {
 public:
  SystemDriver(MountDriverPtr kernel, MountDriverPtr user) : kernel_(std::move(kernel)), user_(std::move(user)) {}

  bool Available() override { return kernel_->Available() || user_->Available(); }
  // The user-space driver's reason: the kernel's is the usual case for an ordinary user.
  std::string Unavailable() override { return kernel_->Available() ? "" : user_->Unavailable(); }

  int Mount(const MountRequest& request) override {
    int error = ENODEV;
    if (kernel_->Available()) {
      error = kernel_->Mount(request);
      if (error == 0) return Remember(request.mountPoint, kernel_);
    }
    // Without a second driver the kernel's own error stands, for example EPERM, or ENODEV if it
    // was never tried.
    if (!user_->Available()) return error;
    error = user_->Mount(request);
    return error == 0 ? Remember(request.mountPoint, user_) : error;
  }

  int Unmount(const std::string& mountPoint, UnmountMode mode) override {
    // The copied pointer keeps the driver alive while the lock is released, so a slow unmount does
    // not hold up other volumes.
    MountDriverPtr driver;
    {
      std::lock_guard lock(mutex_);
      auto it = mounted_.find(mountPoint);
      if (it == mounted_.end()) return EINVAL;
      driver = it->second;
    }
    int error = driver->Unmount(mountPoint, mode);
    // A failed unmount keeps its entry, so after EBUSY the caller can retry with Force or Detach.
    if (error == 0) {
      std::lock_guard lock(mutex_);
      mounted_.erase(mountPoint);
    }
    return error;
  }

 private:
  int Remember(const std::string& mountPoint, const MountDriverPtr& driver) {
    std::lock_guard lock(mutex_);
    mounted_[mountPoint] = driver;
    return 0;
  }

  MountDriverPtr kernel_, user_;
  std::mutex mutex_;
  std::map<std::string, MountDriverPtr> mounted_;
};

std::mutex g_mutex;
MountDriverPtr g_driver;

}  // namespace

MountDriverPtr CreateKernelNfsDriver() { return std::make_shared<KernelNfsDriver>(); }

MountDriverPtr CreateSystemDriver() {
  return std::make_shared<SystemDriver>(CreateKernelNfsDriver(), CreateFuseNfsDriver());
}

// Callers holding the previous driver keep it alive. Passing null makes the next GetMountDriver
// build a system driver.
void SetMountDriver(MountDriverPtr driver) {
  std::lock_guard lock(g_mutex);
  g_driver = std::move(driver);
}

MountDriverPtr GetMountDriver() {
  std::lock_guard lock(g_mutex);
  // Created under the lock, so concurrent first callers share one instance and its record of
  // mounts.
  if (!g_driver) g_driver = CreateSystemDriver();
  return g_driver;
}

}  // namespace platform::nfsmount
