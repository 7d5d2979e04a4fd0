#pragma once
// A small tmpfs of its own, to run a test body against a folder that takes no more writes
// (a full disk). The body runs in a forked child inside a mount namespace of its own
// (unshare; a user namespace too when not root), so the mount is gone with the child.
// GoogleTest assertions in the body are reported by the child; the parent fails when the
// child did. Fill() takes every free byte; Free() gives them back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

namespace vn::test {

class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // "" when the body ran (its result is in the test), else why it could not.
  std::string Run(const std::function<void()>& body) {
    std::filesystem::create_directories(folder_);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      const int flags = ::geteuid() == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS);
      if (::unshare(flags) != 0) ::_exit(kCannot);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannot);
      if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) ::_exit(kCannot);
      body();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannot) return "a tmpfs cannot be mounted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child on the full disk failed (status " << status << ")";
    return "";
  }

  // Writes a filler file until the tmpfs has no byte left.
  void Fill() {
    const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    while (::write(fd, block, 1) > 0) {
    }
    ::close(fd);
  }
  void Free() { ::unlink(Filler().c_str()); }

 private:
  static constexpr int kCannot = 77;
  std::string Filler() const { return (folder_ / ".filler").string(); }
  const std::filesystem::path folder_;
};

}  // namespace vn::test
