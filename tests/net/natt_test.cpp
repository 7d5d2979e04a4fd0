// The port-mapping service with scripted engines and a hand-moved clock: mapping and
// notification, restoring saved mappings, lease refresh, failures, lost and removed
// gateways, and that no caller waits for a gateway.
#include "hubmodule/shared/common/Net/NATT.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <future>

#include "tests/support/LogCapture.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/Wait.h"

namespace {

using namespace tarvik::Net::NATT;
using tarvik::Net::Info::Interface;
using tarvik::Net::Info::Interfaces;
using vn::test::FakeEngine;
using vn::test::FakeGatewayNet;
using vn::test::Eventually;
using Calls = vn::test::MappingCalls;

// The parse result is not checked, so callers must pass valid dotted addresses; the tests use
// literals.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  ParseDotted(text, a);
  return a;
}

// Builds an interface list from pairs of local address and router. The MAC is numbered by position
// (the first pair gets 02-00-00-00-00-00, the second ends in 01), so the pairs stay distinct in
// the set, and the same pair at the same place describes the same interface in a later call. The
// number fills one digit, which suits up to ten pairs.
Interfaces Lan(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  Interfaces set;
  int n = 0;
  for (const auto& [local, router] : pairs) {
    Interface i;
    i.mac = "02-00-00-00-00-0" + std::to_string(n++);
    i.AddAddress(tarvik::Net::Info::Address::FromV4(Ip(local)));
    i.router_ipv4 = Ip(router);
    set.insert(i);
  }
  return set;
}

// Each test gets its own net, clock and service. The net comes first because the service is
// created from its environment, and members are destroyed in reverse order, so the service goes
// before the net it works on.
class NattTest : public ::testing::Test {
 protected:
  FakeGatewayNet net;
  // Declared before the service, so that they outlive its worker.
  Calls calls, second, third;
  Service::Ptr service = Service::Create(net.Env());
  std::shared_ptr<vn::test::FakeClock> clock = net.Clock();

  // Returns the state of the record for this pair of addresses, or 0 when the service holds none.
  // The state changes on the worker's thread, so tests poll this through Eventually after an
  // event.
  int StateOf(const char* local, const char* gateway) {
    for (const auto& g : service->Gateways())
      if (g.key.local == Ip(local) && g.key.gateway == Ip(gateway)) return g.state;
    return 0;
  }
  // Waits until the worker sleeps on the clock (not on a signal).
  bool Sleeping() {
    // A value of 0 means that no one sleeps on the clock. Tests wait here before they set the
    // clock to SleepingUntil(), since reading it too early would move the clock to 0.
    return Eventually([&] { return clock->SleepingUntil() != 0; });
  }
};

// Builds one saved mapping as JSON. Key order and the lack of spaces matter: the first test
// compares the service's output with this text character by character. The same form serves as
// input for the restore test.
std::string Record(time_t expire, const char* ext, int extPort, const char* gw, const char* local, int localPort) {
  return "{\"expire_at\":" + std::to_string(expire) + ",\"ext_ip\":\"" + ext + "\",\"ext_port\":" +
         std::to_string(extPort) + ",\"gw_ip\":\"" + gw + "\",\"local_ip\":\"" + local +
         "\",\"local_port\":" + std::to_string(localPort) + "}";
}

