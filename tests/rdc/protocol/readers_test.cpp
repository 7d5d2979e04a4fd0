// Readers: refusal of every announced length or size beyond its bound or contradicting the
// others, with no allocation past the bound; slice-wise reading of bodies that were
// announced but never sent; rectangles handed out one by one; raw rectangles checked
// against the monitor list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "rdc/protocol/Readers.h"
#include "tests/support/LogCapture.h"
#include "tests/rdc/protocol/RefusalCases.h"
#include "tests/rdc/protocol/WireBytes.h"

namespace proto = kelmark::rdc::protocol;
using vn::test::Bytes;
using vn::test::Rect;
using vn::test::Refusal;
using vn::test::H;
using vn::test::S;
using vn::test::Z;
using vn::test::operator+;

// The largest single allocation made on a thread while it is being watched.
namespace {
thread_local bool watching = false;
thread_local size_t largest = 0;
struct WatchAllocations {
  WatchAllocations() {
    largest = 0;
    watching = true;
  }
  ~WatchAllocations() { watching = false; }
};
}  // namespace

void* operator new(size_t size) {
  if (watching && size > largest) largest = size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr size_t kAllocationBound = 1 << 16;  // far below every refused length

template <class Reader, class Message>
void ExpectRefused(Reader& reader, const Refusal& c) {
  SCOPED_TRACE(c.name);
  Message out;
  proto::ReadStatus st;
  {
    WatchAllocations watch;
    st = reader.Read(proto::MemorySource(c.wire.data(), c.wire.size()), out);
  }
  EXPECT_EQ(st, proto::ReadStatus::Refused);
  EXPECT_LT(largest, kAllocationBound);
  EXPECT_EQ(reader.LastType(), c.wire[0]);
}

Bytes MonitorsOf100x100(uint32_t id) {
  // id, index 0, offsets 0, 100 x 100, 96 dpi, no name
  return H("05 00 0100") + Bytes{uint8_t(id), 0, 0, 0} + Z(8) + H("6400 6400 6000 0000") + Z(128);
}

}  // namespace

TEST(HostStreamReader, RefusesEveryUnboundedOrContradictoryLength) {
  for (const auto& c : vn::test::HostRefusals()) {
    auto reader = proto::CreateHostStreamReader();
    ExpectRefused<proto::HostStreamReader, proto::HostMessage>(*reader, c);
  }
}

TEST(ViewerStreamReader, RefusesEveryUnboundedOrContradictoryLength) {
  for (const auto& c : vn::test::ViewerRefusals()) {
    auto reader = proto::CreateViewerStreamReader();
    ExpectRefused<proto::ViewerStreamReader, proto::ViewerMessage>(*reader, c);
  }
}

TEST(HostStreamReader, RawRectanglesMustLieInsideTheirListedMonitor) {
  auto table = std::make_shared<proto::MonitorTable>();
  auto reader = proto::CreateHostStreamReader(proto::DefaultLimits(), table);
  const Bytes monitors = MonitorsOf100x100(1);
  proto::HostMessage out;
  ASSERT_EQ(reader->Read(proto::MemorySource(monitors.data(), monitors.size()), out), proto::ReadStatus::Message);

  const Bytes inside = H("00 00 0100") + Rect(1, 98, 99, 2, 1, 4, 0, 8) + Z(8);
  EXPECT_EQ(reader->Read(proto::MemorySource(inside.data(), inside.size()), out), proto::ReadStatus::Message);
  const Bytes across = H("00 00 0100") + Rect(1, 99, 0, 2, 1, 4, 0, 8) + Z(8);
  EXPECT_EQ(reader->Read(proto::MemorySource(across.data(), across.size()), out), proto::ReadStatus::Refused);
  // A reader sharing the table knows the monitor too; an unlisted monitor is only size-checked.
  auto other = proto::CreateHostStreamReader(proto::DefaultLimits(), table);
  EXPECT_EQ(other->Read(proto::MemorySource(across.data(), across.size()), out), proto::ReadStatus::Refused);
  const Bytes unlisted = H("00 00 0100") + Rect(2, 99, 0, 2, 1, 4, 0, 8) + Z(8);
  EXPECT_EQ(other->Read(proto::MemorySource(unlisted.data(), unlisted.size()), out), proto::ReadStatus::Message);
}

TEST(HostStreamReader, UpdateTotalIsBounded) {
  proto::Limits limits;
  limits.frameUpdateBytes = 10;
  auto reader = proto::CreateHostStreamReader(limits);
  const Bytes wire = H("00 00 0300") + Rect(1, 0, 0, 1, 1, 4, 100, 6) + Z(6) + Rect(1, 0, 0, 1, 1, 4, 100, 5) + Z(5);
  proto::HostMessage out;
  size_t consumed = 0;
  EXPECT_EQ(reader->Read(proto::MemorySource(wire.data(), wire.size(), &consumed), out), proto::ReadStatus::Refused);
  EXPECT_EQ(consumed, 4 + 28 + 6 + 28u);  // the second body is never read
}

