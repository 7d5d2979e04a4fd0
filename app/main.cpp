// Veltrane Operator: the program. One instance per user; a later start hands its link to the
// running one and exits. The terms gate comes first, then logging, then the shell's start-up;
// quitting (also by SIGTERM or SIGINT) tears the session down before the event loop ends.
//
// This function is the composition root. What it makes, in order, and who owns it:
//  1. the Qt application (this frame);
//  2. the single-instance listener (this frame): a later start hands its link to it and
//     ends before anything below is made;
//  3. the shell, AppDelegate (this frame), handed at construction the user defaults, the UI
//     model, the quick-connect backend, the way to this computer's host service, the
//     browser hook and its terminate hook; the listener forwards later starts' links to it.
//     It makes its area controllers (main window and workspace, toolbar, start-up timers and
//     lifecycle, status pages and banner, …) and hands each the operations its controls
//     trigger; the controllers own the widgets of their area (the workspace controller the
//     main window itself, made at start-up), which the main window holds as Qt children.
//     Nothing looks the shell up: what needs it is handed it here. The terms gate runs with it;
//     what is made only once the terms are accepted (4-6) is handed to it afterwards;
//  4. the updater (this frame), its hooks pointed at the shell, handed to the shell as its
//     update check;
//  5. the hub module with the system's services (this frame), which owns Hub, Protocol,
//     Connections and Nodes and their threads; handed to the shell (useHubModule), which
//     gives it back (useHubModule(nullptr)) before main returns;
//  6. the chat session (this frame), logging in through the hub module; handed to the shell
//     (useChatSession), taken back before it goes; its bridge to the shell is made by the
//     shell's start-up;
//  7. the virtual drive: a factory installed into rdc that makes one drive per remote file
//     list; each drive is owned by the viewer session it serves; why there is none, if so,
//     is handed to the shell for the file-transfer hint;
//  8. the viewer front end, installed as rdc's default.
// Torn down in reverse: the shell's teardown (requestTermination, then
// applicationWillTerminate) logs the chat session out and closes and stops the hub module
// while the event loop still runs; when main returns, the chat session, the hub module, the
// updater, the shell (with its controllers and the main window it made), the listener and
// the Qt application go, in that order.
#include <QApplication>
#include <QMainWindow>
#include <QUrl>

#include <csignal>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/LaunchFlow.h"
#include "app/LogSetup.h"
#include "app/Model.h"
#include "app/SingleInstance.h"
#include "app/StorageNotice.h"
#include "app/TerminationSignals.h"
#include "app/shell/LifecyclePresenter.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/shell/Updater.h"
#include "app/shell/StartupTerms.h"
#include "app/views/LinkOpener.h"
#include "chat/Backend.h"
#include "chat/Session.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/UserDefaults.h"
#include "platform/usb/UsbDiscovery.h"
#include "platform/x11/DisplayWatcher.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/host/RDCServer.h"
#include "rdc/nfs/VirtualDrive.h"

