// Veltrane Operator: the program. One instance per user; a later start hands its link to the
// running one and exits. The terms gate comes first, then logging, then the shell's start-up;
// quitting (also by SIGTERM or SIGINT) tears the session down before the event loop ends.
#include <QApplication>
#include <QDesktopServices>
#include <QMainWindow>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LogSetup.h"
#include "app/SingleInstance.h"
#include "app/TerminationSignals.h"
#include "app/shell/StartupTerms.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/UserDefaults.h"
#include "platform/usb/UsbDiscovery.h"
#include "platform/x11/DisplayWatcher.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/nfs/VirtualDrive.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Child windows are placed by the program itself, which Wayland does not allow.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication qapp(argc, argv);
  const auto& info = platform::bundle::Get();
  QApplication::setApplicationName(QString::fromStdString(info.bundleName));
  QApplication::setApplicationVersion(QString::fromStdString(info.shortVersion + "." + info.bundleVersion));

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const QString first = args.empty() ? QString() : QString::fromStdString(args.front());

  AppDelegate& app = AppDelegate::Shared();
  // A running instance takes the link (none: it shows its window) and this start ends.
  vn::app::SingleInstance instance(vn::app::SingleInstance::SocketPath());
  if (instance.sendToRunning(first)) return 0;
  instance.listen([&app](const QString& argument) {
    if (argument.isEmpty()) {
      if (app.window) app.window->show();
      app.reloadLayout();
    } else {
      app.openUrls({argument});
    }
  });

  app.openUrlHook = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  app.updateCheckHook = [](bool foreground) {
    TLOG.Info("update check (%s): this build has no updater", foreground ? "foreground" : "background");
  };
  bool terminating = false;
  auto quit = [&app, &terminating](bool askFirst) {
    if (terminating) return;
    terminating = app.requestTermination([] { QCoreApplication::exit(0); }, 10000, askFirst);
  };
  app.terminateHook = [quit] { quit(true); };
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&qapp, &QGuiApplication::lastWindowClosed, &app, [&app] { app.terminateHook(); });

  int rc = 0;
  app.userDefaults = platform::ui::UserDefaults::Shared();
  if (!vn::app::TermsDialog::Accept(app.userDefaults, app.openUrlHook)) {
    // Declined: nothing started, the teardown finds nothing to close.
    app.terminateHook();
    rc = QApplication::exec();
    app.applicationWillTerminate();
    return rc;
  }

  // From here on SIGTERM and SIGINT quit through the same teardown, without asking.
  auto signalQuit = vn::app::TerminationSignals::Install([quit](int signal) {
    TLOG.Info("signal %d: quitting", signal);
    quit(false);
  });
  const std::string logFile = vn::app::SetupLogging();
  // Hardware-change notices for the notifier's client: USB devices from udev, display
  // changes from RandR.
  platform::usb::Register(tarvik::USB::Notifications::Get());
  platform::x11::RegisterDisplayNotices(tarvik::USB::Notifications::Get());
  // Remote file lists are offered on the pasteboard only where their volume can be mounted.
  TLOG.Info("Virtual drive %s", kelmark::rdc::InstallVirtualDriveFactory() ? "available" : "unavailable");
  // Viewer sessions show each remote monitor in a window of its own, with the system clipboard.
  RDCClientFrontend::InstallAsDefault();
  std::printf("%s %s.%s: log written to %s\n", info.bundleName.c_str(), info.shortVersion.c_str(),
              info.bundleVersion.c_str(), logFile.c_str());

  app.applicationDidFinishLaunching(args);
  rc = QApplication::exec();
  app.applicationWillTerminate();
  return rc;
}
