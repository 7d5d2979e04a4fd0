// A connection's byte stream to the loopback NFS server: record marks, call headers and
// the arguments of every procedure of both programs, through the library's transport and
// the server's real dispatch, over a socket pair. The file system served is in memory.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "rdc/nfs/KfsInternal.h"
#include "tests/support/FakeFs.h"

namespace {

bool Registered(int fd) {
  for (int i = 0; i < svc_max_pollfd; ++i)
    if (svc_pollfd[i].fd == fd) return true;
  return false;
}

void Drain(int fd) {
  char buffer[65536];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vn::test::FakeFs* fs = [] {
    signal(SIGPIPE, SIG_IGN);  // as the server does: a reply to a closed stream must fail, not kill
    auto* f = new vn::test::FakeFs;
    f->nodes["/a.txt"] = vn::test::FakeNode{KFS_REG, 0x644, "hello world", UINT64_MAX, 1000};
    f->nodes["/d"] = vn::test::FakeNode{KFS_DIR, 0x755, "", UINT64_MAX, 1000};
    f->nodes["/d/b"] = vn::test::FakeNode{KFS_REG, 0x600, "b", 40, 1000};
    static kfs_filesystem description = f->Describe("/nonexistent/fuzz");
    kfs::RegisterFileSystem(&description);  // id 0: handles "0" and "0:<id>\0"
    return f;
  }();
  (void)fs;
  if (size > 200000) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  SVCXPRT* xprt = svc_fd_create(fds[0], 0, 0);
  static bool programs = xprt && kfs::RegisterPrograms(xprt);
  if (!xprt || !programs) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Each round serves one record; the transport goes when the stream ends or breaks.
  for (int round = 0; round < 10000 && Registered(fds[0]); ++round) {
    svc_getreq_common(fds[0]);
    Drain(fds[1]);
  }
  if (Registered(fds[0])) svc_destroy(xprt);
  close(fds[1]);
  return 0;
}