TEST_F(NattTest, MapsNotifiesAndRefreshesBeforeTheLeaseLapses) {
  // A status left from an earlier run; registering a client has to clear it, which is checked
  // below before any gateway is known.
  net.SetString("upnp_status", "OK; stale");
  auto engine = net.MakeEngine("upnp", "198.51.100.7");
  net.OfferUpnp(engine);
  const int id = service->AddPortMapperClient(5000, "", calls.Callback());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(net.GetString("upnp_status"), "");
  EXPECT_FALSE(service->IsWorkerRunning());  // no gateway known yet: nothing to do

  // The clock moves only by hand, so the expiry in the record can be compared exactly with t0 +
  // 3600.
  const time_t t0 = clock->Now();
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  auto [endpoints, json] = calls.Last();
  EXPECT_EQ(endpoints, (MappedEndpoints{{Ip("198.51.100.7"), 5000}}));
  // This is the text a client can hand back as the saved mappings when it registers again.
  EXPECT_EQ(json, "[" + Record(t0 + 3600, "198.51.100.7", 5000, "10.0.0.1", "10.0.0.2", 5000) + "]");
  auto updates = engine->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].description, "vn2-hubmodule at 10.0.0.2:5000");
  EXPECT_EQ(updates[0].lease, 3600);
  EXPECT_EQ(StateOf("10.0.0.2", "10.0.0.1"), Gateway::Ok);

  // The worker sleeps until 30 s before the lease lapses, then refreshes and re-announces.
  ASSERT_TRUE(Sleeping());
  EXPECT_EQ(clock->SleepingUntil(), t0 + 3600 - 30);
  clock->Set(t0 + 3600 - 30);
  ASSERT_TRUE(engine->WaitForUpdates(2));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 2; }));
  // The refresh asks for the external port that the first mapping obtained, so the announced
  // endpoint stays the same.
  EXPECT_EQ(engine->Updates()[1].externalPort, 5000);
}

TEST_F(NattTest, ShortLeaseDoesNotSpinAgainstTheGateway) {
  // With a refresh due 30 s before the end, a 20 s lease would be due 10 s before it was even
  // granted. The setting is therefore raised to 120 s, which the request below shows.
  net.SetInt("upnp_lease_time", 20);
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(engine->WaitForUpdates(1));
  ASSERT_TRUE(Sleeping());  // a 20 s lease would leave no time to sleep
  EXPECT_EQ(engine->Updates()[0].lease, 120);
  for (int i = 0; i < 5; ++i) {
    // A 120 s lease is refreshed after 90 s, so each step of 120 s passes one due time and must
    // bring one request: the first plus five makes six.
    clock->Advance(120);
    ASSERT_TRUE(engine->WaitForUpdates(i + 2));
    ASSERT_TRUE(Sleeping());
  }
  EXPECT_EQ(engine->Updates().size(), 6u);
}

// A gateway that grants far less than asked (or nothing) is asked again after a pause, not
// as fast as it answers; a lease of no time counts as a failed mapping.
TEST(NattLease, GatewayGrantingShortOrNoLeaseIsNotAskedWithoutPause) {
  struct Case {
    int granted;
    size_t requests;  // in the first 60 s
    time_t gap;       // between requests
    bool mapped;
  };
  // A lease of 5 s is asked for again every 10 s: at 0, 10, 20, 30, 40, 50 and 60, seven requests.
  // With no lease granted the failure pause of 60 s applies, which leaves the requests at 0 and
  // 60.
  const Case cases[] = {{5, 7, 10, true}, {0, 2, 60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granted);
    FakeGatewayNet net;
    Calls calls;
    Service::Ptr service = Service::Create(net.Env());
    auto clock = net.Clock();
    auto engine = net.MakeEngine();
    engine->SetMaxLifetime(c.granted);
    net.OfferUpnp(engine);
    const time_t t0 = clock->Now();
    service->AddPortMapperClient(5000, "", calls.Callback());
    service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
    ASSERT_TRUE(engine->WaitForUpdates(1));
    // Follow the worker's sleeps for 60 s; a worker that never sleeps ends the wait.
    auto sleepsOrSpins = [&] { return clock->SleepingUntil() != 0 || engine->Entered() > 1000; };
    while (true) {
      ASSERT_TRUE(Eventually(sleepsOrSpins));
      // The cases expect seven requests at most. The limit of 12 leaves some room, yet stops a
      // worker that keeps asking instead of letting the loop follow it.
      ASSERT_LE(engine->Entered(), 12) << "the gateway is asked without a pause";
      const time_t until = clock->SleepingUntil();
      // A wake-up at exactly t0 + 60 is still followed, so the request made at that second counts.
      if (until > t0 + 60) break;
      clock->Set(until);
      // Wait until the worker has left the old deadline. Otherwise the next round could read the
      // same value again, before the worker had woken and made its request.
      ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() != until || engine->Entered() > 1000; }));
    }
    const auto updates = engine->Updates();
    EXPECT_EQ(updates.size(), c.requests);
    for (size_t i = 1; i < updates.size(); ++i) EXPECT_EQ(updates[i].at - updates[i - 1].at, c.gap) << i;
    // The size is tested first because Last() needs at least one call. Without a lease the client
    // may have heard nothing or been given an empty list; both count as not mapped.
    EXPECT_EQ(calls.Size() != 0 && !calls.Last().first.empty(), c.mapped);
  }
}

