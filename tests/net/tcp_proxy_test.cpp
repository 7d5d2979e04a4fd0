// TCP acceptor and connector, proxy settings and handshakes: real peers on loopback
// (microsocks, dante, tinyproxy) and a scripted proxy for byte-exact replies.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/Proxy.h"
#include "hubmodule/shared/common/Net/TCP.h"
#include "hubmodule/shared/common/Net/Tools.h"
#include "platform/secrets/SecretStore.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using tarvik::Net::Proxy;
using tarvik::Net::TCPConnector;
namespace Tools = tarvik::Net::Tools;

namespace {

// Settings and secrets of this test program live in a folder of their own.
struct SettingsHome {
  vn::test::TempDir dir;
  SettingsHome() {
    ::setenv("VN_CONFIG_HOME", dir.path().c_str(), 1);
    ::setenv("VN_SECRETS_BACKEND", "file", 1);
  }
};
// Built on the first call and kept until the process exits, so both variables and the folder hold
// for the whole run.
SettingsHome& Home() {
  static SettingsHome h;
  return h;
}
// Runs Home() while globals are initialised, before main starts the tests. Tests that never call
// Home() therefore use the temporary folder too.
const bool kHomeReady = (Home(), true);

// Writes the settings text a connector works from, so it has to run before Connect. The type goes
// into the JSON unescaped and must contain no quotes. Credentials are separate and are set with
// Proxy::SaveAuth.
void SetProxy(const std::string& type, int port, bool dns, bool enabled = true) {

  tarvik::Config::SetString("proxy_settings",
                            "{\"enabled\":" + std::string(enabled ? "true" : "false") + ",\"type\":\"" + type +
                                "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                                ",\"dns\":" + (dns ? "true" : "false") + "}",
                            false);
}
// Proxy settings outlive a test, so a test that expects direct connections calls this first. It
// drops the saved credentials as well.
void ClearProxy() {
  tarvik::Config::SetString("proxy_settings", "", false);
  Proxy::SaveAuth(false, "", "");
}

// Echo server on loopback: every accepted connection echoes until closed.
struct EchoServer {
  vn::test::Listener l;
  std::thread t;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  EchoServer() {
    // Started in the constructor body, when the listener and both atomics are already initialised
    // for the thread to use.
    t = std::thread([this] {
      for (;;) {
        pollfd p{l.fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice stop, so destruction waits about that long at most
        // while nobody connects.
        if (::poll(&p, 1, 100) <= 0) {
          if (stop) return;
          continue;
        }
        const int c = l.Accept();
        if (c < 0) return;
        // Counted before the echo thread starts: a client that has received its echo can rely on
        // being included.
        ++accepted;
        // Captures the descriptor by value and nothing of the server, so the detached thread may
        // outlive it. It ends when the client closes.
        std::thread([c] {
          char b[4096];
          ssize_t n;
          while ((n = ::recv(c, b, sizeof b, 0)) > 0) ::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~EchoServer() {
    // Must be set before the join, otherwise the thread would go on polling and the join would not
    // return.
    stop = true;
    t.join();
  }
};

struct Connected {
  // Differs from the 0 a connector reports on failure, so an unset result can be told from a
  // failed attempt.
  int socket = -1;
  std::string address;
  std::string thread;
};

// Runs one Connect to its end and turns the callback into a return value. The callback refers to
// the local promise, so it has to fire before this function returns. A socket above 0 belongs to
// the caller, who closes it; 0 means every endpoint failed.
Connected ConnectVia(TCPConnector::Ptr c, const TCPConnector::Endpoints& eps) {
  std::promise<Connected> done;
  // The thread label is read inside the callback because it belongs to the thread the connector
  // calls from.
  EXPECT_TRUE(c->Connect(eps, [&](int s, const std::string& a) { done.set_value({s, a, tarvik::Core::GetThreadLabel()}); }));
  auto f = done.get_future();
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  c->Terminate();
  return f.get();
}

// Sends the text and expects it back unchanged. A socket of 0 or below gives false, so a failed
// connection can be passed in directly.
bool Echoes(int s, const std::string& text = "through the tunnel") {
  if (s <= 0) return false;
  if (::send(s, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got(text.size(), 0);
  size_t n = 0;
  // Bounds each recv to 5 s, so a tunnel that swallows the text fails the test instead of hanging
  // it.
  Tools::SetSocketTimeouts(s, 5000);
  // TCP keeps no message boundaries: the echo may arrive in pieces, so reading continues until the
  // full length is there.
  while (n < got.size()) {
    const ssize_t r = ::recv(s, got.data() + n, got.size() - n, 0);
    if (r <= 0) return false;
    n += static_cast<size_t>(r);
  }
  return got == text;
}

std::string Port(int p) { return std::to_string(p); }

}  // namespace

// ---- socket helpers -----------------------------------------------------------------------

TEST(SocketTools, SplitHostPort) {
  struct Case {
    std::string text, host, port;
  };
  // A text without a colon is a port alone and leaves the host as it was. Without brackets the
  // split is at the first colon, so "fe80::1" becomes host "fe80" and port ":1": an IPv6 address
  // with a port needs its brackets.
  for (const Case& k : {Case{"[fe80::1]:5000", "fe80::1", "5000"}, Case{"10.0.0.2:443", "10.0.0.2", "443"},
                        Case{"5000", "keep", "5000"}, Case{"fe80::1", "fe80", ":1"}}) {
    std::string host = "keep", port;
    EXPECT_TRUE(Tools::SplitHostPort(k.text, host, port));
    EXPECT_EQ(host, k.host) << k.text;
    EXPECT_EQ(port, k.port) << k.text;
  }
}

TEST(SocketTools, ResolveAndTexts) {
  auto v6 = Tools::GetAddrInfoPtr("::0", "5000");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ai_family, AF_INET6);
  auto v4 = Tools::GetAddrInfoPtr("0.0.0.0", "5000");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ai_family, AF_INET);
  std::string h, p;
  EXPECT_TRUE(Tools::SockAddrToString(v4->ai_addr, v4->ai_addrlen, h, p));
  EXPECT_EQ(h, "0.0.0.0");
  EXPECT_EQ(p, "5000");
  vn::test::LogCapture log;
  // Names under .invalid are reserved and do not resolve, so the failure does not depend on the
  // network.
  EXPECT_FALSE(Tools::GetAddrInfoPtr("no-such-host.invalid", "1"));
  EXPECT_EQ(log.Count("getaddrinfo(no-such-host.invalid, 1) failed"), 1u);
  const uint8_t mac[] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  EXPECT_EQ(Tools::MacAddressToString(mac, 6), "0a-1b-2c-3d-4e-5f");
  // A length of zero gives six zero bytes as text, not an empty string.
  EXPECT_EQ(Tools::MacAddressToString(mac, 0), "00-00-00-00-00-00");
}

TEST(SocketTools, TimeoutsAndKeepAlive) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The milliseconds are split for the kernel's timeval: 2500 becomes 2 s and 500000 microseconds.
  EXPECT_TRUE(Tools::SetSocketTimeouts(s, 2500));
  timeval tv{};
  socklen_t len = sizeof tv;
  ::getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  // The kernel takes whole seconds: 10000 ms idle becomes 10 and a 1000 ms interval becomes 1. The
  // probe count of 9 is not an argument but the helper's own.
  EXPECT_TRUE(Tools::SetSocketKeepAlive(s, 10000, 1000));
  int v = 0;
  len = sizeof v;
  ::getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 10);
  ::getsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &v, &len);
  EXPECT_EQ(v, 9);
  ::getsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, &len);
  EXPECT_EQ(v, 1);
  vn::test::LogCapture log;
  // Zero is what a connector reports for no socket; the helper turns it down without writing a log
  // line.
  EXPECT_FALSE(Tools::SetSocketKeepAlive(0, 10000, 1000));
  EXPECT_TRUE(log.Lines().empty());
  ::close(s);
}

// ---- acceptor -----------------------------------------------------------------------------

TEST(TCPAcceptor, AcceptsNamesThreadAndReportsPeer) {
  vn::test::LogCapture log;
  const int port = vn::test::FreePort();
  auto a = tarvik::Net::CreateTCPAcceptor();
  std::promise<std::pair<int, std::string>> got;
  // The callback gets the accepted socket and owns it, so this test closes it itself further down.
  ASSERT_TRUE(a->Launch([&](int s, const std::string& peer) { got.set_value({s, peer}); }, Port(port), "127.0.0.1", false));
  const int c = vn::test::ConnectLoopback(port);
  ASSERT_GE(c, 0);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [s, peer] = f.get();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
  // The peer text has the address in brackets even for IPv4. Its port must be the client's local
  // one, which ties the callback to this very connection.
  EXPECT_EQ(peer, "[127.0.0.1]:" + std::to_string(ntohs(local.sin_port)));
  int nodelay = 0;
  len = sizeof nodelay;
  ::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  // The acceptor switches Nagle's delay off before handing the socket over.
  EXPECT_EQ(nodelay, 1);
  EXPECT_TRUE(log.Contains("<accept:127.0.0.1:" + Port(port) + "> Net::{anonymous}::TCPAcceptorImpl::Worker Thread started"));
  EXPECT_TRUE(log.Contains("Connection from '" + peer + "'"));
  ::close(s);
  ::close(c);
  a->Terminate();
  // The accept thread ended before Terminate returned, by the stop (seen before or in accept)
  // and not by a failure.
  EXPECT_TRUE(log.Contains("Thread stopped"));
  EXPECT_FALSE(log.Contains("we'll break loop"));
}

TEST(TCPAcceptor, PortInUseFailsAndSecondLaunchReplacesFirst) {
  vn::test::LogCapture log;
  const int port = vn::test::FreePort();
  auto a = tarvik::Net::CreateTCPAcceptor();
  auto b = tarvik::Net::CreateTCPAcceptor();
  ASSERT_TRUE(a->Launch([](int s, const std::string&) { ::close(s); }, Port(port), "127.0.0.1", false));
  // The first acceptor still listens here, so the same address and port must be refused and the
  // reason logged.
  EXPECT_FALSE(b->Launch([](int s, const std::string&) { ::close(s); }, Port(port), "127.0.0.1", false));
  EXPECT_TRUE(log.Contains("bind(): " + std::to_string(EADDRINUSE)));
  // launching again on another port first ends the first listener
  const int port2 = vn::test::FreePort();
  ASSERT_TRUE(a->Launch([](int s, const std::string&) { ::close(s); }, Port(port2), "127.0.0.1", false));
  // Nothing listens on the old port any more, so the connection is refused; the new port answers.
  EXPECT_LT(vn::test::ConnectLoopback(port), 0);
  EXPECT_TRUE(vn::test::WaitForPort(port2));
}

// A second Launch must not pull the first listener's callback from under a connection of
// the first listener whose OnAccept is still running.
TEST(TCPAcceptor, RelaunchKeepsTheRunningCallbackAlive) {
  auto a = tarvik::Net::CreateTCPAcceptor();
  std::promise<void> entered, release;
  std::promise<std::string> seen;
  auto releaseFuture = release.get_future().share();
  const std::string label(200, 'L');  // on the heap: freed if the callback is destroyed
  // The callback holds its own copy of label. It blocks on the shared future and reads the copy
  // only afterwards, which would touch freed memory if the relaunch had destroyed the callback.
  ASSERT_TRUE(a->Launch(
      [&, label, releaseFuture](int s, const std::string&) {
        ::close(s);
        entered.set_value();
        releaseFuture.wait();
        seen.set_value(label);
      },
      Port(vn::test::FreePort()), "127.0.0.1", false));
  const int c = vn::test::ConnectLoopback(std::atoi(a->GetBoundPort().c_str()));
  ASSERT_GE(c, 0);
  // Makes sure the callback is really running before the second Launch; otherwise the test could
  // pass without the overlap it is about.
  ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);
  // Has to return while the old callback is still blocked. The release comes after it, so a Launch
  // that waited for the callback would never finish.
  ASSERT_TRUE(a->Launch([](int s, const std::string&) { ::close(s); }, Port(vn::test::FreePort()), "127.0.0.1", false));
  release.set_value();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), label);
  ::close(c);
  a->Terminate();
}

