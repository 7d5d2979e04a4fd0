// USB discovery against a umockdev testbed (sysfs attributes, libudev enumeration and
// uevents), display changes from a private Xvfb, and the pure sysfs helpers.
// Runs under umockdev-wrapper (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <libudev.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/usb/UsbDiscovery.h"
#include "platform/x11/DisplayWatcher.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/UsbClientCalls.h"

// Last: Xlib's macros (None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace USB = tarvik::USB;
namespace pu = platform::usb;

namespace {

// Expected locations put the bus number in the top byte and then one hex digit per port, left to
// right: "3-1.15.2" gives 03, 1, f, 2 and trailing zeros, 0x031f2000. The port is the last number
// in the name.
TEST(UsbSysfs, NamesAndSpeeds) {
  struct Loc {
    const char* name;
    uint32_t location;
    uint8_t port;
  };
  for (const Loc& c : {Loc{"1-2.3", 0x01230000, 3}, Loc{"1-2", 0x01200000, 2}, Loc{"3-1.15.2", 0x031f2000, 2},
                       Loc{"255-1.2.3.4.5.6", 0xff123456, 6}})
    EXPECT_EQ(pu::LocationFromName(c.name), c.location) << c.name;
  // Outside the scheme: a stable hash that is not 0.
  for (const char* name : {"1-16", "1-1.1.1.1.1.1.1", "usb1", "0-1", "1-", "", "1-2:1.0", "256-1"}) {
    // These names do not fit that layout: port 16 needs more than one hex digit, seven ports
    // exceed the six digits, bus 256 exceeds a byte, and bus 0 is refused too. Calling twice
    // checks that the same name always maps to the same value.
    const uint32_t h = pu::LocationFromName(name);
    EXPECT_NE(h, 0u) << name;
    EXPECT_EQ(h, pu::LocationFromName(name));
    EXPECT_NE(h & 0x00ffffff, 0u) << name;
  }
  // Hex text without the leading zero of the bus byte; the device keys checked further down have
  // this form.
  EXPECT_EQ(pu::LocationText(0x01230000), "1230000");
  EXPECT_EQ(pu::PortFromName("1-2.3"), 3);
  EXPECT_EQ(pu::PortFromName("1-12"), 12);
  EXPECT_EQ(pu::PortFromName("usb1"), 0);
  // The text is the sysfs speed in Mbit/s; text that is not a known speed, the empty one included,
  // gives -1 rather than 0, because 0 is already the code for 1.5.
  for (auto [text, code] : {std::pair<const char*, int>{"1.5", 0}, {"12", 1}, {"480", 2}, {"5000", 3}, {"10000", 4},
                            {"20000", 5}, {"", -1}, {"unknown", -1}})
    EXPECT_EQ(pu::SpeedCode(text), code) << text;
}

// Device descriptor, then a configuration with the given interfaces (class, sub, proto).
std::vector<uint8_t> Descriptors(uint8_t interfaces, std::vector<std::array<uint8_t, 3>> classes, int totalFix = 0) {
  // An 18-byte device descriptor with 16-bit fields low byte first, so 0x81, 0x07 is vendor 0781.
  // Offsets into the result count from here: the configuration starts at 18 and its first
  // interface at 18 + 9.
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x81, 0x07, 0x67, 0x55, 0, 1, 1, 2, 3, 1};
  // Bytes 2 and 3 hold the total length and are filled in once the interfaces are appended. The
  // interface count is the caller's figure, not derived from the class list.
  std::vector<uint8_t> cfg = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
  for (auto& c : classes) {
    cfg.insert(cfg.end(), {9, 4, 0, 0, 2, c[0], c[1], c[2], 0});
    cfg.insert(cfg.end(), {7, 5, 0x81, 2, 0, 2, 0});  // an endpoint between
  }
  // totalFix falsifies only the declared length; the bytes themselves all stay. A negative value
  // wraps in the unsigned sum and still gives the right smaller total.
  const size_t total = cfg.size() + totalFix;
  cfg[2] = static_cast<uint8_t>(total);
  cfg[3] = static_cast<uint8_t>(total >> 8);
  d.insert(d.end(), cfg.begin(), cfg.end());
  return d;
}

