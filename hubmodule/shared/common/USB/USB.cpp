/*
 * Builds and parses device ids, and turns raw arrivals and departures into one delayed call with
 * the complete device set. Reports change the registry and restart a timer on the notifier's loop;
 * when it fires, the registry is re-keyed by device id and handed to the client. A device attached
 * to another component takes a separate path, where its holder is asked about a return and decides
 * when a departed device leaves the registry. Starters have to be registered before the first
 * AddClient, as they run only then.
 */
#include "hubmodule/shared/common/USB/USB.h"

#include <cstdio>
#include <cstring>

#include "deps/utf8/Utf8.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik {

BaseDevice::BaseDevice() { (void)USB::IdSuffixMode(); }

namespace USB {

namespace {

// The sscanf formats below repeat this number as %255s, and their buffers add one byte for the
// terminator; change them together.
constexpr size_t kMaxSuffixPart = 255;
constexpr uint64_t kSettleMs = 1500;
constexpr uint64_t kFirstNotifyMs = 500;

// Serial numbers come from the device: keep ids one token of printable ASCII that cannot
// be mistaken for the "&" field separator or the "/" port separator.
std::string IdSafe(const std::string& text) {
  std::string out = text.substr(0, std::min(text.size(), static_cast<size_t>(4 * kMaxSuffixPart)));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == '&' || c == '/') c = '_';
  }
  if (out.size() > kMaxSuffixPart) out.resize(kMaxSuffixPart);
  return out;
}

const uint16_t kNotInputVendors[] = {0x0403, 0x0529, 0x064F, 0x0925, 0x096E, 0x0A89, 0x1547, 0x3689, 0x465A};

}  // namespace

int IdSuffixMode() {
  static const int mode = [] {
    const int v = Settings::Get(Settings::kIdUsbSuffix);
    return v == 1 || v == 2 ? v : 0;
  }();
  return mode;
}

std::string MakeDeviceId(uint16_t vid, uint16_t pid, uint16_t release, const std::string& serial,
                         const std::string& key) {
  return MakeDeviceId(vid, pid, release, serial, key, IdSuffixMode());
}

std::string MakeDeviceId(uint16_t vid, uint16_t pid, uint16_t release, const std::string& serial,
                         const std::string& key, int mode) {
  char head[64];
  std::snprintf(head, sizeof head, "USB/VID_%04x&PID_%04x&REV_%04x", vid, pid, release);
  const std::string sn = IdSafe(serial);
  const std::string k = IdSafe(key);
  std::string suffix;
  // With serial "A1" and key "1a2b", mode 0 gives "A1", mode 1 also "A1" but "/1a2b" when the
  // serial is empty, and mode 2 "A1/1a2b". The slash can only be the separator, since IdSafe has
  // replaced those inside both parts.
  switch (mode) {
    case 1:
      suffix = sn.empty() ? "/" + k : sn;
      break;
    case 2:
      suffix = sn + "/" + k;
      break;
    default:
      suffix = sn;
  }
  std::string id = head;
  if (!suffix.empty()) id += "&SN_" + suffix;
  return id;
}

bool ParseDeviceId(const std::string& id, uint16_t& vid, uint16_t& pid, uint16_t& release, std::string& serial,
                   std::string& port) {
  if (id.compare(0, 4, "USB/") != 0) return false;
  char suffix[kMaxSuffixPart + 1] = {0};
  // Preloaded with the caller's values because sscanf stops at the first mismatch and leaves the
  // rest unwritten.
  unsigned short v = vid, p = pid, r = release;
  const std::string rest = id.substr(4);  // sscanf needs a terminated text
  std::sscanf(rest.c_str(), "VID_%04hx&PID_%04hx&REV_%04hx&SN_%255s", &v, &p, &r, suffix);
  vid = v;
  pid = p;
  release = r;
  const std::string sn(suffix);
  // "A1/USBPORT3" splits into serial "A1" and port "USBPORT3"; without the marker the whole suffix
  // is the serial and port is left alone.
  const size_t at = sn.find("/USBPORT");
  if (at != std::string::npos) {
    serial = sn.substr(0, at);
    port = sn.substr(at + 1);
  } else {
    serial = sn;
  }
  return true;
}

std::string MakeComId(const std::string& port) { return "COM/" + port; }

bool ParseComId(const std::string& id, std::string& port) {
  if (id.compare(0, 4, "COM/") != 0) return false;
  char name[kMaxSuffixPart + 1] = {0};
  const std::string rest = id.substr(4);
  if (std::sscanf(rest.c_str(), "%255s", name) != 1) return false;
  port = name;
  return true;
}

// Drops the serial and keeps the port as the key: under mode 1 or 2 a suffix "A1/USBPORT3" becomes
// "/USBPORT3", while under mode 0 no suffix remains. Other ids come back unchanged.
std::string NormalizeDeviceId(const std::string& id) {
  uint16_t vid = 0, pid = 0, release = 0;
  std::string serial, port;
  if (!ParseDeviceId(id, vid, pid, release, serial, port)) return id;
  return MakeDeviceId(vid, pid, release, "", port);
}

std::string CleanDeviceText(const std::string& text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 0x20 && b != 0x7f) out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Zero length means nothing could be decoded here; stepping a single byte lets decoding resume
    // at the next one and keeps the loop moving.
    const auto [len, cp] = vn::utf8::Decode(std::string_view(text).substr(i));
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (!(cp >= 0x80 && cp < 0xA0)) out.append(text, i, len);  // C1 controls go
    i += len;
  }
  return out;
}

std::string Device::GetId() const { return MakeDeviceId(vendor_id, product_id, release, serial_number, key); }

