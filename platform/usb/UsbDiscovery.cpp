/*
 * Finds USB devices on Linux through udev and reports their arrival and departure to
 * USB::Notifications. Discovery walks the devices present, then a thread reads udev events; both
 * lead to Arrived, which has ReadDevice fill a LinuxDevice record from the device's sysfs folder.
 * The folder name, such as "1-2.3", yields the location number that keys the records and, as
 * hexadecimal text, names the device to the receiver. One mutex covers the records and their
 * announcements; the class cache has its own. Rescan does nothing until Start has made the udev
 * context.
 */
#include "platform/usb/UsbDiscovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace platform::usb {

namespace USB = tarvik::USB;

namespace {

constexpr size_t kMaxAttribute = 4096;
constexpr size_t kMaxDescriptors = 64 * 1024;

// Reads until the limit, the end of the file or an error, and returns what it has by then. A file
// that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFileBounded(const std::string& path, size_t limit) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A sysfs attribute without its line end; nullopt-like empty + false when absent.
bool Attr(const std::string& dir, const char* name, std::string& value) {
  const std::string path = dir + "/" + name;
  // Existence alone decides the result: an attribute that is there but cannot be read gives true
  // with an empty value. When it is absent, value keeps what it held, so callers test the result
  // first.
  if (::access(path.c_str(), F_OK) != 0) return false;
  value = ReadFileBounded(path, kMaxAttribute);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return true;
}

// Sysfs writes ids without a 0x prefix: "1d6b" gives 7531. Absent, empty or digitless text gives
// false; characters after the digits are ignored.
bool HexAttr(const std::string& dir, const char* name, unsigned long& value) {
  std::string text;
  if (!Attr(dir, name, text) || text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 16);
  return end != text.c_str();
}

// Base 10, for counts: "10" is ten here but sixteen through HexAttr.
bool DecAttr(const std::string& dir, const char* name, unsigned long& value) {
  std::string text;
  if (!Attr(dir, name, text) || text.empty()) return false;
  char* end = nullptr;
  value = std::strtoul(text.c_str(), &end, 10);
  return end != text.c_str();
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Empty once only a top folder is left ("/sys" gives ""), which ends the upward walk in
// ReadDevice.
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The interface folders of a device ("1-2.3:1.0", ...), in name order.
std::vector<std::string> InterfaceFolders(const std::string& syspath) {
  std::vector<std::string> out;
  // The colon tells interfaces from devices plugged in below: for a hub "1-2" the prefix "1-2:"
  // matches "1-2:1.0" but not the child device "1-2.3".
  const std::string prefix = BaseName(syspath) + ":";
  DIR* d = ::opendir(syspath.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) out.push_back(syspath + "/" + e->d_name);
  ::closedir(d);
  // readdir promises no order, and ReadDevice takes the class of the first interface that has one,
  // so sorting keeps that choice stable.
  std::sort(out.begin(), out.end());
  return out;
}

// "usbN": the root hub a device hangs under.
bool IsRootHubName(const std::string& name) {
  // The minimum of four characters asks for a digit after "usb"; all_of over nothing would accept
  // the bare prefix.
  if (name.size() < 4 || name.compare(0, 3, "usb") != 0) return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

uint16_t BcdVersion(const std::string& text) {
  // sysfs "version" reads " 2.00" or " 3.10".
  unsigned major = 0, minor = 0;
  // The minor part is read as hexadecimal so that its digits stay as written: " 2.00" gives 0x0200
  // and " 1.10" gives 0x0110. A missing minor part counts as 0.
  if (std::sscanf(text.c_str(), " %u.%2x", &major, &minor) < 1) return 0;
  return static_cast<uint16_t>(((major & 0xff) << 8) | (minor & 0xff));
}

struct ClassCache {
  std::mutex mutex;
  std::map<uint32_t, uint32_t> triples;  // vendor << 16 | product -> class << 16 | sub << 8 | proto
};
ClassCache& Cache() {
  // Never destroyed, so a thread still reading devices at exit does not meet a dead mutex.
  static ClassCache* cache = new ClassCache();
  return *cache;
}

}  // namespace

uint32_t LocationFromName(const std::string& sysname) {
  // "<bus>-<port>[.<port>]..."
  unsigned bus = 0;
  size_t i = 0;
  // Reads up to four digits and moves i past them, so the value stays below 10000; false when
  // there is no digit.
  auto number = [&](unsigned& out) {
    const size_t start = i;
    out = 0;
    while (i < sysname.size() && sysname[i] >= '0' && sysname[i] <= '9' && i - start < 4)
      out = out * 10 + static_cast<unsigned>(sysname[i++] - '0');
    return i > start;
  };
  // The order matters: i is compared with the size before sysname[i++] is read.
  bool ok = number(bus) && bus >= 1 && bus <= 255 && i < sysname.size() && sysname[i++] == '-';
  uint32_t location = bus << 24;
  int levels = 0;
  while (ok) {
    unsigned port = 0;
    ok = number(port) && port >= 1 && port <= 15 && levels < 6;
    if (!ok) break;
    // The bus takes the top byte and each port one hexadecimal digit below it, hence ports up to
    // 15 and at most six levels. "1-2.3" gives 0x01000000, then adds 2 << 20 and 3 << 16, which
    // makes 0x01230000.
    location |= port << (20 - 4 * levels);
    ++levels;
    if (i == sysname.size()) return location;
    ok = sysname[i++] == '.';
  }
  // FNV-1a: a stable key for names outside the scheme.
  uint32_t h = 2166136261u;
  for (unsigned char c : sysname) h = (h ^ c) * 16777619u;
  // Zero is kept free because Arrived takes it as having no location.
  return h ? h : 1;
}

// Written without leading zeros: 0x01230000 becomes "1230000". ReadDevice stores this text as the
// key and Departed sends the same form, so the two must stay alike.
std::string LocationText(uint32_t location) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", location);
  return buf;
}

// Takes the last number in the name: "1-2.3" gives 3 and "1-2" gives 2. 0 stands for unknown, as
// for "usb1", which has no separator.
uint8_t PortFromName(const std::string& sysname) {
  const size_t at = sysname.find_last_of("-.");
  if (at == std::string::npos || at + 1 >= sysname.size()) return 0;
  unsigned long port = 0;
  for (size_t i = at + 1; i < sysname.size(); ++i) {
    // port is tested before another digit is added, so a long run of digits cannot overflow it.
    if (sysname[i] < '0' || sysname[i] > '9' || port > 255) return 0;
    port = port * 10 + static_cast<unsigned long>(sysname[i] - '0');
  }
  return port <= 255 ? static_cast<uint8_t>(port) : 0;
}

// The text must match exactly, which works because Attr has already taken off the line end. -1
// means unknown.
int SpeedCode(const std::string& mbps) {
  static const std::pair<const char*, int> kCodes[] = {{"1.5", 0},    {"12", 1},     {"480", 2},
                                                       {"5000", 3},   {"10000", 4},  {"20000", 5}};
  for (const auto& [text, code] : kCodes)
    if (mbps == text) return code;
  return -1;
}

// Takes the class from the first configuration only. With an 18-byte device descriptor in front,
// at is 18; a total of 32 sets end to 50 if that many bytes were read. The walk then steps from
// the configuration at 18 to the descriptor at 27, and stops there if it is an interface with a
// class.
ConfigurationInfo WalkDescriptors(const uint8_t* data, size_t size) {
  ConfigurationInfo info;
  size_t at = 0;
  // Skip the device descriptor.
  if (size >= 2 && data[1] == 1) {
    if (data[0] < 2) return info;
    at = data[0];
  }
  // The size test comes first, so the bytes tested after it and the ones read at at + 2 to at + 4
  // lie inside the buffer.
  if (at + 9 > size || data[at + 1] != 2 || data[at] < 9) return info;
  const size_t total = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8);
  info.hasConfiguration = true;
  info.interfaceCount = data[at + 4];
  if (total == 0) return info;
  // The stated total can exceed the bytes at hand, so the smaller bound wins.
  const size_t end = std::min(size, at + total);
  for (size_t p = at; p + 2 <= end;) {
    const size_t len = data[p];
    // A length of 0 would keep p in place forever, and one reaching past end would lead to reads
    // outside the configuration.
    if (len < 2 || p + len > end) break;
    // Type 4 is an interface descriptor. One with class 0 is passed over, since a later one may
    // name a class.
    if (data[p + 1] == 4 && len >= 9 && data[p + 5] != 0) {
      info.hasClass = true;
      info.cls = data[p + 5];
      info.subclass = data[p + 6];
      info.protocol = data[p + 7];
      break;
    }
    p += len;
  }
  return info;
}