TEST(UsbSysfs, DescriptorWalk) {
  auto walk = [](const std::vector<uint8_t>& b) { return pu::WalkDescriptors(b.data(), b.size()); };
  // The first interface has class 0, so the expected 8/6/0x50 can come only from walking on, past
  // the endpoint, to the second one.
  auto info = walk(Descriptors(2, {{0, 0, 0}, {8, 6, 0x50}}));
  EXPECT_TRUE(info.hasConfiguration);
  EXPECT_EQ(info.interfaceCount, 2);
  ASSERT_TRUE(info.hasClass);
  EXPECT_EQ(info.cls, 8);
  EXPECT_EQ(info.subclass, 6);
  EXPECT_EQ(info.protocol, 0x50);

  // The total length cuts the walk short: the interface lies beyond it.
  info = walk(Descriptors(1, {{3, 1, 1}}, -9 - 7 + 2));
  // One interface makes 9 + 9 + 7 = 25 bytes; the fix of -14 declares 11. That covers the
  // configuration header and two bytes of the interface, so the configuration counts but no class
  // is found.
  EXPECT_TRUE(info.hasConfiguration);
  EXPECT_FALSE(info.hasClass);

  // A descriptor of length 0 or 1 or running past the end stops the walk.
  auto bad = Descriptors(1, {{3, 1, 1}});
  // This is the length byte of the first interface descriptor. A walk that advanced by it would
  // never move on.
  bad[18 + 9] = 0;
  EXPECT_FALSE(walk(bad).hasClass);
  bad = Descriptors(1, {{3, 1, 1}});
  // Keeps 5 of the interface's 9 bytes, so the buffer ends just before the class byte although the
  // declared total still says 25.
  bad.resize(18 + 9 + 5);
  EXPECT_FALSE(walk(bad).hasClass);
  EXPECT_FALSE(walk({}).hasConfiguration);
  // Two bytes of a descriptor that claims 18: the device descriptor itself is cut off, so no
  // configuration can follow.
  EXPECT_FALSE(walk({18, 1}).hasConfiguration);
}

using Calls = vn::test::UsbClientCalls;

// Each test gets a fresh testbed holding one root hub, usb1, under which it hangs its own devices.
// Tests must add what should be present at the start before they register the discovery and add a
// client.
class UsbTestbed : public ::testing::Test {
 protected:
  void SetUp() override {
    tb = umockdev_testbed_new();
    // These values return as the root_hub fields of devices below this hub. The leading space in
    // the version is deliberate input for the parser, which must still yield 0x0200.
    root = Add("usb", "usb1", nullptr,
               {"idVendor", "1d6b", "idProduct", "0002", "bcdDevice", "0606", "bDeviceClass", "09", "version",
                " 2.00", "speed", "480", "product", "EHCI Host Controller", "bNumConfigurations", "1"});
    // Is libudev looking at the testbed? (The preload is what makes it.)
    udev* u = udev_new();
    udev_device* d = udev_device_new_from_syspath(u, root.c_str());
    const bool mocked = d != nullptr;
    if (d) udev_device_unref(d);
    udev_unref(u);
    // Skipping in SetUp keeps the test body from running, but TearDown still runs and releases the
    // testbed.
    if (!mocked) GTEST_SKIP() << "not running under umockdev-wrapper";
  }
  void TearDown() override {
    if (tb) g_object_unref(tb);
  }