// True when the peer closed the connection (or reset it) within ms.
bool ClosedByPeer(int fd, int ms = 5000) {
  // A closed peer makes the socket readable: recv then returns 0, or -1 after a reset. A byte that
  // has arrived gives 1 and so false. With ms at 0 it looks at the current state without waiting.
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The admission decides before any thread or callback: past the limits a connection is
// closed at once (never queued behind the running callbacks), counted in one log line, and
// a place given back admits the next one.
TEST(TCPAcceptor, ConnectionsPastTheAdmissionAreClosedAtOnce) {
  vn::test::LogCapture log;
  // Three places in total and two for one source address, as the steps below show.
  auto a = tarvik::Net::CreateTCPAcceptor(tarvik::Net::CreateAdmission({3, 2}));
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> entered;  // peers whose callback runs
  bool released = false;
  ASSERT_TRUE(a->Launch(
      [&](int s, const std::string& peer) {
        std::unique_lock<std::mutex> lock(m);
        entered.push_back(peer.substr(0, peer.find(']') + 1));
        changed.notify_all();
        // Waiting gives the mutex back, so several callbacks can be held here at once, each
        // keeping its place.
        changed.wait(lock, [&] { return released; });
        ::close(s);
      },
      "0", "0.0.0.0", false));
  // Port "0" leaves the choice to the kernel, so the real number has to be asked for.
  const auto port = static_cast<uint16_t>(std::atoi(a->GetBoundPort().c_str()));
  const auto waitEntered = [&](size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, 5s, [&] { return entered.size() >= n; });
  };
  struct Step {
    const char* source;
    bool admitted;
  } steps[] = {
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", false},  // the source's share
      {"127.0.0.3", true}, {"127.0.0.4", false},                       // the total
  };
  std::vector<int> fds;
  size_t admitted = 0;
  for (const auto& step : steps) {
    const int fd = vn::e2e::ConnectFrom(step.source, port);
    ASSERT_GE(fd, 0) << step.source;
    fds.push_back(fd);
    if (step.admitted) {
      // Waiting here before the next connection fixes the order of entered and makes sure the
      // place is taken when the next step is decided.
      EXPECT_TRUE(waitEntered(++admitted)) << step.source;
      // A momentary look: the admitted connection is still open while its callback is held.
      EXPECT_FALSE(ClosedByPeer(fd, 0)) << step.source;
    } else {
      EXPECT_TRUE(ClosedByPeer(fd)) << step.source;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(entered, (std::vector<std::string>{"[127.0.0.2]", "[127.0.0.2]", "[127.0.0.3]"}));
    // Changed under the mutex, so a callback between testing the flag and going to sleep cannot
    // miss the wake-up.
    released = true;
    changed.notify_all();
  }
  // Two connections were refused, yet the log holds a single line.
  EXPECT_EQ(log.Count("too many handshakes in progress"), 1u) << log.All();
  // The callbacks returned: their places admit again.
  for (const int fd : fds) EXPECT_TRUE(ClosedByPeer(fd));
  // The source that failed on the total before now gets in. Its callback finds released already
  // true and returns without waiting.
  const int next = vn::e2e::ConnectFrom("127.0.0.4", port);
  ASSERT_GE(next, 0);
  EXPECT_TRUE(waitEntered(admitted + 1));
  ::close(next);
  for (const int fd : fds) ::close(fd);
  a->Terminate();
}

// Out of descriptors, the accept thread waits between tries instead of spinning, logs
// that once, and serves the waiting connection as soon as descriptors are free again.
TEST(TCPAcceptor, OutOfDescriptorsWaitsWithoutSpinningAndRecovers) {
  vn::test::LogCapture log;
  auto a = tarvik::Net::CreateTCPAcceptor();
  // The callbacks run on threads of their own that may outlive the test's scope: they hold
  // the promises they fulfil.
  struct Peers {
    std::promise<std::string> warm, got;
    std::atomic<int> calls{0};
  };
  auto peers = std::make_shared<Peers>();
  // These references stay valid in the test because it holds a share of the object as well as the
  // callback.
  std::promise<std::string>& warm = peers->warm;
  std::promise<std::string>& got = peers->got;
  ASSERT_TRUE(a->Launch(
      [peers](int s, const std::string& peer) {
        ::close(s);
        // The first call belongs to the warm-up connection, the second to the one made without
        // free descriptors. Later calls must leave the promises alone, because setting a promise
        // twice throws.
        const int call = peers->calls++;
        if (call == 0) peers->warm.set_value(peer);
        else if (call == 1) peers->got.set_value(peer);
      },
      "0", "127.0.0.1", false));
  const int port = std::atoi(a->GetBoundPort().c_str());
  // A first connection, and a moment for its thread to end: threads starting or ending
  // may open and close descriptors of their own, which could free one during the test.
  const int first = vn::test::ConnectLoopback(port);
  ASSERT_GE(first, 0);
  ASSERT_EQ(warm.get_future().wait_for(5s), std::future_status::ready);
  ::close(first);
  // Wait until the process's descriptors stay the same for half a second (a thread that
  // ended may close its last one late, the more so under a race checker).
  const auto openDescriptors = [] {
    size_t n = 0;
    // The listing opens a descriptor of its own, which adds the same one to each count and so does
    // not disturb the comparison.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
    return n;
  };
  // Five equal counts in a row at 100 ms make the half second; any change starts over. After 10 s
  // the test goes on regardless.
  for (auto [last, same, until] = std::tuple{openDescriptors(), 0, std::chrono::steady_clock::now() + 10s};
       same < 5 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    const size_t now = openDescriptors();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  // Created before the limit is lowered, because no socket could be made afterwards.
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(c, 0);
  // No descriptor can be made past the lowest free number.
  const int lowest = ::dup(c);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The limit is the first number not allowed. If lowest is 12, numbers 0 to 11 remain and all are
  // in use, so accept has none to return. Descriptors already open keep working.
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A descriptor below the limit that a thread frees late would let the accept through:
  // such holes are taken here, now and while the test waits for the retries.
  std::vector<int> fillers;
  const auto fillHoles = [&] {
    // Duplicates until dup fails, which shows that no number below the limit is left.
    for (int d; (d = ::dup(c)) >= 0;) fillers.push_back(d);
  };
  fillHoles();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although accept cannot: the kernel completes the connection into the listener's
  // queue, where it waits. The result is checked once the limit is restored.
  const int connected = ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Each retry follows a pause of 100 ms: from any moment, three more retries take at least
  // two whole pauses, however loaded the machine; a spinning thread makes them at once.
  const auto retries = [&](uint64_t n) {
    return vn::test::Eventually([&] {
      fillHoles();
      // Compares the acceptor's own counter of failed tries, so the measurement does not depend on
      // log timing.
      return a->GetResourceRetries() >= n;
    });
  };
  // Waits for one retry first, so that timing starts when the acceptor is already in its waiting
  // phase.
  const bool began = retries(1);
  const uint64_t from = a->GetResourceRetries();
  const auto start = std::chrono::steady_clock::now();
  const bool more = retries(from + 3);
  const auto took = std::chrono::steady_clock::now() - start;
  // Descriptors and limit are restored before the first assertion about the outcome: a failed
  // ASSERT returns at once and would leave later tests without descriptors.
  for (int d : fillers) ::close(d);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0);
  ASSERT_TRUE(began && more) << "accept was not retried";
  EXPECT_GE(took, 200ms) << "the accept thread spins";
  // At least four retries have happened by now, all from one shortage, which is logged once.
  EXPECT_EQ(log.Count("accept() failed: " + std::to_string(EMFILE)), 1u) << log.All();
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().rfind("[127.0.0.1]:", 0), 0u);
  ::close(c);
  a->Terminate();
}

