/*
 * Plays the host side of a connection for viewer tests. The builders in hostmsg turn plain values
 * into message bytes, which a test passes to Send on its own thread. Meanwhile a reader thread
 * parses what the viewer writes and appends it to messages_, the one list both threads share,
 * guarded by lock_. Tests look at that list through Messages, or block in WaitFor until it
 * satisfies them. Teardown has to end the host transport before it joins the thread.
 */
#include "tests/support/rdc_host_fixture.h"

#include <chrono>
#include <cstring>

#include "hubmodule/shared/common/IO/FdSocket.h"

namespace vn::test {

namespace hostmsg {
namespace {

// Starts as a zero-filled block of fixed size whose fields are set by byte offset, so bytes that
// no call sets go out as 0. Offsets are not checked: a field must fit inside the block. Append
// grows the buffer behind it, which is how variable-length parts follow their header.
struct Writer {
  std::vector<uint8_t> b;
  explicit Writer(size_t size) : b(size, 0) {}
  void U8(size_t at, uint32_t v) { b[at] = static_cast<uint8_t>(v); }
  void U16(size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void U32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // The high half comes first, though each half is little-endian: 0x0000000100000002 becomes 01 00
  // 00 00 02 00 00 00.
  void U64Split(size_t at, uint64_t v) {
    U32(at, static_cast<uint32_t>(v >> 32));
    U32(at + 4, static_cast<uint32_t>(v));
  }
  void Append(const void* p, size_t n) {
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
};

}  // namespace

std::vector<uint8_t> FrameUpdate(const std::vector<Rect>& rects) {
  Writer w(4);
  w.U8(0, 0);
  w.U16(2, static_cast<uint32_t>(rects.size()));
  for (const Rect& r : rects) {
    Writer h(28);
    h.U32(0, static_cast<uint32_t>(r.monitor));
    // An empty rectangle still takes the full 28 bytes; those after the monitor stay 0.
    if (!r.data.empty()) {
      h.U16(4, r.x);
      h.U16(6, r.y);
      h.U16(8, r.width);
      h.U16(10, r.height);
      h.U8(12, 4);
      h.U32(16, static_cast<uint32_t>(r.encoding));
      h.U32(20, r.frame);
      h.U32(24, static_cast<uint32_t>(r.data.size()));
    }
    w.Append(h.b.data(), h.b.size());
    w.Append(r.data.data(), r.data.size());
  }
  return w.b;
}

std::vector<uint8_t> Monitors(const std::vector<MonitorRecord>& monitors) {
  Writer w(4);
  w.U8(0, 5);
  w.U16(2, static_cast<uint32_t>(monitors.size()));
  for (const MonitorRecord& m : monitors) {
    Writer r(148);
    r.U32(0, static_cast<uint32_t>(m.id));
    r.U32(4, static_cast<uint32_t>(m.index));
    // The cast keeps the two's complement bits, so a monitor at x = -1 is sent as FF FF.
    r.U16(8, static_cast<uint16_t>(m.x));
    r.U16(10, static_cast<uint16_t>(m.y));
    r.U16(12, m.width);
    r.U16(14, m.height);
    r.U16(16, m.dpi);
    // The name field fills the record's last 128 bytes (20 + 128 = 148). A shorter name is padded
    // with zeros, a longer one is cut, and one of 128 bytes or more leaves no terminating zero.
    std::memcpy(r.b.data() + 20, m.name.data(), std::min<size_t>(m.name.size(), 128));
    w.Append(r.b.data(), r.b.size());
  }
  return w.b;
}

std::vector<uint8_t> PointerPosition(int16_t x, int16_t y) {
  Writer w(8);
  w.U8(0, 6);
  w.U16(4, static_cast<uint16_t>(x));
  w.U16(6, static_cast<uint16_t>(y));
  return w.b;
}

std::vector<uint8_t> PointerImage(uint16_t hotX, uint16_t hotY, uint16_t width, uint16_t height,
                                  const std::vector<uint8_t>& pixels) {
  Writer w(12);
  w.U8(0, 7);
  w.U16(2, hotX);
  w.U16(4, hotY);
  w.U16(6, width);
  w.U16(8, height);
  w.U8(10, 4);
  w.Append(pixels.data(), pixels.size());
  return w.b;
}

std::vector<uint8_t> ClipboardText(const std::string& text) {
  Writer w(8);
  w.U8(0, 3);
  w.U32(4, static_cast<uint32_t>(text.size()));
  w.Append(text.data(), text.size());
  return w.b;
}

std::vector<uint8_t> Settings(uint8_t frameRate, uint8_t quality, uint8_t disableUIEffects, uint8_t encoding,
                              const std::vector<int32_t>* monitors) {
  Writer w(12);
  w.U8(0, 10);
  w.U8(1, frameRate);
  w.U8(2, frameRate);
  w.U8(3, quality);
  w.U8(4, disableUIEffects);
  w.U8(5, 255);
  w.U8(6, encoding);
  // A null list is sent as the count 0xFFFF, which keeps it distinct from an empty list, sent as
  // 0.
  w.U16(8, monitors ? static_cast<uint32_t>(monitors->size()) : 0xFFFF);
  if (monitors)
    for (int32_t id : *monitors) {
      Writer m(4);
      m.U32(0, static_cast<uint32_t>(id));
      w.Append(m.b.data(), 4);
    }
  return w.b;
}

std::vector<uint8_t> CaptureFailed(int32_t monitor, uint32_t code) {
  Writer w(12);
  w.U8(0, 11);
  w.U32(4, static_cast<uint32_t>(monitor));
  w.U32(8, code);
  return w.b;
}

std::vector<uint8_t> FileHeader(uint32_t stream, const std::string& path) {
  Writer w(12);
  w.U8(0, 8);
  w.U32(4, stream);
  w.U32(8, static_cast<uint32_t>(path.size()));
  w.Append(path.data(), path.size());
  return w.b;
}

std::vector<uint8_t> FileChunk(uint32_t stream, const std::vector<uint8_t>& data) {
  Writer w(12);
  w.U8(0, 9);
  w.U32(4, stream);
  w.U32(8, static_cast<uint32_t>(data.size()));
  w.Append(data.data(), data.size());
  return w.b;
}

std::vector<uint8_t> FileStream(uint32_t stream, uint64_t size, const std::string& path) {
  Writer w(20);
  w.U8(0, 12);
  w.U32(4, stream);
  w.U64Split(8, size);
  w.U32(16, static_cast<uint32_t>(path.size()));
  w.Append(path.data(), path.size());
  return w.b;
}

std::vector<uint8_t> FileStreamEnd(uint32_t stream) {
  Writer w(8);
  w.U8(0, 13);
  w.U32(4, stream);
  return w.b;
}

std::vector<uint8_t> FileContentRequest(uint32_t stream, uint32_t index, uint64_t offset, uint32_t length) {
  Writer w(24);
  w.U8(0, 14);
  w.U32(4, stream);
  w.U32(8, index);
  w.U64Split(12, offset);
  w.U32(20, length);
  return w.b;
}

std::vector<uint8_t> FileContent(uint32_t stream, uint32_t index, uint64_t offset, const std::vector<uint8_t>& data) {
  Writer w(24);
  w.U8(0, 15);
  w.U32(4, stream);
  w.U32(8, index);
  w.U64Split(12, offset);
  w.U32(20, static_cast<uint32_t>(data.size()));
  w.Append(data.data(), data.size());
  return w.b;
}

std::vector<uint8_t> Version(uint8_t byte) { return {byte}; }

Rect RawRect(int32_t monitor, uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint32_t frame,
             uint32_t bgra) {
  Rect r;
  r.monitor = monitor;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  r.encoding = 0;
  r.frame = frame;
  // Widening to size_t first keeps large sizes from overflowing int. A 2 x 3 rectangle gets 24
  // bytes.
  r.data.resize(size_t{width} * height * 4);
  for (size_t i = 0; i < r.data.size(); i += 4)
    for (int k = 0; k < 4; ++k) r.data[i + k] = static_cast<uint8_t>(bgra >> (8 * k));
  return r;
}

}  // namespace hostmsg

RdcHostFixture::RdcHostFixture(const std::string& name) {
  // On failure no thread is started, and the destructor allows for that through joinable() and its
  // null checks.
  if (!tarvik::IO::CreateTransportPair(name, name + ":viewer", host_, viewer_)) return;
  socket_ = host_->GetSocket();
  reader_ = std::thread([this] { ReadLoop(); });
}

RdcHostFixture::~RdcHostFixture() {
  // The join would hang while ReadLoop still blocks in a read, so the host end goes down first.
  // Joining here also keeps the thread from outliving the members it uses.
  Close();
  if (reader_.joinable()) reader_.join();
  if (viewer_) viewer_->Terminate();
}

void RdcHostFixture::Close() {
  if (host_) host_->Terminate();
}

bool RdcHostFixture::Send(const std::vector<uint8_t>& bytes) {
  int error = 0;
  const int n = tarvik::IO::WriteAll(socket_, bytes.data(), bytes.size(), &error);
  // A partial write counts as failure, even when no error code was set.
  return n == static_cast<int>(bytes.size()) && error == 0;
}

void RdcHostFixture::ReadLoop() {
  auto reader = kelmark::rdc::protocol::CreateViewerStreamReader();
  kelmark::rdc::protocol::ReadExact source = [this](void* buffer, size_t length) {
    int error = 0;
    // The parser asks for exact lengths, so a short read is reported as false, just like an error.
    return tarvik::IO::ReadAll(socket_, buffer, length, &error) == static_cast<int>(length) && error == 0;
  };
  for (;;) {
    kelmark::rdc::protocol::ViewerMessage message;
    // Any other status ends the loop for good. Messages stored so far remain available, but a
    // WaitFor still unsatisfied then runs to its timeout.
    if (reader->Read(source, message) != kelmark::rdc::protocol::ReadStatus::Message) break;
    // Taken only after the blocking read, so that a silent viewer does not lock out the test
    // thread.
    std::lock_guard<std::mutex> lock(lock_);
    messages_.push_back(std::move(message));
    cond_.notify_all();
  }
}

std::vector<kelmark::rdc::protocol::ViewerMessage> RdcHostFixture::Messages() {
  std::lock_guard<std::mutex> lock(lock_);
  // Copied under the lock, so the caller can walk the result while the reader thread keeps
  // appending.
  return messages_;
}

bool RdcHostFixture::WaitFor(
    const std::function<bool(const std::vector<kelmark::rdc::protocol::ViewerMessage>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // pred is tested before the first wait, so messages that already arrived count. It runs with
  // lock_ held and must not call Messages() or WaitFor() on this fixture, which would deadlock.
  return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(messages_); });
}

}  // namespace vn::test
