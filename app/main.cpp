// Veltrane Operator: start-up. For now the program configures logging, writes its banner
// and exits; the application window comes with the user interface.
#include <csignal>
#include <cstdio>

#include "app/LogSetup.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/bundle/Bundle.h"
#include "platform/usb/UsbDiscovery.h"
#include "platform/x11/DisplayWatcher.h"
#include "rdc/nfs/VirtualDrive.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string logFile = vn::app::SetupLogging();
  // Hardware-change notices for the notifier's client: USB devices from udev, display
  // changes from RandR.
  platform::usb::Register(tarvik::USB::Notifications::Get());
  platform::x11::RegisterDisplayNotices(tarvik::USB::Notifications::Get());
  const auto& info = platform::bundle::Get();
  TLOG.Info("============ %s %s.%s ============", info.bundleName.c_str(), info.shortVersion.c_str(),
            info.bundleVersion.c_str());
  // Remote file lists are offered on the pasteboard only where their volume can be mounted.
  TLOG.Info("Virtual drive %s", kelmark::rdc::InstallVirtualDriveFactory() ? "available" : "unavailable");
  std::printf("%s %s.%s: log written to %s\n", info.bundleName.c_str(), info.shortVersion.c_str(),
              info.bundleVersion.c_str(), logFile.c_str());
  return 0;
}