TEST(TCPAcceptor, IPv6BesideIPv4OnOnePort) {
  const int port = vn::test::FreePort();
  auto a4 = tarvik::Net::CreateTCPAcceptor();
  auto a6 = tarvik::Net::CreateTCPAcceptor();
  ASSERT_TRUE(a4->Launch([](int s, const std::string&) { ::close(s); }, Port(port), "0.0.0.0", false));
  // Linux lets both listeners share a port only if the IPv6 one takes no IPv4 traffic, so success
  // here shows that the acceptor restricts it.
  const bool v6 = a6->Launch([](int s, const std::string&) { ::close(s); }, Port(port), "::0", false);
  // Skips just when the launch failed and the kernel has no IPv6 at all. With IPv6 present a
  // failure counts.
  if (!v6 && ::access("/proc/net/if_inet6", F_OK) != 0) GTEST_SKIP() << "no IPv6 on this machine";
  EXPECT_TRUE(v6);
}

// ---- connector ----------------------------------------------------------------------------

TEST(TCPConnector, BadArguments) {
  ClearProxy();
  auto c = tarvik::Net::CreateTCPConnector(2);
  // An empty endpoint list and a missing callback are both reported by the return value, before
  // any attempt is made.
  EXPECT_FALSE(c->Connect(TCPConnector::Endpoints{}, [](int, const std::string&) {}));
  EXPECT_FALSE(c->Connect("127.0.0.1", "1", nullptr));
}