// A negative setting falls back to 3600 s, and 0 stays 0, which asks for a permanent mapping.
// Values from 1 to 119 are raised to 120, and larger ones pass unchanged.
TEST(NattLease, EffectiveLease) {
  const std::pair<int, int> cases[] = {{-5, 3600}, {0, 0}, {1, 120}, {29, 120}, {119, 120}, {120, 120}, {3600, 3600}};
  for (auto [in, out] : cases) EXPECT_EQ(EffectiveLease(in), out) << in;
}

// The external port of the first request shows what was restored: a usable record makes the
// service ask for its old port, while a skipped one leaves the port at 0. Of two records for one
// gateway the first wins, so 41000 is asked for and not 43000.
TEST_F(NattTest, RestoresSavedMappings) {
  const time_t now = clock->Now();
  const std::string good = Record(now + 600, "198.51.100.7", 41000, "10.0.0.1", "10.0.0.2", 5000);
  struct Case {
    const char* name;
    std::string saved;
    uint16_t firstAsked;  // external port of the first request
    // Null means only that the log is not checked in this case, not that it must stay empty.
    const char* warning;
  } cases[] = {
      {"nothing saved", "", 0, nullptr},
      {"empty array", "[]", 0, nullptr},
      {"not json", "{[garbage", 0, nullptr},
      {"nested past the reader's limit", std::string(5000, '['), 0, nullptr},
      {"not an array", "{\"a\":1}", 0, nullptr},
      {"leased record", "[" + good + "]", 41000, nullptr},
      {"permanent record", "[" + Record(0, "198.51.100.7", 42000, "10.0.0.1", "10.0.0.2", 5000) + "]", 42000, nullptr},
      {"expired", "[" + Record(now - 1, "198.51.100.7", 41000, "10.0.0.1", "10.0.0.2", 5000) + "]", 0,
       "#upnp Skipped expired port mapping"},
      {"other port", "[" + Record(now + 600, "198.51.100.7", 41000, "10.0.0.1", "10.0.0.2", 5001) + "]", 0,
       "#upnp Skipped mapping because we're listening on another port 5000"},
      {"same gateway twice",
       "[" + good + "," + Record(now + 600, "198.51.100.7", 43000, "10.0.0.1", "10.0.0.2", 5000) + "]", 41000,
       "#upnp Skipped mapping because we're already have mapping on that gateway"},
      {"port as text", "[{\"expire_at\":0,\"ext_ip\":\"1.2.3.4\",\"ext_port\":\"41000\",\"gw_ip\":\"10.0.0.1\","
                       "\"local_ip\":\"10.0.0.2\",\"local_port\":5000}]",
       0, "#upnp Skipped malformed port mapping"},
      {"address as number", "[{\"expire_at\":0,\"ext_ip\":1,\"ext_port\":41000,\"gw_ip\":167772161,"
                            "\"local_ip\":\"10.0.0.2\",\"local_port\":5000}]",
       0, "#upnp Skipped malformed port mapping"},
      {"bad address text", "[" + Record(0, "x", 41000, "10.0.0.300", "10.0.0.2", 5000) + "]", 0,
       "#upnp Skipped malformed port mapping"},
      {"element not an object", "[7, " + good + "]", 41000, "#upnp Skipped malformed port mapping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a warning logged by an earlier case cannot satisfy this
    // one.
    vn::test::LogCapture log;
    FakeGatewayNet n;
    // The expiry times in the table were computed from the fixture's clock, so this case's own
    // clock is set to the same time. Otherwise "expired" and "leased" would lose their meaning.
    n.Clock()->Set(now);
    auto engine = n.MakeEngine();
    n.OfferUpnp(engine);
    Calls calls;  // outlives the service's worker
    auto s = Service::Create(n.Env());
    EXPECT_EQ(s->AddPortMapperClient(5000, c.saved, calls.Callback()), 1);
    s->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
    // Every case must reach a request, the unreadable ones too: bad saved text costs the old port
    // but does not keep the client from being mapped.
    ASSERT_TRUE(engine->WaitForUpdates(1));
    const uint16_t asked = engine->Updates()[0].externalPort;
    EXPECT_EQ(asked, c.firstAsked);
    if (c.warning) {
      EXPECT_TRUE(log.Contains(c.warning)) << log.All();
    }
  }
}

TEST_F(NattTest, GatewayThatStopsAnsweringIsRecheckedWithBackOffAndComesBack) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  ASSERT_TRUE(Sleeping());

  // Changed while the worker sleeps, so the first mapping is complete and the next request is the
  // refresh.
  engine->SetAnswers(false);
  clock->Set(clock->SleepingUntil());  // the refresh fails: the gateway is lost
  ASSERT_TRUE(Eventually([&] { return StateOf("10.0.0.2", "10.0.0.1") == Gateway::Lost; }));
  // The client is told that it has no endpoint left.
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 2; }));
  EXPECT_TRUE(calls.Last().first.empty());
  EXPECT_EQ(calls.Last().second, "[]");

  std::vector<time_t> intervals;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Sleeping());
    const time_t until = clock->SleepingUntil();
    // Measured before the clock is moved, so it is the pause the worker chose after its latest
    // check.
    intervals.push_back(until - clock->Now());
    clock->Set(until);
    ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() != until; }));
  }
  // The pause doubles from 1 s after each unanswered check. After 32 it would be 64, but it is
  // capped at 60 and stays there.
  EXPECT_EQ(intervals, (std::vector<time_t>{1, 2, 4, 8, 16, 32, 60, 60}));

  // Back again: the old engine answers at the next re-check and the mapping is refreshed.
  engine->SetAnswers(true);
  // Counted before the clock moves, so that the wait below can only be met by a request made after
  // the gateway came back.
  const size_t before = engine->Updates().size();
  ASSERT_TRUE(Sleeping());
  clock->Set(clock->SleepingUntil());
  ASSERT_TRUE(Eventually([&] { return StateOf("10.0.0.2", "10.0.0.1") == Gateway::Ok; }));
  ASSERT_TRUE(engine->WaitForUpdates(before + 1));
  // Exactly three notices: mapped, lost, mapped again. The re-checks in between must not have
  // repeated the empty list to the client.
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 3 && !calls.Last().first.empty(); }));
}

