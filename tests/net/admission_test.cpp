// Admission limits of accepted connections: the total and per-source caps, the places
// tickets give back, and the source a connection counts against.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubmodule/shared/common/Net/Admission.h"

namespace {

using tarvik::Net::Admission;

TEST(Admission, CapsTheTotalAndEachSourceAndTicketsGiveTheirPlaceBack) {
  auto admission = tarvik::Net::CreateAdmission({5, 2});
  std::vector<Admission::Ticket> held;
  // Each step admits from a source; the expected outcome follows from what is held.
  struct Step {
    const char* source;
    bool admitted;
  } steps[] = {
      {"a", true}, {"a", true}, {"a", false},  // a's share is full
      {"b", true}, {"b", true}, {"b", false},  // so is b's
      {"c", true},                             // the total is now full
      {"d", false},                            // a new source finds no place either
  };
  for (const auto& s : steps) {
    auto t = admission->Admit(s.source);
    EXPECT_EQ(t != nullptr, s.admitted) << s.source << " at " << held.size();
    if (t) held.push_back(std::move(t));
  }
  EXPECT_EQ(admission->InProgress(), 5);
  EXPECT_EQ(admission->InProgress("a"), 2);
  EXPECT_EQ(admission->InProgress("d"), 0);

  // Releasing one of a's places lets a (and only one more connection) in again.
  auto copy = held[0];
  held.erase(held.begin());
  EXPECT_FALSE(admission->Admit("d")) << "a copy of the ticket still holds the place";
  copy.reset();
  EXPECT_EQ(admission->InProgress("a"), 1);
  auto again = admission->Admit("a");
  EXPECT_TRUE(again);
  EXPECT_FALSE(admission->Admit("d"));

  // Tickets may outlive their admission.
  admission.reset();
  held.clear();
  again.reset();
}

TEST(Admission, DefaultLimitsAre32InAllAnd4PerSource) {
  auto admission = tarvik::Net::CreateAdmission();
  std::vector<Admission::Ticket> held;
  for (int i = 0; i < 10; ++i)
    if (auto t = admission->Admit("flood")) held.push_back(std::move(t));
  EXPECT_EQ(held.size(), 4u);
  for (int i = 0; i < 40; ++i)
    if (auto t = admission->Admit("s" + std::to_string(i))) held.push_back(std::move(t));
  EXPECT_EQ(held.size(), 32u);
  EXPECT_EQ(admission->InProgress(), 32);
}

// A full table makes room for a new connection by shutting down the oldest silent one;
// connections that spoke keep their places, and a source's share is never exceeded.
TEST(Admission, TheOldestSilentPlaceGivesWayWhenTheTotalIsTaken) {
  auto admission = tarvik::Net::CreateAdmission({3, 2});
  std::vector<std::string> shut;
  auto a = admission->Admit("a"), b = admission->Admit("b"), c = admission->Admit("c");
  ASSERT_TRUE(a && b && c);
  b->Silent([&] { shut.push_back("b"); });
  c->Silent([&] { shut.push_back("c"); });
  // a spoke: it never gives way. b is the oldest silent place.
  auto d = admission->Admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(shut, std::vector<std::string>{"b"});
  EXPECT_FALSE(b->Spoke()) << "b gave way";
  EXPECT_EQ(admission->InProgress(), 3);
  EXPECT_EQ(admission->InProgress("b"), 0);
  // c spoke in time: it keeps its place, and nothing silent is left to give way.
  EXPECT_TRUE(c->Spoke());
  EXPECT_FALSE(admission->Admit("e"));
  // Silent again (waiting for its next message), c gives way only after places whose peer
  // never spoke, older ones included.
  c->Silent([&] { shut.push_back("c"); });
  // A source at its share is refused even when a silent place could give way.
  d->Silent([&] { shut.push_back("d"); });
  auto a2 = admission->Admit("a");
  ASSERT_TRUE(a2);  // d gave way, not the older c
  EXPECT_FALSE(admission->Admit("a"));
  auto f = admission->Admit("f");
  ASSERT_TRUE(f);  // now c did
  EXPECT_EQ(shut, (std::vector<std::string>{"b", "d", "c"}));
  EXPECT_EQ(admission->GaveWay(), 3u);
  // Marking a place that gave way silent shuts its connection down at once; releasing it
  // frees nothing twice.
  b->Silent([&] { shut.push_back("b again"); });
  EXPECT_EQ(shut.back(), "b again");
  b.reset();
  c.reset();
  d.reset();
  EXPECT_EQ(admission->InProgress(), 3);
  a.reset();
  EXPECT_EQ(admission->InProgress(), 2);
  EXPECT_EQ(admission->InProgress("a"), 1);
}

TEST(Admission, SourceOfAnAddress) {
  struct Case {
    int family;
    const char* address;
    const char* source;
  } cases[] = {
      {AF_INET, "127.0.0.2", "127.0.0.2"},
      {AF_INET, "203.0.113.9", "203.0.113.9"},
      {AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},  // a whole /64 is one source
      {AF_INET6, "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {AF_INET6, "::1", "::/64"},
      {AF_INET6, "::ffff:198.51.100.7", "198.51.100.7"},  // IPv4-mapped
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.address, &a->sin_addr), 1);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &a->sin6_addr), 1);
      len = sizeof *a;
    }
    EXPECT_EQ(tarvik::Net::SourceOf(reinterpret_cast<sockaddr*>(&ss), len), c.source) << c.address;
    // A length short of the family's address says nothing.
    EXPECT_EQ(tarvik::Net::SourceOf(reinterpret_cast<sockaddr*>(&ss), len - 1), "") << c.address;
  }
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(tarvik::Net::SourceOf(reinterpret_cast<sockaddr*>(&other), sizeof other), "");
  EXPECT_EQ(tarvik::Net::SourceOf(nullptr, 0), "");
}

}  // namespace
