#pragma once
// Mounting a volume served by the loopback NFS server. A driver turns a mount request
// (our server's port on 127.0.0.1 and the root file handle) into a mounted folder.
// The kernel driver calls mount(2) with type "nfs" and the binary version-3 NFS mount
// record; it is available only with CAP_SYS_ADMIN and a kernel NFS client. Everyone else
// gets the user-space driver: a read-only FUSE file system that answers each operation
// with NFS calls to the same server. Tests install a fake driver and talk to the server
// with a user-space NFS client (NfsRpcClient.h).
//
// Threads: a driver is called from the thread that mounts or unmounts a file system
// (a drive's own thread, or a thread stopping it); drivers must be safe to call from
// several threads at once. The process-wide driver is set once, before the first mount.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::nfsmount {

// How far the kernel reads ahead on a FUSE volume (its default is 128 KiB), so a sequential
// read reaches the server as large requests. Only a privileged process may set it.
inline constexpr size_t kVolumeReadAhead = 4u << 20;

struct MountRequest {
  std::string mountPoint;          // folder to mount on (exists)
  uint16_t port = 0;               // server port on 127.0.0.1, host byte order
  std::vector<uint8_t> rootHandle;  // NFS version 3 file handle of the root
  std::string serverName;          // host name shown for the volume, e.g. "vn2fs0"
  bool readOnly = true;
};

enum class UnmountMode {
  Gentle,  // fails with EBUSY while the volume is in use
  Force,   // aborts outstanding requests
  Detach,  // lazily: the folder is released when its last user goes
};

class MountDriver {
 public:
  virtual ~MountDriver() = default;
  // Whether this driver can mount at all here (privileges, kernel support).
  virtual bool Available() = 0;
  // Why it cannot, in a few words for the log and the operator ("" when it can).
  virtual std::string Unavailable() { return Available() ? "" : "no way to mount a volume here"; }
  // 0 on success, else an errno value.
  virtual int Mount(const MountRequest& request) = 0;
  virtual int Unmount(const std::string& mountPoint, UnmountMode mode) = 0;
};

using MountDriverPtr = std::shared_ptr<MountDriver>;

// mount(2) type "nfs" (soft, TCP, version 3, no locks, no ACLs; read and write sizes
// 262144; time-out 1 s; 4 retransmissions; read-only, synchronous, nosuid, nodev).
MountDriverPtr CreateKernelNfsDriver();

// A read-only FUSE 3 file system whose operations are NFS version 3 calls to the server
// (over NfsRpcClient). Available with a /dev/fuse the process may open and, for a user
// other than root, fusermount3. Unmounting: gentle through
// umount2 or "fusermount3 -u" (EBUSY while in use); forced and detached lazily, after
// failing every outstanding call, and the session's device is closed, which ends what the
// kernel still waits for.
MountDriverPtr CreateFuseNfsDriver();

// The kernel driver where it is available and mounts, else the FUSE driver.
MountDriverPtr CreateSystemDriver();

// The driver used by the loopback server: the one set last, else the system driver.
void SetMountDriver(MountDriverPtr driver);
MountDriverPtr GetMountDriver();

}  // namespace platform::nfsmount