TEST(TCPConnector, RetriesNextEndpoint) {
  ClearProxy();
  vn::test::LogCapture log;
  EchoServer echo;
  // Nothing listens on this port, so loopback answers with a refusal at once and the connector
  // moves on.
  const int refused = vn::test::FreePort();
  auto c = tarvik::Net::CreateTCPConnector(2);
  Connected r = ConnectVia(c, {{"127.0.0.1", Port(refused)}, {"127.0.0.1", Port(echo.l.port)}});
  ASSERT_GT(r.socket, 0);
  // The label names the endpoint being tried, so by the time of the callback it shows the second
  // one.
  EXPECT_EQ(r.thread, "c:[127.0.0.1]:" + Port(echo.l.port));
  // A success is reported as [host]:port:localport. The part after the prefix is the local port
  // and must be a positive number.
  const std::string prefix = "[127.0.0.1]:" + Port(echo.l.port) + ":";
  EXPECT_EQ(r.address.rfind(prefix, 0), 0u) << r.address;
  EXPECT_GT(std::atoi(r.address.substr(prefix.size()).c_str()), 0);
  EXPECT_TRUE(log.Contains("Failed to connect directly to '127.0.0.1:" + Port(refused) + "': " + std::to_string(ECONNREFUSED) + "."));
  EXPECT_TRUE(log.Contains("Going to retry another ep..."));
  EXPECT_TRUE(Echoes(r.socket));
  ::close(r.socket);
}

// A caller may drop its connector as soon as Connect returned: the worker then holds the
// last reference and the connector ends on the worker's own thread.
TEST(TCPConnector, DroppedByCallerEndsOnItsWorker) {
  ClearProxy();
  EchoServer echo;
  // Watches the connector's lifetime without prolonging it.
  std::weak_ptr<tarvik::Net::TCPConnector> last;
  for (int i = 0; i < 3; ++i) {
    std::promise<int> done;
    {
      auto c = tarvik::Net::CreateTCPConnector(2);
      // The weak pointer follows the newest connector. The strong one goes at the end of this
      // inner block, while the connection may still be in progress.
      last = c;
      ASSERT_TRUE(c->Connect("127.0.0.1", Port(echo.l.port), [&](int s, const std::string&) { done.set_value(s); }));
    }
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const int s = f.get();
    EXPECT_GT(s, 0);
    ::close(s);
  }
  // The last worker ends its connector on its way out.
  for (int i = 0; i < 1000 && !last.expired(); ++i) std::this_thread::sleep_for(10ms);
  // An expired pointer proves that the worker let go of the last reference instead of keeping the
  // connector alive.
  EXPECT_TRUE(last.expired());
}

TEST(TCPConnector, EveryEndpointFails) {
  ClearProxy();
  vn::test::LogCapture log;
  const int a = vn::test::FreePort(), b = vn::test::FreePort();
  auto c = tarvik::Net::CreateTCPConnector(1);
  Connected r = ConnectVia(c, {{"127.0.0.1", Port(a)}, {"127.0.0.1", Port(b)}});
  EXPECT_EQ(r.socket, 0);
  // On failure the address is that of the last endpoint tried, here without a local port because
  // no connection came about.
  EXPECT_EQ(r.address, "[127.0.0.1]:" + Port(b));
  // Two endpoints allow one change between them; after the last there is nothing to go on to.
  EXPECT_EQ(log.Count("Going to retry another ep..."), 1u);
}

TEST(TCPConnector, ConnectDeadline) {
  ClearProxy();
  // A listener whose accept queue is full drops further SYNs.
  vn::test::Listener l;
  ::listen(l.fd, 0);
  std::vector<int> fill;
  // Eight attempts exceed the shortened queue. They are non-blocking because those left over would
  // otherwise block this thread.
  for (int i = 0; i < 8; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fill.push_back(s);
  }
  // Gives the kernel time to queue these connections before the measured attempt joins them.
  std::this_thread::sleep_for(100ms);
  vn::test::LogCapture log;
  auto c = tarvik::Net::CreateTCPConnector(2);
  // The first value bounds the connect, the second the proxy handshake, both in milliseconds. Only
  // the 400 ms matters here.
  c->SetTimeouts(400, 1000);
  const auto t0 = std::chrono::steady_clock::now();
  Connected r = ConnectVia(c, {{"127.0.0.1", Port(l.port)}});
  const auto took = std::chrono::steady_clock::now() - t0;
  for (int s : fill) ::close(s);
  // A connection in spite of the full queue says nothing about the deadline, so the test steps
  // aside.
  if (r.socket > 0) {
    ::close(r.socket);
    GTEST_SKIP() << "this kernel accepted beyond the backlog; cannot provoke a connect time-out";
  }
  EXPECT_TRUE(log.Contains("Timed out connecting to '[127.0.0.1]:" + Port(l.port) + "' using TCP"));
  EXPECT_TRUE(log.Contains("': " + std::to_string(ETIMEDOUT) + "."));
  EXPECT_LT(took, 5s);
}

// ---- proxy settings and secrets ------------------------------------------------------------

TEST(ProxySettings, ParsingRules) {
  EXPECT_TRUE(Proxy::FromTexts(R"({"enabled":true,"type":"socks5","host":"h","port":1080})", "", "").Enabled());
  EXPECT_TRUE(Proxy::FromTexts(R"({"enabled":1,"type":"http","host":"h","port":"8080"})", "", "").Enabled());
  // "enabled" may be true, 1 or the text "true"; "yes" is not accepted. The type "none" switches
  // the proxy off even when enabled is true.
  EXPECT_TRUE(Proxy::FromTexts(R"({"enabled":"true","type":"socks4"})", "", "").Enabled());
  EXPECT_FALSE(Proxy::FromTexts(R"({"enabled":true,"type":"none"})", "", "").Enabled());
  EXPECT_FALSE(Proxy::FromTexts(R"({"enabled":"yes","type":"http"})", "", "").Enabled());
  EXPECT_FALSE(Proxy::FromTexts("not json", "", "").Enabled());
  EXPECT_FALSE(Proxy::FromTexts("[1,2]", "", "").Enabled());
  EXPECT_TRUE(Proxy::FromTexts(R"({"enabled":true})", "", "").Enabled());  // no type: every handshake fails
  // Settings, credentials and password come as three separate texts. With "dns" left out, names
  // are resolved by the proxy, and a numeric port is turned into text.
  auto p = Proxy::FromTexts(R"({"enabled":true,"type":"http","port":8080})", R"({"enabled":true,"user":"u"})", "pw");
  EXPECT_EQ(p.Port(), "8080");
  EXPECT_TRUE(p.Dns());
  EXPECT_TRUE(p.AuthEnabled());
  EXPECT_EQ(p.User(), "u");
}

