// STUN messages, the bound UDP socket and the external-address probe: byte-exact requests,
// the parser over crafted edge cases and over coturn's real answers, and the probe against
// the scriptable echo service on loopback.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Net/Stun.h"
#include "hubmodule/shared/common/Platform.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NatPeers.h"

namespace Stun = tarvik::Net::NATT::Stun;
namespace NATT = tarvik::Net::NATT;
using vn::test::Udp;
using vn::test::V4;

namespace {

// Feeds hand-built messages to the STUN parser, then moves on to live sockets and the address
// probe. Message and AddressValue both take kId as transaction id, so requests, xor masks and
// expected texts can be worked out by hand. Settings pass through SetSetting, which first makes
// VN_CONFIG_HOME name a temporary folder. Settings and cached interface states belong to the whole
// process: a probe test writes the host it needs before calling the probe, and the cache test uses
// a second local address to get a second probing.
struct SettingsHome {
  vn::test::TempDir dir;
  SettingsHome() { ::setenv("VN_CONFIG_HOME", dir.path().c_str(), 1); }
};
// The function-local static sets the variable once, on the first call, and keeps the folder until
// the process exits.
const SettingsHome& Home() {
  static SettingsHome h;
  return h;
}
void SetSetting(const char* key, const std::string& value) {
  // Must come before the write, because the constructor behind it names the folder that settings
  // go to.
  Home();
  tarvik::Config::SetString(key, value, tarvik::Platform::IsRoot());
}

// A fixed id makes requests comparable byte for byte. It also supplies the last twelve bytes of
// the xor mask for IPv6 addresses.
const Stun::TransactionId kId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Builds a STUN message attribute by attribute.
struct Message {
  // A Binding success response. The "top type bits" case replaces it with 0x4101, since the two
  // highest bits of a STUN type must be zero.
  uint16_t type = 0x0101;
  uint32_t cookie = Stun::kMagicCookie;
  std::vector<uint8_t> attrs;

  // Appends one attribute and returns the message for chaining. A declared length other than
  // SIZE_MAX goes into the length field in place of the real size, which lets a test claim more
  // bytes than it supplies. Padding follows the bytes really written.
  Message& Attr(uint16_t t, std::vector<uint8_t> value, size_t declared = SIZE_MAX) {
    const size_t length = declared == SIZE_MAX ? value.size() : declared;
    // The length leaves out the padding: a 5-byte value is announced as 5, then three zeros bring
    // the attribute to 12 bytes.
    attrs.insert(attrs.end(), {uint8_t(t >> 8), uint8_t(t), uint8_t(length >> 8), uint8_t(length)});
    attrs.insert(attrs.end(), value.begin(), value.end());
    while (attrs.size() % 4) attrs.push_back(0);
    return *this;
  }
  std::vector<uint8_t> Bytes() const {
    // The header's length field counts the padded attributes but not the 20 header bytes, so a
    // message without attributes carries 0.
    std::vector<uint8_t> m = {uint8_t(type >> 8), uint8_t(type), uint8_t(attrs.size() >> 8), uint8_t(attrs.size()),
                              uint8_t(cookie >> 24), uint8_t(cookie >> 16), uint8_t(cookie >> 8), uint8_t(cookie)};
    m.insert(m.end(), kId.begin(), kId.end());
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
  }
};

// Address attribute values: family 1 or 2, port, address bytes; xored with cookie and id.
std::vector<uint8_t> AddressValue(uint8_t family, uint16_t port, std::vector<uint8_t> address, bool xored) {
  uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42};
  std::copy(kId.begin(), kId.end(), mask + 4);
  std::vector<uint8_t> v = {0, family, uint8_t(port >> 8), uint8_t(port)};
  if (xored) {
    v[2] ^= mask[0];
    v[3] ^= mask[1];
  }
  // A xored address may have at most 16 bytes, the length of the mask. The length is not tied to
  // the family, so the cases can build a family 1 value of the wrong size.
  for (size_t i = 0; i < address.size(); ++i) v.push_back(xored ? uint8_t(address[i] ^ mask[i]) : address[i]);
  return v;
}
std::vector<uint8_t> V4Value(uint16_t port, std::vector<uint8_t> a, bool xored) { return AddressValue(1, port, a, xored); }

}  // namespace