// A peer that announces a large (but allowed) body and sends little makes the reader
// allocate about what arrived, not what was announced.
TEST(Readers, AnnouncedButMissingBodiesCostOnlyWhatArrived) {
  const std::vector<Bytes> host = {
      H("00 00 0100") + Rect(1, 0, 0, 4096, 4096, 4, 0, 4096u * 4096 * 4) + Z(100),  // 64 MiB raw
      H("03 000000 00000001") + Z(100),                                                // 16 MiB text
      H("04 000000 0010 0010 04 000000 00000000 00000004") + Z(100),                   // 64 MiB picture
  };
  for (const auto& wire : host) {
    proto::HostMessage out;
    auto reader = proto::CreateHostStreamReader();
    WatchAllocations watch;
    EXPECT_EQ(reader->Read(proto::MemorySource(wire.data(), wire.size()), out), proto::ReadStatus::Closed);
    EXPECT_LE(largest, (size_t{1} << 20) + 64);  // one slice (a string adds its terminator)
  }
}

TEST(Readers, LargeBodiesArriveWhole) {
  Bytes text(3u << 20, 'q');
  const Bytes wire = H("06 000000 00003000") + text;
  proto::ViewerMessage out;
  ASSERT_EQ(proto::CreateViewerStreamReader()->Read(proto::MemorySource(wire.data(), wire.size()), out),
            proto::ReadStatus::Message);
  EXPECT_EQ(std::get<proto::ClipboardText>(out).text.size(), text.size());
}

TEST(HostStreamReader, SinkGetsEachRectangleInOrder) {
  const Bytes wire = H("00 00 0300") + Rect(1, 0, 0, 1, 1, 4, 0, 4) + H("01020304") + Rect(2, 0, 0, 0, 0, 0, 0, 0) +
                     Rect(1, 0, 0, 2, 2, 4, 100, 3) + H("aabbcc");
  std::vector<int32_t> seen;
  proto::HostMessage out;
  ASSERT_EQ(proto::CreateHostStreamReader()->Read(proto::MemorySource(wire.data(), wire.size()), out,
                                                  [&](proto::FrameRect&& r) { seen.push_back(r.monitorId); }),
            proto::ReadStatus::Message);
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(std::get<proto::FrameUpdate>(out).count, 3);
  EXPECT_TRUE(std::get<proto::FrameUpdate>(out).rects.empty());
}

TEST(Readers, ShortReadsAndZeroLengths) {
  struct Case {
    const char* name;
    Bytes wire;
    proto::ReadStatus status;
  };
  const Case cases[] = {
      {"nothing", {}, proto::ReadStatus::Closed},
      {"half a header", H("0e 000000 0100"), proto::ReadStatus::Closed},
      {"body cut short", H("06 000000 05000000 6162"), proto::ReadStatus::Closed},
      {"type 100 cut short", H("64") + Z(14), proto::ReadStatus::Closed},
      {"empty text", H("06 000000 00000000"), proto::ReadStatus::Message},
      {"empty chunk", H("09 000000 01000000 00000000"), proto::ReadStatus::Message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::ViewerMessage out;
    EXPECT_EQ(proto::CreateViewerStreamReader()->Read(proto::MemorySource(c.wire.data(), c.wire.size()), out),
              c.status);
  }
  // A zero-sized cursor has no body; the next byte is the next message.
  const Bytes cursor = H("07 00 0000 0000 0000 0500 04 00 66");
  auto reader = proto::CreateHostStreamReader();
  auto source = proto::MemorySource(cursor.data(), cursor.size());
  proto::HostMessage out;
  ASSERT_EQ(reader->Read(source, out), proto::ReadStatus::Message);
  EXPECT_FALSE(std::get<proto::PointerImage>(out).pixels);
  ASSERT_EQ(reader->Read(source, out), proto::ReadStatus::Message);
  EXPECT_EQ(std::get<proto::ProtocolVersion>(out).version, 2);
}

TEST(Readers, UnknownBytesAreLoggedOncePerRunWithTheirCount) {
  vn::test::LogCapture log;
  {
    // 1000 junk bytes, a version byte, 3 junk bytes, then the stream ends.
    const Bytes wire = Bytes(1000, 0xEE) + H("66") + Bytes(3, 0xEE);
    auto reader = proto::CreateViewerStreamReader();
    auto source = proto::MemorySource(wire.data(), wire.size());
    proto::ViewerMessage out;
    int unknown = 0;
    while (reader->Read(source, out) == proto::ReadStatus::Message) unknown += std::holds_alternative<proto::UnknownType>(out);
    EXPECT_EQ(unknown, 1003);
  }
  EXPECT_EQ(log.Count("unknown types skipped"), 2u) << log.All();
  EXPECT_TRUE(log.Contains("unknown message type 238 from the viewer: 1000 bytes of unknown types skipped"));
  EXPECT_TRUE(log.Contains("3 bytes of unknown types skipped"));

  // Junk between many small messages: a bounded number of lines, the rest summed up.
  vn::test::LogCapture flood;
  {
    Bytes wire;
    for (int i = 0; i < 5000; ++i) wire = wire + H("ee ee 66");
    auto reader = proto::CreateHostStreamReader();
    auto source = proto::MemorySource(wire.data(), wire.size());
    proto::HostMessage out;
    while (reader->Read(source, out) == proto::ReadStatus::Message) {
    }
  }
  EXPECT_LE(flood.Lines().size(), 20u);
  EXPECT_TRUE(flood.Contains("9968 more bytes of unknown message types from the host were skipped in 4984 runs"))
      << flood.All();
}