// vhci_hcd is the Linux virtual host controller of USB/IP, so its name in the path marks a device
// that is attached over the network.
bool IsVirtual(const std::string& syspath) { return syspath.find("/vhci_hcd") != std::string::npos; }

bool IsClaimedByVm(const std::string& syspath) {
  for (const auto& iface : InterfaceFolders(syspath)) {
    char target[512];
    // The link points at the driver bound to the interface; without a driver there is no link and
    // the interface is skipped. readlink adds no terminator, hence the byte kept free for it.
    const ssize_t n = ::readlink((iface + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (BaseName(target).compare(0, 6, "vmware") == 0) return true;
  }
  return false;
}

bool ReadDevice(const std::string& syspath, LinuxDevice& d) {
  unsigned long v = 0;
  // Without a vendor id the call fails before d is touched.
  if (!HexAttr(syspath, "idVendor", v)) return false;
  const std::string sysname = BaseName(syspath);
  const uint32_t location = LocationFromName(sysname);
  d.syspath = syspath;
  d.vendor_id = static_cast<uint16_t>(v);
  // Fallbacks are written out because Arrived may pass a record that an earlier device filled,
  // whose values would otherwise remain.
  d.product_id = HexAttr(syspath, "idProduct", v) ? static_cast<uint16_t>(v) : 0;
  d.release = HexAttr(syspath, "bcdDevice", v) ? static_cast<uint16_t>(v) : 0;
  d.device_class = HexAttr(syspath, "bDeviceClass", v) ? static_cast<uint8_t>(v) : 0;
  d.device_subclass = HexAttr(syspath, "bDeviceSubClass", v) ? static_cast<uint8_t>(v) : 0;
  d.device_protocol = HexAttr(syspath, "bDeviceProtocol", v) ? static_cast<uint8_t>(v) : 0;
  d.configuration_count = DecAttr(syspath, "bNumConfigurations", v) ? static_cast<uint8_t>(v) : 0;
  std::string text;
  d.vendor_name = Attr(syspath, "manufacturer", text) ? USB::CleanDeviceText(text) : "";
  d.product_name = Attr(syspath, "product", text) ? USB::CleanDeviceText(text) : "";
  d.serial_number = Attr(syspath, "serial", text) ? text : "";
  if (d.product_name.empty()) d.product_name = d.vendor_name;
  d.key = LocationText(location);
  d.port = PortFromName(sysname);
  if (d.port == 0) TLOG.Warning("Unable to find out hub-port of device @%08x.", location);
  d.speed = Attr(syspath, "speed", text) ? SpeedCode(text) : -1;
  if (d.speed == -1) TLOG.Error("Failed to detect speed of device @%08x.", location);

  // Interface classes: from the interface folders, else from the raw descriptors.
  uint8_t ic = 0, is = 0, ip = 0;
  bool found = false;
  unsigned count = 0;
  for (const auto& iface : InterfaceFolders(syspath)) {
    // The first interface with a class other than 0 supplies all three numbers together, while the
    // count goes on over the rest.
    if (!found && HexAttr(iface, "bInterfaceClass", v) && v != 0) {
      found = true;
      ic = static_cast<uint8_t>(v);
      is = HexAttr(iface, "bInterfaceSubClass", v) ? static_cast<uint8_t>(v) : 0;
      ip = HexAttr(iface, "bInterfaceProtocol", v) ? static_cast<uint8_t>(v) : 0;
    }
    count = std::min(count + 1, 255u);
  }
  // The descriptors fill in only what the folders left open: the count when there was no folder,
  // the class when no folder named one.
  if (count == 0 || !found) {
    const std::string raw = ReadFileBounded(syspath + "/descriptors", kMaxDescriptors);
    const ConfigurationInfo info = WalkDescriptors(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    if (info.hasConfiguration) {
      if (count == 0) count = info.interfaceCount;
      if (!found && info.hasClass) {
        found = true;
        ic = info.cls;
        is = info.subclass;
        ip = info.protocol;
      }
    }
  }

  // Class fix-ups: a device that defers its class to its interfaces takes theirs.
  const bool multi = d.configuration_count == 1 && count >= 2;
  // For this vendor, class and subclass 0 mean composite whatever the interface count, so this
  // test must come before the general one for class 0.
  if (d.vendor_id == 0x05AC && d.device_class == 0 && d.device_subclass == 0) {
    d.composite = true;
    d.device_class = ic, d.device_subclass = is, d.device_protocol = ip;
  } else if (d.device_class == 0) {
    d.composite = multi;
    if (d.device_subclass == 0) d.device_class = ic, d.device_subclass = is, d.device_protocol = ip;
  } else if (d.device_class == 0xEF && d.device_subclass == 2 && d.device_protocol == 1) {
    // 0xEF, 2, 1 is the USB code for devices that group interfaces by association descriptors;
    // such a device keeps its own class.
    d.composite = multi;
  } else {
    d.composite = false;
  }

  // Root hub: the bus's "usbN" folder above the device.
  d.root_hub_speed = -1;
  d.root_hub_vendor_id = d.root_hub_product_id = d.root_hub_release = d.root_hub_usb_version = 0;
  d.root_hub_name.clear();
  // From .../usb1/1-2/1-2.3 the walk tries 1-2, then usb1, reads that folder and stops. Without
  // such a folder the values set above remain.
  for (std::string p = Parent(syspath); !p.empty(); p = Parent(p)) {
    if (!IsRootHubName(BaseName(p))) continue;
    if (HexAttr(p, "idVendor", v)) d.root_hub_vendor_id = static_cast<uint16_t>(v);
    if (HexAttr(p, "idProduct", v)) d.root_hub_product_id = static_cast<uint16_t>(v);
    if (HexAttr(p, "bcdDevice", v)) d.root_hub_release = static_cast<uint16_t>(v);
    if (Attr(p, "version", text)) d.root_hub_usb_version = BcdVersion(text);
    if (Attr(p, "product", text)) d.root_hub_name = USB::CleanDeviceText(text);
    if (Attr(p, "speed", text)) d.root_hub_speed = SpeedCode(text);
    // When the speed is unknown, the USB version stands in for it: 0x0200 gives 2, the code for
    // "480". A version not listed, such as 0x0310, leaves -1.
    if (d.root_hub_speed == -1) {
      switch (d.root_hub_usb_version) {
        case 0x0100: d.root_hub_speed = 0; break;
        case 0x0110: d.root_hub_speed = 1; break;
        case 0x0200: d.root_hub_speed = 2; break;
        case 0x0300: d.root_hub_speed = 3; break;
        default: break;
      }
    }
    break;
  }

  // Devices that defer their class remember it from an earlier visit of the same model.
  const uint32_t model = static_cast<uint32_t>(d.vendor_id) << 16 | d.product_id;
  // Arrived gets here with its own mutex_ held, so code that holds the cache lock must not wait
  // for that one.
  std::lock_guard<std::mutex> lock(Cache().mutex);
  if (d.device_class != 0) {
    // Class 8, subclass 6 and protocol 0x50 are packed as 0x080650; the casts below cut the three
    // bytes out again.
    Cache().triples[model] = static_cast<uint32_t>(d.device_class) << 16 | d.device_subclass << 8 | d.device_protocol;
  } else if (auto it = Cache().triples.find(model); it != Cache().triples.end()) {
    d.device_class = static_cast<uint8_t>(it->second >> 16);
    d.device_subclass = static_cast<uint8_t>(it->second >> 8);
    d.device_protocol = static_cast<uint8_t>(it->second);
  }
  return true;
}

namespace {

// The discovery state: one udev context and monitor, the records by location, the reader.
class Discovery {
 public:
  // The object is not destroyed because destroying a std::thread that is still joinable ends the
  // program through std::terminate.
  static Discovery& Get() {
    static Discovery* d = new Discovery();  // kept until exit
    return *d;
  }

  void Start(USB::Notifications& notifications) {
    notifications_ = &notifications;
    udev_ = udev_new();
    if (!udev_) {
      TLOG.Error("udev context was not created");
      return;
    }
    // Monitor first, so nothing between the walk and the monitor goes unseen.
    const bool daemon = ::access("/run/udev/control", F_OK) == 0;
    // The udev daemon passes events on after handling them itself; without it the "udev" source
    // stays silent, so the kernel's own events are used.
    TLOG.Info("Detected %s mode.", daemon ? "udev" : "kernel");
    monitor_ = udev_monitor_new_from_netlink(udev_, daemon ? "udev" : "kernel");
    if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      TLOG.Error("udev monitor was not created");
      // A missing monitor is not fatal: the walk below still reports the devices present, but
      // later arrivals are then seen only through Rescan.
      if (monitor_) udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
    // Events that come during the walk wait in the monitor's socket until the reader starts, so
    // one device may be announced by both.
    Rescan();
    if (monitor_ && ::pipe2(stop_, O_CLOEXEC) == 0) reader_ = std::thread([this] { Read(); });
  }

  // Every present device as an arrival.
  void Rescan() {
    if (!udev_) return;
    udev_enumerate* e = udev_enumerate_new(udev_);
    if (!e) return;
    udev_enumerate_add_match_subsystem(e, "usb");
    udev_enumerate_add_match_property(e, "DEVTYPE", "usb_device");
    udev_enumerate_scan_devices(e);
    std::vector<std::string> paths;
    for (udev_list_entry* it = udev_enumerate_get_list_entry(e); it; it = udev_list_entry_get_next(it))
      paths.push_back(udev_list_entry_get_name(it));
    // The list entries belong to the enumeration, which is why the paths were copied before this.
    udev_enumerate_unref(e);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& p : paths) Arrived(p);
  }

 private:
  void Read() {
    tarvik::Core::SetThreadName("usb:udev");
    const int fd = udev_monitor_get_fd(monitor_);
    for (;;) {
      // Waits without a time limit; an event on the pipe ends the thread.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        TLOG.Error("poll failed: %s", tarvik::Core::GetErrorText(errno).c_str());
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (!dev) continue;
      const char* action = udev_device_get_action(dev);
      const char* syspath = udev_device_get_syspath(dev);
      if (action && syspath) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::strcmp(action, "add") == 0)
          Arrived(syspath);
        else if (std::strcmp(action, "remove") == 0)
          Departed(syspath);
      }
      // action and syspath point into dev, so it is released only after they were used.
      udev_device_unref(dev);
    }
  }

  // With mutex_ held.
  void Arrived(const std::string& syspath) {
    const std::string name = BaseName(syspath);
    const uint32_t location = LocationFromName(name);
    unsigned long v = 0;
    // idVendor is read only to see that the folder belongs to a device that is still present.
    if (name.empty() || location == 0 || !HexAttr(syspath, "idVendor", v)) {
      TLOG.Error("Failed to get basic info of registry entry %s", USB::CleanDeviceText(syspath).c_str());
      return;
    }
    if (HexAttr(syspath, "bDeviceClass", v) && v == 9) return;  // hubs, root hubs among them
    std::string product;
    Attr(syspath, "product", product);
    TLOG.Debug("%s 0x%x %s", "+", location, USB::CleanDeviceText(product).c_str());
    // Records outlive a departure, so a device coming back to the same port is read into the
    // object handed out before. The two checks below run only for a location without a record.
    auto it = devices_.find(location);
    if (it == devices_.end()) {
      if (IsVirtual(syspath)) {
        TLOG.Info("Device @%08x is virtual. Ignoring...", location);
        return;
      }
      if (IsClaimedByVm(syspath)) {
        TLOG.Info("Device @%08x is claimed by VmWare. Ignoring...", location);
        return;
      }
      it = devices_.emplace(location, std::make_shared<LinuxDevice>()).first;
    }
    ReadDevice(syspath, *it->second);
    USB::DevicePtr device = it->second;
    // Called with mutex_ held: a handler that called Rescan on the same thread would wait for
    // itself.
    notifications_->DeviceAppeared(device);
  }

  // Works from the name alone, since the sysfs folder may be gone by now. Hubs and ignored devices
  // are therefore reported too, though they were never announced.
  void Departed(const std::string& syspath) {
    const std::string name = BaseName(syspath);
    const uint32_t location = LocationFromName(name);
    TLOG.Debug("%s 0x%x %s", "-", location, USB::CleanDeviceText(name).c_str());
    notifications_->DeviceDisappeared(LocationText(location));
  }

  std::mutex mutex_;  // the walk and the records
  std::map<uint32_t, std::shared_ptr<LinuxDevice>> devices_;
  USB::Notifications* notifications_ = nullptr;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int stop_[2] = {-1, -1};
  std::thread reader_;
};

}  // namespace

void Register(USB::Notifications& notifications) {
  // Nothing starts here: both callbacks reach the one Discovery object, and Start keeps a pointer
  // to n, which must outlive the reader thread.
  notifications.AddPlatformStarter([](USB::Notifications& n) { Discovery::Get().Start(n); });
  notifications.SetRescan([] { Discovery::Get().Rescan(); });
}

}  // namespace platform::usb
