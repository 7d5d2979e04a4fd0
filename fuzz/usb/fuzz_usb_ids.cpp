// Device-id and COM-id parsers, the id normalizer, the device-text cleaner and sysfs name
// parsing over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hubmodule/shared/common/USB/USB.h"
#include "platform/usb/UsbDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint16_t vid = 1, pid = 2, rel = 3;
  std::string serial, port;
  if (tarvik::USB::ParseDeviceId(text, vid, pid, rel, serial, port)) {
    // What an id carries survives a round trip through MakeDeviceId as one token.
    const std::string id = tarvik::USB::MakeDeviceId(vid, pid, rel, serial, port, 2);
    if (id.find_first_of(" \t\n") != std::string::npos) __builtin_trap();
  }
  tarvik::USB::ParseComId(text, port);
  tarvik::USB::NormalizeDeviceId(text);
  const std::string clean = tarvik::USB::CleanDeviceText(text);
  for (unsigned char c : clean)
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  const uint32_t location = platform::usb::LocationFromName(text);
  if (location == 0) __builtin_trap();
  platform::usb::PortFromName(text);
  platform::usb::SpeedCode(text);
  return 0;
}
