#pragma once
// The byte buffer that carries one complete rdc message (or one message body) between
// threads. A buffer is filled once by its builder or reader and is not changed afterwards,
// so one buffer may be handed to several receivers without copying.
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "hubmodule/shared/common/Core/Pages.h"

namespace kelmark::rdc::utils {

using Buffer = std::vector<uint8_t>;
using BufferPtr = std::shared_ptr<Buffer>;

// Memory for pictures is asked for in huge pages where the kernel gives them on request:
// a fresh picture of megabytes is then faulted in a few 2 MiB pages at a time instead of one
// fault per 4 KiB page, which on a virtual machine costs tens of milliseconds per 8 MiB
// (the first picture of a session touches several such buffers one after another).
constexpr size_t kHugePage = size_t(2) << 20;

// Advises the whole 2 MiB pages inside [data, data + size) to be backed by huge pages; the
// rest stays as it is. Harmless where the kernel offers none.
inline void AdviseHugePages(void* data, size_t size) {
  const tarvik::Core::PageRange pages = tarvik::Core::WholePages(data, size, kHugePage);
  if (pages.Size()) madvise(reinterpret_cast<void*>(pages.begin), pages.Size(), MADV_HUGEPAGE);
}

// Memory for a picture of `size` bytes, aligned to a huge page and advised to be backed by
// huge pages, its bytes not initialised; null when memory is short. Freed by FreePicture.
inline uint8_t* AllocatePicture(size_t size) {
  auto* bytes = static_cast<uint8_t*>(::operator new[](size, std::align_val_t(kHugePage), std::nothrow));
  if (bytes) AdviseHugePages(bytes, size);
  return bytes;
}
inline void FreePicture(void* bytes) { ::operator delete[](bytes, std::align_val_t(kHugePage)); }

// buffer.resize(size), a buffer that grows to a picture's size first getting its memory
// advised as AllocatePicture's is and its pages made ahead (PopulatePages), as the resize
// writes every byte.
inline void ResizePicture(Buffer& buffer, size_t size) {
  if (size > buffer.capacity() && size >= kHugePage) {
    buffer.reserve(size);
    AdviseHugePages(buffer.data(), buffer.capacity());
    tarvik::Core::PopulatePages(buffer.data(), size);
  }
  buffer.resize(size);
}

// A zero-filled buffer of the given size.
inline BufferPtr MakeBuffer(size_t size) { return std::make_shared<Buffer>(size, uint8_t{0}); }

// A plain byte buffer for bytes about to be overwritten (an encoder's output): it grows
// without zeroing and keeps its memory from one use to the next; its memory is a picture's
// (AllocatePicture). One thread at a time.
class ByteBuffer {
 public:
  // Room for at least size bytes, their values left as they are; null when memory is short.
  uint8_t* Reserve(size_t size) {
    if (size > capacity_) {
      std::unique_ptr<uint8_t[], Free> bigger(AllocatePicture(size));
      if (!bigger) return nullptr;
      bytes_ = std::move(bigger);
      capacity_ = size;
    }
    return bytes_.get();
  }

 private:
  struct Free {
    void operator()(uint8_t* bytes) const { FreePicture(bytes); }
  };
  std::unique_ptr<uint8_t[], Free> bytes_;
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

  // Whether the pool keeps a buffer of exactly `size` bytes that nobody else holds
  // (inspection; same lock as Take).
  bool HasFree(size_t size) const {
    for (const auto& b : buffers_)
      if (b.use_count() == 1 && b->size() == size) return true;
    return false;
  }

 private:
  size_t keep_;
  std::vector<BufferPtr> buffers_;
};

}  // namespace kelmark::rdc::utils
