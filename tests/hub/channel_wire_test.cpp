// The byte forms of a new channel (handshake, relay join and reply) and the checks of ids,
// ports and addresses made before anything is dialled.
#include "hubmodule/hub/ChannelWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace w = kelmark::vn2::hubmodule::wire;

namespace {

// Copies every char, embedded and closing zeros included, since the parser takes unsigned bytes
// and a length rather than a C string.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ChannelWire, HandshakeIsCompactJsonAndOneZeroByte) {
  const std::string m = w::HandshakeMessage("17", "42");
  // The explicit length 25 is 24 characters of JSON plus the zero; built from the literal alone,
  // the string would stop before that zero and the check would miss it.
  EXPECT_EQ(m, std::string("{\"chid\":\"17\",\"nid\":\"42\"}\0", 25));
  // A text that needs escaping stays one JSON string.
  EXPECT_EQ(w::HandshakeMessage("1\"", "2"), std::string("{\"chid\":\"1\\\"\",\"nid\":\"2\"}\0", 25));
}

TEST(ChannelWire, HandshakeParsing) {
  // `text` tells whether the id arrived as a JSON string. Only the first row ends in a zero byte,
  // so the parser has to take a message with or without it.
  struct Case {
    std::string bytes;
    bool ok;
    std::string chid;
    bool text;
    std::string nid;
  } cases[] = {
      {std::string("{\"chid\":\"5\",\"nid\":\"9\"}\0", 24), true, "5", true, "9"},
      {"{\"chid\":5,\"nid\":\"9\"}", true, "5", false, "9"},
      {"{\"chid\":-3}", true, "-3", false, ""},
      {"{\"chid\":\"5\",\"nid\":9}", true, "5", true, ""},  // a node id that is not text names nobody
      {"{\"chid\":5.5}", false, "", false, ""},
      {"{\"chid\":true}", false, "", false, ""},
      {"{\"nid\":\"9\"}", false, "", false, ""},
      {"[\"chid\"]", false, "", false, ""},
      {"{\"chid\":\"5\"", false, "", false, ""},
      {"", false, "", false, ""},
  };
  for (const auto& c : cases) {
    w::Handshake h;
    // For the empty row data() may be null with size 0, a pair the parser has to refuse without
    // reading.
    const auto b = Bytes(c.bytes);
    ASSERT_EQ(w::ParseHandshake(b.data(), b.size(), h), c.ok) << c.bytes;
    if (!c.ok) continue;
    EXPECT_EQ(h.chid, c.chid) << c.bytes;
    // The form matters to callers: the accepting side takes a numeric id, while a dialler treats
    // the same number in an answer as a failure.
    EXPECT_EQ(h.chid_is_text, c.text) << c.bytes;
    EXPECT_EQ(h.nid, c.nid) << c.bytes;
  }
}

TEST(ChannelWire, RelayJoinIsFourLittleEndianNumbers) {
  std::array<uint8_t, w::kJoinSize> join{};
  ASSERT_TRUE(w::RelayJoin("7", "9", "501", join));
  // Each number takes eight bytes, lowest first: after the leading 1 come 7, 9 and 501, where 501
  // is 0x01F5 and so is stored as F5 01.
  const std::array<uint8_t, 32> expected = {1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0,
                                            9, 0, 0, 0, 0, 0, 0, 0, 0xF5, 0x01, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(join, expected);
  // The largest unsigned 64-bit value fills bytes 8 to 15 with FF; one more, in the list below,
  // must be refused rather than wrap to 0.
  ASSERT_TRUE(w::RelayJoin("18446744073709551615", "0", "1", join));
  EXPECT_EQ(join[8], 0xFF);
  EXPECT_EQ(join[15], 0xFF);
  for (const char* bad : {"", "-1", "x", "18446744073709551616", "1 "})
    EXPECT_FALSE(w::RelayJoin(bad, "9", "501", join)) << bad;
}

TEST(ChannelWire, RelayReplyNameStopsAtZeroAndKeepsPrintableAscii) {
  std::array<uint8_t, 32> r{};
  r[0] = 0x02;  // status 2
  r[2] = 0x01;  // role 1
  const std::string name = "relay-7";
  std::copy(name.begin(), name.end(), r.begin() + 4);
  w::RelayReply out;
  ASSERT_TRUE(w::ParseRelayReply(r.data(), r.size(), out));
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.role, 1);
  EXPECT_EQ(out.name, "relay-7");

  // No zero byte within the 28: the name ends with them, never reading beyond.
  std::array<uint8_t, 40> unbounded{};
  // The name field is bytes 4 to 31. Two of its 28 bytes are replaced by unprintable ones and
  // dropped, leaving 26; reading on into bytes 32 to 39 would give more.
  unbounded.fill('A');
  unbounded[4] = '\n';
  unbounded[5] = 0xC3;
  ASSERT_TRUE(w::ParseRelayReply(unbounded.data(), unbounded.size(), out));
  EXPECT_EQ(out.name, std::string(26, 'A'));
  EXPECT_FALSE(w::ParseRelayReply(r.data(), 31, out));
}

TEST(ChannelWire, Int32Ids) {
  for (const char* ok : {"0", "501", "2147483647", "-2147483648"}) EXPECT_TRUE(w::IsInt32Id(ok)) << ok;
  for (const char* bad : {"", "2147483648", "-2147483649", "12a", " 1", "+1", "1.0", "0x10"})
    EXPECT_FALSE(w::IsInt32Id(bad)) << bad;
}

TEST(ChannelWire, NextPortNeverPassesTheLastPort) {
  EXPECT_EQ(w::NextPort(5000, 0), 5001);
  EXPECT_EQ(w::NextPort(5000, 99), 5100);
  // The second argument counts modulo 100, so 199 steps like 99: 5000 + 99 + 1 = 5100.
  EXPECT_EQ(w::NextPort(5000, 199), 5100);
  EXPECT_EQ(w::NextPort(65535, 0), 1024);
  // 65500 + 100 = 65600 is 64 past 65536, and the count goes on from 1024.
  EXPECT_EQ(w::NextPort(65500, 99), 1024 + 64);
  for (int port = 65400; port <= 65535; ++port)
    for (int r = 0; r < 100; ++r) {
      // A plain 16-bit overflow would land on 0 to 99, which the lower bound catches; the type
      // itself holds the upper one.
      const uint16_t next = w::NextPort(static_cast<uint16_t>(port), r);
      ASSERT_GE(next, 1024);
    }
}

TEST(ChannelWire, AddressesNeedAHostAndAPortInRange) {
  // Brackets are stripped from the host, and a host containing colons is refused without them.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:5000", true, "127.0.0.1", "5000"},
      {"[fe80::1%lo]:65535", true, "fe80::1%lo", "65535"},
      {"h:1", true, "h", "1"},
      {"5000", false, "", ""},
      {":5000", false, "", ""},
      {"h:0", false, "", ""},
      {"h:65536", false, "", ""},
      {"h:", false, "", ""},
      {"h:5x", false, "", ""},
      {"::1:5000", false, "", ""},
      {"[::1]5000", false, "", ""},
      {"[]:5000", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    ASSERT_EQ(w::SplitAddress(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
