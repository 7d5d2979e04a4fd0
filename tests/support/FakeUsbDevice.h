#pragma once
// A USB device record with no platform objects behind it, for tests of the notifier and
// of device ids.
#include <memory>
#include <string>

#include "hubmodule/shared/common/USB/USB.h"

namespace vn::test {

class FakeUsbDevice : public tarvik::USB::Device {
 public:
  std::shared_ptr<void> CreatePlatformHandle() override { return nullptr; }
  std::shared_ptr<tarvik::USB::HubProxy> CreateHubProxy() override { return nullptr; }
  bool HasService() const override { return false; }

  static std::shared_ptr<tarvik::USB::Device> Make(const std::string& key, uint16_t vid, uint16_t pid,
                                                   const std::string& serial = {}) {
    auto d = std::make_shared<FakeUsbDevice>();
    d->key = key;
    d->vendor_id = vid;
    d->product_id = pid;
    d->release = 0x0100;
    d->serial_number = serial;
    return d;
  }
};

}  // namespace vn::test
