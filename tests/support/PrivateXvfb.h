#pragma once
// An X server of a test's or benchmark's own, started with -displayfd so that it picks a
// free display number. Display() is empty when Xvfb could not be started; Missing() tells
// a machine without Xvfb (a test skips) from an Xvfb that did not start (a test fails).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vn::test {

class PrivateXvfb {
 public:
  PrivateXvfb(int width, int height) { Start(width, height); }
  ~PrivateXvfb() { Kill(); }
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  const std::string& Display() const { return display_; }
  // "Xvfb is not installed" when no Xvfb is on PATH, else "".
  static std::string Missing() {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
      const size_t end = std::min(dirs.find(':', from), dirs.size());
      if (access((dirs.substr(from, end - from) + "/Xvfb").c_str(), X_OK) == 0) return "";
      from = end + 1;
    }
    return "Xvfb is not installed";
  }
  // Ends the server and waits for it.
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  void Start(int width, int height) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return;
    // Both ends above the descriptor handed to Xvfb and closed on exec, so that only the copy
    // on kDisplayFd reaches it.
    int fds[2] = {fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 20), fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 20)};
    close(pipeFds[0]);
    close(pipeFds[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], kDisplayFd);
    std::string size = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(kDisplayFd);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size.c_str(), "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // Read up to the line end: Xvfb writes the number, then "\n", and dies when the second
    // write finds the pipe closed.
    char buf[16] = {};
    ssize_t n = 0;
    while (pid_ > 0 && n < static_cast<ssize_t>(sizeof buf) - 1) {
      ssize_t got = read(fds[0], buf + n, sizeof buf - 1 - n);
      if (got <= 0) break;
      n += got;
      if (memchr(buf, '\n', n)) break;
    }
    close(fds[0]);
    if (n > 0)
      display_ = ":" + std::to_string(atoi(buf));
    else
      Kill();
  }

  static constexpr int kDisplayFd = 9;
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vn::test
