// The walk of a sysfs "descriptors" blob.
#include <cstddef>
#include <cstdint>

#include "platform/usb/UsbDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::usb::WalkDescriptors(data, size);
  return 0;
}