void Device::SetFromId(const std::string& id) {
  std::string port;
  ParseDeviceId(id, vendor_id, product_id, release, serial_number, port);
}

// Class 3 is HID, and protocols 1 and 2 are its keyboard and mouse, which count as input whatever
// the vendor. The vendor list only rules out other HID devices.
bool Device::IsInputDevice() const {
  if (device_class != 3) return false;
  if (device_protocol == 1 || device_protocol == 2) return true;
  for (uint16_t v : kNotInputVendors)
    if (v == vendor_id) return false;
  return true;
}

struct Notifications::Impl {
  Core::WorkLoop::Ptr loop = Core::WorkLoop::Create("usb:notes");

  std::mutex startMutex;  // platform start and loop start, client
  bool started = false;
  std::vector<std::function<void(Notifications&)>> starters;
  std::function<void()> rescan;
  Client client;

  mutable std::mutex registryMutex;
  DeviceMap registry;

  std::mutex pendingMutex;  // cancel-and-post is one step
  uint64_t pending = 0;
};

Notifications& Notifications::Get() {
  static Notifications* instance = new Notifications();  // kept until exit
  return *instance;
}

Notifications::Notifications() : impl_(std::make_unique<Impl>()) {}

Notifications::~Notifications() { impl_->loop->Terminate(true); }

void Notifications::AddPlatformStarter(std::function<void(Notifications&)> start) {
  std::lock_guard<std::mutex> lock(impl_->startMutex);
  impl_->starters.push_back(std::move(start));
}

void Notifications::SetRescan(std::function<void()> rescan) {
  std::lock_guard<std::mutex> lock(impl_->startMutex);
  impl_->rescan = std::move(rescan);
}

void Notifications::AddClient(Client client) {
  // The starters run from a copy, outside the lock, so that they can call back into the notifier;
  // std::mutex is not recursive.
  std::vector<std::function<void(Notifications&)>> starters;
  {
    std::lock_guard<std::mutex> lock(impl_->startMutex);
    if (!impl_->started) {
      impl_->started = true;
      impl_->loop->Start(1);
      starters = impl_->starters;
    }
  }
  // The platform layers report the devices already present from this thread.
  for (auto& start : starters) start(*this);
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(impl_->startMutex);
    impl_->client = std::move(client);
    any = static_cast<bool>(impl_->client);
  }
  if (any) ScheduleNotify(kFirstNotifyMs);
}

// The newest request wins, even with a shorter delay: an arrival at 0 ms plans the call for 1500
// ms, and a client registering at 100 ms moves it to 600 ms.
void Notifications::ScheduleNotify(uint64_t delayMs) {
  std::lock_guard<std::mutex> lock(impl_->pendingMutex);
  if (impl_->pending != 0) impl_->loop->Cancel(impl_->pending);
  impl_->pending = impl_->loop->PostDelayed(delayMs, [this] { NotifyClients(); });
}

bool Notifications::IsNotifyPending() const { return impl_->loop->GetQueuedCount() != 0; }

void Notifications::NotifyClients() {
  VN_CHECK_ON_LOOP(*impl_->loop);
  Client client;
  {
    std::lock_guard<std::mutex> lock(impl_->startMutex);
    client = impl_->client;
  }
  if (!client) return;
  ClientMap devices;
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    // Devices with equal ids collapse into one entry and the greatest key wins: in mode 0, two
    // identical models without serials reach the client as one.
    for (const auto& [key, device] : impl_->registry) devices[device->GetId()] = device;
  }
  client(devices);
}

// May swap the caller's pointer: when the key belongs to an attached device, the registered object
// replaces the new one and its holder is asked first. If the holder handles the return, nothing is
// stored or scheduled; otherwise the device is registered and a client call is planned.
void Notifications::DeviceAppeared(DevicePtr& device) {
  if (!device) return;
  bool handled = false;
  BaseDevice::Attachment* attachment = nullptr;
  const std::string key = device->GetKey();
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    auto it = impl_->registry.find(key);
    if (it != impl_->registry.end() && it->second->attachment) {
      device = it->second;
      attachment = device->attachment;
    }
  }
  if (attachment) attachment->OnDeviceReturned(handled);
  if (handled) return;
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    impl_->registry[key] = device;
  }
  ScheduleNotify(kSettleMs);
}

void Notifications::DeviceDisappeared(const std::string& key) {
  DevicePtr device;
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    auto it = impl_->registry.find(key);
    if (it == impl_->registry.end() || it->second->GetKey() != key) return;
    device = it->second;
    // An attached device stays registered, so a return under the same key still finds its holder;
    // it is erased once the holder calls released.
    if (!device->attachment) impl_->registry.erase(it);
  }
  if (device->attachment) {
    device->attachment->OnDeviceGone([this, key] {
      {
        std::lock_guard<std::mutex> lock(impl_->registryMutex);
        impl_->registry.erase(key);
      }
      RescanDevices();
    });
    return;
  }
  ScheduleNotify(kSettleMs);
}

void Notifications::SyncDevices(const DeviceMap& current) {
  // Keys are gathered first because DeviceDisappeared takes the same mutex and may erase entries.
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(impl_->registryMutex);
    for (const auto& [key, device] : impl_->registry)
      if (!current.count(key)) gone.push_back(key);
  }
  for (const auto& key : gone) DeviceDisappeared(key);
  // Copied, since DeviceAppeared may replace the pointer and current is const.
  for (auto [key, device] : current) DeviceAppeared(device);
  ScheduleNotify(kSettleMs);
}

void Notifications::RescanDevices() {
  std::function<void()> rescan;
  {
    std::lock_guard<std::mutex> lock(impl_->startMutex);
    rescan = impl_->rescan;
  }
  if (rescan) rescan();
}

}  // namespace USB
}  // namespace tarvik
