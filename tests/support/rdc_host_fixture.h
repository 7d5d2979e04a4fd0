#pragma once
// A scripted rdc host for viewer tests: one end of a socket pair speaks the host side of
// the rdc protocol byte for byte. The viewer end is a transport to hand to the session;
// the fixture writes host messages built field by field from the wire layout, and reads
// everything the viewer sends on a thread of its own, parsed by the viewer-stream reader.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "rdc/protocol/Readers.h"
#include "tests/support/MessageKinds.h"

namespace vn::test {

// Host -> viewer messages, little-endian, laid out as the protocol states.
namespace hostmsg {

struct Rect {
  int32_t monitor = 0;
  uint16_t x = 0, y = 0, width = 0, height = 0;
  int32_t encoding = 0;
  uint32_t frame = 0;
  std::vector<uint8_t> data;  // empty: an empty rectangle (every field 0 but the monitor)
};
// An empty rectangle of the monitor.
inline Rect EmptyRect(int32_t monitor) {
  Rect r;
  r.monitor = monitor;
  return r;
}
struct MonitorRecord {
  int32_t id = 0, index = 0;
  int16_t x = 0, y = 0;
  uint16_t width = 0, height = 0, dpi = 96;
  std::string name;
};

std::vector<uint8_t> FrameUpdate(const std::vector<Rect>& rects);
std::vector<uint8_t> Monitors(const std::vector<MonitorRecord>& monitors);
std::vector<uint8_t> PointerPosition(int16_t x, int16_t y);
std::vector<uint8_t> PointerImage(uint16_t hotX, uint16_t hotY, uint16_t width, uint16_t height,
                                  const std::vector<uint8_t>& pixels);
std::vector<uint8_t> ClipboardText(const std::string& text);
std::vector<uint8_t> Settings(uint8_t frameRate, uint8_t quality, uint8_t disableUIEffects, uint8_t encoding,
                              const std::vector<int32_t>* monitors);
std::vector<uint8_t> CaptureFailed(int32_t monitor, uint32_t code);
std::vector<uint8_t> FileHeader(uint32_t stream, const std::string& path);
std::vector<uint8_t> FileChunk(uint32_t stream, const std::vector<uint8_t>& data);
std::vector<uint8_t> FileStream(uint32_t stream, uint64_t size, const std::string& path);
std::vector<uint8_t> FileStreamEnd(uint32_t stream);
std::vector<uint8_t> FileContentRequest(uint32_t stream, uint32_t index, uint64_t offset, uint32_t length);
std::vector<uint8_t> FileContent(uint32_t stream, uint32_t index, uint64_t offset, const std::vector<uint8_t>& data);
std::vector<uint8_t> Version(uint8_t byte);  // 101 or 102

// A raw BGRA rectangle filled with one colour.
Rect RawRect(int32_t monitor, uint16_t x, uint16_t y, uint16_t width, uint16_t height, uint32_t frame,
             uint32_t bgra = 0xFF102030);

}  // namespace hostmsg

class RdcHostFixture {
 public:
  explicit RdcHostFixture(const std::string& name = "host");
  ~RdcHostFixture();
  RdcHostFixture(const RdcHostFixture&) = delete;
  RdcHostFixture& operator=(const RdcHostFixture&) = delete;

  // The transport to hand to the viewer session.
  const tarvik::IO::Transport::Ptr& ViewerTransport() const { return viewer_; }

  bool Send(const std::vector<uint8_t>& bytes);
  // Shuts the host end down: the viewer's reader of this transport fails its next read.
  void Close();

  // Everything the viewer sent so far, in order.
  std::vector<kelmark::rdc::protocol::ViewerMessage> Messages();
  // Waits until pred holds for the messages received (at most timeoutMs).
  bool WaitFor(const std::function<bool(const std::vector<kelmark::rdc::protocol::ViewerMessage>&)>& pred,
               int timeoutMs = 3000);
  // The messages of one kind, in order.
  template <typename T>
  std::vector<T> Of() {
    return OfKind<T>(Messages());
  }
  template <typename T>
  bool WaitForCount(size_t count, int timeoutMs = 3000) {
    return WaitFor(
        [count](const std::vector<kelmark::rdc::protocol::ViewerMessage>& all) { return CountOfKind<T>(all) >= count; },
        timeoutMs);
  }

 private:
  void ReadLoop();

  tarvik::IO::Transport::Ptr host_;
  tarvik::IO::Transport::Ptr viewer_;
  tarvik::IO::Socket::Ptr socket_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<kelmark::rdc::protocol::ViewerMessage> messages_;
  std::thread reader_;
};

}  // namespace vn::test
