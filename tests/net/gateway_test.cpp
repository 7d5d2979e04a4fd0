// Gateway records: every transition of the state machine, driven with the scripted engine
// and the hand-moved clock.
#include "hubmodule/shared/common/Net/Gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/FakeGateway.h"

namespace {

using tarvik::Net::NATT::Gateway;
using vn::test::FakeEngine;
using vn::test::FakeGatewayNet;

// Nothing here reports text that fails to parse, so pass well-formed dotted literals only.
uint32_t Ip(const char* text) {
  uint32_t a = 0;
  tarvik::Net::NATT::ParseDotted(text, a);
  return a;
}

// Picks the one Gateway method a row calls; the switch in the Transitions test needs a case for
// each value.
enum class Op { Search, CheckStatus, Recheck };

// One row is a starting record, one call and the expected outcome. Rows are filled by position, so
// a field added or moved here must be added or moved in every row too.
struct Transition {
  const char* name;
  int from;
  bool withEngine;      // the record holds an engine (which answers per `oldAnswers`)
  // Has an effect only when withEngine is true.
  bool oldAnswers;
  int attempts;         // before the call
  // The rows pin the meaning: 1 tries UPnP alone, 2 NAT-PMP alone, 0 neither, and the default
  // tries both.
  int flags;            // "upnp_flags", -1 = default
  int rechecks;         // "upnp_rechecks", -1 = default
  // Decides whether a probe finds an engine, not whether it is sent: with both false a default
  // search still counts one probe of each kind.
  bool offerUpnp, offerNatPmp;
  Op op;
  bool result;
  int to;
  time_t nextCheckIn;   // after the call, seconds from now; -1 = 0
  int attemptsAfter;
  const char* engineAfter;  // "old", "upnp", "natpmp" or "none"
  int upnpProbes, natpmpProbes;
};

constexpr int Q = Gateway::Queued, OK = Gateway::Ok, L = Gateway::Lost, D = Gateway::Dead;

// NAT-PMP is probed only after UPnP found nothing, hence probes 1, 0 in the first row and 1, 1 in
// the second. A failed check of an Ok record restarts the count (attempts 2 becomes 0) and plans a
// recheck in 1 s. A failed recheck adds one first and then compares with the limit: 99 becomes
// 100, the default limit, so the record is Dead with no next check.
const Transition kTransitions[] = {
    // name                        from  eng    ans    att flags rech  upnp   natpmp op             res    to  next att engine   probes
    {"search finds UPnP first",      Q, false, false, 0, -1, -1, true, true, Op::Search, true, OK, -1, 0, "upnp", 1, 0},
    {"search falls back to NAT-PMP", Q, false, false, 0, -1, -1, false, true, Op::Search, true, OK, -1, 0, "natpmp", 1, 1},
    {"search finds nothing",         Q, false, false, 0, -1, -1, false, false, Op::Search, false, Q, -1, 0, "none", 1, 1},
    {"flags 0 search nothing",       Q, false, false, 0, 0, -1, true, true, Op::Search, false, Q, -1, 0, "none", 0, 0},
    {"flags 2 only NAT-PMP",         Q, false, false, 0, 2, -1, true, true, Op::Search, true, OK, -1, 0, "natpmp", 0, 1},
    {"flags 1 only UPnP",            Q, false, false, 0, 1, -1, false, true, Op::Search, false, Q, -1, 0, "none", 1, 0},
    {"check of answering gateway",   OK, true, true, 0, -1, -1, false, false, Op::CheckStatus, true, OK, -1, 0, "old", 0, 0},
    {"check fails: lost",            OK, true, false, 2, -1, -1, false, false, Op::CheckStatus, false, L, 1, 0, "old", 0, 0},
    {"check fails, rechecks 0: dead", OK, true, false, 0, -1, 0, false, false, Op::CheckStatus, false, D, -1, 0, "old", 0, 0},
    {"check without engine",         Q, false, false, 0, -1, -1, false, false, Op::CheckStatus, false, Q, -1, 0, "none", 0, 0},
    {"check of a lost one keeps it", L, true, false, 3, -1, -1, false, false, Op::CheckStatus, false, L, -1, 3, "old", 0, 0},
    {"recheck: old engine answers",  L, true, true, 4, -1, -1, true, true, Op::Recheck, true, OK, -1, 0, "old", 0, 0},
    {"recheck: found anew",          L, true, false, 0, -1, -1, true, false, Op::Recheck, true, OK, -1, 0, "upnp", 1, 0},
    {"recheck 1 fails: 2 s",         L, true, false, 0, -1, -1, false, false, Op::Recheck, false, L, 2, 1, "old", 1, 1},
    {"recheck 5 fails: 32 s",        L, true, false, 4, -1, -1, false, false, Op::Recheck, false, L, 32, 5, "old", 1, 1},
    {"recheck 6 fails: 60 s",        L, true, false, 5, -1, -1, false, false, Op::Recheck, false, L, 60, 6, "old", 1, 1},
    {"recheck 40 fails: 60 s",       L, true, false, 39, -1, -1, false, false, Op::Recheck, false, L, 60, 40, "old", 1, 1},
    {"recheck at the limit: dead",   L, true, false, 99, -1, -1, false, false, Op::Recheck, false, D, -1, 100, "old", 1, 1},
    {"recheck limit 3",              L, true, false, 2, -1, 3, false, false, Op::Recheck, false, D, -1, 3, "old", 1, 1},
};

TEST(GatewayRecord, Transitions) {
  for (const auto& t : kTransitions) {
    SCOPED_TRACE(t.name);
    FakeGatewayNet net;
    // A row's -1 is never stored, so the record runs on the default setting.
    if (t.flags >= 0) net.SetInt("upnp_flags", t.flags);
    if (t.rechecks >= 0) net.SetInt("upnp_rechecks", t.rechecks);
    Gateway gw(net.Env(), Ip("192.168.1.20"), Ip("192.168.1.1"));
    std::shared_ptr<FakeEngine> old;
    if (t.withEngine) {
      old = net.MakeEngine("upnp", "198.51.100.1");
      gw.SetEngine(old);
      old->SetAnswers(t.oldAnswers);
    }
    // These come after SetEngine so that the row's values replace whatever it left in the fields.
    // With restart cleared, a true value afterwards must come from the call under test.
    gw.state = t.from;
    gw.attempts = t.attempts;
    gw.restart = false;
    auto upnp = net.MakeEngine("upnp", "198.51.100.2");
    auto natpmp = net.MakeEngine("natpmp", "198.51.100.3");
    if (t.offerUpnp) net.OfferUpnp(upnp);
    if (t.offerNatPmp) net.OfferNatPmp(natpmp);
    // Read before the call; next_check can be compared exactly because the clock moves only by
    // hand.
    const time_t now = net.Clock()->Now();

    bool result = false;
    switch (t.op) {
      case Op::Search: result = gw.Search(); break;
      case Op::CheckStatus: result = gw.CheckStatus(); break;
      case Op::Recheck: result = gw.Recheck(); break;
    }
    EXPECT_EQ(result, t.result);
    EXPECT_EQ(gw.state, t.to);
    EXPECT_EQ(gw.next_check, t.nextCheckIn < 0 ? 0 : now + t.nextCheckIn);
    EXPECT_EQ(gw.attempts, t.attemptsAfter);
    EXPECT_EQ(net.UpnpProbes(), t.upnpProbes);
    EXPECT_EQ(net.NatPmpProbes(), t.natpmpProbes);
    // As a std::string the comparisons below look at the text; on the const char* they would
    // compare pointers.
    const std::string engine = t.engineAfter;
    if (engine == "none") {
      EXPECT_EQ(gw.engine, nullptr);
    } else if (engine == "old") {
      // Compared by pointer, since a new engine may also be of the "upnp" kind. A failed recheck
      // must leave the old engine open, because the next recheck asks it before probing.
      EXPECT_EQ(gw.engine, old);
      EXPECT_EQ(old->Closes(), 0);
    } else {
      EXPECT_EQ(gw.engine, engine == "upnp" ? upnp : natpmp);
      EXPECT_EQ(gw.external_address, gw.engine->external_ip);
      EXPECT_TRUE(gw.restart);  // every mapping is refreshed on a new engine
      if (old) {
        EXPECT_EQ(old->Closes(), 1);  // the replaced engine is closed
      }
    }
    // Also covers the old engine answering again, which the "old" branch above does not check for
    // restart.
    if (t.to == OK && t.op == Op::Recheck) {
      EXPECT_TRUE(gw.restart);
    }
  }
}

TEST(GatewayRecord, BackOffNeverExceedsAMinute) {
  FakeGatewayNet net;
  Gateway gw(net.Env(), Ip("10.0.0.2"), Ip("10.0.0.1"));
  gw.state = Gateway::Lost;
  std::vector<time_t> intervals;
  for (int i = 0; i < 9; ++i) {
    // No engine is held and none is offered, so each recheck fails; nine stay well below the
    // default limit of 100.
    ASSERT_FALSE(gw.Recheck());
    // next_check is an absolute time, so the interval is taken before the clock moves on to it;
    // afterwards the difference would be 0.
    intervals.push_back(gw.next_check - net.Clock()->Now());
    net.Clock()->Set(gw.next_check);
  }
  // The wait doubles with each failure up to 32 s; the sixth would be 64 s and is held at 60.
  EXPECT_EQ(intervals, (std::vector<time_t>{2, 4, 8, 16, 32, 60, 60, 60, 60}));
}

TEST(GatewayRecord, RecheckDisabledIsLogged) {
  vn::test::LogCapture log;
  FakeGatewayNet net;
  net.SetInt("upnp_rechecks", 0);
  Gateway gw(net.Env(), Ip("10.0.0.2"), Ip("10.0.0.1"));
  auto e = net.MakeEngine();
  gw.SetEngine(e);
  e->SetAnswers(false);
  // The state is not set by hand here, so the check starts from what SetEngine left.
  EXPECT_FALSE(gw.CheckStatus());
  EXPECT_EQ(gw.state, Gateway::Dead);
  EXPECT_TRUE(log.Contains("#upnp recheck disabled"));
}

TEST(GatewayRecord, DisplayTextAndDestruction) {
  FakeGatewayNet net;
  auto e = net.MakeEngine();
  {
    Gateway gw(net.Env(), Ip("192.168.1.20"), Ip("192.168.1.1"));
    EXPECT_EQ(gw.ToString(), "192.168.1.1 (local IP: 192.168.1.20)");
    gw.SetEngine(e);
    Gateway zero(net.Env(), 0, Ip("192.168.1.1"));
    // A zero local address gives the placeholder from ToString, while the stored text stays empty.
    EXPECT_EQ(zero.ToString(), "???");
    EXPECT_TRUE(zero.text.empty());
  }
  // The test's own pointer keeps the engine alive past the inner scope, so its count can still be
  // read; exactly 1 also rules out a second close.
  EXPECT_EQ(e->Closes(), 1);  // a dropped record closes its engine
}

}  // namespace