  // attrs alternates names and values without a terminator, which is added here. A null parent
  // makes a top-level device. Returns the new device's sysfs path, or an empty string if the
  // testbed refused it.
  std::string Add(const char* subsystem, const char* name, const char* parent, std::vector<const char*> attrs,
                  const char* devtype = "usb_device") {
    std::vector<const char*> a = attrs;
    a.push_back(nullptr);
    std::vector<const char*> props = {"DEVTYPE", devtype, nullptr};
    // An empty devtype leaves just the terminator, so the device gets no DEVTYPE property; the
    // platform device below needs this.
    if (!*devtype) props = {nullptr};
    gchar* p = umockdev_testbed_add_devicev(tb, subsystem, name, parent, const_cast<gchar**>(a.data()),
                                            const_cast<gchar**>(props.data()));
    // Building a std::string from a null pointer is undefined, hence the check. The text is copied
    // because the returned buffer must be freed with g_free.
    std::string s = p ? p : "";
    g_free(p);
    return s;
  }
  std::string AddInterface(const std::string& device, const std::string& name, const char* cls, const char* sub,
                           const char* proto) {
    return Add("usb", name.c_str(), device.c_str(),
               {"bInterfaceClass", cls, "bInterfaceSubClass", sub, "bInterfaceProtocol", proto}, "usb_interface");
  }
  // The keyboard of the tests: its class deferred to a keyboard interface.
  std::string AddKeyboard(const char* name, const char* serial) {
    // The product name carries an escape character and a byte that is not valid UTF-8, to exercise
    // the cleaning of device-supplied text.
    const std::string kb =
        Add("usb", name, root.c_str(),
            {"idVendor", "046d", "idProduct", "c31c", "bcdDevice", "6400", "bDeviceClass", "00", "bDeviceSubClass",
             "00", "bDeviceProtocol", "00", "bNumConfigurations", "1", "speed", "1.5", "manufacturer", "Logitech",
             "product", "USB Keyboard\x1b[2J\xff", "serial", serial});
    AddInterface(kb, std::string(name) + ":1.0", "03", "01", "01");
    AddInterface(kb, std::string(name) + ":1.1", "03", "00", "00");
    return kb;
  }
  // Maps a /sys path to the place under the testbed's root directory where its files really lie,
  // so that directories and links can be made there directly.
  std::string RealPath(const std::string& syspath) {
    gchar* dir = umockdev_testbed_get_root_dir(tb);
    std::string s = std::string(dir) + syspath;
    g_free(dir);
    return s;
  }

  UMockdevTestbed* tb = nullptr;
  std::string root;
};

