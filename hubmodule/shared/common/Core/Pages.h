#pragma once
// Memory pages of large buffers (pictures, capture segments): the whole pages inside a range,
// and making them ahead of their first write. Every function may be called from any thread.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tarvik::Core {

constexpr size_t kPage = 4096;

// The whole pages of `page` bytes (a power of two) inside [data, data + size), as addresses;
// begin == end when there is none.
struct PageRange {
  uintptr_t begin = 0, end = 0;
  size_t Size() const { return end - begin; }
};
inline PageRange WholePages(const void* data, size_t size, size_t page) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~uintptr_t(page - 1);
  const uintptr_t end = (at + size) & ~uintptr_t(page - 1);
  return end > begin ? PageRange{begin, end} : PageRange{};
}

// Makes and maps the whole pages inside [data, data + size) in a few calls: written one by
// one, each page would cost a fault (on a virtual machine about 10 µs: 90 ms for a
// 3840 × 2160 picture, several times that on a busy machine). A call holds the process's
// memory map for reading, which holds up every thread that maps or unmaps memory meanwhile
// (a capture segment being attached), so the range goes a few megabytes per call. Where the
// kernel cannot (before 5.14) the pages fault in as used.
inline void PopulatePages(void* data, size_t size) {
  constexpr size_t kPerCall = size_t(4) << 20;
  const PageRange pages = WholePages(data, size, kPage);
  for (uintptr_t at = pages.begin; at < pages.end; at += kPerCall)
    if (madvise(reinterpret_cast<void*>(at), std::min<size_t>(kPerCall, pages.end - at), MADV_POPULATE_WRITE) != 0)
      return;
}

}  // namespace tarvik::Core