int main(int argc, char** argv) {
  // A launch link in the arguments carries a login token: the process's command line is
  // wiped at once, and Qt reads a copy.
  std::vector<std::string> given = vn::app::TakeArguments(argc, argv);
  std::vector<char*> qtArgv;
  for (auto& a : given) qtArgv.push_back(a.data());
  qtArgv.push_back(nullptr);
  int qtArgc = static_cast<int>(given.size());

  std::signal(SIGPIPE, SIG_IGN);
  // Child windows are placed by the program itself, which Wayland does not allow.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication qapp(qtArgc, qtArgv.data());
  const auto& info = platform::bundle::Get();
  QApplication::setApplicationName(QString::fromStdString(info.bundleName));
  QApplication::setApplicationVersion(QString::fromStdString(info.version));

  std::vector<std::string> args;
  // What Qt left of the arguments (it takes out options of its own).
  for (int i = 1; i < qtArgc; ++i) args.emplace_back(qtArgv[i]);
  const QString first = args.empty() ? QString() : QString::fromStdString(args.front());

  // A relaunch after an update: the process it replaces ends first (and frees the instance).
  vn::app::Updater::WaitForPreviousProcess();
  // A running instance takes the link (none: it shows its window) and this start ends.
  vn::app::SingleInstance instance(vn::app::SingleInstance::SocketPath());
  if (instance.sendToRunning(first)) return 0;

  // A folder that stops taking writes (a full disk) is told once, from here on.
  vn::app::StorageNotice storageNotice;

  // Quitting runs the shell's teardown once; the event loop ends after it.
  bool terminating = false;
  auto quit = [&terminating](AppDelegate& shell, bool askFirst) {
    if (terminating) return;
    terminating = shell.lifecycleFlow().requestTermination([] { QCoreApplication::exit(0); }, 10000, askFirst);
  };
  // The UI model, which the shell fills and whose chats the chat panel shows; it outlives
  // the shell.
  auto model = std::make_shared<Model>();
  // This computer's host server, made on first use; the shell and the hub module ask it here.
  const auto hostServer = [] { return RDCServer::Instance(); };
  // The shell. Its terminate hook names the shell itself: it is called only once the shell
  // is made (closing the window, Quit, the error page's buttons), and asks first.
  AppDelegate app(AppDelegate::Collaborators{
      .userDefaults = platform::ui::UserDefaults::Shared(),
      .model = model,
      .quickConnectBackend = &kelmark::vn2::chat::Backend::Instance(),
      .hostServer = hostServer,
      .openUrl = [](const QUrl& url) { vn::app::OpenLinkInBrowser(url, QApplication::activeWindow()); },
      .terminate = [&app, quit] { quit(app, true); },
  });
  instance.listen([&app](const QString& argument) {
    if (argument.isEmpty()) {
      app.showMainWindow();
      app.reloadLayout();
    } else {
      app.session().openUrls({argument});
    }
  });
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(&qapp, &QGuiApplication::lastWindowClosed, &app, [&app] { app.terminateHook(); });

  int rc = 0;
  if (!vn::app::TermsDialog::Accept(app.userDefaults, app.openUrlHook)) {
    // Declined: nothing started, the teardown finds nothing to close.
    app.terminateHook();
    rc = QApplication::exec();
    app.applicationWillTerminate();
    return rc;
  }

  // From here on SIGTERM and SIGINT quit through the same teardown, without asking.
  auto signalQuit = vn::app::TerminationSignals::Install([&app, quit](int signal) {
    TLOG.Info("signal %d: quitting", signal);
    quit(app, false);
  });
  // The updater, started at once: a background check now and every 24 hours.
  vn::app::UpdaterHooks updaterHooks;
  updaterHooks.willRelaunch = [&app] { app.lifecycleFlow().updaterWillRelaunch(); };
  updaterHooks.relaunch = [&app, quit](const std::filesystem::path& exe) {
    if (!vn::app::Updater::SpawnNext(exe)) {
      app.lifecycleFlow().updaterRelaunchFailed();
      return false;
    }
    quit(app, false);
    return true;
  };
  // Installing relaunches the program: while a customer is connected the operator is asked
  // first, as Quit asks.
  updaterHooks.confirmInstall = [&app] { return app.confirmTermination(); };
  updaterHooks.openUrl = app.openUrlHook;
  // The offer belongs to the main window: over it, raised with it.
  updaterHooks.dialogParent = [&app]() -> QWidget* { return app.mainWindow(); };
  vn::app::Updater updater(vn::app::UpdaterEnvironment::FromProcess, updaterHooks, app.userDefaults);
  // Made after the shell (its hooks call into it): handed to the shell here, taken back before
  // it goes.
  app.updateCheckHook = [&updater](bool foreground) { updater.checkForUpdates(foreground); };
  const std::string logFile = vn::app::SetupLogging();
  // Hardware-change notices for the notifier's client: USB devices from udev, display
  // changes from RandR.
  platform::usb::Register(tarvik::USB::Notifications::Get());
  platform::x11::RegisterDisplayNotices(tarvik::USB::Notifications::Get());
  // The hub module with the system's services: it maps the peer-to-peer port on the LAN's
  // gateways while logged in, and is the notifier's client from the start of the hub.
  // Stopped by the teardown, gone when main returns.
  namespace hub = kelmark::vn2::hubmodule;
  auto hubModule = std::make_unique<hub::HubModule>(hub::Services::CreateSystem(), hostServer);
  if (&hub::HubModule::instance() != hubModule.get()) TLOG.Error("hub module: another one serves the process");
  app.useHubModule(hubModule.get());  // made after the shell: handed in here
  // The chat session, logging in through this hub module, handed to the shell; logged out by
  // the teardown, closed before the hub module goes.
  kelmark::vn2::chat::Session chatSession(*hubModule);
  app.useChatSession(&chatSession);
  // Remote file lists are offered on the pasteboard only where their volume can be mounted;
  // elsewhere the operator is told why (the file-transfer hint, the log).
  app.workspacePresenter().setVirtualDriveUnavailable(kelmark::rdc::InstallVirtualDriveFactory());
  if (app.workspacePresenter().virtualDriveUnavailable().empty())
    TLOG.Info("Virtual drive available");
  else
    TLOG.Warning("Virtual drive unavailable: %s", app.workspacePresenter().virtualDriveUnavailable().c_str());
  // Viewer sessions show each remote monitor in a window of its own, with the system clipboard.
  RDCClientFrontend::InstallAsDefault();
  std::printf("%s %s: log written to %s\n", info.bundleName.c_str(), platform::bundle::VersionText().c_str(),
              logFile.c_str());

  // The check at launch starts once the main window is up, so its offer comes over it.
  app.applicationDidFinishLaunching(args);
  // Storage notices from here on are dialogs of the main window.
  storageNotice.setWindow(app.mainWindow());
  updater.start();
  rc = QApplication::exec();
  app.applicationWillTerminate();
  app.updateCheckHook = nullptr;
  app.useChatSession(nullptr);
  app.useHubModule(nullptr);
  return rc;
}
