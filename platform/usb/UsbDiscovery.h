#pragma once
// The Linux layer under the hardware-change notifier: USB devices from udev and sysfs.
//
// At start it enumerates the present "usb"/"usb_device" devices and reports them to the
// notifier from the calling thread, then reads a udev monitor (source "udev" when the udev
// daemon runs, else "kernel") on its own thread ("usb:udev") for arrivals and departures.
// Hubs, devices under a "vhci_hcd" controller (virtual) and devices with an interface
// bound to a "vmware…" driver are not reported. Device records are kept per location and
// reused when a device returns there; they are shared with the notifier.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hubmodule/shared/common/USB/USB.h"

namespace platform::usb {

class LinuxDevice : public tarvik::USB::Device {
 public:
  std::shared_ptr<void> CreatePlatformHandle() override { return nullptr; }
  std::shared_ptr<tarvik::USB::HubProxy> CreateHubProxy() override { return nullptr; }
  bool HasService() const override { return !syspath.empty(); }

  std::string syspath;  // the device's sysfs folder
};

// The 32-bit location of a device from its sysfs name: bus in the top byte, then one 4-bit
// port per level ("1-2.3" gives 0x01230000); a name that does not fit (port above 15, more
// than six levels, not a device name) gives a 32-bit hash of the name.
uint32_t LocationFromName(const std::string& sysname);
// Lower-case hexadecimal without leading zeros.
std::string LocationText(uint32_t location);
// The port on the parent hub: the last number of the name ("1-2.3" gives 3); 0 when none.
uint8_t PortFromName(const std::string& sysname);
// sysfs "speed" (Mbit/s) as a speed code: 1.5 → 0, 12 → 1, 480 → 2, 5000 → 3, 10000 → 4,
// 20000 → 5; -1 otherwise.
int SpeedCode(const std::string& mbps);

// What the first configuration in a sysfs "descriptors" blob (device descriptor, then
// configuration descriptors) says: its interface count, and the class triple of its first
// interface descriptor with a non-zero class. Walks only within the configuration's total
// length and stops at the first malformed descriptor.
struct ConfigurationInfo {
  bool hasConfiguration = false;
  uint8_t interfaceCount = 0;
  bool hasClass = false;
  uint8_t cls = 0, subclass = 0, protocol = 0;
};
ConfigurationInfo WalkDescriptors(const uint8_t* data, size_t size);

// Fills the record from the device's sysfs folder; false when it is not a device folder
// (no idVendor). Vendor and product names are cleaned (valid UTF-8, no control characters);
// the serial number is kept as read (device ids make it safe).
bool ReadDevice(const std::string& syspath, LinuxDevice& device);
// A device under a "vhci_hcd" controller.
bool IsVirtual(const std::string& syspath);
// A device with an interface bound to a "vmware…" driver.
bool IsClaimedByVm(const std::string& syspath);

// Registers this layer with the notifier: started by its first AddClient, rescanned on
// request. Call once at start-up.
void Register(tarvik::USB::Notifications& notifications);

}  // namespace platform::usb