TEST(ProxySettings, PasswordLivesInTheSecretStoreOnly) {
  vn::test::LogCapture log;
  const std::string secret = "s3cr3t-Pa55";
  // Puts the password into the setting itself, the form that Load has to clear up.
  tarvik::Config::SetString("proxy_auth", R"({"enabled":true,"user":"bob","passwd":")" + secret + "\"}", false);
  Proxy p = Proxy::Load();  // moves the clear password away
  EXPECT_TRUE(p.AuthEnabled());
  EXPECT_EQ(tarvik::Config::GetString("proxy_auth", "", false).find(secret), std::string::npos);
  const auto settingsFile = Home().dir.path() / "com.veltrane.operator.json";
  ASSERT_TRUE(std::filesystem::exists(settingsFile));
  EXPECT_EQ(vn::test::ReadFile(settingsFile).find(secret), std::string::npos);
  // The user name does stay in the file, which shows that the credentials were written there and
  // only the password left out.
  EXPECT_NE(vn::test::ReadFile(settingsFile).find("bob"), std::string::npos);
  EXPECT_EQ(platform::secrets::ActiveBackend(), platform::secrets::Backend::File);
  // Moved, not lost: the store now returns the same password the setting held.
  EXPECT_EQ(platform::secrets::Get("proxy_auth").value_or(""), secret);
  // Readable and writable by the owner alone, since the file backend keeps the secret in an
  // ordinary file.
  EXPECT_EQ(vn::test::FileMode(platform::secrets::FilePath()), 0600u);
  // A second load must find everything already moved and repeat neither the notice nor the
  // password in the log.
  Proxy::Load();
  EXPECT_LE(log.Count("No Secret Service on the session bus"), 1u);  // once per process
  EXPECT_EQ(log.All().find(secret), std::string::npos);
  ASSERT_TRUE(Proxy::SaveAuth(true, "bob", "other-Pa55"));
  EXPECT_EQ(platform::secrets::Get("proxy_auth").value_or(""), "other-Pa55");
  EXPECT_EQ(vn::test::ReadFile(settingsFile).find("other-Pa55"), std::string::npos);
  // Switching authentication off removes the stored password as well, so nothing is left to be
  // picked up later.
  ASSERT_TRUE(Proxy::SaveAuth(false, "", ""));
  EXPECT_FALSE(platform::secrets::Get("proxy_auth").has_value());
}

TEST(ProxySettings, DamagedTextsAndSecretFilesNeverThrow) {
  // Balanced brackets, but 1001 arrays inside one another: what is tested is the depth, which must
  // end in "not enabled" instead of an exception.
  const std::string deep = "{\"enabled\":" + std::string(1001, '[') + std::string(1001, ']') + "}";
  EXPECT_FALSE(Proxy::FromTexts(deep, deep, "").Enabled());

  // A secrets file damaged the same way is kept aside; writing starts from nothing.
  const auto file = platform::secrets::FilePath();
  vn::test::WriteFile(file, deep);
  // The read that meets the damage gives no value and also moves the file away, so the name is
  // free for the next write.
  EXPECT_FALSE(platform::secrets::Get("proxy_auth").has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(platform::secrets::Set("proxy_auth", "x"));
  EXPECT_EQ(platform::secrets::Get("proxy_auth").value_or(""), "x");
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind("secrets.json.damaged-", 0) == 0) {
      ++kept;
      // The copy keeps the old content byte for byte and the private mode, since it may still hold
      // secrets.
      EXPECT_EQ(vn::test::ReadFile(e.path()), deep);
      EXPECT_EQ(vn::test::FileMode(e.path()), 0600u);
    }
  // One copy from one damage: the Set and Get that follow work on the new file and put nothing
  // else aside.
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(platform::secrets::Remove("proxy_auth"));
}

TEST(ProxySettings, SecretsTightenOnlyAFolderTheyCreate) {
  // The settings folder exists already (VN_CONFIG_HOME names it): its mode stays.
  ::chmod(Home().dir.path().c_str(), 0750);
  ASSERT_TRUE(platform::secrets::Set("probe", "1"));
  EXPECT_EQ(vn::test::FileMode(Home().dir.path()), 0750u);
  ::chmod(Home().dir.path().c_str(), 0700);

  vn::test::TempDir other;
  // "new" does not exist yet, so the store has to create it. The folder is looked up at the time
  // of use, which is why the changed variable takes effect here.
  vn::test::ScopedEnv home("VN_CONFIG_HOME", (other / "new").string());
  ASSERT_TRUE(platform::secrets::Set("probe", "1"));
  // A folder the store makes itself is private, unlike the existing one above, which kept 0750.
  EXPECT_EQ(vn::test::FileMode(other / "new"), 0700u);
  EXPECT_EQ(vn::test::FileMode(platform::secrets::FilePath()), 0600u);
}

