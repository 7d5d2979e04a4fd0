// The Socket.IO client's JSON and packet codecs on hostile and ordinary input.
#include <gtest/gtest.h>

#include "deps/socketio/sio_json.h"
#include "deps/socketio/sio_packet.h"

using namespace sio;

TEST(SioJson, RoundTripKeepsKindsAndWritesMembersInNameOrder) {
  const std::string text = R"({"z":1,"a":[true,false,null,-9223372036854775808,1.5,"\u00fc\ud83d\ude00"],"m":{}})";
  auto v = parse_json(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(write_json(v),
            "{\"a\":[true,false,null,-9223372036854775808,1.5,\"\xC3\xBC\xF0\x9F\x98\x80\"],\"m\":{},\"z\":1}");
  const auto& a = v->get_map().at("a")->get_vector();
  EXPECT_EQ(a[3]->get_flag(), message::flag_integer);
  EXPECT_EQ(a[4]->get_flag(), message::flag_double);
  // Integers beyond 64 bits read as doubles; readers of another kind give empty values.
  auto big = parse_json("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->get_flag(), message::flag_double);
  EXPECT_EQ(big->get_int(), 0);
  EXPECT_EQ(big->get_string(), "");
  // A negative zero writes as plain 0, so writing what was read is stable.
  for (const char* zero : {"-0e2", "-0.0", "-0"}) {
    const std::string once = write_json(parse_json(zero));
    EXPECT_EQ(once, "0") << zero;
    EXPECT_EQ(write_json(parse_json(once)), once) << zero;
  }
}

TEST(SioJson, WriterReplacesInvalidUtf8AndEscapesControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},               // stray byte
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                      // truncated 3-byte form, one mark
      {"\xC0\xAF", "\"\xEF\xBF\xBD\""},                      // never a lead byte, with its continuation
      {"\xE0\x80\xAFz", "\"\xEF\xBF\xBDz\""},                // overlong 3-byte form
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\""},                  // surrogate
      {"q\"\\\n\x01", "\"q\\\"\\\\\\n\\u0001\""},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(string_message::create(c.in)), c.out);
  EXPECT_EQ(write_json(double_message::create(1.0 / 0.0)), "null");
  EXPECT_EQ(write_json(nullptr), "null");
}

TEST(SioJson, MalformedOrDeepTextIsRefusedWithoutThrowing) {
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_TRUE(parse_json(deep_ok));
  for (const std::string& bad : {too_deep, std::string(100000, '['), std::string("{\"a\":1,}"), std::string("[1 2]"),
                                std::string("\"abc"), std::string("01"), std::string("-"), std::string("1."),
                                std::string("\"\\x\""), std::string("\"\\u12\""), std::string("tru"),
                                std::string("{} x"), std::string("\"a\tb\""), std::string("")}) {
    std::string error;
    EXPECT_FALSE(parse_json(bad, &error)) << bad.substr(0, 40);
    EXPECT_FALSE(error.empty());
  }
  // A lone surrogate escape stands for U+FFFD.
  auto lone = parse_json("\"\\ud800x\"");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->get_string(), "\xEF\xBF\xBDx");
}

// Raw invalid UTF-8 is replaced as it is read, so member names keep their order when the
// tree is written and read again (a fuzzed event once came back in another order).
TEST(SioJson, ParserReplacesInvalidUtf8SoTextRoundTripsStably) {
  auto v = parse_json("{\"n\xB5\xB5holder\":true,\"n\xB5\xB5\xB5\":0,\"k\xFF\":\"v\xC0\xAF\"}");
  ASSERT_TRUE(v);
  const auto& m = v->get_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.count("n\xEF\xBF\xBD"), 1u);
  EXPECT_EQ(m.count("n\xEF\xBF\xBDholder"), 1u);
  EXPECT_EQ(m.at("k\xEF\xBF\xBD")->get_string(), "v\xEF\xBF\xBD");
  const std::string once = write_json(v);
  EXPECT_EQ(write_json(parse_json(once)), once);
}

