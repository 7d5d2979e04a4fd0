// Device ids, input-device rule and the hardware-change notifier's registry and timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "tests/support/FakeUsbDevice.h"
#include "tests/support/TempDir.h"
#include "tests/support/UsbClientCalls.h"

namespace USB = tarvik::USB;
using vn::test::FakeUsbDevice;

namespace {

TEST(UsbIds, MakeDeviceIdInEachSuffixMode) {
  const std::string s300(300, 'S');
  struct Case {
    int mode;
    std::string serial, key, id;
  };
  const Case cases[] = {
      {0, "ABC", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_ABC"},
      {0, "", "1230000", "USB/VID_05ac&PID_8262&REV_0100"},
      {5, "ABC", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_ABC"},  // unknown modes act as 0
      {1, "", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_/1230000"},
      {1, "ABC", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_ABC"},
      {2, "ABC", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_ABC/1230000"},
      {2, "", "1230000", "USB/VID_05ac&PID_8262&REV_0100&SN_/1230000"},
      {0, s300, "1", "USB/VID_05ac&PID_8262&REV_0100&SN_" + std::string(255, 'S')},
      {2, s300, "1", "USB/VID_05ac&PID_8262&REV_0100&SN_" + std::string(255, 'S') + "/1"},
      // Hostile serials cannot add fields, ports, spaces or bad bytes to an id.
      {0, "A B&PID_0000", "1", "USB/VID_05ac&PID_8262&REV_0100&SN_A_B_PID_0000"},
      {0, "X/USBPORT9", "1", "USB/VID_05ac&PID_8262&REV_0100&SN_X_USBPORT9"},
      {0, std::string("a\x01\tb\x7f\xc3\xa9", 7), "1", "USB/VID_05ac&PID_8262&REV_0100&SN_a__b___"},
      {0, "0123-ABCD_ef.9", "1", "USB/VID_05ac&PID_8262&REV_0100&SN_0123-ABCD_ef.9"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(USB::MakeDeviceId(0x05ac, 0x8262, 0x0100, c.serial, c.key, c.mode), c.id) << c.mode << " " << c.serial;
}

TEST(UsbIds, ParseDeviceId) {
  struct Case {
    std::string id;
    bool ok;
    uint16_t vid, pid, rel;
    std::string serial, port;
  };
  // The caller's values going in: vid 1, pid 2, release 3, serial "old", port "oldport".
  const Case cases[] = {
      {"USB/VID_05ac&PID_8262&REV_0100&SN_ABC/USBPORT1.2", true, 0x05ac, 0x8262, 0x0100, "ABC", "USBPORT1.2"},
      {"USB/VID_05ac&PID_8262&REV_0100&SN_ABC", true, 0x05ac, 0x8262, 0x0100, "ABC", "oldport"},
      {"USB/VID_05ac&PID_8262&REV_0100", true, 0x05ac, 0x8262, 0x0100, "", "oldport"},
      {"USB/VID_05ac&PID_zz", true, 0x05ac, 2, 3, "", "oldport"},
      {"USB/", true, 1, 2, 3, "", "oldport"},
      {"USB/VID_1&PID_2&REV_3&SN_a b", true, 1, 2, 3, "a", "oldport"},
      {"USB/VID_1&PID_2&REV_3&SN_" + std::string(400, 'x'), true, 1, 2, 3, std::string(255, 'x'), "oldport"},
      {"COM/ttyS0", false, 1, 2, 3, "old", "oldport"},
      {"usb/VID_05ac", false, 1, 2, 3, "old", "oldport"},
  };
  for (const Case& c : cases) {
    uint16_t vid = 1, pid = 2, rel = 3;
    std::string serial = "old", port = "oldport";
    EXPECT_EQ(USB::ParseDeviceId(c.id, vid, pid, rel, serial, port), c.ok) << c.id;
    EXPECT_EQ(vid, c.vid) << c.id;
    EXPECT_EQ(pid, c.pid) << c.id;
    EXPECT_EQ(rel, c.rel) << c.id;
    EXPECT_EQ(serial, c.serial) << c.id;
    EXPECT_EQ(port, c.port) << c.id;
  }

  std::string port;
  EXPECT_EQ(USB::MakeComId("ttyUSB0"), "COM/ttyUSB0");
  EXPECT_TRUE(USB::ParseComId("COM/ttyUSB0 rest", port));
  EXPECT_EQ(port, "ttyUSB0");
  EXPECT_FALSE(USB::ParseComId("COM/", port));
  EXPECT_FALSE(USB::ParseComId("USB/VID_0001", port));
  EXPECT_EQ(USB::NormalizeDeviceId("COM/ttyS1"), "COM/ttyS1");
  EXPECT_EQ(USB::NormalizeDeviceId("USB/VID_05ac&PID_8262&REV_0100&SN_ABC"), "USB/VID_05ac&PID_8262&REV_0100");
}

TEST(UsbIds, DeviceRoundTripAndInputRule) {
  auto d = FakeUsbDevice::Make("1230000", 0x05ac, 0x8262, "ABC");
  FakeUsbDevice back;
  back.SetFromId(d->GetId());
  EXPECT_EQ(back.vendor_id, 0x05ac);
  EXPECT_EQ(back.product_id, 0x8262);
  EXPECT_EQ(back.release, 0x0100);
  EXPECT_EQ(back.serial_number, "ABC");

  struct Case {
    uint8_t cls, protocol;
    uint16_t vendor;
    bool input;
  };
  for (const Case& c : {Case{3, 1, 0x0403, true}, Case{3, 2, 0x465A, true}, Case{3, 0, 0x0403, false},
                        Case{3, 0, 0x465A, false}, Case{3, 0, 0x046d, true}, Case{8, 1, 0x046d, false},
                        Case{0, 1, 0x046d, false}}) {
    FakeUsbDevice dev;
    dev.device_class = c.cls;
    dev.device_protocol = c.protocol;
    dev.vendor_id = c.vendor;
    EXPECT_EQ(dev.IsInputDevice(), c.input) << int(c.cls) << "/" << int(c.protocol) << "/" << c.vendor;
  }
}

TEST(UsbIds, CleanDeviceText) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"Keyboard K120", "Keyboard K120"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"},
                        Case{"a\nb\x1b[31m\x7f", "ab[31m"}, Case{"bad\xff", "bad\xef\xbf\xbd"},
                        Case{"over\xc0\xaflong", "over\xef\xbf\xbd\xef\xbf\xbdlong"},
                        Case{"c1\xc2\x85x", "c1x"}, Case{"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
                        Case{"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}})
    EXPECT_EQ(USB::CleanDeviceText(c.in), c.out) << c.in;
}

// The mode is read at its first use in the process, which an earlier test of this binary may
// have made: the check runs in a fresh process (the threadsafe death-test style runs this
// binary again for this test alone), which exits 0 when every step held.
TEST(UsbIds, SuffixModeIsReadOncePerProcess) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vn::test::TempDir dir;
        vn::test::ScopedEnv home("VN_CONFIG_HOME", dir.path().string());
        tarvik::Config::SetInt("id_usb_suffix", 2, false);
        const int first = USB::IdSuffixMode();
        auto d = FakeUsbDevice::Make("1230000", 1, 2);
        tarvik::Config::SetInt("id_usb_suffix", 0, false);
        const int later = USB::IdSuffixMode();
        const std::string id = d->GetId();
        std::fprintf(stderr, "mode %d, then %d; id %s\n", first, later, id.c_str());
        std::_Exit(first == 2 && later == 2 && id == "USB/VID_0001&PID_0002&REV_0100&SN_/1230000" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

using Calls = vn::test::UsbClientCalls;

TEST(UsbNotifier, PresentDevicesReachTheClientOnce) {
  USB::Notifications n;
  int starts = 0;
  n.AddPlatformStarter([&](USB::Notifications& self) {
    ++starts;
    for (auto key : {"1200000", "1300000"}) {
      auto d = FakeUsbDevice::Make(key, 0x046d, 0xc31c);  // two of a kind without serials
      self.DeviceAppeared(d);
    }
    auto other = FakeUsbDevice::Make("2100000", 0x0781, 0x5567, "SER1");
    self.DeviceAppeared(other);
  });
  Calls calls;
  const uint64_t t0 = tarvik::Core::GetMonotonicMs();
  n.AddClient(calls.Client());
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_GE(calls.calls[0].first - t0, 500u);
  EXPECT_LT(calls.calls[0].first - t0, 1500u);  // the first notice is not held back by arrivals
  const auto& map = calls.calls[0].second;
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("USB/VID_046d&PID_c31c&REV_0100")->GetKey(), "1300000");  // the later key wins
  EXPECT_TRUE(map.count("USB/VID_0781&PID_5567&REV_0100&SN_SER1"));
  // A second client replaces the first; the platform is not started again.
  Calls second;
  n.AddClient(second.Client());
  ASSERT_TRUE(second.WaitFor(1));
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(calls.Count(), 1u);
}

TEST(UsbNotifier, BurstFromSeveralThreadsGivesOneCall) {
  USB::Notifications n;
  Calls calls;
  n.AddClient(calls.Client());
  ASSERT_TRUE(calls.WaitFor(1));
  // Arrivals and departures from two threads and a display notice last.
  std::atomic<uint64_t> last{0};
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) {
      auto d = FakeUsbDevice::Make("a" + std::to_string(i), 1, static_cast<uint16_t>(i));
      n.DeviceAppeared(d);
    }
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) {
      auto d = FakeUsbDevice::Make("b" + std::to_string(i), 2, static_cast<uint16_t>(i));
      n.DeviceAppeared(d);
      n.DeviceDisappeared("b" + std::to_string(i));
      n.DeviceDisappeared("never-there");
    }
  });
  a.join();
  b.join();
  // Read before scheduling: read after, the clock may already show the next millisecond.
  last = tarvik::Core::GetMonotonicMs();
  n.ScheduleNotify(1500);
  ASSERT_TRUE(calls.WaitFor(2));
  EXPECT_GE(calls.calls[1].first - last, 1500u);
  EXPECT_EQ(calls.calls[1].second.size(), 20u);
  // Nothing else is to come: every arrival and departure went before the last schedule.
  EXPECT_FALSE(n.IsNotifyPending());
  EXPECT_EQ(calls.Count(), 2u);
}

// A holder that keeps returning devices for itself and lets departed ones go on request.
struct Holder : tarvik::BaseDevice::Attachment {
  bool claimReturn = true;
  std::function<void()> release;
  int returned = 0;
  void OnDeviceReturned(bool& handled) override {
    ++returned;
    handled = claimReturn;
  }
  void OnDeviceGone(std::function<void()> released) override { release = std::move(released); }
};

TEST(UsbNotifier, AttachedDevices) {
  USB::Notifications n;
  int rescans = 0;
  n.SetRescan([&] { ++rescans; });
  Holder holder;
  auto held = FakeUsbDevice::Make("10", 1, 1, "H");
  n.DeviceAppeared(held);
  held->attachment = &holder;

  // A device returning under the key of an attached one: the holder takes it.
  auto again = FakeUsbDevice::Make("10", 1, 1, "NEW");
  auto caller = again;
  n.DeviceAppeared(caller);
  EXPECT_EQ(holder.returned, 1);
  EXPECT_EQ(caller, held);  // the caller now holds the registered device

  // Leaving: nothing happens until the holder lets go; then a rescan.
  n.DeviceDisappeared("10");
  ASSERT_TRUE(holder.release);
  EXPECT_EQ(rescans, 0);
  holder.release();
  EXPECT_EQ(rescans, 1);

  Calls calls;
  n.AddClient(calls.Client());
  ASSERT_TRUE(calls.WaitFor(1));
  EXPECT_TRUE(calls.calls[0].second.empty());
}

TEST(UsbNotifier, SyncDevices) {
  USB::Notifications n;
  for (auto key : {"1", "2"}) {
    auto d = FakeUsbDevice::Make(key, 1, 1, key);
    n.DeviceAppeared(d);
  }
  USB::DeviceMap current{{"2", FakeUsbDevice::Make("2", 1, 1, "2b")}, {"3", FakeUsbDevice::Make("3", 1, 1, "3")}};
  n.SyncDevices(current);
  Calls calls;
  n.AddClient(calls.Client());
  ASSERT_TRUE(calls.WaitFor(1));
  std::vector<std::string> ids;
  for (const auto& [id, d] : calls.calls[0].second) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"USB/VID_0001&PID_0001&REV_0100&SN_2b", "USB/VID_0001&PID_0001&REV_0100&SN_3"}));
}

}  // namespace