TEST(ProxySettings, RequestBuilders) {
  std::vector<uint8_t> out;
  const uint8_t none[4] = {0, 0, 0, 0};
  ASSERT_TRUE(Proxy::BuildSOCKS4(true, none, 5000, "", "abcdefghij", out));
  // Version 4, command 1 (connect), port 5000 as 13 88, the marker address and the zero that ends
  // an empty user name.
  std::vector<uint8_t> want = {4, 1, 0x13, 0x88, 0, 0, 0, 1, 0};
  for (char ch : std::string("abcdefghij")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0);
  EXPECT_EQ(out, want);
  const uint8_t ip[4] = {10, 0, 0, 2};
  // With local resolving the address goes in as given and the host name is left out altogether.
  ASSERT_TRUE(Proxy::BuildSOCKS4(false, ip, 5000, "bob", "ignored", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{4, 1, 0x13, 0x88, 10, 0, 0, 2, 'b', 'o', 'b', 0}));
  ASSERT_TRUE(Proxy::BuildSOCKS5Connect(true, "host12345", {}, 5000, out));
  // Four fixed bytes, one length byte, nine of name and two of port make 16.
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(out[3], 3);
  EXPECT_EQ(out[4], 9);
  // Name, user and password each have a one-byte length, so 255 is the longest that fits. A longer
  // one is refused rather than cut.
  EXPECT_FALSE(Proxy::BuildSOCKS5Connect(true, std::string(256, 'h'), {}, 1, out));
  EXPECT_FALSE(Proxy::BuildSOCKS5Auth(std::string(256, 'u'), "p", out));
  EXPECT_FALSE(Proxy::BuildSOCKS5Auth("u", std::string(256, 'p'), out));
  ASSERT_TRUE(Proxy::BuildSOCKS5Auth("ab", "xyz", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_EQ(Proxy::HTTPStatus("HTTP/1.0 200 Connection established\r\n\r\n"), 200);
  EXPECT_EQ(Proxy::HTTPStatus("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(Proxy::HTTPStatus("HTTP/1.1 407 Proxy Authentication Required\r\n"), 407);
  // A text that is no HTTP status line gives -1, which cannot be mistaken for a status.
  EXPECT_EQ(Proxy::HTTPStatus("garbage"), -1);
  EXPECT_STREQ(Proxy::SOCKS5Message(5), "SOCKS5: Connection refused.");
  EXPECT_STREQ(Proxy::SOCKS5Message(6), "SOCKS: TTL expired.");
  EXPECT_STREQ(Proxy::SOCKS4Message(91), "SOCKS4: request rejected or failed.");
}

// ---- scripted proxy: byte-exact replies ----------------------------------------------------

namespace {

// Accepts one connection and runs a script on it: read n bytes (kept), write bytes, pause.
struct ScriptedProxy {
  // One exchange. The thread carries it out as read, pause, write, so a pause delays the answer. A
  // read of 0 answers without waiting for a request.
  struct Step {
    size_t read = 0;
    std::string write;
    int pauseMs = 0;
  };
  vn::test::Listener l;
  std::thread t;
  std::vector<std::string> received;
  std::atomic<int> connections{0};
  explicit ScriptedProxy(std::vector<Step> steps, bool echoAfter = false) {
    t = std::thread([this, steps, echoAfter] {
      pollfd p{l.fd, POLLIN, 0};
      // Ends the thread when nobody connects within 10 s. The destructor's shutdown of the
      // listener wakes this wait sooner.
      if (::poll(&p, 1, 10000) <= 0) return;
      const int c = l.Accept();
      ++connections;
      for (const Step& s : steps) {
        std::string got(s.read, 0);
        size_t n = 0;
        while (n < s.read) {
          const ssize_t r = ::recv(c, got.data() + n, s.read - n, 0);
          // If the client goes early the loop stops, and what did arrive is kept at its true
          // length, so the comparison shows how far the request got.
          if (r <= 0) break;
          n += static_cast<size_t>(r);
        }
        // Stored before the answer goes out: once the connector has acted on the answer, the test
        // finds the request here.
        received.push_back(got.substr(0, n));
        if (s.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(s.pauseMs));
        if (!s.write.empty()) ::send(c, s.write.data(), s.write.size(), MSG_NOSIGNAL);
      }
      // With echoAfter the proxy itself plays the far end of the tunnel, so no second server is
      // dialled.
      if (echoAfter) {
        char b[1024];
        ssize_t r;
        while ((r = ::recv(c, b, sizeof b, 0)) > 0) ::send(c, b, static_cast<size_t>(r), MSG_NOSIGNAL);
      } else {
        char b;
        ::recv(c, &b, 1, 0);  // hold until the client goes
      }
      ::close(c);
    });
  }
  // Closing the listener for traffic frees a thread still waiting for a client. One that has a
  // client ends when that client closes, so tests close their socket first.
  ~ScriptedProxy() {
    ::shutdown(l.fd, SHUT_RDWR);
    t.join();
  }
};

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  // Appended one at a time, so zero bytes stay in the string instead of ending it.
  for (int v : b) s += static_cast<char>(v);
  return s;
}

// Reads exactly n bytes from the tunnel.
std::string ReadTunnel(int s, size_t n) {
  std::string got(n, 0);
  size_t have = 0;
  // Each recv waits at most 3 s. What came so far is returned, so missing bytes show up as a short
  // text.
  Tools::SetSocketTimeouts(s, 3000);
  while (have < n) {
    const ssize_t r = ::recv(s, got.data() + have, n - have, 0);
    if (r <= 0) break;
    have += static_cast<size_t>(r);
  }
  return got.substr(0, have);
}

}  // namespace

TEST(ScriptedProxy, Socks5DomainBoundAddressDoesNotLeak) {
  // The bound address comes as a name: type 3, length 11, the name, port 8080 as 1F 90. That is 18
  // bytes, and the connector must read exactly these.
  const std::string reply = Bytes({5, 0, 0, 3, 11}) + "example.com" + Bytes({0x1F, 0x90});
  // The payload follows the reply in the same write. One byte too few read and the tunnel would
  // begin with the rest of the reply; one too many and "HI" would lose its start.
  ScriptedProxy px({{3, Bytes({5, 0})}, {7 + 9, reply + "HI"}});
  SetProxy("socks5", px.l.port, true);
  auto c = tarvik::Net::CreateTCPConnector(0);
  Connected r = ConnectVia(c, {{"host12345", "5000"}});
  ASSERT_GT(r.socket, 0);
  EXPECT_EQ(ReadTunnel(r.socket, 2), "HI");
  ::close(r.socket);
  ASSERT_EQ(px.received.size(), 2u);
  // Version 5 with one method on offer, 0 for no authentication, since no credentials are saved.
  EXPECT_EQ(px.received[0], Bytes({5, 1, 0}));
  EXPECT_EQ(px.received[1], Bytes({5, 1, 0, 3, 9}) + "host12345" + Bytes({0x13, 0x88}));
}

TEST(ScriptedProxy, Socks5IPv6BoundAddressDoesNotLeak) {
  std::string reply = Bytes({5, 0, 0, 4});
  // Type 4 carries 16 address bytes and a port, 22 bytes in all, although the request itself used
  // an IPv4 address.
  reply += std::string(16, '\x01') + Bytes({0, 80});
  ScriptedProxy px({{3, Bytes({5, 0})}, {10, reply + "OK"}});
  SetProxy("socks5", px.l.port, false);  // IPv4 address form
  auto c = tarvik::Net::CreateTCPConnector(0);
  Connected r = ConnectVia(c, {{"127.0.0.1", "5000"}});
  ASSERT_GT(r.socket, 0);
  EXPECT_EQ(ReadTunnel(r.socket, 2), "OK");
  ::close(r.socket);
  EXPECT_EQ(px.received[1], Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x13, 0x88}));
}

TEST(ScriptedProxy, Socks5CredentialsAndRefusals) {
  vn::test::LogCapture log;
  // With credentials saved, the greeting offers method 2, user and password, and nothing else.
  Proxy::SaveAuth(true, "usr", "pass-word");
  {
    // The login takes 15 bytes: version, two length bytes, three of user and nine of password. A
    // second answer byte other than 0 means refused.
    ScriptedProxy px({{3, Bytes({5, 2})}, {3 + 3 + 9, Bytes({1, 1})}});
    SetProxy("socks5", px.l.port, true);
    Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"h", "1"}});
    EXPECT_EQ(r.socket, 0);
    EXPECT_EQ(px.received[0], Bytes({5, 1, 2}));
    EXPECT_EQ(px.received[1], Bytes({1, 3}) + "usr" + Bytes({9}) + "pass-word");
    EXPECT_TRUE(log.Contains("Unable to authenticate on SOCKS5 proxy server."));
  }
  // Must be cleared before the next cases, whose scripts expect a greeting without a login.
  Proxy::SaveAuth(false, "", "");
  {
    // Method FF is the proxy's way of saying that none of the offered methods suits it.
    ScriptedProxy px({{3, Bytes({5, 0xFF})}});
    SetProxy("socks5", px.l.port, true);
    EXPECT_EQ(ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"h", "1"}}).socket, 0);
  }
  // The handshake itself succeeds here and the connect reply refuses, so each code has to reach
  // the log as its own message.
  for (int rep : {5, 6}) {
    ScriptedProxy px({{3, Bytes({5, 0})}, {7 + 1, Bytes({5, rep, 0, 1, 0, 0, 0, 0, 0, 0})}});
    SetProxy("socks5", px.l.port, true);
    EXPECT_EQ(ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"h", "1"}}).socket, 0);
  }
  EXPECT_TRUE(log.Contains("SOCKS5: Connection refused."));
  EXPECT_TRUE(log.Contains("SOCKS: TTL expired."));
  // The login was sent and failed, yet its password must appear nowhere in the log.
  EXPECT_EQ(log.All().find("pass-word"), std::string::npos);
}