TEST(SioPacket, EngineAndOpenPackets) {
  packet::engine_packet p;
  std::string error;
  EXPECT_FALSE(packet::decode_engine("", p, error));
  EXPECT_FALSE(packet::decode_engine("7", p, error));
  ASSERT_TRUE(packet::decode_engine("2probe", p, error));
  EXPECT_EQ(p.type, packet::engine_type::ping);
  EXPECT_EQ(p.data, "probe");

  packet::open_info info;
  ASSERT_TRUE(packet::decode_open(R"({"sid":"x","pingInterval":300,"pingTimeout":200,"maxPayload":5})", info, error));
  EXPECT_EQ(info.sid, "x");
  EXPECT_EQ(info.ping_interval, 300);
  EXPECT_EQ(info.ping_timeout, 200);
  // Out-of-range or wrongly typed timers keep their defaults.
  packet::open_info odd;
  ASSERT_TRUE(packet::decode_open(R"({"pingInterval":-1,"pingTimeout":"9"})", odd, error));
  EXPECT_EQ(odd.ping_interval, 25000);
  EXPECT_EQ(odd.ping_timeout, 20000);
  EXPECT_FALSE(packet::decode_open("[1]", odd, error));
}

TEST(SioPacket, SocketPacketsTable) {
  struct Case {
    const char* text;
    bool ok;
    packet::socket_type type;
    const char* name;       // events
    const char* arg_json;   // events: the first argument written back
  } cases[] = {
      {"0{\"sid\":\"a\"}", true, packet::socket_type::connect, "", ""},
      {"0", true, packet::socket_type::connect, "", ""},
      {"1", true, packet::socket_type::disconnect, "", ""},
      {"4{\"message\":\"no\"}", true, packet::socket_type::connect_error, "", ""},
      {"2[\"ev\",{\"a\":\"\xC3\xBC\"},2]", true, packet::socket_type::event, "ev", "{\"a\":\"\xC3\xBC\"}"},
      {"2[\"ev\"]", true, packet::socket_type::event, "ev", "null"},
      {"212[\"ev\",1]", true, packet::socket_type::event, "ev", "1"},
      {"3[1]", true, packet::socket_type::ack, "", ""},
      {"51-[\"bin\",{\"_placeholder\":true,\"num\":0},{\"k\":{\"_placeholder\":true,\"num\":1}}]", true,
       packet::socket_type::binary_event, "bin", "null"},
      {"2{\"a\":1}", false, packet::socket_type::event, "", ""},     // not an array
      {"2[]", false, packet::socket_type::event, "", ""},            // no name
      {"2[1,2]", false, packet::socket_type::event, "", ""},         // name not a text
      {"2", false, packet::socket_type::event, "", ""},              // no payload
      {"2[\"ev\"", false, packet::socket_type::event, "", ""},       // cut JSON
      {"5[\"x\"]", false, packet::socket_type::binary_event, "", ""},  // no attachment count
      {"51234567-[\"x\"]", false, packet::socket_type::binary_event, "", ""},
      {"21234567890123456[\"x\"]", false, packet::socket_type::event, "", ""},  // ack id too long
      {"9", false, packet::socket_type::event, "", ""},
      {"", false, packet::socket_type::event, "", ""},
  };
  for (const auto& c : cases) {
    packet::socket_packet p;
    std::string error;
    ASSERT_EQ(packet::decode_socket(c.text, p, error), c.ok) << c.text << " " << error;
    if (!c.ok) continue;
    EXPECT_EQ(p.type, c.type) << c.text;
    EXPECT_EQ(p.nsp, "/");
    EXPECT_EQ(p.name, c.name) << c.text;
    if (*c.name) {
      EXPECT_EQ(write_json(p.arg), c.arg_json) << c.text;
    }
  }
  // Namespaces and ack ids.
  packet::socket_packet p;
  std::string error;
  ASSERT_TRUE(packet::decode_socket("2/admin,7[\"x\"]", p, error));
  EXPECT_EQ(p.nsp, "/admin");
  EXPECT_TRUE(p.has_id);
  EXPECT_EQ(p.id, 7u);
  // The second placeholder, inside an object, is null too.
  ASSERT_TRUE(packet::decode_socket("51-[\"b\",1,{\"k\":{\"_placeholder\":true,\"num\":0}}]", p, error));
  EXPECT_EQ(write_json(p.data), "[\"b\",1,{\"k\":null}]");
}

TEST(SioPacket, EncodedEventIsArrayOfNameAndArgument) {
  auto o = std::make_shared<object_message>();
  o->insert("t", std::string("\xC3\xA9t\xC3\xA9"));
  o->insert("n", int_message::create(5));
  EXPECT_EQ(packet::encode_event("e", o), "42[\"e\",{\"n\":5,\"t\":\"\xC3\xA9t\xC3\xA9\"}]");
  EXPECT_EQ(packet::encode_event("e", nullptr), "42[\"e\"]");
}
