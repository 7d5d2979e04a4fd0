#pragma once
// The virtual drive: one remote file list offered as a read-only local volume. The list
// is mirrored as empty placeholders in a backing folder; the volume is served by KFS (the
// loopback NFS server) and mounted on a mount folder; sizes come from the list and file
// contents from the remote side, fetched through the owner when a program reads them.
// A drive made while one of the same connection and stream still winds down (the list
// offered again) finds its backing folder taken: it serves nothing, and its stop neither
// removes that folder nor tells the owner the stream ended, which the other drive does. A
// backing folder that no drive of the process holds (left by a run that ended without
// stopping its drives) is removed and made afresh.
//
// Threads: see VirtualFsManager. KFS's callbacks run on KFS's server and reader threads,
// several at once (the owner's reads too); the drive's own thread mounts, waits for the
// stop and the idle period, and unmounts.
#include <chrono>
#include <filesystem>
#include <string>

#include "rdc/clipboard/VirtualFsManager.h"

namespace kelmark::rdc {

struct VirtualDriveOptions {
  // Folder holding the drives' mount and backing folders (made 0700 when missing);
  // empty: ".rdcstream" in the per-user folder for received files.
  std::filesystem::path root;
  // A retired drive stays mounted until it has not been read for this long.
  std::chrono::milliseconds idlePeriod{10000};
};

VirtualFsManagerPtr CreateVirtualDrive(int32_t connectionSerial, int32_t streamId, VirtualFsOwner* owner,
                                       const VirtualDriveOptions& options = {});

// Makes CreateVirtualDrive the clipboard's drive factory when the process's mount driver
// can mount here, so that no file URLs into a volume that cannot exist reach the
// pasteboard. Returns "" when it did, else why the drive cannot be mounted.
std::string InstallVirtualDriveFactory();

}  // namespace kelmark::rdc
