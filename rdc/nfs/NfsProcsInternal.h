#pragma once
// What the NFS procedures (NfsProcs.cpp) and the connections and READ path (NfsRead.cpp)
// share inside KFS.
#include <rpc/rpc.h>

#include <initializer_list>
#include <string>

#include "rdc/nfs/KfsInternal.h"

namespace kfs {

// A callback's error number as a status when NFS has one of that number, else `fallback`.
nfsstat3 Reduce(int error, nfsstat3 fallback);
// `status` when OK or among the statuses a procedure may answer, else NFS3ERR_SERVERFAULT.
nfsstat3 Accept(nfsstat3 status, std::initializer_list<nfsstat3> allowed);
// getattr of a path; on success the attributes, with the path's file id (assigned now,
// since the object exists; `fileid` when the caller has it already, non-zero). Any thread
// inside a resolved file system's callbacks.
nfsstat3 AttrOf(const Object& o, const std::string& path, fattr3* out, uint64_t fileid = 0);

// No arguments or no result; of xdrproc_t's own type, where libtirpc's xdr_void has an
// unprototyped one that would need a cast between function types.
bool_t XdrNothing(XDR*, ...);
// Frees a call's decoded arguments; false (and the connection dropped) when it cannot.
bool FreeArgs(SVCXPRT* xprt, xdrproc_t proc, void* args);

// Dispatching thread: takes a transport in at its first request (again: nothing happens),
// wrapping its receive, reply and destroy so that the replies READ sends by hand and the
// library's own never interleave. Its state lives until the library destroys the
// transport and the last reader answering one of its calls is done.
void Adopt(SVCXPRT* xprt);
// Dispatching thread: decodes a READ call of an adopted transport and answers it, on a
// reader when they run and fewer than their queue's bound wait, else on this thread. A
// connection's first call (whose id the library alone knows) is answered through the
// library.
void DispatchRead(SVCXPRT* xprt);

}  // namespace kfs