TEST(StunMessage, BindingRequestIsByteExact) {
  const std::vector<uint8_t> expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0xb7, 0xe7,
                                         0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  EXPECT_EQ(Stun::BuildBindingRequest(kId), expected);
  const auto a = Stun::BuildBindingRequest();
  const auto b = Stun::BuildBindingRequest();
  ASSERT_EQ(a.size(), 20u);
  // Type, zero length and cookie are the same in each request; the twelve bytes after them are the
  // id.
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, expected.begin()));
  EXPECT_NE(a, b);  // a fresh transaction id each time
}

// Each case runs the parser and then the address choice. The choice goes by attribute type, 0x0020
// before 0x8020 before 0x0001, and not by position in the message. A record with an error is
// passed over, and no usable record gives an empty text.
TEST(StunMessage, ParsesAndChoosesTheMappedAddress) {
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool withCookie;
    int err;
    std::string text;
  };
  std::vector<uint8_t> trailing = Message{}.Attr(0x0020, V4Value(5000, {192, 0, 2, 1}, true)).Bytes();
  // The header announces 12 attribute bytes, but 13 now follow it: 33 bytes in all instead of 32.
  trailing.push_back(0);
  std::vector<uint8_t> wrongCookie = Message{}.Bytes();
  // Byte 7 is the last one of the cookie: 0x42 becomes 0x43. The same bytes serve two cases, one
  // with the cookie check and one without.
  wrongCookie[7] = 0x43;
  const std::vector<Case> cases = {
      {"XOR before plain",
       Message{}.Attr(0x0001, V4Value(1111, {10, 0, 0, 1}, false)).Attr(0x0020, V4Value(2222, {192, 0, 2, 7}, true)).Bytes(),
       true, 0, "192.0.2.7:2222"},
      {"bad XOR record falls back to 0x8020",
       Message{}
           .Attr(0x0020, AddressValue(1, 1, std::vector<uint8_t>(8, 1), true))  // IPv4 with 12 bytes
           .Attr(0x0001, V4Value(1111, {10, 0, 0, 1}, false))
           .Attr(0x8020, V4Value(3333, {198, 51, 100, 3}, true))
           .Bytes(),
       true, 0, "198.51.100.3:3333"},
      {"then to 0x0001",
       Message{}.Attr(0x0020, AddressValue(1, 1, std::vector<uint8_t>(8, 1), true)).Attr(0x0001, V4Value(1111, {10, 0, 0, 1}, false)).Bytes(),
       true, 0, "10.0.0.1:1111"},
      {"IPv6 unmasked with cookie and id", Message{}.Attr(0x0020, AddressValue(2, 4444, v6, true)).Bytes(), true, 0,
       "[2001:db8::1234]:4444"},
      {"padding after a 5-byte value",
       Message{}.Attr(0x8022, {'a', 'b', 'c', 'd', 'e'}).Attr(0x0020, V4Value(5555, {192, 0, 2, 5}, true)).Bytes(), true, 0,
       "192.0.2.5:5555"},
      {"no address at all", Message{}.Attr(0x8022, {'x'}).Bytes(), true, 0, ""},
      {"unknown family", Message{}.Attr(0x0020, AddressValue(3, 1, {1, 2, 3, 4}, true)).Bytes(), true, 0, ""},
      {"no cookie check", wrongCookie, false, 0, ""},
      {"one trailing byte", trailing, true, EMSGSIZE, ""},
      {"shorter than a header", std::vector<uint8_t>(19, 0), false, EMSGSIZE, ""},
      {"top type bits", [] { Message m; m.type = 0x4101; return m.Bytes(); }(), true, EBADMSG, ""},
      {"another cookie", wrongCookie, true, EINVAL, ""},
      {"value past the end after a good one",
       Message{}.Attr(0x0020, V4Value(5555, {192, 0, 2, 5}, true)).Attr(0x8022, {1, 2, 3, 4}, 8).Bytes(), true, EMSGSIZE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value no case expects, so a parser that left it unset would fail the comparison.
    int err = -1;
    const uint32_t cookie = Stun::kMagicCookie;
    // A null cookie pointer turns the cookie comparison off.
    const Json::Value m = Stun::ParseMessage(c.bytes, c.withCookie ? &cookie : nullptr, err);
    EXPECT_EQ(err, c.err);
    // A null result goes with a failure of the whole message. A bad attribute alone leaves err at
    // 0, as the fallback cases show.
    EXPECT_EQ(m.isNull(), c.err != 0);
    EXPECT_EQ(Stun::MappedAddressText(m), c.text);
  }
}

