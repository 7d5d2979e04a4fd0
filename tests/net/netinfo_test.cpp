// Interface monitor: ordering of the set, the schedule and client notification over a
// scripted platform, and the Linux layer in a fresh network namespace.
#include <gtest/gtest.h>
#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/Info.h"
#include "platform/netinfo/NetInfo.h"
#include "tests/support/Netns.h"

using namespace std::chrono_literals;
using tarvik::Net::Info::Address;
using tarvik::Net::Info::Common;
using tarvik::Net::Info::Delays;
using tarvik::Net::Info::Interface;
using tarvik::Net::Info::Interfaces;

namespace {

Address A(const std::string& text) {
  Address a;
  EXPECT_TRUE(Address::Parse(text, a)) << text;
  return a;
}

Interface Iface(const std::string& mac, std::vector<std::string> addresses, const std::string& name = "") {
  Interface i;
  i.mac = mac;
  i.name = name;
  for (auto& a : addresses) i.AddAddress(A(a));
  return i;
}

// Sets handed to a client, waited for with a generous bound.
class Recorder {
 public:
  tarvik::Net::Info::ClientCallback Callback() {
    return [this](const Interfaces& set) {
      std::lock_guard<std::mutex> lock(mutex_);
      sets_.push_back(set);
      cond_.notify_all();
    };
  }
  bool WaitFor(size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] { return sets_.size() >= count; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_.size();
  }
  Interfaces At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Interfaces> sets_;
};

// A platform whose answer the test sets; it records when each update ran.
class ScriptedInfo : public Common {
 public:
  explicit ScriptedInfo(const Delays& delays) : Common(delays) {}
  ~ScriptedInfo() override { Shutdown(); }

  bool Update(Interfaces& set) override {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(tarvik::Core::GetMonotonicMs());
    cond_.notify_all();
    if (!ok_) return false;
    set = next_;
    return true;
  }
  void Stop() override { Shutdown(); }

  void Answer(bool ok, Interfaces next = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    ok_ = ok;
    next_ = std::move(next);
  }
  bool WaitUpdates(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, 10s, [&] { return times_.size() >= count; });
  }
  std::vector<uint64_t> Times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool ok_ = true;
  Interfaces next_;
  std::vector<uint64_t> times_;
};

constexpr Delays kNoFollowUps{100, 100, 600000, 1200000};

}  // namespace

TEST(NetInfoSet, OrdersByMacThenAddressesAndKeepsTheFirstOfEqualOnes) {
  Address scoped;
  ASSERT_TRUE(Address::Parse("fe80::1%7", scoped));
  EXPECT_EQ(scoped.scope_id, 7u);
  EXPECT_EQ(scoped.ToString(), "fe80::1%7");
  // IPv4 before IPv6, IPv4 numerically, then IPv6 bytes, then scope id.
  EXPECT_LT(A("9.0.0.1"), A("10.0.0.1"));
  EXPECT_LT(A("255.255.255.255"), A("::1"));
  EXPECT_LT(A("fe80::1%1"), A("fe80::1%2"));
  EXPECT_FALSE(Address::Parse("fe80::1%", scoped));
  EXPECT_FALSE(Address::Parse("10.0.0.300", scoped));

  Interface first = Iface("", {}, "first");
  Interface second = Iface("", {}, "second");
  first.index = 0;
  second.index = 1;
  Interfaces set{first, second, Iface("aa", {"10.0.0.1"}), Iface("00", {"10.0.0.2", "::1"})};
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.begin()->name, "first");
  EXPECT_EQ(std::next(set.begin())->mac, "00");

  Interface i = Iface("m", {"0.0.0.0", "::", "10.0.0.9", "10.0.0.3"});
  EXPECT_EQ(i.addresses.size(), 2u);  // unspecified ones are skipped
  EXPECT_EQ(Address::FromV4(i.primary_ipv4).ToString(), "10.0.0.9");  // the first added
}

