/*
 * Builds and tears down a test network by running one shell script with different verbs, and
 * judges each step by its exit status alone. The constructor names the lab, checks that the
 * machine permits it, clears leftovers and then brings it up; the destructor takes down whatever
 * was begun. The link and UDP switches act only on a lab that came up whole. Failures are kept as
 * text for the caller to read, not thrown.
 */
#include "tests/support/NatLab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifndef VN_NAT_TOPOLOGY
#error "VN_NAT_TOPOLOGY must name tests/support/nat-topology.sh"
#endif

namespace vn::test {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNft = "/usr/sbin/nft";
// Prefixes look like "vl<pid>x<n>": the pid tells whether the owner still runs.
constexpr const char* kMark = "vl";

bool Run(const std::string& line) { return std::system((line + " >/dev/null 2>&1").c_str()) == 0; }

std::string Script() { return VN_NAT_TOPOLOGY; }

// Removes the labs of test processes that no longer run.
void RemoveStale() {
  FILE* list = ::popen((std::string(kIp) + " netns list 2>/dev/null").c_str(), "r");
  if (!list) return;
  std::vector<std::string> prefixes;
  char line[256];
  while (std::fgets(line, sizeof line, list)) {
    const std::string name(line);
    if (name.rfind(kMark, 0) != 0) continue;
    // For "vl4242x0natA" the x is at index 6, so the pid is "4242"; the digits after the x then
    // end at index 8, giving the prefix "vl4242x0".
    const size_t x = name.find('x', 2);
    if (x == std::string::npos || x == 2) continue;
    const std::string pid = name.substr(2, x - 2);
    // Nine digits at most keep the number within stol and pid_t.
    if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Signal 0 only tests for existence. ESRCH alone proves the owner gone; a refusal such as
    // EPERM means it still runs, so its lab stays.
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) == 0 || errno != ESRCH) continue;
    size_t end = x + 1;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    prefixes.push_back(name.substr(0, end));
  }
  ::pclose(list);
  for (const auto& p : prefixes) Run(Script() + " down " + p);
}

}  // namespace

std::string NatLab::Unavailable() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::access(kIp, X_OK) != 0) return "no ip (iproute2) to make network namespaces";
  if (::access(kNft, X_OK) != 0) return "no nft (nftables) for the NATs' masquerade";
  // Root in a container may still be refused namespaces, links or nftables: asked once.
  static const bool allowed = Run(Script() + " probe " + kMark + std::to_string(::getpid()) + "p");
  if (!allowed) return "ip netns, veth, bridge or nft in a namespace is refused here";
  return "";
}

NatLab::NatLab(Options options) {
  static std::atomic<int> counter{0};
  prefix_ = std::string(kMark) + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  failure_ = Unavailable();
  if (!failure_.empty()) return;
  RemoveStale();
  built_ = true;  // removed at the end even when building stopped half-way
  // If both options are set, random wins and igd is not passed on.
  if (!Run(Script() + " up " + prefix_ + (options.random ? " random" : options.igd ? " igd" : "")))
    failure_ = "ip netns / nft refused to build the namespaces here";
}

NatLab::~NatLab() {
  if (built_) Run(Script() + " down " + prefix_);
}

// setns moves only the calling thread, so a new thread joins the namespace and the caller stays in
// its own. The join makes the captured references valid throughout; an exception leaving body
// would end the process.
std::string NatLab::InThread(const std::string& ns, const std::function<void()>& body) const {
  std::string failure;
  std::thread([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failure = "cannot join network namespace " + ns;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    body();
  }).join();
  return failure;
}

bool NatLab::SetLink(const std::string& side, bool up) const {
  return built_ && failure_.empty() && (side == "A" || side == "B") &&
         Run(Script() + " link " + prefix_ + " " + side + (up ? " up" : " down"));
}

bool NatLab::SetUdp(const std::string& side, bool passes) const {
  return built_ && failure_.empty() && (side == "A" || side == "B") &&
         Run(Script() + " udp " + prefix_ + " " + side + (passes ? " pass" : " drop"));
}

}  // namespace vn::test