// Bad attributes are reported in their own records while the message as a whole parses with err 0,
// so the records after them stay readable.
TEST(StunMessage, RecordsCarryTypeErrorAndValue) {
  const auto bytes = Message{}
                         .Attr(0x8022, {'a', 'b', 'c', 'd', 'e'})
                         .Attr(0x0020, AddressValue(1, 1, std::vector<uint8_t>(8, 1), true))
                         .Attr(0x0020, AddressValue(7, 1, {1, 2, 3, 4}, true))
                         .Attr(0x802B, V4Value(3478, {127, 0, 0, 1}, false))
                         .Bytes();
  int err = -1;
  const Json::Value m = Stun::ParseMessage(bytes, nullptr, err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(m["msg"].asUInt(), 0x0101u);
  // Cookie and id together, 16 bytes written as 32 hexadecimal digits.
  EXPECT_EQ(m["full_trans_id"].asString(), "2112a442b7e7a701bc34d686fa87dfae");
  const Json::Value& attrs = m["attrs"];
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0]["type"].asUInt(), 0x8022u);
  EXPECT_EQ(attrs[0]["error"].asInt(), 0);
  EXPECT_EQ(attrs[0]["value"].asString(), "6162636465");
  EXPECT_EQ(attrs[1]["error"].asInt(), EMSGSIZE);
  // Four bytes of family and port plus eight of address make 12 bytes, hence 24 digits.
  EXPECT_EQ(attrs[1]["value"].asString().size(), 24u);  // raw bytes in hexadecimal
  // The size is right for IPv4 here, so it is family 7 that decides the error.
  EXPECT_EQ(attrs[2]["error"].asInt(), EAFNOSUPPORT);
  EXPECT_EQ(attrs[3]["value"]["family"].asInt(), AF_INET);
  EXPECT_EQ(attrs[3]["value"]["addr"].asString(), "127.0.0.1");
  EXPECT_EQ(attrs[3]["value"]["port"].asUInt(), 3478u);
  EXPECT_EQ(Stun::FindAttribute(m, 0x0020), attrs[1]);  // the first of its type
  EXPECT_TRUE(Stun::FindAttribute(m, 0x0001).isNull());
  // An object without address fields gives an empty text instead of an exception.
  EXPECT_EQ(Stun::AddressText(Json::Value(Json::objectValue)), "");
}

