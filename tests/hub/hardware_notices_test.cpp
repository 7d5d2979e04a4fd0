// Hardware notices through the hub module with the system's services and the program's
// platform layers (udev and RandR, registered as the program registers them): a monitor
// added on the host's X server (xrandr --setmonitor on a private Xvfb) reaches a viewer of
// the host as a new monitor list, and a USB arrival played by umockdev reaches the hub's
// published device set. Runs under umockdev's preload (the test's emulator).
#include <gtest/gtest.h>
#include <libudev.h>
#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/usb/UsbDiscovery.h"
#include "platform/x11/DisplayWatcher.h"
#include "rdc/host/RDCServer.h"
#include "rdc/protocol/Messages.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/HostHarness.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/Wait.h"
#include "tests/support/TempDir.h"

namespace {

using kelmark::vn2::hubmodule::HubModule;
using kelmark::vn2::hubmodule::Services;
using vn::test::Eventually;
using vn::test::ScriptedViewer;

std::string AddUsb(UMockdevTestbed* tb, const char* name, const char* parent, std::vector<const char*> attrs) {
  attrs.push_back(nullptr);
  const char* props[] = {"DEVTYPE", "usb_device", nullptr};
  gchar* p = umockdev_testbed_add_devicev(tb, "usb", name, parent, const_cast<gchar**>(attrs.data()),
                                          const_cast<gchar**>(props));
  std::string s = p ? p : "";
  g_free(p);
  return s;
}

TEST(HardwareNotices, DisplayAndUsbChangesReachTheViewerAndThePublishedDevices) {
  if (const std::string missing = vn::test::PrivateXvfb::Missing(); !missing.empty()) GTEST_SKIP() << missing;
  UMockdevTestbed* tb = umockdev_testbed_new();
  const std::string root = AddUsb(tb, "usb1", nullptr, {"idVendor", "1d6b", "idProduct", "0002", "bDeviceClass", "09",
                                                        "speed", "480", "bNumConfigurations", "1"});
  {
    udev* u = udev_new();
    udev_device* d = udev_device_new_from_syspath(u, root.c_str());
    const bool mocked = d != nullptr;
    if (d) udev_device_unref(d);
    udev_unref(u);
    if (!mocked) {
      g_object_unref(tb);
      GTEST_SKIP() << "not running under umockdev-wrapper";
    }
  }
  vn::test::PrivateXvfb xvfb(1024, 768);
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start";
  vn::test::ScopedEnv display("DISPLAY", xvfb.Display());
  vn::test::TempDir runtime;
  vn::test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  vn::test::LogCapture log;

  // The host with a viewer attached, as a session with this computer has it; the module
  // below hosts on it.
  auto server = RDCServer::Create();
  server->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
  auto viewer = std::make_shared<ScriptedViewer>();
  server->StartConnection(server->AttachConnection({}), viewer->HostEnd(), 10);
  ASSERT_TRUE(viewer->WaitForCount<kelmark::rdc::protocol::Monitors>(1));
  ASSERT_EQ(viewer->Of<kelmark::rdc::protocol::Monitors>().back().monitors.size(), 1u);

  // The program's start: the platform layers on the notifier, the module with the system's
  // services; the hub's start makes it the notifier's client.
  platform::usb::Register(tarvik::USB::Notifications::Get());
  platform::x11::RegisterDisplayNotices(tarvik::USB::Notifications::Get());
  HubModule module(Services::CreateSystem(), [server] { return server; });
  module.hub().start();

  // A second monitor on the host's X server.
  ASSERT_EQ(std::system(("xrandr --display " + xvfb.Display() + " --setmonitor extra 512/135x384/101+512+0 none").c_str()),
            0);
  ASSERT_TRUE(Eventually([&] {
    const auto lists = viewer->Of<kelmark::rdc::protocol::Monitors>();
    return !lists.empty() && lists.back().monitors.size() == 2;
  })) << viewer->Of<kelmark::rdc::protocol::Monitors>().back().monitors.size();

  // A USB device arrives.
  const std::string mouse = AddUsb(tb, "1-4", root.c_str(),
                                   {"idVendor", "046d", "idProduct", "c077", "bcdDevice", "7200", "bDeviceClass", "00",
                                    "bNumConfigurations", "1", "speed", "12", "product", "Mouse"});
  umockdev_testbed_uevent(tb, mouse.c_str(), "add");
  EXPECT_TRUE(Eventually([&] { return log.Contains("usb devices: 1 added, 0 removed"); }));

  module.stop();
  server->Stop();
  g_object_unref(tb);
}

}  // namespace
