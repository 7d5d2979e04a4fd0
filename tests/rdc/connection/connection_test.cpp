// RDCConnection over socket pairs: priority order, fail-over, a transport stalled part-way
// through a message, reads of exact counts, whole messages from concurrent senders, the
// codecs per monitor and encoding, and the closing of a connection whose peer broke a bound.
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "hubmodule/shared/common/IO/FdSocket.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/connection/RDCMessageIO.h"
#include "rdc/protocol/Messages.h"
#include "tests/rdc/protocol/RefusalCases.h"
#include "tests/support/TempDir.h"

namespace proto = kelmark::rdc::protocol;
using tarvik::IO::Transport;

namespace {

// Codecs read their settings at construction: keep the store in a folder of this test.
struct ConfigHome {
  vn::test::TempDir dir;
  vn::test::ScopedEnv env{"VN_CONFIG_HOME", dir.path().string()};
};
ConfigHome home;

// One socket pair: `local` goes into the connection, `peer` is the far end.
struct Pair {
  Transport::Ptr local, peer;
  explicit Pair(const std::string& name) {
    EXPECT_TRUE(tarvik::IO::CreateTransportPair("l:" + name, "p:" + name, local, peer));
  }
  // Whether the far end has bytes waiting within ms.
  bool PeerReadable(int ms = 50) {
    auto fd = std::dynamic_pointer_cast<tarvik::IO::FdSocket>(peer->GetSocket())->GetFd();
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
  }
  std::vector<uint8_t> PeerRead(size_t n) {
    std::vector<uint8_t> out(n);
    int error = 0;
    EXPECT_EQ(tarvik::IO::ReadAll(peer->GetSocket(), out.data(), n, &error), static_cast<int>(n));
    return out;
  }
  void PeerWrite(const std::vector<uint8_t>& bytes) {
    EXPECT_EQ(tarvik::IO::WriteAll(peer->GetSocket(), bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
  }
  ~Pair() {
    local->Terminate();
    peer->Terminate();
  }
};

const std::vector<uint8_t> kMessage = {1, 2, 3, 4, 5};

}  // namespace

class ConnectionTest : public ::testing::Test {
 protected:
  // Added in the order of priorities 1, 10 (first), 5, 10 (second).
  void SetUp() override {
    conn_->AddTransport(p1_.local, 1);
    conn_->AddTransport(p10a_.local, 10);
    conn_->AddTransport(p5_.local, 5);
    conn_->AddTransport(p10b_.local, 10);
  }
  RDCConnectionPtr conn_ = CreateRDCConnection();
  Pair p1_{"1"}, p10a_{"10a"}, p5_{"5"}, p10b_{"10b"};
};

TEST_F(ConnectionTest, TransportsAreTriedByPriorityEqualOnesInArrivalOrder) {
  EXPECT_EQ(conn_->GetTransports(),
            (std::vector<Transport::Ptr>{p10a_.local, p10b_.local, p5_.local, p1_.local}));
  ASSERT_TRUE(conn_->Send(kMessage.data(), kMessage.size()));
  EXPECT_EQ(p10a_.PeerRead(kMessage.size()), kMessage);
  EXPECT_FALSE(p10b_.PeerReadable(0));
  EXPECT_FALSE(p5_.PeerReadable(0));
}

TEST_F(ConnectionTest, FailsOverPastClosedAndDeadTransports) {
  p10a_.local->GetSocket()->Close();  // no longer connected: skipped
  p10b_.peer->Terminate();            // far end gone: the write fails, nothing sent there
  ASSERT_TRUE(conn_->Send(kMessage.data(), kMessage.size()));
  EXPECT_EQ(p5_.PeerRead(kMessage.size()), kMessage);
  EXPECT_FALSE(p1_.PeerReadable(0));
  // A failed write that put nothing on the stream leaves the transport listed.
  EXPECT_EQ(conn_->GetTransports().size(), 4u);
}

TEST_F(ConnectionTest, NoTransportLeft) {
  conn_->CloseTransports();
  EXPECT_FALSE(conn_->HasTransports());
  EXPECT_FALSE(conn_->Send(kMessage.data(), kMessage.size()));
  EXPECT_FALSE(p10a_.local->IsConnected());  // closing terminates them

  auto empty = CreateRDCConnection();
  EXPECT_FALSE(empty->Send(kMessage.data(), kMessage.size()));
  Pair other("x");
  EXPECT_FALSE(empty->RemoveTransport(other.local));
}

TEST_F(ConnectionTest, RemoveTransportLeavesItRunning) {
  EXPECT_TRUE(conn_->RemoveTransport(p10a_.local));
  EXPECT_TRUE(p10a_.local->IsConnected());
  EXPECT_FALSE(conn_->RemoveTransport(p10a_.local));
  ASSERT_TRUE(conn_->Send(kMessage.data(), kMessage.size()));
  EXPECT_EQ(p10b_.PeerRead(kMessage.size()), kMessage);
}

// A transport whose peer stops reading takes part of a large message and then stalls: it
// is given up after the write time-out and the message goes whole through the next one.
// The time-out is long enough that the next one's reader, slowed by a sanitizer on a busy
// machine, never leaves its socket full that long.
TEST(Connection, TransportStalledMidMessageIsDroppedAndTheMessageResent) {
  auto conn = CreateRDCConnection();
  conn->SetSendTimeout(1000);
  Pair stalled("stalled"), next("next");
  conn->AddTransport(stalled.local, 10);
  conn->AddTransport(next.local, 5);
  std::vector<uint8_t> big(8 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 31);

  std::vector<uint8_t> got;
  std::thread reader([&] { got = next.PeerRead(big.size()); });
  EXPECT_TRUE(conn->Send(big.data(), big.size()));
  reader.join();
  EXPECT_EQ(got, big);
  EXPECT_EQ(conn->GetTransports(), (std::vector<Transport::Ptr>{next.local}));
  EXPECT_FALSE(stalled.local->IsConnected());
}

TEST(Connection, ConcurrentSendersNeverInterleaveMessages) {
  auto conn = CreateRDCConnection();
  Pair pair("c");
  conn->AddTransport(pair.local, 10);
  constexpr int kThreads = 4, kEach = 200, kSize = 3000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      std::vector<uint8_t> m(kSize, static_cast<uint8_t>(t + 1));
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(conn->Send(m.data(), m.size()));
    });
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = pair.PeerRead(kSize);
    ASSERT_EQ(std::count(m.begin(), m.end(), m[0]), kSize) << "message " << i;
  }
  for (auto& s : senders) s.join();
}