TEST_F(NattTest, ThreeFailedUpdatesWhileAnsweringGiveUpTheGateway) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  // Set before the interface list arrives, because the worker may send its first request as soon
  // as the gateway is known.
  engine->FailNextUpdates(2);
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  // Two failures, each retried 60 s later; the third request succeeds and resets the count.
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(engine->WaitForUpdates(n));
    ASSERT_TRUE(Sleeping());
    EXPECT_EQ(clock->SleepingUntil(), clock->Now() + 60);
    clock->Advance(60);
  }
  ASSERT_TRUE(engine->WaitForUpdates(3));
  // The size of 1 also shows that the two failed attempts were not announced to the client.
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1 && !calls.Last().first.empty(); }));
  EXPECT_EQ(StateOf("10.0.0.2", "10.0.0.1"), Gateway::Ok);

  // Now three in a row: Dead.
  engine->FailNextUpdates(3);
  // Request 4 is the normal refresh before the lease ends, and 5 and 6 are its retries. Had the
  // success not cleared the count, request 4 would already be the third failure, and the worker
  // would not come back for 5 and 6.
  for (size_t n = 4; n <= 6; ++n) {
    ASSERT_TRUE(Sleeping());
    clock->Set(clock->SleepingUntil());
    ASSERT_TRUE(engine->WaitForUpdates(n));
  }
  ASSERT_TRUE(Eventually([&] { return StateOf("10.0.0.2", "10.0.0.1") == Gateway::Dead; }));
  // A dead gateway gets no further request, so the total stays at three from the first part and
  // three from this one.
  EXPECT_EQ(engine->Updates().size(), 6u);
}

