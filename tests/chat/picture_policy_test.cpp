// Where a chat server may send the picture downloads: the URL reading, which addresses
// count as public, and the decision over scheme, host, resolved addresses and the chat
// server's own place.
#include "chat/PicturePolicy.h"

#include <gtest/gtest.h>

using namespace kelmark::vn2::chat;

namespace {

// A failed parse is recorded but doesn't stop the test, because EXPECT_TRUE is not fatal. The
// helper then still returns an address object, so a mistyped literal shows up as this failure,
// naming its text, and perhaps as a second one in the row that uses it.
PictureAddress A(const std::string& text) {
  PictureAddress a;
  EXPECT_TRUE(PictureAddress::Parse(text, a)) << text;
  return a;
}

std::vector<PictureAddress> As(std::initializer_list<const char*> texts) {
  std::vector<PictureAddress> out;
  for (const char* t : texts) out.push_back(A(t));
  return out;
}

}  // namespace

TEST(PicturePolicy, UrlsAreReadAsCurlReadsThem) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: refused
    const char* host;
    // Without a port in the URL, the scheme's default is expected: 443 in the https rows.
    int port;
  } cases[] = {
      {"https://Pics.Example.COM/a.png?token=x", "https", "pics.example.com", 443},
      {"HTTP://example.com:8080/x", "http", "example.com", 8080},
      {"https://[::1]:8443/", "https", "::1", 8443},
      {"https://[::ffff:127.0.0.1]/", "https", "::ffff:127.0.0.1", 443},
      {"https://user:pw@example.com/", "https", "example.com", 443},
      {"https://evil.example@127.0.0.1/", "https", "127.0.0.1", 443},
      {"https://2130706433/", "https", "127.0.0.1", 443},  // numeric forms come out as curl connects
      {"https://0x7f.1/", "https", "127.0.0.1", 443},
      {"file:///etc/passwd", nullptr, "", 0},
      {"ftp://example.com/a.png", nullptr, "", 0},
      {"gopher://example.com/", nullptr, "", 0},
      {"example.com/a.png", nullptr, "", 0},
      {"//example.com/a.png", nullptr, "", 0},
      {"https://", nullptr, "", 0},
      {"https://:443/", nullptr, "", 0},
      {"https://example.com:99999/", nullptr, "", 0},
      {"javascript:alert(1)", nullptr, "", 0},
      {"", nullptr, "", 0},
  };
  for (const auto& c : cases) {
    const auto t = ParsePictureUrl(c.url);
    // For a refused URL the row's host and port are placeholders and are not compared.
    if (!c.scheme) {
      EXPECT_FALSE(t) << c.url;
      continue;
    }
    // Fatal, because the lines below dereference the result; the rows after a failing one are then
    // not run.
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
}

TEST(PicturePolicy, OnlyAddressesOfTheOpenInternetArePublic) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"10.20.30.40", false},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"2001:4860:4860::8888", true},
      {"2607:f8b0:4005::1", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fdff:1234::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:0:10.0.0.1", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", true},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true},
      {"64:ff9b:1::808:808", false},
      {"2002:7f00:1::", false},
      {"2002:a00:1::1", false},
      {"2002:808:808::1", true},
  };
  for (const auto& [text, isPublic] : cases) EXPECT_EQ(IsPublicAddress(A(text)), isPublic) << text;
}

TEST(PicturePolicy, SchemeAndEveryAddressDecideAndTheChatServerAloneMayBeLocal) {
  // Mixed case on purpose: parsed URL hosts are lower case, so the http rows for chat.example.com
  // pass only if the host comparison ignores case.
  const PictureServer remote{"Chat.Example.com", 443, As({"203.0.113.5"})};
  const PictureServer local{"localhost", 8443, As({"127.0.0.1", "::1"})};
  const PictureServer privateLan{"chat.lan", 443, As({"192.168.1.10"})};
  struct Case {
    const char* url;
    std::vector<PictureAddress> resolved;
    // Refers to one of the servers above, which must outlive the table.
    const PictureServer& server;
    bool allowed;
  } cases[] = {
      {"https://cdn.example.net/a.png", As({"198.51.100.7", "2001:db8::7"}), remote, true},
      {"http://cdn.example.net/a.png", As({"198.51.100.7"}), remote, false},
      {"http://chat.example.com/a.png", As({"203.0.113.5"}), remote, true},  // http from the chat server's host
      {"http://chat.example.com:8080/a.png", As({"203.0.113.5"}), remote, true},
      {"https://cdn.example.net/a.png", {}, remote, false},  // nothing resolved
      {"https://cdn.example.net/a.png", As({"198.51.100.7", "10.0.0.1"}), remote, false},  // one bad address
      {"https://rebind.example/a.png", As({"127.0.0.1"}), remote, false},
      {"https://169.254.169.254/latest/meta-data/", As({"169.254.169.254"}), remote, false},
      {"https://[fe80::1]/", As({"fe80::1"}), remote, false},
      {"https://[::ffff:127.0.0.1]/", As({"::ffff:127.0.0.1"}), remote, false},
      {"https://chat.example.com/a.png", As({"10.1.1.1"}), remote, false},  // the name alone is not enough
      // The chat server on loopback (the local run): its own addresses and port only.
      {"https://localhost:8443/a.png", As({"127.0.0.1", "::1"}), local, true},
      {"https://127.0.0.1:8443/a.png", As({"127.0.0.1"}), local, true},
      {"http://localhost:8443/a.png", As({"127.0.0.1", "::1"}), local, true},
      {"http://127.0.0.1:8443/a.png", As({"127.0.0.1"}), local, false},  // http needs the chat server's name
      {"https://localhost:8444/a.png", As({"127.0.0.1", "::1"}), local, false},  // another local service
      {"https://localhost/a.png", As({"127.0.0.1"}), local, false},
      {"https://127.0.0.2:8443/a.png", As({"127.0.0.2"}), local, false},
      {"https://10.0.0.1:8443/a.png", As({"10.0.0.1"}), local, false},
      {"https://[::ffff:127.0.0.1]:8443/", As({"::ffff:127.0.0.1"}), local, false},
      {"https://cdn.example.net/a.png", As({"198.51.100.7"}), local, true},
      {"https://chat.lan/a.png", As({"192.168.1.10"}), privateLan, true},
      {"https://printer.lan/a.png", As({"192.168.1.20"}), privateLan, false},
  };
  for (const auto& c : cases) {
    const auto target = ParsePictureUrl(c.url);
    // Even the rows expected to be refused must parse, so that the refusal comes from the policy
    // and not from the URL reading.
    ASSERT_TRUE(target) << c.url;
    // The server is part of the message because the same URL is tried against more than one.
    EXPECT_EQ(PictureAllowed(*target, c.resolved, c.server), c.allowed) << c.url << " via " << c.server.host;
  }
}