TEST(ScriptedProxy, Socks4RequestBytesAndRejection) {
  vn::test::LogCapture log;
  Proxy::SaveAuth(true, "bob", "unused");
  // Eight fixed bytes, "bob" and a closing zero make 12. SOCKS4 has no field for a password, so
  // just the user name is sent. Code 91 rejects the request.
  ScriptedProxy px({{12, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}});
  SetProxy("socks4", px.l.port, false);
  Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"10.0.0.2", "5000"}});
  EXPECT_EQ(r.socket, 0);
  EXPECT_EQ(px.received[0], Bytes({4, 1, 0x13, 0x88, 10, 0, 0, 2, 'b', 'o', 'b', 0}));
  EXPECT_TRUE(log.Contains("SOCKS4: request rejected or failed."));
  EXPECT_TRUE(log.Contains("Failed to connect to '10.0.0.2:5000' via socks4 Proxy '127.0.0.1:" + Port(px.l.port) + "'."));
  // the failed attempt still reports the local port of the proxy connection
  EXPECT_EQ(r.address.rfind("[10.0.0.2]:5000:", 0), 0u) << r.address;
  Proxy::SaveAuth(false, "", "");
}

TEST(ScriptedProxy, Socks4aRequestAndTunnel) {
  // Eight fixed bytes, an empty user's zero, ten of name and a last zero make 20. The payload
  // follows the 8-byte reply directly and must stay for the tunnel.
  ScriptedProxy px({{20, Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + "HI"}});
  SetProxy("socks4", px.l.port, true);
  Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"abcdefghij", "5000"}});
  ASSERT_GT(r.socket, 0);
  EXPECT_EQ(ReadTunnel(r.socket, 2), "HI");
  ::close(r.socket);
  EXPECT_EQ(px.received[0], Bytes({4, 1, 0x13, 0x88, 0, 0, 0, 1, 0}) + "abcdefghij" + Bytes({0}));
}

TEST(ScriptedProxy, HttpSplitHeaderDoesNotLeakIntoTunnel) {
  // The pauses split the header over several reads, and its closing blank line arrives together
  // with the payload. The connector has to stop exactly behind that line, or "DATA" would lose
  // bytes.
  ScriptedProxy px({{0, "HTTP/1.1 200 Connection established\r\n"}, {0, "Proxy-Agent: x\r\n", 150}, {0, "\r\nDATA", 150}});
  SetProxy("http", px.l.port, true);
  Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"peer.example", "443"}});
  ASSERT_GT(r.socket, 0);
  EXPECT_EQ(ReadTunnel(r.socket, 4), "DATA");
  ::close(r.socket);
}

TEST(ScriptedProxy, Http407Fails) {
  vn::test::LogCapture log;
  // A complete, well-formed answer: it is the status other than 200 that makes the connection
  // fail.
  ScriptedProxy px({{0, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}});
  SetProxy("http", px.l.port, true);
  EXPECT_EQ(ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"peer.example", "443"}}).socket, 0);
  EXPECT_TRUE(log.Contains("Unable to connect via http proxy."));
}

TEST(ScriptedProxy, SilentProxyTimesOut) {
  vn::test::LogCapture log;
  // Accepts and then stays quiet for 1.5 s without sending a byte, well past the 300 ms allowed
  // for the handshake.
  ScriptedProxy px({{0, "", 1500}});
  SetProxy("socks5", px.l.port, true);
  auto c = tarvik::Net::CreateTCPConnector(0);
  c->SetTimeouts(5000, 300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectVia(c, {{"h", "1"}}).socket, 0);
  // Far above 300 ms to allow for a loaded machine, and still below the 5 s connect limit, so the
  // handshake limit must have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_TRUE(log.Contains("no answer from the proxy within 300 ms"));
}

// The time-out bounds the whole handshake: a proxy that keeps sending a little, each piece
// well within the time-out, must not hold the connector past it.
TEST(ScriptedProxy, TricklingProxyTimesOutAsAWhole) {
  vn::test::LogCapture log;
  std::vector<ScriptedProxy::Step> steps = {{0, "HTTP/1.1 200 Connection established\r\n"}};
  for (int i = 0; i < 8; ++i) steps.push_back({0, "X-Wait: " + std::to_string(i) + "\r\n", 80});
  steps.push_back({0, "\r\n"});
  ScriptedProxy px(steps);
  SetProxy("http", px.l.port, true);
  auto c = tarvik::Net::CreateTCPConnector(0);
  c->SetTimeouts(5000, 200);
  Connected r = ConnectVia(c, {{"peer.example", "443"}});
  EXPECT_EQ(r.socket, 0);
  if (r.socket > 0) ::close(r.socket);
  EXPECT_TRUE(log.Contains("HTTP proxy: no answer within 200 ms."));
  ClearProxy();
}