TEST(NetInfoCommon, ClientsGetTheSetOnceAtFirstUpdateOrAtOnceWhenAddedLater) {
  // Recorders first: the monitor, destroyed before them, stops its loop before they go.
  Recorder early, removed, late;
  auto info = std::make_shared<ScriptedInfo>(kNoFollowUps);
  info->Answer(true, {Iface("aa", {"10.0.0.1"})});
  info->Startup();
  info->AddClient(early.Callback());
  const int gone = info->AddClient(removed.Callback());
  info->RemoveClient(gone);
  info->RemoveClient(12345);  // unknown: ignored
  ASSERT_TRUE(early.WaitFor(1));
  EXPECT_EQ(early.At(0).size(), 1u);

  const int lateId = info->AddClient(late.Callback());
  EXPECT_GT(lateId, gone);  // ids are never reused
  ASSERT_TRUE(late.WaitFor(1));

  info->Answer(true, {Iface("aa", {"10.0.0.1"}), Iface("bb", {"10.0.0.2"})});
  info->ScheduleChangeUpdate();
  ASSERT_TRUE(early.WaitFor(2));
  ASSERT_TRUE(late.WaitFor(2));
  EXPECT_EQ(early.At(1).size(), 2u);
  EXPECT_EQ(early.Count(), 2u);  // the late client's arrival handed the early one nothing
  EXPECT_EQ(removed.Count(), 0u);
}

TEST(NetInfoCommon, AFailedUpdateKeepsTheLastSetAndNotifiesNothing) {
  // Recorders first: the monitor, destroyed before them, stops its loop before they go; the
  // last update still hands the later client its set after the test stopped waiting.
  Recorder client, later;
  auto info = std::make_shared<ScriptedInfo>(kNoFollowUps);
  info->Answer(true, {Iface("aa", {"10.0.0.1"})});
  info->Startup();
  info->AddClient(client.Callback());
  ASSERT_TRUE(client.WaitFor(1));

  info->Answer(false);
  info->ScheduleChangeUpdate();
  ASSERT_TRUE(info->WaitUpdates(2));
  // A client added now gets the last good set, not an empty one.
  info->AddClient(later.Callback());
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(later.At(0).size(), 1u);
  EXPECT_EQ(client.Count(), 1u);

  info->Answer(true, {});
  info->ScheduleChangeUpdate();
  ASSERT_TRUE(client.WaitFor(2));
  EXPECT_TRUE(client.At(1).empty());  // a good empty answer is passed on
}

