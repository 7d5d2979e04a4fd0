#pragma once
// The byte buffer that carries one complete rdc message (or one message body) between
// threads. A buffer is filled once by its builder or reader and is not changed afterwards,
// so one buffer may be handed to several receivers without copying.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelmark::rdc::utils {

using Buffer = std::vector<uint8_t>;
using BufferPtr = std::shared_ptr<Buffer>;

// A zero-filled buffer of the given size.
inline BufferPtr MakeBuffer(size_t size) { return std::make_shared<Buffer>(size, uint8_t{0}); }

// A plain byte buffer for bytes about to be overwritten (an encoder's output): it grows
// without zeroing and keeps its memory from one use to the next. One thread at a time.
class ByteBuffer {
 public:
  // Room for at least size bytes, their values left as they are; null when memory is short.
  uint8_t* Reserve(size_t size) {
    if (size > capacity_) {
      std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[size]);
      if (!bigger) return nullptr;
      bytes_ = std::move(bigger);
      capacity_ = size;
    }
    return bytes_.get();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_ = 0;
};

// Buffers used one after another for the same kind of message or picture, so that their
// memory (and its pages) is reused instead of allocated, zeroed and faulted in again. A
// buffer is handed out again once nobody else holds it, with its old bytes: resizing it to
// the size it had costs nothing. One thread at a time.
class BufferPool {
 public:
  explicit BufferPool(size_t keep = 3) : keep_(keep) {}
  // A buffer that only the caller and the pool hold.
  BufferPtr Take() {
#if defined(__SANITIZE_THREAD__)
    // The race checker does not follow fences, so it would take the reuse below for a race
    // with the last holder's reads: a race-checked build hands out fresh buffers.
    (void)keep_;
    return std::make_shared<Buffer>();
#else
    for (auto& b : buffers_)
      if (b.use_count() == 1) {
        // Whoever held it last is done with it: see its reads before writing.
        std::atomic_thread_fence(std::memory_order_acquire);
        return b;
      }
    auto b = std::make_shared<Buffer>();
    if (buffers_.size() < keep_) buffers_.push_back(b);
    return b;
#endif
  }

 private:
  size_t keep_;
  std::vector<BufferPtr> buffers_;
};

}  // namespace kelmark::rdc::utils