TEST(StunMessage, HexAndCompressionNames) {
  const uint8_t bytes[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(Stun::ToHex(bytes, 3), "000aff");
  EXPECT_EQ(Stun::FromHex("0aFf12"), (std::vector<uint8_t>{0x0a, 0xff, 0x12}));
  // The size is half the text rounded down: seven characters make three bytes. Those from the bad
  // pair on stay zero, even where a valid "12" follows.
  EXPECT_EQ(Stun::FromHex("0azz12x"), (std::vector<uint8_t>{0x0a, 0, 0}));  // stops at "zz"
  EXPECT_EQ(NATT::CompressionMethodCode("zlib"), 1);
  // A name outside the table gives code 0, whereas an alias lookup hands an unknown name back
  // unchanged, as "no" shows below.
  EXPECT_EQ(NATT::CompressionMethodCode("gzip"), 0);
  EXPECT_EQ(NATT::CompressionMethodName(7), "lz4");
  EXPECT_EQ(NATT::CompressionMethodAlias("bestsize"), "zlib");
  EXPECT_EQ(NATT::CompressionMethodAlias("bestspeed"), "lz4");
  EXPECT_EQ(NATT::CompressionMethodAlias("no"), "no");
}

TEST(StunCoturn, ParsesRealAnswers) {
  vn::test::Coturn coturn;
  if (!vn::test::HaveProgram("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed";
  ASSERT_TRUE(coturn.Start("127.0.0.1", vn::test::FreePort()));
  Udp client;
  client.SendTo(Stun::BuildBindingRequest(kId), V4("127.0.0.1", coturn.Port()));
  const auto answer = client.Recv(5000);
  ASSERT_FALSE(answer.empty());
  int err = -1;
  const uint32_t cookie = Stun::kMagicCookie;
  const Json::Value m = Stun::ParseMessage(answer, &cookie, err);
  ASSERT_EQ(err, 0) << Stun::ToHex(answer.data(), answer.size());
  EXPECT_EQ(m["msg"].asUInt(), 0x0101u);
  EXPECT_EQ(m["full_trans_id"].asString(), "2112a442" + Stun::ToHex(kId.data(), kId.size()));
  // No address translation happens on loopback, so the server must report the very port the client
  // sent from.
  EXPECT_EQ(Stun::MappedAddressText(m), "127.0.0.1:" + std::to_string(client.port));
  EXPECT_FALSE(Stun::FindAttribute(m, Stun::kXorMappedAddress).isNull());
  for (const auto& a : m["attrs"]) EXPECT_EQ(a["error"].asInt(), 0) << a.toStyledString();
}

// The port argument works both ways: zero asks for a random port, another value is tried first,
// and on return it holds the port really bound.
TEST(UdpSocket, BindsARandomHighPortOrTheRequestedOne) {
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  // Repeated because a single random port could fall inside the range by luck.
  for (int i = 0; i < 20; ++i) {
    int s = -1;
    uint16_t port = 0;
    ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(loopback, s, port));
    EXPECT_GE(port, 20000);
    EXPECT_LE(port, 49999);
    ::close(s);
  }
  int s = -1;
  uint16_t port = static_cast<uint16_t>(vn::test::FreePort());
  const uint16_t wanted = port;
  ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(loopback, s, port));
  EXPECT_EQ(port, wanted);
  ::close(s);
  // Keeps its port bound until the test ends, which forces the helper to choose another.
  Udp taken;
  port = static_cast<uint16_t>(taken.port);
  ASSERT_TRUE(NATT::Tools::CreateBoundUDPSocket(loopback, s, port));
  EXPECT_NE(port, taken.port);  // a taken port is replaced by a random one
  ::close(s);

  vn::test::LogCapture log;
  in_addr foreign{};
  ::inet_pton(AF_INET, "192.0.2.1", &foreign);  // not an address of this machine
  port = 0;
  EXPECT_FALSE(NATT::Tools::CreateBoundUDPSocket(foreign, s, port));
  EXPECT_EQ(s, -1);
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(log.Contains("Failed to bind socket: " + std::to_string(EADDRNOTAVAIL)));
}

// With every bind refused as "in use", the socket helper gives up instead of spinning.
TEST(UdpSocket, GivesUpWhenEveryBindIsRefused) {
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  // An installed seccomp filter cannot be removed, so a child takes it; in this process it would
  // break bind for the tests that follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Loads the system call number. On bind the jump falls through to the EADDRINUSE result; any
    // other call skips one instruction and is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bind, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EADDRINUSE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. Exit code 77
    // tells the parent to skip.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(77);
    vn::test::LogCapture log;
    // Zero rather than -1, so the -1 checked below must come from the helper.
    int s = 0;
    uint16_t port = 0;
    const bool ok = NATT::Tools::CreateBoundUDPSocket(in_addr{htonl(INADDR_LOOPBACK)}, s, port);
    ::_exit(!ok && s == -1 && log.Contains("Failed to bind socket: " + std::to_string(EADDRINUSE)) ? 0 : 1);
  }
  int status = 0;
  // Waits in steps of 10 ms for about 20 s. The call that finds the child ended also reaps it.
  for (int waited = 0; waited < 20000 && ::waitpid(pid, &status, WNOHANG) == 0; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Zero means the child still runs. If the loop has reaped it, this call returns -1 and leaves
  // status untouched.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "still binding after 20 s";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are not allowed here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---- External-address probe against the echo service on loopback ------------------------

namespace {

// Each test process takes its own loopback address for the service on port 5002.
std::string ServiceAddress(int n) { return "127.15." + std::to_string(::getpid() % 250) + "." + std::to_string(n); }

}  // namespace

TEST(EIPDProbe, TheServiceHostDefaultsToTheStunHost) {
  SetSetting("eipd_host", "");
  // With no service host set, the host part of this address is used and its port dropped.
  SetSetting("stun_addr", "stun.example.net:3478");
  EXPECT_EQ(NATT::Tools::EIPDHost(), "stun.example.net");
  SetSetting("eipd_host", "echo.example.net");
  EXPECT_EQ(NATT::Tools::EIPDHost(), "echo.example.net");
}

TEST(EIPDProbe, ReportsTheExternalAddressAndWhetherThePortWasKept) {
  struct Case {
    const char* mode;
    bool ok;
    bool natT;
  };
  int n = 1;
  // "shift" still yields an address, but the changed port rules NAT-T out. "silent" and "stranger"
  // must both count as no answer.
  for (const Case& c : {Case{"echo", true, true}, Case{"shift", true, false}, Case{"silent", false, false},
                        Case{"stranger", false, false}}) {
    SCOPED_TRACE(c.mode);
    vn::test::EchoService service;
    const std::string address = ServiceAddress(n++);
    ASSERT_TRUE(service.Start(address, c.mode));
    SetSetting("eipd_host", address);
    in_addr external{};
    // Both outputs start at values the case does not expect, so the probe has to write them even
    // when it fails.
    external.s_addr = 1;
    bool natT = !c.natT;
    EXPECT_EQ(NATT::Tools::PollEIPD(in_addr{htonl(INADDR_LOOPBACK)}, external, natT), c.ok);
    EXPECT_EQ(natT, c.natT);
    EXPECT_EQ(external.s_addr, c.ok ? htonl(INADDR_LOOPBACK) : 0u);
    // The request: 08 E1, the bound port little-endian, four zero bytes.
    const auto words = vn::test::Words(vn::test::WaitLine(service.Log(), "request "));
    ASSERT_EQ(words.size(), 3u);
    // The second word of the service's log line is the sender as address:port. That port is the
    // one the request must carry.
    const int port = std::stoi(words[1].substr(words[1].find(':') + 1));
    char expected[17];
    // Low byte first: port 20000 is 0x4E20 and gives "08e1204e00000000". The 16 digits and the
    // terminator fill the 17-byte buffer.
    std::snprintf(expected, sizeof expected, "08e1%02x%02x00000000", port & 0xFF, port >> 8);
    EXPECT_EQ(words[2], expected);
  }
}

TEST(EIPDProbe, LocalInterfaceStateProbesOncePerAddress) {
  vn::test::EchoService service;
  const std::string address = ServiceAddress(9);
  ASSERT_TRUE(service.Start(address, "echo"));
  SetSetting("eipd_host", address);
  const in_addr local{htonl(INADDR_LOOPBACK)};
  const auto& state = NATT::LocalInterfaceState(local);
  EXPECT_EQ(state.external_address.s_addr, local.s_addr);
  // The address the service saw equals the local one, which is what makes the interface public.
  EXPECT_TRUE(state.is_public);
  EXPECT_TRUE(state.nat_t_possible);
  EXPECT_EQ(service.Requests(), 1);  // stops at the first probe that shows NAT-T possible
  // The same object comes back, not an equal copy, and the request count below stays at 1.
  EXPECT_EQ(&NATT::LocalInterfaceState(local), &state);
  EXPECT_EQ(service.Requests(), 1);

  // A failed probing is cached as well: three tries now, none later.
  vn::test::EchoService silent;
  const std::string silentAddress = ServiceAddress(10);
  ASSERT_TRUE(silent.Start(silentAddress, "silent"));
  SetSetting("eipd_host", silentAddress);
  in_addr other{};
  ::inet_pton(AF_INET, "127.0.0.2", &other);
  const auto& failed = NATT::LocalInterfaceState(other);
  EXPECT_EQ(failed.external_address.s_addr, 0u);
  EXPECT_FALSE(failed.is_public);
  EXPECT_FALSE(failed.nat_t_possible);
  EXPECT_EQ(silent.Requests(), 3);
  NATT::LocalInterfaceState(other);
  EXPECT_EQ(silent.Requests(), 3);
}
