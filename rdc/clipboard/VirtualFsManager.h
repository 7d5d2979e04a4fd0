#pragma once
// The virtual drive that offers one remote file list as a read-only local volume, as the
// clipboard manager sees it. The drive itself (mounting, the loopback file server) lives
// elsewhere and registers its factory with SetVirtualFsFactory; without one, remote file
// lists are not offered on the local pasteboard.
//
// Threads: the clipboard manager creates drives and calls AddFile under the clipboard
// mutex on the session's reader thread; Stop runs on a winding-down thread of the manager
// (without force) or on the thread destroying the manager (with force), possibly both at
// once. A drive calls its owner from the file server's threads (reads, several at once,
// of one file too) and from the thread that stops it (the end of the list).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// What a drive asks of the clipboard manager that made it. The owner is not owned by the
// drive; a forced stop tells the drive to forget it.
class VirtualFsOwner {
 public:
  // Fetches file content from the remote side, blocking; the number of bytes read, 0 on
  // failure.
  virtual uint64_t readFileContent(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset,
                                   void* destination, uint64_t length) = 0;
  // The drive of this stream has wound down (not sent after a forced stop).
  virtual void fileStreamEnded(int32_t streamId) = 0;

 protected:
  ~VirtualFsOwner() = default;
};

class VirtualFsManager {
 public:
  virtual ~VirtualFsManager() = default;

  virtual int32_t GetConnectionSerial() const = 0;
  virtual int32_t GetStreamId() const = 0;

  // Adds one entry of the list: filename is its relative path (already confined: no
  // absolute path, no "." or ".." and no empty element), size its byte count or all ones for
  // a folder, index its position in the remote list (the number the remote side reads it
  // by). Returns the volume path of the entry's top-level item when that item is new,
  // else "".
  virtual std::string AddFile(const std::string& filename, uint64_t size, uint64_t index) = 0;

  // Ends the drive: without force after the volume has been idle for a while, then tells
  // the owner fileStreamEnded; with force at once and without telling the owner.
  virtual void Stop(bool force) = 0;
};

using VirtualFsManagerPtr = std::shared_ptr<VirtualFsManager>;
using VirtualFsFactory =
    std::function<VirtualFsManagerPtr(int32_t connectionSerial, int32_t streamId, VirtualFsOwner* owner)>;

// The process-wide factory of drives (empty by default). Thread-safe.
void SetVirtualFsFactory(VirtualFsFactory factory);
VirtualFsFactory GetVirtualFsFactory();