TEST_F(UsbTestbed, PresentDevicesAreReadFromSysfs) {
  AddKeyboard("1-2", "K B&1");
  // A hub, and a storage device behind it whose class is only in its descriptors.
  const std::string hub = Add("usb", "1-3", root.c_str(),
                              {"idVendor", "05e3", "idProduct", "0608", "bDeviceClass", "09", "speed", "480"});
  // No interface entries are added for this device, so nothing but the binary attribute set below
  // can supply its class.
  const std::string storage = Add("usb", "1-3.4", hub.c_str(),
                                  {"idVendor", "0781", "idProduct", "5567", "bcdDevice", "0100", "bDeviceClass", "00",
                                   "bDeviceSubClass", "00", "bNumConfigurations", "1", "speed", "480", "serial",
                                   "4C530001"});
  const auto desc = Descriptors(2, {{8, 6, 0x50}, {8, 6, 0x50}});
  // The binary setter takes a length because the descriptors contain zero bytes, which would end a
  // string.
  umockdev_testbed_set_attribute_binary(tb, storage.c_str(), "descriptors", const_cast<guint8*>(desc.data()),
                                        desc.size());
  // A device under a virtual host controller, and one claimed by a virtual machine.
  const std::string vhci = Add("platform", "vhci_hcd.0", nullptr, {}, "");
  const std::string vroot = Add("usb", "usb3", vhci.c_str(), {"idVendor", "1d6b", "bDeviceClass", "09"});
  Add("usb", "3-1", vroot.c_str(), {"idVendor", "1234", "idProduct", "0001", "bDeviceClass", "00"});
  const std::string vm = Add("usb", "1-5", root.c_str(), {"idVendor", "0e0f", "idProduct", "0001", "bDeviceClass", "ff"});
  const std::string vmIf = AddInterface(vm, "1-5:1.0", "ff", "00", "00");
  std::filesystem::create_directories(RealPath("/sys/bus/usb/drivers/vmware-usb"));
  // In sysfs a bound interface has a "driver" link whose target's last component names the driver;
  // this makes the interface look claimed.
  std::filesystem::create_directory_symlink(RealPath("/sys/bus/usb/drivers/vmware-usb"), RealPath(vmIf) + "/driver");

  USB::Notifications n;
  pu::Register(n);
  Calls calls;
  // Taken before the client is added, so the measured delay can only come out longer than the real
  // one, and the lower bound of 500 ms holds.
  const uint64_t t0 = tarvik::Core::GetMonotonicMs();
  n.AddClient(calls.Client());
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_GE(calls.calls[0].first - t0, 500u);
  const auto map = calls.Map(0);
  std::vector<std::string> ids;
  for (const auto& [id, d] : map) ids.push_back(id);
  // Of seven USB devices, two remain: the hubs, the device below the virtual controller and the
  // claimed one are left out. In the id, the space and the ampersand of "K B&1" become
  // underscores. This must be an ASSERT, since ids is indexed below.
  ASSERT_EQ(ids, (std::vector<std::string>{"USB/VID_046d&PID_c31c&REV_6400&SN_K_B_1",
                                           "USB/VID_0781&PID_5567&REV_0100&SN_4C530001"}));

  // The cast is unchecked; it relies on the entries having been made by the discovery registered
  // above.
  const auto& kb = static_cast<const pu::LinuxDevice&>(*map.at(ids[0]));
  EXPECT_TRUE(kb.IsInputDevice());
  // The device's own class is 00, so 3/1/1 comes from its interface 1.0 and not from 1.1, which
  // has 3/0/0.
  EXPECT_EQ(kb.device_class, 3);
  EXPECT_EQ(kb.device_subclass, 1);
  EXPECT_EQ(kb.device_protocol, 1);
  EXPECT_TRUE(kb.composite);
  EXPECT_EQ(kb.key, "1200000");
  EXPECT_EQ(kb.port, 2);
  EXPECT_EQ(kb.speed, 0);
  EXPECT_EQ(kb.vendor_name, "Logitech");
  // The escape character is dropped while the printable "[2J" after it stays, and the byte 0xff
  // becomes U+FFFD, encoded ef bf bd.
  EXPECT_EQ(kb.product_name, "USB Keyboard[2J\xef\xbf\xbd");
  // Unlike the id, this field keeps the serial as the device gave it.
  EXPECT_EQ(kb.serial_number, "K B&1");
  EXPECT_EQ(kb.configuration_count, 1);
  EXPECT_EQ(kb.root_hub_vendor_id, 0x1d6b);
  EXPECT_EQ(kb.root_hub_product_id, 0x0002);
  EXPECT_EQ(kb.root_hub_release, 0x0606);
  EXPECT_EQ(kb.root_hub_usb_version, 0x0200);
  EXPECT_EQ(kb.root_hub_speed, 2);
  EXPECT_EQ(kb.root_hub_name, "EHCI Host Controller");

  const auto& st = static_cast<const pu::LinuxDevice&>(*map.at(ids[1]));
  EXPECT_FALSE(st.IsInputDevice());
  EXPECT_EQ(st.device_class, 8);
  EXPECT_EQ(st.device_subclass, 6);
  EXPECT_EQ(st.device_protocol, 0x50);
  EXPECT_TRUE(st.composite);
  // "1-3.4" is location 0x01340000, so the hub's port 3 comes before the device's own port 4.
  EXPECT_EQ(st.key, "1340000");
  EXPECT_EQ(st.port, 4);
  EXPECT_EQ(st.speed, 2);
}

