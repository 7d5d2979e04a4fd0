#pragma once
// Runs a test body in a forked child inside a fresh network namespace (unshare), so that
// the test can add links, addresses and routes without touching the machine. GoogleTest
// assertions in the body are reported by the child; the parent fails when the child did.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

namespace vn::test {

inline constexpr int kSkipExit = 77;

// Runs a shell command line in the calling process's namespaces; true on exit status 0.
inline bool Sh(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

// Returns "" when the body ran (its result is in the test), else the reason it could not.
inline std::string RunInFreshNetns(const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkipExit);
    Sh("ip link set lo up");
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit) return "unshare(CLONE_NEWNET) is not allowed here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child in the namespace failed (status " << status << ")";
  return "";
}

// Runs the body in a fresh namespace holding both addresses (/24) on one multicast link: one
// end of a veth pair, so that an SSDP search reaches a scripted gateway on the other address
// through multicast loopback (lo carries no multicast).
inline std::string RunOnGatewayLan(const std::string& gateway, const std::string& local,
                                   const std::function<void()>& body) {
  return RunInFreshNetns([&] {
    if (!(Sh("ip link add v0 type veth peer name v1") && Sh("ip link set v1 up") && Sh("ip link set v0 up") &&
          Sh("ip addr add " + gateway + "/24 dev v0") && Sh("ip addr add " + local + "/24 dev v0"))) {
      ADD_FAILURE() << "the gateway's link could not be made";
      return;
    }
    body();
  });
}

// Runs the body in a forked child that joined the named namespace (made by `ip netns add`).
// Returns "" when the body ran (its result is in the test), else the reason it could not.
inline std::string RunInNamedNetns(const std::string& name, const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(kSkipExit);
    ::close(fd);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit) return "cannot join network namespace " + name;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child in " << name << " failed (status " << status << ")";
  return "";
}

}  // namespace vn::test