TEST_F(NattTest, RemovedInterfaceInvalidatesMappingsAndTellsTheClient) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  service->OnNetworkInterfacesUpdated(Lan({}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 2; }));
  EXPECT_TRUE(calls.Last().first.empty());
  EXPECT_EQ(calls.Last().second, "[]");
  EXPECT_TRUE(service->Gateways().empty());  // the record is dropped after the pass
  // The engine is closed once, when its gateway's interface is gone.
  EXPECT_EQ(engine->Closes(), 1);
}

TEST_F(NattTest, InterfaceGoneAndBackBeforeThePassIsDroppedOnce) {
  auto engine = net.MakeEngine();
  // Stalled before it is offered, so the worker is held in its first request and both interface
  // lists below arrive during the same pass.
  engine->Stall();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  // The worker is inside the engine; meanwhile the interface goes and comes back.
  ASSERT_TRUE(Eventually([&] { return engine->Entered() == 1; }));
  service->OnNetworkInterfacesUpdated(Lan({}));
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  engine->Release();
  // Mapped, then dropped with the removal: the set that came back found the record there.
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 2; }));
  EXPECT_EQ(calls.Last().second, "[]");
  EXPECT_TRUE(service->Gateways().empty());
  // Only a later interface list brings it back.
  auto again = net.MakeEngine();
  net.OfferUpnp(again);
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return StateOf("10.0.0.2", "10.0.0.1") == Gateway::Ok; }));
}

TEST_F(NattTest, CallersNeverWaitForAStalledGateway) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));

  engine->Stall();
  // Registering is itself one of the calls that must not wait: it returns here although its
  // mapping request will hang.
  service->AddPortMapperClient(6000, "", second.Callback());  // the worker now hangs in the engine
  ASSERT_TRUE(Eventually([&] { return engine->Entered() == 2; }));
  // The calls run on a second thread, so that a service which does block its callers shows up as a
  // timeout instead of hanging the test. They cover adding, updating interfaces with a new
  // gateway, removing and asking for work.
  auto pending = std::async(std::launch::async, [&] {
    const int id = service->AddPortMapperClient(7000, "", third.Callback());
    service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}, {"10.0.1.2", "10.0.1.1"}}));
    service->RemovePortMapperClient(id);
    service->HasWork();
    return id;
  });
  const bool returned = pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Read before the release: still one finished update means the second request was held the whole
  // time, so the calls really returned during the stall.
  const bool stillStalled = engine->Updates().size() == 1;
  // Release comes before the checks. The future from std::async waits for its thread when
  // destroyed, so leaving the test with the engine still stalled could hang there.
  engine->Release();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stillStalled);
  ASSERT_TRUE(Eventually([&] { return second.Size() == 1; }));
}

TEST_F(NattTest, PermanentMappingsOfARemovedClientAreDeleted) {
  // A lease of 0 asks for permanent mappings. The gateway would keep them after the client has
  // gone, so the service has to delete them itself.
  net.SetInt("upnp_lease_time", 0);
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  const int id = service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  EXPECT_EQ(engine->Updates()[0].lease, 0);
  EXPECT_NE(calls.Last().second.find("\"expire_at\":0,"), std::string::npos);
  // With only permanent mappings the worker sleeps until signalled.
  ASSERT_TRUE(Eventually([&] { return service->IsWorkerRunning(); }));
  // There is no refresh to wait for, so the worker has no deadline on the clock although it is
  // still running.
  EXPECT_EQ(clock->SleepingUntil(), 0);

  service->RemovePortMapperClient(id);
  ASSERT_TRUE(Eventually([&] { return engine->Removals().size() == 1; }));
  EXPECT_EQ(engine->Removals()[0], (std::pair<uint16_t, uint16_t>{5000, 5000}));
  // No client left and the gateway fine: the worker ends.
  ASSERT_TRUE(Eventually([&] { return !service->IsWorkerRunning(); }));
  // The removed client is not told about the deletion; its only notice is the first mapping.
  EXPECT_EQ(calls.Size(), 1u);
}