TEST(NetInfoCommon, ABurstOfChangeNoticesGivesOneUpdateAfterTheLastAndTwoFollowUps) {
  // The change delay is twenty times the pause between notices, so that a pause stretched
  // by a loaded machine does not split the burst.
  auto info = std::make_shared<ScriptedInfo>(Delays{600000, 1000, 400, 800});
  info->Startup();
  uint64_t lastNotice = 0;
  for (int i = 0; i < 5; ++i) {
    lastNotice = tarvik::Core::GetMonotonicMs();
    info->ScheduleChangeUpdate();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(info->WaitUpdates(3));
  const auto times = info->Times();
  // (1 ms of slack for the clocks' rounding)
  EXPECT_GE(times[0], lastNotice + 999);
  EXPECT_GE(times[1], lastNotice + 1399);
  EXPECT_GE(times[2], lastNotice + 1799);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(info->Times().size(), 3u);
}

// ---- Linux layer, in a fresh network namespace --------------------------------------------

namespace {

using vn::test::Sh;

// Two links (a veth pair: this kernel may lack dummy links), no automatic IPv6 addresses.
void MakeLinks() {
  Sh("sysctl -qw net.ipv6.conf.all.addr_gen_mode=1");
  Sh("sysctl -qw net.ipv6.conf.default.addr_gen_mode=1");
  ASSERT_TRUE(Sh("ip link add v0 address 02:00:00:00:00:a0 type veth peer name v1 address 02:00:00:00:00:a1"));
  ASSERT_TRUE(Sh("ip link set v0 up && ip link set v1 up"));
}

const Interface* Find(const Interfaces& set, const std::string& name) {
  for (auto& i : set)
    if (i.name == name) return &i;
  return nullptr;
}

}  // namespace

TEST(NetInfoLinux, ReadsLinksAddressesAndTheRouterOfEachLink) {
  const std::string skipped = vn::test::RunInFreshNetns([] {
    MakeLinks();
    ASSERT_TRUE(Sh("ip addr add 10.1.0.2/24 dev v0 && ip addr add fe80::2/64 dev v0 nodad"));
    ASSERT_TRUE(Sh("ip neigh add 10.1.0.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent"));
    ASSERT_TRUE(Sh("ip route add default via 10.1.0.1 dev v0"));
    // v1: a router without a neighbour entry, and a default route outside the main table.
    ASSERT_TRUE(Sh("ip addr add 10.2.0.2/24 dev v1"));
    ASSERT_TRUE(Sh("ip route add default via 10.2.0.1 dev v1 metric 100"));
    ASSERT_TRUE(Sh("ip route add default via 10.2.0.9 dev v1 table 100"));

    Interfaces set;
    ASSERT_TRUE(tarvik::Net::Info::ReadInterfaces(set));
    ASSERT_EQ(set.size(), 2u);  // lo is left out
    const Interface* v0 = Find(set, "v0");
    const Interface* v1 = Find(set, "v1");
    ASSERT_TRUE(v0 && v1);
    EXPECT_EQ(v0->index < v1->index, ::if_nametoindex("v0") < ::if_nametoindex("v1"));
    EXPECT_EQ(v0->mac, "02-00-00-00-00-a0");
    EXPECT_EQ(Address::FromV4(v0->primary_ipv4).ToString(), "10.1.0.2");
    Address linkLocal = A("fe80::2");
    linkLocal.scope_id = ::if_nametoindex("v0");
    EXPECT_EQ(v0->addresses, (tarvik::Net::Info::Addresses{A("10.1.0.2"), linkLocal}));
    EXPECT_EQ(Address::FromV4(v0->router_ipv4).ToString(), "10.1.0.1");
    EXPECT_EQ(v0->router_mac, "02-00-00-00-00-01");
    EXPECT_EQ(Address::FromV4(v1->router_ipv4).ToString(), "10.2.0.1");
    EXPECT_EQ(v1->router_mac, "00-00-00-00-00-00");
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NetInfoLinux, AddressAndRouteChangesReachTheClientOncePerBurst) {
  const std::string skipped = vn::test::RunInFreshNetns([] {
    MakeLinks();
    Recorder client;
    auto monitor = std::make_shared<tarvik::Net::Info::Linux>(Delays{100, 500, 600000, 1200000});
    monitor->Startup();
    monitor->AddClient(client.Callback());
    ASSERT_TRUE(client.WaitFor(1));
    const Interfaces first = client.At(0);
    ASSERT_NE(Find(first, "v0"), nullptr);
    EXPECT_TRUE(Find(first, "v0")->addresses.empty());

    ASSERT_TRUE(Sh("ip neigh add 10.1.0.1 lladdr 02:00:00:00:00:01 dev v0 nud permanent && "
                   "ip addr add 10.1.0.2/24 dev v0 && ip route add default via 10.1.0.1 dev v0"));
    ASSERT_TRUE(client.WaitFor(2));
    const Interfaces second = client.At(1);
    const Interface* v0 = Find(second, "v0");
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(Address::FromV4(v0->router_ipv4).ToString(), "10.1.0.1");
    EXPECT_EQ(v0->router_mac, "02-00-00-00-00-01");
    EXPECT_EQ(Address::FromV4(v0->primary_ipv4).ToString(), "10.1.0.2");
    // The burst's notices scheduled one update: once it ran, only its two follow-ups (ten
    // minutes away) are left.
    EXPECT_EQ(monitor->QueuedWork(), 2u);
    EXPECT_EQ(client.Count(), 2u);

    ASSERT_TRUE(Sh("ip route del default && ip addr del 10.1.0.2/24 dev v0"));
    ASSERT_TRUE(client.WaitFor(3));
    const Interfaces third = client.At(2);
    v0 = Find(third, "v0");
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v0->router_ipv4, 0u);
    EXPECT_TRUE(v0->addresses.empty());
    EXPECT_EQ(monitor->QueuedWork(), 2u);
    EXPECT_EQ(client.Count(), 3u);
    monitor->Stop();
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(NetInfoLinux, TheProcessWideMonitorServesClients) {
  const std::string skipped = vn::test::RunInFreshNetns([] {
    MakeLinks();
    ASSERT_TRUE(tarvik::Net::Info::Startup());
    Recorder client;
    // The first update comes 3 s after start.
    const int id = tarvik::Net::Info::AddClient(client.Callback());
    EXPECT_EQ(id, 1);
    ASSERT_TRUE(client.WaitFor(1, 20s));
    const Interfaces set = client.At(0);
    EXPECT_NE(Find(set, "v1"), nullptr);
    tarvik::Net::Info::RemoveClient(id);
    tarvik::Net::Info::Shutdown();
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
