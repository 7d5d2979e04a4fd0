// Golden byte vectors, one per message type and direction, written out from the field
// tables of the protocol (offsets, sizes, little-endian, 64-bit values high word first).
// Each vector is checked against its builder (byte for byte) and against the reader of its
// direction (every field, and exactly the vector's bytes consumed).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "rdc/protocol/Messages.h"
#include "rdc/protocol/Readers.h"
#include "tests/rdc/protocol/WireBytes.h"
#include "tests/support/TempDir.h"

namespace proto = kelmark::rdc::protocol;
using proto::HostMessage;
using proto::ViewerMessage;
using SL::Clipboard_Lite::File;
using vn::test::Bytes;
using vn::test::H;
using vn::test::Hex;
using vn::test::S;
using vn::test::Z;
using vn::test::operator+;

namespace {

// Gets the alternative T out of a message variant. On another kind it records a failure and
// returns a default T instead of letting std::get throw, so the caller's remaining field checks
// still run and the next vectors are still tried.
template <class T, class V>
const T& As(const V& v) {
  static const T none{};
  if (!std::holds_alternative<T>(v)) {
    ADD_FAILURE() << "message of another kind (index " << v.index() << ")";
    return none;
  }
  return std::get<T>(v);
}

// One expected message. The build and check functions are stored and run later by CheckVectors and
// CheckStream, so what they capture by reference, above all the Files object, must outlive the
// vector of these.
template <class Message>
struct Golden {
  const char* name;
  Bytes wire;
  std::function<kelmark::rdc::utils::BufferPtr()> build;  // empty: no builder sends it
  // An ASSERT inside a check leaves only that check; the loop over the vectors goes on.
  std::function<void(const Message&)> check;
};

// Local files the file builders read.
struct Files {
  // Declared first, so it is destroyed last, after the file records that point into it.
  vn::test::TempDir dir;
  File::Ptr nested, hello, big;
  Files() {
    std::filesystem::create_directories(dir / "a");
    vn::test::WriteFile(dir / "a" / "b.txt", "xyz");
    vn::test::WriteFile(dir / "hello.txt", "hello");
    // On a POSIX system the backslash is an ordinary character, so this is one file named d\e, not
    // a file e in a folder d. The FileStream vector expects the path to go out as "d/e".
    vn::test::WriteFile(dir / "d\\e", "");
    // The size needs both 32-bit halves, and they differ: high word 1, low word 2. A builder or
    // reader that swapped the words or cut the size to 32 bits would not match 01000000 02000000.
    std::filesystem::resize_file(dir / "d\\e", 0x100000002ull);  // sparse
    nested = File::Create(dir.path().string(), "a/b.txt");
    hello = File::Create(dir.path().string(), "hello.txt");
    big = File::Create(dir.path().string(), "d\\e");
  }
};

// Copies the bytes into an array owned by the returned pointer, so the source may be a temporary.
// The array deleter is given because a plain shared_ptr<uint8_t> would release the array with the
// wrong form of delete.
std::shared_ptr<const uint8_t> Pixels(const Bytes& b) {
  std::shared_ptr<uint8_t> p(new uint8_t[b.size()], std::default_delete<uint8_t[]>());
  std::memcpy(p.get(), b.data(), b.size());
  return p;
}

// Vectors of the messages both directions share; type numbers are the same both ways.
template <class Message>
std::vector<Golden<Message>> SharedVectors(Files& f) {
  // The builders take the type number as their first argument, since host and viewer use the same
  // one here. The last entries have no builder: they pin only how the reader classifies these type
  // bytes and how much it consumes, which is 16 bytes for type 100 and a single byte for 101, 102
  // and the unknown 17.
  return {
      {"FileHeader", H("08 000000 05000000 07000000") + S("a/b.txt"),
       [&] { return proto::MakeFileHeader(8, 5, f.nested); },
       [](const Message& m) {
         EXPECT_EQ(As<proto::FileHeader>(m).streamId, 5u);
         EXPECT_EQ(As<proto::FileHeader>(m).path, "a/b.txt");
       }},
      {"FileHeader end of transfer", H("08 000000 05000000 00000000"),
       [] { return proto::MakeFileHeader(8, 5, nullptr); },
       [](const Message& m) { EXPECT_EQ(As<proto::FileHeader>(m).path, ""); }},
      {"FileChunk", H("09 000000 05000000 03000000 78797a"),
       [&] { return proto::MakeFileChunk(9, 5, File::Create(f.dir.path().string(), "a/b.txt")); },
       [](const Message& m) {
         EXPECT_EQ(As<proto::FileChunk>(m).streamId, 5u);
         // The data is a pointer that may be null, so it is asserted before it is dereferenced.
         ASSERT_TRUE(As<proto::FileChunk>(m).data);
         EXPECT_EQ(*As<proto::FileChunk>(m).data, S("xyz"));
       }},
      {"Settings with list", H("0a 1e 1e 46 01 00 64 00 0200 0000 01000000 02000000"),
       [] {
         // Given out of order on purpose of the check below: the set sorts its ids, so the wire
         // has 1 before 2.
         std::set<int32_t> ids{2, 1};
         // The bytes follow the fields in order: 30 is 1e twice, 70 is 46, the two flags are 01
         // and 00, and JPEG is 64. After a zero byte come the 16-bit monitor count, two zero bytes
         // and the ids at 4 bytes each.
         return proto::MakeSettings(10,
                                    {.frameRate = 30, .pointerRate = 30, .quality = 70, .disableUIEffects = true,
                                     .adjustResolution = false, .encoding = proto::JPEG},
                                    &ids);
       },
       [](const Message& m) {
         const auto& s = As<proto::Settings>(m).stream;
         EXPECT_EQ(s.frameRate, 30);
         EXPECT_EQ(s.pointerRate, 30);
         EXPECT_EQ(s.quality, 70);
         EXPECT_EQ(s.disableUIEffects, true);
         EXPECT_EQ(s.adjustResolution, false);
         EXPECT_EQ(s.encoding, proto::JPEG);
         ASSERT_TRUE(As<proto::Settings>(m).monitors);
         EXPECT_EQ(*As<proto::Settings>(m).monitors, (std::vector<int32_t>{1, 2}));
       }},
      {"Settings without list", H("0a ff ff ff ff ff ff 00 ffff 0000"),
       [] { return proto::MakeSettings(10, {}, nullptr); },
       [](const Message& m) {
         // Settings left unset travel as ff in their byte and must come back unset, equal to a
         // default StreamSettings.
         EXPECT_EQ(As<proto::Settings>(m).stream, proto::StreamSettings{});
         // A count of ffff stands for no list at all, which differs from a list with no monitors
         // in it, covered by the next vector.
         EXPECT_FALSE(As<proto::Settings>(m).monitors);
       }},
      {"Settings with empty list", H("0a 0a 0a 46 00 00 64 00 0000 0000"),
       [] {
         // An empty set is passed by address, not as null: the count is then 0000, and the reader
         // must give a list that is present but empty.
         std::set<int32_t> none;
         return proto::MakeSettings(10,
                                    {.frameRate = 10, .pointerRate = 10, .quality = 70, .disableUIEffects = false,
                                     .adjustResolution = false, .encoding = proto::JPEG},
                                    &none);
       },
       [](const Message& m) {
         ASSERT_TRUE(As<proto::Settings>(m).monitors);
         EXPECT_TRUE(As<proto::Settings>(m).monitors->empty());
       }},
      {"FileStream", H("0c 01 0000 09000000 01000000 02000000 03000000") + S("d/e"),
       [&] { return proto::MakeFileStream(12, 9, f.big, 1); },
       [](const Message& m) {
         const auto& s = As<proto::FileStream>(m);
         EXPECT_EQ(s.flag, 1);
         EXPECT_EQ(s.streamId, 9u);
         // The high word comes first although each word is little-endian: 01000000 02000000 is 1 *
         // 2^32 + 2. A directory sends ffffffff in both words instead of a size.
         EXPECT_EQ(s.size, 0x100000002ull);
         EXPECT_EQ(s.path, "d/e");
       }},
      {"FileStream directory", H("0c 00 0000 09000000 ffffffff ffffffff 01000000") + S("a"),
       [&] { return proto::MakeFileStream(12, 9, File::Create(f.dir.path().string(), "a"), 0); },
       [](const Message& m) { EXPECT_EQ(As<proto::FileStream>(m).size, proto::kDirectorySize); }},
      {"FileStreamEnd", H("0d 000000 09000000"), [] { return proto::MakeFileStreamEnd(13, 9); },
       [](const Message& m) { EXPECT_EQ(As<proto::FileStreamEnd>(m).streamId, 9u); }},
      {"FileContentRequest", H("0e 000000 09000000 02000000 01000000 02000000 00000100"),
       [] { return proto::MakeFileContentRequest(14, 9, 2, 0x100000002ull, 65536); },
       [](const Message& m) {
         const auto& r = As<proto::FileContentRequest>(m);
         EXPECT_EQ(r.streamId, 9u);
         EXPECT_EQ(r.fileIndex, 2u);
         // The same word order as a file size. The length after it is a single 32-bit word, where
         // 00000100 is 0x00010000, or 65536.
         EXPECT_EQ(r.offset, 0x100000002ull);
         EXPECT_EQ(r.length, 65536u);
       }},
      {"FileContent", H("0f 000000 09000000 02000000 00000000 01000000 03000000") + S("ell"),
       [&] { return proto::MakeFileContent(15, 9, 2, f.hello, 1, 3); },
       [](const Message& m) {
         const auto& c = As<proto::FileContent>(m);
         EXPECT_EQ(c.offset, 1u);
         ASSERT_TRUE(c.data);
         // Three bytes from offset 1 of "hello". The offset takes two words, 00000000 01000000,
         // and the data length follows it.
         EXPECT_EQ(*c.data, S("ell"));
       }},
      {"FileContent without file", H("0f 000000 07000000 03000000 01000000 00000000 00000000"),
       [] { return proto::MakeFileContent(15, 7, 3, nullptr, 0x100000000ull, 1000); },
       [](const Message& m) {
         // The mirror case of the offsets above: high word 1, low word 0.
         EXPECT_EQ(As<proto::FileContent>(m).offset, 0x100000000ull);
         // With no file to read, the 1000 bytes asked for become a length of 0, and the reader
         // reports null data, not an empty buffer. Stream, index and offset are still sent, so the
         // answer can be matched to its request.
         EXPECT_FALSE(As<proto::FileContent>(m).data);
       }},
      {"type 100", H("64") + Z(15), nullptr, [](const Message& m) { As<proto::ReservedMessage>(m); }},
      {"ProtocolVersion 1", H("65"), nullptr,
       [](const Message& m) { EXPECT_EQ(As<proto::ProtocolVersion>(m).version, 1); }},
      {"ProtocolVersion 2", H("66"), nullptr,
       [](const Message& m) { EXPECT_EQ(As<proto::ProtocolVersion>(m).version, 2); }},
      {"unknown type 17", H("11"), nullptr,
       [](const Message& m) { EXPECT_EQ(As<proto::UnknownType>(m).type, 17); }},
  };
}

// Vectors read by the viewer. Apart from the shared messages, a type number has its meaning only
// within a direction: 3 is clipboard text here but a frame update request from the viewer, and 0b
// is CaptureFailed here but FrameAck there. Hence the separate lists and readers.
std::vector<Golden<HostMessage>> HostVectors(Files& f) {
  std::vector<Golden<HostMessage>> v = {
      {"FrameUpdate header", H("00 00 0000"), [] { return proto::MakeFrameUpdate(); },
       [](const HostMessage& m) { EXPECT_EQ(As<proto::FrameUpdate>(m).count, 0); }},
      {"FrameUpdate empty rectangle", H("00 00 0100 07000000") + Z(24),
       [] { return proto::MakeEmptyFrameUpdate(7); },
       [](const HostMessage& m) {
         const auto& u = As<proto::FrameUpdate>(m);
         ASSERT_EQ(u.rects.size(), 1u);
         EXPECT_EQ(u.rects[0].monitorId, 7);
         // The rectangle header is 28 bytes, the monitor id and 24 zeros; its zero data length is
         // read as null data.
         EXPECT_FALSE(u.rects[0].data);
       }},
      {"FrameUpdate raw rectangle",
       H("00 00 0100  03000000 0100 0200 0200 0100 04 000000 00000000 00000000 08000000 1011121314151617"),
       [] {
         // The update starts as a bare header with count 0. Appending the rectangle must also
         // raise that count, which is why the expected bytes begin 00 00 0100.
         auto m = proto::MakeFrameUpdate();
         proto::FrameRegion r{1, 2, 2, 1, Pixels(H("1011121314151617")), 8};
         // A failed append becomes a null buffer, which CheckVectors reports before it compares
         // bytes.
         return proto::AppendFrameRect(m, r, 3, nullptr) ? m : nullptr;
       },
       [](const HostMessage& m) {
         const auto& u = As<proto::FrameUpdate>(m);
         ASSERT_EQ(u.rects.size(), 1u);
         const auto& r = u.rects[0];
         EXPECT_EQ(r.monitorId, 3);
         EXPECT_EQ(r.x, 1);
         EXPECT_EQ(r.y, 2);
         EXPECT_EQ(r.width, 2);
         EXPECT_EQ(r.height, 1);
         EXPECT_EQ(r.bytesPerPixel, 4);
         EXPECT_EQ(r.encoding, 0);
         ASSERT_TRUE(r.data);
         EXPECT_EQ(*r.data, H("1011121314151617"));
       }},
      {"FrameUpdate no-data length", H("00 00 0100 05000000") + Z(12) + H("64000000 09000000 ffffffff"), nullptr,
       [](const HostMessage& m) {
         const auto& u = As<proto::FrameUpdate>(m);
         ASSERT_EQ(u.rects.size(), 1u);
         EXPECT_EQ(u.rects[0].frameNumber, 9u);
         // A length of ffffffff means that no data follows, so the reader must not wait for 4 GiB.
         // Only this value is special: the refusal cases have fffffffe turned down as a length.
         EXPECT_FALSE(u.rects[0].data);
       }},
      {"SetColourMapEntries", H("01 00 0000 0000"), [] { return proto::MakeSetColourMapEntries(); },
       [](const HostMessage& m) { EXPECT_EQ(As<proto::SetColourMapEntries>(m).count, 0); }},
      {"SetColourMapEntries fields", H("01 00 0500 0300"), nullptr,
       [](const HostMessage& m) {
         EXPECT_EQ(As<proto::SetColourMapEntries>(m).firstColour, 5);
         // The count is 3, yet the vector ends after it: the reader takes only the 6-byte header
         // and expects no colour entries behind it.
         EXPECT_EQ(As<proto::SetColourMapEntries>(m).count, 3);
       }},
      {"Bell", H("02"), [] { return proto::MakeBell(); }, [](const HostMessage& m) { As<proto::Bell>(m); }},
      {"ClipboardText", H("03 000000 02000000") + S("hi"), [] { return proto::MakeClipboardText(3, "hi"); },
       [](const HostMessage& m) { EXPECT_EQ(As<proto::ClipboardText>(m).text, "hi"); }},
      {"ClipboardImage raw", H("04 000000 0100 0200 04 000000 00000000 08000000 0102030405060708"), nullptr,
       [](const HostMessage& m) {
         const auto& i = As<proto::ClipboardImage>(m);
         EXPECT_EQ(i.width, 1);
         EXPECT_EQ(i.height, 2);
         EXPECT_EQ(i.bytesPerPixel, 4);
         EXPECT_EQ(i.encoding, 0);
         ASSERT_TRUE(i.data);
         // Raw pixels take width x height x 4 bytes: 1 x 2 x 4 = 8, the length in the header.
         EXPECT_EQ(i.data->size(), 8u);
       }},
      {"Monitors", H("05 00 0100  01000000 00000000 80f8 0000 8007 3804 9000 0000") + S("DELL") + Z(124),
       [] {
         SL::Screen_Capture::Monitor mon;
         mon.Id = 1;
         mon.Index = 0;
         // Sent as a signed 16-bit value: -1920 is 0xf880, so the bytes are 80 f8. Monitors left
         // of the primary one need the sign kept.
         mon.OffsetX = -1920;
         mon.Width = 1920;
         mon.Height = 1080;
         // Scaling travels as dpi with 96 as 1.0, so 1.5 * 96 = 144, which is 90 in hex.
         mon.Scaling = 1.5f;
         // The two names differ to show which one is sent: the 128-byte name field holds the
         // display name, and this one never reaches the wire.
         std::strcpy(mon.Name, "kit-name");
         std::strcpy(mon.DisplayName, "DELL");
         return proto::MakeMonitors({mon});
       },
       [](const HostMessage& m) {
         const auto& l = As<proto::Monitors>(m);
         ASSERT_EQ(l.monitors.size(), 1u);
         const auto& mon = l.monitors[0];
         EXPECT_EQ(mon.Id, 1);
         EXPECT_EQ(mon.Index, 0);
         // The adapter is not in the record; the reader fills in this fixed value.
         EXPECT_EQ(mon.Adapter, 0x7FFFFFFF);
         EXPECT_EQ(mon.OffsetX, -1920);
         EXPECT_EQ(mon.OffsetY, 0);
         EXPECT_EQ(mon.Width, 1920);
         EXPECT_EQ(mon.Height, 1080);
         EXPECT_FLOAT_EQ(mon.Scaling, 1.5f);
         EXPECT_STREQ(mon.DisplayName, "DELL");
         EXPECT_STREQ(mon.Name, "");
         // The dpi as received is kept beside the scaling derived from it, 144 / 96 = 1.5.
         EXPECT_EQ(l.dpi[0], 144);
       }},
      {"PointerPosition", H("06 00 0000 fbff 2c01"), [] { return proto::MakePointerPosition(-5, 300); },
       [](const HostMessage& m) {
         // Coordinates are signed 16-bit values: fbff is 0xfffb, or -5, and 2c01 is 0x012c, or
         // 300.
         EXPECT_EQ(As<proto::PointerPosition>(m).x, -5);
         EXPECT_EQ(As<proto::PointerPosition>(m).y, 300);
       }},
      {"PointerImage", H("07 00 0300 0400 0200 0100 04 00 a0a1a2a3b0b1b2b3"),
       [] {
         // Rows of the kit's image carry padding that the message leaves out.
         static const Bytes padded = H("a0a1a2a3b0b1b2b3 eeeeeeee");
         SL::Screen_Capture::Image img;
         img.Width = 2;
         img.Height = 1;
         img.RowStride = 8;
         img.Data = padded.data();
         return proto::MakePointerImage(img, 3, 4);
       },
       [](const HostMessage& m) {
         const auto& p = As<proto::PointerImage>(m);
         // The hot spot precedes the size on the wire. The four numbers all differ, so two fields
         // read in the wrong order would show.
         EXPECT_EQ(p.hotX, 3);
         EXPECT_EQ(p.hotY, 4);
         EXPECT_EQ(p.width, 2);
         EXPECT_EQ(p.height, 1);
         ASSERT_TRUE(p.pixels);
         EXPECT_EQ(*p.pixels, H("a0a1a2a3b0b1b2b3"));
       }},
      {"CaptureFailed", H("0b 000000 02000000 fdffffff"), [] { return proto::MakeCaptureFailed(2, -3); },
       [](const HostMessage& m) {
         EXPECT_EQ(As<proto::CaptureFailed>(m).monitorId, 2);
         // The builder takes a signed code but the reader gives the same 32 bits unsigned, so -3
         // comes back as 0xFFFFFFFD.
         EXPECT_EQ(As<proto::CaptureFailed>(m).code, 0xFFFFFFFDu);
       }},
  };
  for (auto& s : SharedVectors<HostMessage>(f)) v.push_back(std::move(s));
  return v;
}

std::vector<Golden<ViewerMessage>> ViewerVectors(Files& f) {
  std::vector<Golden<ViewerMessage>> v = {
      {"FrameUpdateRequest", H("03 01 0000 04000000 0100 0200 0300 0400"),
       [] { return proto::MakeFrameUpdateRequest(true, 4, 1, 2, 3, 4); },
       [](const ViewerMessage& m) {
         const auto& r = As<proto::FrameUpdateRequest>(m);
         EXPECT_TRUE(r.incremental);
         EXPECT_EQ(r.monitorId, 4);
         // The values 1 to 4 are all different, so a swapped pair of fields cannot pass unnoticed.
         EXPECT_EQ(r.x, 1);
         EXPECT_EQ(r.y, 2);
         EXPECT_EQ(r.width, 3);
         EXPECT_EQ(r.height, 4);
       }},
      {"KeyboardEvent", H("04 01 0000 e1000000"), [] { return proto::MakeKeyboardEvent(0xE1, true); },
       [](const ViewerMessage& m) {
         EXPECT_TRUE(As<proto::KeyboardEvent>(m).down);
         EXPECT_EQ(As<proto::KeyboardEvent>(m).usage, 0xE1u);
       }},
      {"MouseEvent", H("05 00 0180 ffff fdff"), [] { return proto::MakeMouseEvent(-1, -3, 0x8001); },
       [](const ViewerMessage& m) {
         // The buttons come before the position on the wire, though the builder takes them last.
         // The mask sets the lowest and the highest bit, so both of its bytes are checked.
         EXPECT_EQ(As<proto::MouseEvent>(m).buttons, 0x8001);
         EXPECT_EQ(As<proto::MouseEvent>(m).x, -1);
         EXPECT_EQ(As<proto::MouseEvent>(m).y, -3);
       }},
      {"ClipboardText", H("06 000000 03000000") + S("abc"), [] { return proto::MakeClipboardText(6, "abc"); },
       [](const ViewerMessage& m) { EXPECT_EQ(As<proto::ClipboardText>(m).text, "abc"); }},
      {"ClipboardImage raw", H("07 000000 0100 0100 04 000000 00000000 04000000 01020304"), nullptr,
       [](const ViewerMessage& m) { EXPECT_EQ(As<proto::ClipboardImage>(m).data->size(), 4u); }},
      {"FrameAck", H("0b 000000 02000000 08000000"), [] { return proto::MakeFrameAck(2, 8); },
       [](const ViewerMessage& m) {
         EXPECT_EQ(As<proto::FrameAck>(m).monitorId, 2);
         EXPECT_EQ(As<proto::FrameAck>(m).frameNumber, 8u);
       }},
      {"type 0 is unknown from the viewer", H("00"), nullptr,
       [](const ViewerMessage& m) { EXPECT_EQ(As<proto::UnknownType>(m).type, 0); }},
  };
  for (auto& s : SharedVectors<ViewerMessage>(f)) v.push_back(std::move(s));
  return v;
}

// Checks each vector alone, so a failure points to one message. The expected bytes, not the
// builder's output, are fed to the reader, so an error made alike in both cannot cancel out.
template <class Message, class Reader>
void CheckVectors(const std::vector<Golden<Message>>& vectors, Reader& reader) {
  for (const auto& g : vectors) {
    SCOPED_TRACE(g.name);
    if (g.build) {
      auto built = g.build();
      // A null buffer ends the whole function, not just this vector, as an ASSERT returns from it.
      ASSERT_TRUE(built);
      // Compared as hex text so that a mismatch prints readable bytes.
      EXPECT_EQ(Hex(*built), Hex(g.wire));
    }
    size_t consumed = 0;
    // Made anew for each vector, so no field of an earlier message can satisfy the check.
    Message m;
    EXPECT_EQ(reader.Read(proto::MemorySource(g.wire.data(), g.wire.size(), &consumed), m),
              proto::ReadStatus::Message);
    // A reader that leaves bytes behind would take them for the next message's type.
    EXPECT_EQ(consumed, g.wire.size());
    g.check(m);
  }
}

// All vectors of a direction back to back in one stream: each message ends exactly where
// the next begins.
template <class Message, class Reader>
void CheckStream(const std::vector<Golden<Message>>& vectors, Reader& reader) {
  Bytes stream;
  for (const auto& g : vectors) stream = stream + g.wire;
  // One source serves all the reads and keeps its position between them, unlike in CheckVectors,
  // where each message has its own.
  auto source = proto::MemorySource(stream.data(), stream.size());
  for (const auto& g : vectors) {
    SCOPED_TRACE(g.name);
    Message m;
    // Stops at the first failure: once a message is misread, the position is wrong and every later
    // result would be noise.
    ASSERT_EQ(reader.Read(source, m), proto::ReadStatus::Message);
    g.check(m);
  }
  Message m;
  // The data ends on a message boundary, which the reader must report as closed and not as another
  // message.
  EXPECT_EQ(reader.Read(source, m), proto::ReadStatus::Closed);
}

}  // namespace

