#pragma once
// The byte buffer that carries one complete rdc message (or one message body) between
// threads. A buffer is filled once by its builder or reader and is not changed afterwards,
// so one buffer may be handed to several receivers without copying.
#include <cstdint>
#include <memory>
#include <vector>

namespace kelmark::rdc::utils {

using Buffer = std::vector<uint8_t>;
using BufferPtr = std::shared_ptr<Buffer>;

// A zero-filled buffer of the given size.
inline BufferPtr MakeBuffer(size_t size) { return std::make_shared<Buffer>(size, uint8_t{0}); }

}  // namespace kelmark::rdc::utils