// Xlib's default handler ends the process on a protocol error; with this one, a refused request
// shows up as a failed check instead.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// A new mode on the first connected output, the CRTC switched to it and the screen shrunk
// to match: the changes a monitor reconfiguration brings.
bool SwitchToNewMode(Display* dpy, unsigned width, unsigned height) {
  XSetErrorHandler(IgnoreXErrors);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (!res || res->ncrtc < 1 || res->noutput < 1) return false;
  std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  XRRModeInfo info{};
  info.width = width;
  info.height = height;
  // With totals equal to the visible size, the refresh rate is the dot clock over width times
  // height: 28800000 / (800 * 600) = 60 Hz.
  info.dotClock = 60ul * width * height;
  info.hTotal = width;
  info.vTotal = height;
  // The mode info only borrows this text, so name has to outlive the XRRCreateMode call; the
  // length excludes the terminator.
  info.name = name.data();
  info.nameLength = static_cast<unsigned>(name.size());
  const RRMode mode = XRRCreateMode(dpy, root, &info);
  RROutput output = res->outputs[0];
  // The server accepts a mode on a CRTC only if the driven output lists it, so this comes before
  // the switch.
  XRRAddOutputMode(dpy, output, mode);
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, res->crtcs[0]);
  const Status st = XRRSetCrtcConfig(dpy, res, res->crtcs[0], CurrentTime, 0, 0, mode, crtc->rotation, &output, 1);
  XRRFreeCrtcInfo(crtc);
  // The CRTC is switched first because RandR refuses a screen size that no longer contains an
  // active CRTC. The last two arguments are millimetres.
  XRRSetScreenSize(dpy, root, static_cast<int>(width), static_cast<int>(height), 200, 150);
  // Requests are buffered; this waits until the server has handled them all.
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  // Success is 0 here, so the status is compared and not tested for truth.
  return st == Success;
}

// Uevents and a RandR change in one burst give one notification 1500 ms after the last.
TEST_F(UsbTestbed, ArrivalsDeparturesAndDisplayChangeSettleIntoOneCall) {
  if (const std::string missing = vn::test::PrivateXvfb::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  vn::test::PrivateXvfb xvfb(1024, 768);
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  const std::string kb = AddKeyboard("1-2", "KB1");

  USB::Notifications n;
  pu::Register(n);
  std::atomic<int> displayChanges{0};
  // The callback holds references to displayChanges and n, so both are declared before the watcher
  // and outlive it.
  auto watcher = platform::x11::DisplayWatcher::Start(
      [&] {
        ++displayChanges;
        n.ScheduleNotify(1500);
      },
      xvfb.Display());
  ASSERT_TRUE(watcher);
  Calls calls;
  n.AddClient(calls.Client());
  // The initial call must be through before the burst starts, so that the burst accounts for the
  // second call alone.
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_EQ(calls.Map(0).size(), 1u);

  // A new device arrives, the keyboard leaves, 300 ms apart; then the screen changes size.
  const std::string mouse =
      Add("usb", "1-4", root.c_str(),
          {"idVendor", "046d", "idProduct", "c077", "bcdDevice", "7200", "bDeviceClass", "00", "bNumConfigurations",
           "1", "speed", "12", "product", "Mouse"});
  // The interface is in place before the event goes out, so whoever reacts to the event can
  // already read the mouse's class.
  AddInterface(mouse, "1-4:1.0", "03", "01", "02");
  umockdev_testbed_uevent(tb, mouse.c_str(), "add");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Only the event is sent; the test does not take the keyboard out of the testbed.
  umockdev_testbed_uevent(tb, kb.c_str(), "remove");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Display* dpy = XOpenDisplay(xvfb.Display().c_str());
  ASSERT_NE(dpy, nullptr);
  const int before = displayChanges.load();
  ASSERT_TRUE(SwitchToNewMode(dpy, 800, 600));
  XCloseDisplay(dpy);
  // The watcher saw the change (waited for, bounded).
  for (int i = 0; i < 500 && displayChanges.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Read after the polling loop, so it may lie up to about one 20 ms step after the change was
  // seen; the tolerance below absorbs that.
  const uint64_t last = tarvik::Core::GetMonotonicMs();
  ASSERT_GT(displayChanges.load(), before);

  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_GE(calls.calls[1].first - last + 50, 1500u);  // 50 ms: the event reached us before `last`
  const auto map = calls.Map(1);
  ASSERT_EQ(map.size(), 1u);
  // The mouse has no serial attribute, so its id ends after the revision.
  EXPECT_EQ(map.begin()->first, "USB/VID_046d&PID_c077&REV_7200");
  EXPECT_TRUE(map.begin()->second->IsInputDevice());
  // Nothing else is to come: the burst's events all came before the last schedule.
  EXPECT_FALSE(n.IsNotifyPending());
  EXPECT_EQ(calls.Count(), 2u);
  watcher->Stop();
}

}  // namespace