TEST(ScriptedProxy, ModesChooseDirectOrProxy) {
  EchoServer echo;
  {
    ScriptedProxy px({});
    SetProxy("socks5", px.l.port, true);
    Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(2), {{"127.0.0.1", Port(echo.l.port)}});
    EXPECT_GT(r.socket, 0);
    EXPECT_TRUE(Echoes(r.socket));  // the echo server has counted this connection
    ::close(r.socket);
    // Read before the shutdown below, which wakes the proxy's thread.
    EXPECT_EQ(px.connections.load(), 0);  // mode 2 never contacts the proxy
    ::shutdown(px.l.fd, SHUT_RDWR);
  }
  {
    // The script ends with a 10-byte success reply and then echoes. Data coming back proves that
    // the path led through this proxy.
    ScriptedProxy px({{3, Bytes({5, 0})}, {10, Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 1})}}, true);
    SetProxy("socks5", px.l.port, false);
    // The first part has already connected to this server, so the count is compared with its
    // present value and not with zero.
    const int before = echo.accepted.load();
    Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"127.0.0.1", Port(echo.l.port)}});
    EXPECT_GT(r.socket, 0);
    EXPECT_TRUE(Echoes(r.socket, "via scripted"));  // the scripted proxy echoes
    ::close(r.socket);
    EXPECT_EQ(echo.accepted.load(), before);  // mode 0 never dials directly
  }
  {
    vn::test::LogCapture log;
    ScriptedProxy px({});
    tarvik::Config::SetString("proxy_settings", R"({"enabled":true,"host":"127.0.0.1","port":)" + Port(px.l.port) + "}", false);
    Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"127.0.0.1", "1"}});
    EXPECT_EQ(r.socket, 0);  // no type: the handshake fails without a line of its own
    // The missing type is printed as empty text, which leaves two spaces before "Proxy".
    EXPECT_TRUE(log.Contains("Failed to connect to '127.0.0.1:1' via  Proxy"));
  }
  ClearProxy();
}

// ---- real proxies -------------------------------------------------------------------------

namespace {

// Common ground for proxies run as child processes: each test starts one into child with its log
// in dir, waits for its port, then calls Expect. The folder is declared first and so removed last,
// after the process that writes into it has gone.
class RealProxy : public ::testing::Test {
 protected:
  void TearDown() override {
    child.Stop();
    // Drops the credentials a test saved, so the next one starts without a login.
    ClearProxy();
  }
  void Expect(const std::string& type, int port, bool dns, const std::string& host) {
    SetProxy(type, port, dns);
    vn::test::LogCapture log;
    // Mode 0 goes through the proxy, so an echo proves that the proxy reached the echo server. On
    // failure the assertion prints both the connector's log and the proxy's.
    Connected r = ConnectVia(tarvik::Net::CreateTCPConnector(0), {{host, Port(echo.l.port)}});
    ASSERT_GT(r.socket, 0) << log.All() << vn::test::ReadFile(dir / "proxy.log");
    EXPECT_TRUE(Echoes(r.socket));
    ::close(r.socket);
  }
  vn::test::TempDir dir;
  vn::test::Child child;
  EchoServer echo;
};

}  // namespace

TEST_F(RealProxy, MicrosocksSocks5) {
  if (!vn::test::HaveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int port = vn::test::FreePort();
  ASSERT_TRUE(child.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", Port(port)}, (dir / "proxy.log").string()));
  ASSERT_TRUE(vn::test::WaitForPort(port));
  // Both address forms are tried: with dns on the host goes to the proxy as text, with dns off as
  // four address bytes.
  Expect("socks5", port, true, "127.0.0.1");
  Expect("socks5", port, false, "127.0.0.1");
}

TEST_F(RealProxy, MicrosocksSocks5WithPassword) {
  if (!vn::test::HaveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const int port = vn::test::FreePort();
  ASSERT_TRUE(child.Start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", Port(port), "-u", "alice", "-P", "wonder-land"},
                          (dir / "proxy.log").string()));
  ASSERT_TRUE(vn::test::WaitForPort(port));
  Proxy::SaveAuth(true, "alice", "wonder-land");
  Expect("socks5", port, true, "127.0.0.1");
  // The proxy keeps running with its old password; only the saved one changes, so the refusal
  // comes from the login and not from a missing server.
  Proxy::SaveAuth(true, "alice", "wrong");
  SetProxy("socks5", port, true);
  vn::test::LogCapture log;
  EXPECT_EQ(ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"127.0.0.1", Port(echo.l.port)}}).socket, 0);
  EXPECT_TRUE(log.Contains("Unable to authenticate on SOCKS5 proxy server."));
  EXPECT_EQ(log.All().find("wrong"), std::string::npos);
}

TEST_F(RealProxy, DanteSocks4) {
  if (!vn::test::HaveProgram("/usr/sbin/danted")) GTEST_SKIP() << "dante-server is not installed";
  const int port = vn::test::FreePort();
  const std::string conf = (dir / "danted.conf").string();
  std::string text = "logoutput: stderr\n"
                     "internal: 127.0.0.1 port = " + Port(port) + "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\nsocksmethod: none\n";
  // Started as root, dante is told to stay root, so it depends on no other account and can still
  // use the test's folder.
  if (::geteuid() == 0) text += "user.privileged: root\nuser.unprivileged: root\n";
  text += "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n"
          "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect error\n}\n";
  vn::test::WriteFile(conf, text);
  // The pid file goes into the temporary folder, which needs no rights to a system directory and
  // vanishes with the test.
  ASSERT_TRUE(child.Start({"/usr/sbin/danted", "-f", conf, "-p", (dir / "danted.pid").string()}, (dir / "proxy.log").string()));
  ASSERT_TRUE(vn::test::WaitForPort(port)) << "danted did not start: " << vn::test::ReadFile(dir / "proxy.log");
  Expect("socks4", port, false, "127.0.0.1");  // SOCKS4: this computer resolves
  // Dante 1.4 answers SOCKS4 only: it takes a SOCKS4a request's 0.0.0.1 as the address.
  // SOCKS4a is covered byte-exact by ScriptedProxy.Socks4aRequestAndTunnel.
}

TEST_F(RealProxy, TinyproxyHttpConnectWithBasicAuth) {
  if (!vn::test::HaveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  const int port = vn::test::FreePort();
  const std::string conf = (dir / "tinyproxy.conf").string();
  // ConnectPort limits CONNECT to the listed port, and the echo server's port is new in each run,
  // so it has to be written into the configuration.
  std::string text = "Port " + Port(port) + "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\n"
                     "LogLevel Info\nConnectPort " + Port(echo.l.port) + "\nBasicAuth alice wonder-land\n";
  if (::geteuid() == 0) text += "User root\nGroup root\n";
  vn::test::WriteFile(conf, text);
  // With -d tinyproxy stays in the foreground, so the started process is the proxy itself and
  // child.Stop ends it.
  ASSERT_TRUE(child.Start({"/usr/bin/tinyproxy", "-d", "-c", conf}, (dir / "proxy.log").string()));
  ASSERT_TRUE(vn::test::WaitForPort(port)) << "tinyproxy did not start: " << vn::test::ReadFile(dir / "proxy.log");
  Proxy::SaveAuth(true, "alice", "wonder-land");
  Expect("http", port, true, "127.0.0.1");
  Expect("http", port, false, "127.0.0.1");
  // Same proxy, other password: the connector must treat the refusal as a failed connection and
  // return no socket.
  Proxy::SaveAuth(true, "alice", "nope");
  SetProxy("http", port, true);
  vn::test::LogCapture log;
  EXPECT_EQ(ConnectVia(tarvik::Net::CreateTCPConnector(0), {{"127.0.0.1", Port(echo.l.port)}}).socket, 0);
  EXPECT_TRUE(log.Contains("Unable to connect via http proxy."));
}