TEST(GoldenVectors, HostToViewer) {
  // Must be declared before the vectors, whose builders refer to it when they run.
  Files f;
  auto vectors = HostVectors(f);
  CheckVectors(vectors, *proto::CreateHostStreamReader());
  // A second reader, so nothing kept from the single-message checks carries over into the stream.
  CheckStream(vectors, *proto::CreateHostStreamReader());
}

TEST(GoldenVectors, ViewerToHost) {
  Files f;
  auto vectors = ViewerVectors(f);
  CheckVectors(vectors, *proto::CreateViewerStreamReader());
  CheckStream(vectors, *proto::CreateViewerStreamReader());
}

// The RFB-style layouts that nothing sends still have fixed bytes.
TEST(GoldenVectors, UnsentLayouts) {
  // The 16-byte RFB pixel format: 32 bits per pixel, depth 24, little-endian, true colour, each
  // maximum 255, shifts 0, 8 and 16, and 3 bytes of padding. The maxima are little-endian here
  // (ff00), where standard RFB has them big-endian. The viewer's form below differs only in its
  // shifts, all zero.
  const Bytes pixelFormatServer = H("20 18 00 01 ff00 ff00 ff00 00 08 10 000000");
  const Bytes pixelFormatViewer = H("20 18 00 01 ff00 ff00 ff00 00 00 00 000000");
  // Width and height of zero, the pixel format, then a zero name length: 4 + 16 + 4 = 24 bytes.
  EXPECT_EQ(Hex(*proto::MakeServerInit()), Hex(H("0000 0000") + pixelFormatServer + H("00000000")));
  EXPECT_EQ(Hex(*proto::MakeClientInit()), "01");
  EXPECT_EQ(Hex(*proto::MakeSetPixelFormat()), Hex(H("00 000000") + pixelFormatViewer));
  EXPECT_EQ(Hex(*proto::MakeSetEncodings()), "02 00 00 00");
}
