// The two-NAT namespace lab of the NAT-traversal tests: the private hosts reach the public
// side only as their NAT's address, a pulled link cuts one side alone until it is back, and
// no namespace outlives its lab, even one whose test process died.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/NatLab.h"
#include "tests/support/NatPeers.h"

using vn::test::NatLab;
using vn::test::V4;

namespace {

#define NEED_LAB(lab)                                                                      \
  if (const std::string why = NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why; \
  ASSERT_EQ((lab).failure(), "")

// A TCP listener on the public address, made inside "pub".
struct PublicListener {
  int fd = -1;
  int port = 0;
  explicit PublicListener(const NatLab& lab) {
    EXPECT_EQ(lab.InThread(lab.Ns("pub"), [&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = V4(NatLab::kPublic, 0);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
      port = ntohs(a.sin_port);
    }), "");
  }
  ~PublicListener() {
    if (fd >= 0) ::close(fd);
  }
  // Connects from the namespace (within ms) and answers the address the listener saw; ""
  // when the connection did not come about.
  std::string SeenFrom(const NatLab& lab, const std::string& ns, int ms) const {
    int client = -1;
    lab.InThread(ns, [&] { client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); });
    const sockaddr_in to = V4(NatLab::kPublic, port);
    ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{client, POLLOUT, 0};
    int error = -1;
    socklen_t len = sizeof error;
    const bool connected = ::poll(&p, 1, ms) == 1 && ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                           error == 0;
    ::close(client);
    if (!connected) return "";
    sockaddr_in from{};
    len = sizeof from;
    const int accepted = ::accept(fd, reinterpret_cast<sockaddr*>(&from), &len);
    if (accepted < 0) return "";
    ::close(accepted);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
  }
};

// The lab's namespaces that exist now.
int Namespaces(const std::string& prefix) {
  FILE* list = ::popen("/usr/sbin/ip netns list 2>/dev/null", "r");
  int n = 0;
  char line[256];
  while (list && std::fgets(line, sizeof line, list))
    if (std::string(line).rfind(prefix, 0) == 0) ++n;
  if (list) ::pclose(list);
  return n;
}

}  // namespace

TEST(NatLab, PrivateHostsAppearAsTheirNatAndAPulledLinkCutsOneSideUntilItIsBack) {
  NatLab lab;
  NEED_LAB(lab);
  PublicListener listener(lab);
  ASSERT_GT(listener.port, 0);
  EXPECT_EQ(listener.SeenFrom(lab, lab.Ns("lanA"), 5000), "198.18.1.1");
  EXPECT_EQ(listener.SeenFrom(lab, lab.Ns("lanB"), 5000), "198.18.2.1");

  ASSERT_TRUE(lab.SetLink("A", false));
  EXPECT_EQ(listener.SeenFrom(lab, lab.Ns("lanA"), 1500), "");
  EXPECT_EQ(listener.SeenFrom(lab, lab.Ns("lanB"), 5000), "198.18.2.1");
  ASSERT_TRUE(lab.SetLink("A", true));
  std::string seen;
  for (int i = 0; i < 10 && seen.empty(); ++i) seen = listener.SeenFrom(lab, lab.Ns("lanA"), 1000);
  EXPECT_EQ(seen, "198.18.1.1");
  EXPECT_FALSE(lab.SetLink("C", false));
}

TEST(NatLab, NoNamespaceOutlivesItsLabNorATestProcessThatDied) {
  if (const std::string why = NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // A child builds a lab and dies without its destructors (as on a crash or a kill).
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    auto* leaked = new NatLab();
    const std::string prefix = leaked->failure().empty() ? leaked->Ns("") : "";
    (void)!::write(report[1], prefix.data(), prefix.size());
    char c;
    (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  char buffer[64] = {};
  const ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
  ::close(report[0]);
  const std::string dead(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  const int made = dead.empty() ? -1 : Namespaces(dead);
  ::close(hold[1]);  // the child ends
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(dead.empty()) << "the child could not build a lab";
  EXPECT_EQ(made, 5);

  std::string mine;
  {
    NatLab lab;
    NEED_LAB(lab);
    mine = lab.Ns("");
    EXPECT_EQ(Namespaces(dead), 0);  // the dead process's lab went when this one was built
    EXPECT_EQ(Namespaces(mine), 5);
  }
  EXPECT_EQ(Namespaces(mine), 0);
}
