#pragma once
// USB devices, their device ids, and the hardware-change notifier.
//
// The notifier keeps a registry of attached USB devices (by key) and hands one client the
// whole set (by device id) once changes have settled: 1500 ms after the last arrival,
// departure or display change, 500 ms after the client registers. The platform layers that
// feed it (device discovery, display changes) register start and rescan hooks at start-up,
// so this library needs none of their system libraries.
//
// Threads: DeviceAppeared, DeviceDisappeared, SyncDevices and ScheduleNotify may be called
// from any thread (platform threads, the thread calling AddClient). The client runs on the
// notifier's "usb:notes" loop. The registry shares ownership of its devices with callers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik {

class BaseDevice {
 public:
  // The holder of a device attached to another component.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual void OnDeviceReturned(bool& handled) = 0;
    virtual void OnDeviceGone(std::function<void()> released) = 0;
  };

  BaseDevice();
  virtual ~BaseDevice() = default;
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  virtual std::string GetId() const = 0;
  virtual void SetFromId(const std::string& id) = 0;
  virtual bool IsInputDevice() const = 0;
  virtual std::string GetKey() const = 0;

  Attachment* attachment = nullptr;  // not owned; null unless attached
};

namespace USB {

struct HubProxy;

class Device : public BaseDevice {
 public:
  std::string GetId() const override;
  void SetFromId(const std::string& id) override;
  bool IsInputDevice() const override;
  std::string GetKey() const override { return key; }

  // Platform objects behind the device; every concrete device provides them.
  virtual std::shared_ptr<void> CreatePlatformHandle() = 0;
  virtual std::shared_ptr<HubProxy> CreateHubProxy() = 0;
  virtual bool HasService() const = 0;

  std::string vendor_name, product_name, serial_number;  // valid UTF-8 without control characters
  std::string key;  // the device's location, lower-case hexadecimal
  uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  uint16_t vendor_id = 0, product_id = 0, release = 0;
  uint8_t configuration_count = 0;
  int32_t speed = -1;
  uint8_t port = 0;
  bool composite = false;
  int32_t root_hub_speed = -1;
  uint16_t root_hub_vendor_id = 0, root_hub_product_id = 0, root_hub_release = 0, root_hub_usb_version = 0;
  std::string root_hub_name;
};

using DevicePtr = std::shared_ptr<Device>;
using DeviceMap = std::map<std::string, DevicePtr>;                      // by key
using ClientMap = std::map<std::string, std::shared_ptr<BaseDevice>>;    // by device id
using Client = std::function<void(const ClientMap&)>;

// 0, 1 or 2 from the setting "id_usb_suffix", read once per process.
int IdSuffixMode();
// "USB/VID_vvvv&PID_pppp&REV_rrrr" and, when the suffix is not empty, "&SN_" + suffix. In
// the suffix, bytes outside printable ASCII, "&" and "/" of the serial number become "_"
// before it is cut to 255 characters.
std::string MakeDeviceId(uint16_t vid, uint16_t pid, uint16_t release, const std::string& serial,
                         const std::string& key);
std::string MakeDeviceId(uint16_t vid, uint16_t pid, uint16_t release, const std::string& serial,
                         const std::string& key, int mode);
// Fields the text does not reach keep the caller's values; false unless it begins "USB/".
bool ParseDeviceId(const std::string& id, uint16_t& vid, uint16_t& pid, uint16_t& release, std::string& serial,
                   std::string& port);
std::string MakeComId(const std::string& port);
bool ParseComId(const std::string& id, std::string& port);
std::string NormalizeDeviceId(const std::string& id);
// A device's text as valid UTF-8 without control characters (others become U+FFFD or go).
std::string CleanDeviceText(const std::string& text);

class Notifications {
 public:
  static Notifications& Get();  // the process-wide notifier
  Notifications();
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Platform layers, registered at start-up before AddClient: started once by the first
  // AddClient; rescan walks all present devices again as arrivals.
  void AddPlatformStarter(std::function<void(Notifications&)> start);
  void SetRescan(std::function<void()> rescan);

  void AddClient(Client client);
  void DeviceAppeared(DevicePtr& device);
  void DeviceDisappeared(const std::string& key);
  void SyncDevices(const DeviceMap& current);
  void ScheduleNotify(uint64_t delayMs);
  // Whether a client call is queued and still to come (any thread).
  bool IsNotifyPending() const;

 private:
  void NotifyClients();
  void RescanDevices();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace USB
}  // namespace tarvik
