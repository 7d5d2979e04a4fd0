#pragma once
// What the NFS procedures and the server share inside KFS: the file-system table, the
// file-id registry, handle parsing, the two programs' dispatch routines and the readers
// that answer READs beside the server thread.
#include <rpc/rpc.h>

#include <cstdint>
#include <memory>
#include <string>

#include "rdc/nfs/Kfs.h"
#include "rdc/nfs/nfs3.h"

namespace kfs {

inline constexpr uint32_t kMaxTransfer = NFS3_DATAMAX;  // bytes per WRITE, or per READ the library answers
// Bytes per READ answered by hand (see DispatchRead): as large as a mount driver's largest
// request, so each comes as one call.
inline constexpr uint32_t kMaxRead = 1u << 20;
inline constexpr size_t kMaxPath = 1024;          // including the terminating byte
inline constexpr size_t kMaxName = 255;
// Entries of one listing reply: the client's byte count is the bound before this (a
// mount driver's 1 MiB holds some 7,000 entries with attributes), so that a folder of
// thousands comes in few replies, each of which lists the folder again.
inline constexpr uint32_t kMaxDirEntries = 16384;

// A file system found by a handle: a copy of its description and the object's path.
struct Object {
  int fsid = -1;
  kfs_filesystem fs{};
  uint64_t fileid = 0;
  std::string path;
};

// Parses a handle: NFS3_OK, NFS3ERR_BADHANDLE (malformed, id out of range, free slot) or
// NFS3ERR_STALE (a file id this file system does not know).
nfsstat3 Resolve(const nfs_fh3& handle, Object* out);
// The child of a directory by name: "." is the directory, ".." its parent (the root's is
// the root). NOENT for an empty name or one holding "/" or a zero byte; NAMETOOLONG past
// 255 bytes or a path past 1023 bytes.
nfsstat3 ChildPath(const std::string& dir, const filename3& name, std::string* out);

// Registry (thread-safe).
uint64_t FileIdOf(int fsid, const std::string& path);  // assigned when new
// Makes room for `more` file ids at once, before a folder of that many names is listed:
// the maps then grow once, not every time they double while its pages are answered.
void ReserveFileIds(int fsid, size_t more);
void SwapFileIds(int fsid, const std::string& a, const std::string& b);
void ForgetFileSystem(int fsid);

// Encodes a handle "<fsid>:<fileid>" followed by a zero byte into storage of 64 bytes.
void MakeHandle(int fsid, uint64_t fileid, char storage[NFS3_FHSIZE], nfs_fh3* out);

// Registers a description in the table without mounting (the fuzz target serves one over
// a socket pair this way). The id, or -1 with errno set.
int RegisterFileSystem(const kfs_filesystem* fs);
// Adds both programs to a transport (protocol 0: no port mapper).
bool RegisterPrograms(SVCXPRT* xprt);

// A successful Resolve marks its file system busy for the calling thread until that thread
// calls LeaveCallbacks (after every request), so that an unmount waits until none of that
// file system's callbacks runs on any thread.
void LeaveCallbacks();

// ---- READ on reader threads ----
// A READ is answered by hand, not through the library: the callback reads straight into
// the reply's buffer, and the record goes out in one gathered write. While the readers
// run (StartReaders), READs are answered on them, several at once, and every reply record
// of a connection is written whole under that connection's send lock; replies may leave
// in another order than their calls came (each carries its call's id). Without readers (a
// connection served by hand, as the fuzz target does) the dispatching thread answers.

// Starts `count` reader threads once; they belong to KFS and are joined by StopReaders.
void StartReaders(int count);
// Stops and joins the readers (at exit); READs are then answered on the server thread.
// Calls still queued get no answer.
void StopReaders();

void nfs_program_3(svc_req* request, SVCXPRT* xprt);
void mount_program_3(svc_req* request, SVCXPRT* xprt);

}  // namespace kfs