TEST(Connection, RecvExact) {
  auto conn = CreateRDCConnection();
  Pair pair("r");
  conn->AddTransport(pair.local, 10);
  pair.PeerWrite({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  uint8_t buf[10] = {};
  ASSERT_TRUE(conn->RecvExact(pair.local, buf, 4));
  EXPECT_EQ(buf[3], 6);
  ASSERT_TRUE(conn->RecvExact(pair.local, buf, 6));
  EXPECT_EQ(buf[5], 0);

  pair.PeerWrite({1, 2, 3, 4, 5, 6});
  pair.peer->Terminate();
  EXPECT_FALSE(conn->RecvExact(pair.local, buf, 10));  // six arrived, then the peer closed
  EXPECT_FALSE(conn->RecvExact(nullptr, buf, 1));
  pair.local->Terminate();
  EXPECT_FALSE(conn->RecvExact(pair.local, buf, 1));
}

TEST(Connection, OneCodecPerMonitorAndEncoding) {
  auto conn = CreateRDCConnection();
  const auto raw = proto::Raw;
  const auto unknown = static_cast<proto::EncodingType>(106);
  EXPECT_FALSE(conn->GetCodec(1, &raw));
  EXPECT_FALSE(conn->GetCodec(1, &unknown));
  conn->Quality = 55;  // monitor 1's codecs were made by the calls above, at quality 70
  for (const auto& traits : proto::kEncodings) {
    const auto e = traits.type;
    if (!traits.codecPerMonitor) {
      EXPECT_FALSE(conn->GetCodec(1, &e)) << e;
      continue;
    }
    auto codec = conn->GetCodec(1, &e);
    ASSERT_TRUE(codec) << e;
    EXPECT_EQ(codec->GetEncodingType(), e);
    EXPECT_EQ(codec->GetQuality(), 70) << e;
    EXPECT_EQ(conn->GetCodec(1, &e), codec);  // shared, not remade
  }
  EXPECT_EQ(conn->GetCodec(1)->GetEncodingType(), proto::JPEG);  // the connection's encoding

  const auto h264 = proto::H264;
  auto monitor2 = conn->GetCodec(2, &h264);
  conn->Quality = 40;
  EXPECT_EQ(conn->GetCodec(1, &h264)->GetQuality(), 70);  // made before the change
  conn->ResetCodecs(1);
  EXPECT_EQ(conn->GetCodec(1, &h264)->GetQuality(), 40);
  EXPECT_EQ(conn->GetCodec(2, &h264), monitor2);  // other monitors untouched
  conn->ResetCodecs(-1);
  EXPECT_NE(conn->GetCodec(2, &h264), monitor2);
  EXPECT_EQ(conn->GetCodec(2, &h264)->GetQuality(), 40);
}

TEST(Connection, CodecSetsAreBoundedByTheMonitorLimit) {
  // Monitor ids arrive from the peer: one codec set per id, no more than a monitor list holds.
  auto conn = CreateRDCConnection();
  const auto png = proto::PNG;
  const int32_t limit = static_cast<int32_t>(proto::DefaultLimits().monitors);
  for (int32_t id = 0; id < limit; ++id) ASSERT_TRUE(conn->GetCodec(1000 + id, &png)) << id;
  EXPECT_FALSE(conn->GetCodec(5, &png));
  EXPECT_TRUE(conn->GetCodec(1000, &png));  // known monitors keep theirs
  conn->ResetCodecs(1000);
  EXPECT_TRUE(conn->GetCodec(5, &png));
}

TEST(Connection, MonitorsAndSerialNumbers) {
  auto a = CreateRDCConnection();
  auto b = CreateRDCConnection();
  EXPECT_EQ(b->GetSerialNumber(), a->GetSerialNumber() + 1);
  EXPECT_EQ(a->PeerVersion, 1);
  EXPECT_EQ(a->CurrentStreamId, -1);
  a->SetMonitors({3, 1});
  EXPECT_TRUE(a->HasMonitor(3));
  EXPECT_FALSE(a->HasMonitor(2));
  a->SetMonitors({});
  EXPECT_FALSE(a->HasMonitor(3));
}

// The reader of each direction over a real transport: a version byte sets the peer
// version; a bound broken by the peer closes every transport of the connection.
TEST(ConnectionReaders, RefusalClosesTheConnection) {
  auto conn = CreateRDCConnection();
  Pair a("a"), b("b");
  conn->AddTransport(a.local, 10);
  conn->AddTransport(b.local, 5);
  auto hostReader = proto::CreateHostStreamReader();
  a.PeerWrite({101});
  proto::HostMessage hm;
  ASSERT_EQ(kelmark::rdc::ReadHostMessage(conn, a.local, *hostReader, hm), proto::ReadStatus::Message);
  EXPECT_EQ(conn->PeerVersion, 1);

  a.PeerWrite({0x03, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});  // 4 GiB of clipboard text
  EXPECT_EQ(kelmark::rdc::ReadHostMessage(conn, a.local, *hostReader, hm), proto::ReadStatus::Refused);
  EXPECT_FALSE(conn->HasTransports());
  EXPECT_FALSE(a.local->IsConnected());
  EXPECT_FALSE(b.local->IsConnected());
}

TEST(ConnectionReaders, ViewerStreamOverTransport) {
  auto conn = CreateRDCConnection();
  Pair a("v");
  conn->AddTransport(a.local, 10);
  auto m = proto::MakeKeyboardEvent(0x04, true);
  a.PeerWrite({102});
  a.PeerWrite(*m);
  a.PeerWrite({0x09, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40});  // 1 GiB file chunk
  auto reader = proto::CreateViewerStreamReader();
  proto::ViewerMessage vm;
  ASSERT_EQ(kelmark::rdc::ReadViewerMessage(conn, a.local, *reader, vm), proto::ReadStatus::Message);
  EXPECT_EQ(conn->PeerVersion, 2);
  ASSERT_EQ(kelmark::rdc::ReadViewerMessage(conn, a.local, *reader, vm), proto::ReadStatus::Message);
  EXPECT_EQ(std::get<proto::KeyboardEvent>(vm).usage, 4u);
  EXPECT_EQ(kelmark::rdc::ReadViewerMessage(conn, a.local, *reader, vm), proto::ReadStatus::Refused);
  EXPECT_FALSE(conn->HasTransports());
  a.peer->Terminate();
  EXPECT_EQ(kelmark::rdc::ReadViewerMessage(conn, a.local, *reader, vm), proto::ReadStatus::Closed);
}

// Every malformed case of either direction, sent by a real peer, closes the connection.
TEST(ConnectionReaders, EveryRefusalClosesTheConnection) {
  auto run = [](const vn::test::Refusal& c, auto read) {
    SCOPED_TRACE(c.name);
    auto conn = CreateRDCConnection();
    Pair a("a"), b("b");
    conn->AddTransport(a.local, 10);
    conn->AddTransport(b.local, 1);
    a.PeerWrite(c.wire);
    EXPECT_EQ(read(conn, a.local), proto::ReadStatus::Refused);
    EXPECT_FALSE(conn->HasTransports());
    EXPECT_FALSE(b.local->IsConnected());
  };
  for (const auto& c : vn::test::HostRefusals())
    run(c, [](const RDCConnectionPtr& conn, const Transport::Ptr& t) {
      proto::HostMessage m;
      return kelmark::rdc::ReadHostMessage(conn, t, *proto::CreateHostStreamReader(), m);
    });
  for (const auto& c : vn::test::ViewerRefusals())
    run(c, [](const RDCConnectionPtr& conn, const Transport::Ptr& t) {
      proto::ViewerMessage m;
      return kelmark::rdc::ReadViewerMessage(conn, t, *proto::CreateViewerStreamReader(), m);
    });
}