TEST_F(NattTest, LeasedMappingsOfARemovedClientLapseByThemselves) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  const int id = service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  service->RemovePortMapperClient(id);
  ASSERT_TRUE(Eventually([&] { return !service->IsWorkerRunning(); }));
  // The worker has ended by now, so a removal request can no longer follow. The gateway drops the
  // mapping when its lease runs out.
  EXPECT_TRUE(engine->Removals().empty());
  // The capture starts after the first removal, so the message can only come from the second one,
  // which must be harmless for an id that is already gone.
  vn::test::LogCapture log;
  service->RemovePortMapperClient(id);
  EXPECT_TRUE(log.Contains("#upnp Client #1 was not registered"));
}

// At quit the leased mappings go too: of the client removed at logout, and of the one still
// registered; a second release has nothing left to delete.
TEST_F(NattTest, ReleaseDeletesLeasedMappingsOfRemovedAndRegisteredClients) {
  auto engine = net.MakeEngine();
  net.OfferUpnp(engine);
  const int first = service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }));
  service->RemovePortMapperClient(first);
  vn::test::MappingCalls second;
  service->AddPortMapperClient(6000, "", second.Callback());
  // Both mappings must exist before the release, or it might find only one to delete.
  ASSERT_TRUE(Eventually([&] { return second.Size() == 1; }));
  // Removing the first client sent no deletion because its mapping is leased. The service still
  // has to remember that mapping for the release below.
  EXPECT_TRUE(engine->Removals().empty());

  EXPECT_TRUE(service->ReleaseMappings(10000));
  EXPECT_EQ(engine->Removals().size(), 2u);
  EXPECT_TRUE(service->ReleaseMappings(10000));
  EXPECT_EQ(engine->Removals().size(), 2u);
}

TEST_F(NattTest, ReleaseWithNothingMappedReturnsAtOnce) {
  net.MakeEngine();  // offered to no gateway: the search never ends in a mapping
  service->AddPortMapperClient(5000, "", calls.Callback());
  // With a limit of 0 there is no time to wait, so success shows that the call sees at once that
  // no mapping needs deleting.
  EXPECT_TRUE(service->ReleaseMappings(0));
}

TEST_F(NattTest, TwoGatewaysWithOneExternalEndpoint) {
  auto a = net.MakeEngine("upnp", "198.51.100.7");
  auto b = net.MakeEngine("natpmp", "198.51.100.7");
  net.OfferUpnp(a);
  net.OfferUpnp(b);
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}, {"10.0.1.2", "10.0.1.1"}}));
  // The client may be told after each gateway, so the first notice can hold just one of them.
  // Waiting for the second router's address makes sure that both are in the list.
  ASSERT_TRUE(Eventually([&] {
    return calls.Size() > 0 && calls.Last().second.find("10.0.1.1") != std::string::npos;
  }));
  auto [endpoints, json] = calls.Last();
  EXPECT_EQ(endpoints.size(), 1u);
  EXPECT_NE(json.find("10.0.0.1"), std::string::npos);
}

TEST_F(NattTest, GatewayWithoutDeviceIsLeftAlone) {
  service->AddPortMapperClient(5000, "", calls.Callback());
  service->OnNetworkInterfacesUpdated(Lan({{"10.0.0.2", "10.0.0.1"}}));
  ASSERT_TRUE(Eventually([&] { return StateOf("10.0.0.2", "10.0.0.1") == Gateway::NotFound; }));
  // Once the worker has ended the probe counts are final: each protocol was tried once, and a
  // gateway without a device is not searched again on a timer.
  ASSERT_TRUE(Eventually([&] { return !service->IsWorkerRunning(); }));
  EXPECT_EQ(net.UpnpProbes(), 1);
  EXPECT_EQ(net.NatPmpProbes(), 1);
  EXPECT_EQ(calls.Size(), 0u);
}

}  // namespace
