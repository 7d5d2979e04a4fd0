/*
 * Builds the shell's controllers and presenters, joins them through callbacks, and passes the
 * program's entry points on to the presenter that handles them. A user's action typically leaves a
 * controller through a callback, crosses the shell and ends in a presenter. The parts share the
 * selection state and the model. The chat session and the hub module can be handed in after
 * construction, so they are reached through getters that look up the current pointer and end the
 * process when there is none. On destruction the window goes first, then the chat bridge is
 * released.
 */
#include "app/AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QMainWindow>
#include <QUrl>

#include <cassert>
#include <cstdlib>

#include "app/Model.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/shell/AccessPresenter.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/LifecyclePresenter.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/QuickConnectController.h"
#include "app/shell/QuickConnectPresenter.h"
#include "app/shell/QuickConnectFlow.h"
#include "app/views/QuickConnectViews.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/Selection.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "app/shell/WindowBehaviourPresenter.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "chat/Session.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"

namespace {
// A collaborator the shell needs was never handed in: a programming error of its maker.
[[noreturn]] void Missing(const char* what) {
  // Logged before the assert, so the name of the missing collaborator is on record in every build.
  // With NDEBUG the assert compiles to nothing, and abort() then keeps the caller from going on to
  // dereference a null pointer.
  TLOG.Error("shell: no %s was handed in", what);
  assert(false && "a collaborator of the shell is missing");
  std::abort();
}
}  // namespace

// The order of construction matters: a part passed as a reference, such as *statusPages_, must
// already exist, while a callback captures only this and looks its members up when it runs. That
// is how parts that need each other are joined: quickConnect_ is made before quickConnectFlow_,
// yet its callback names it. No callback may run a part that isn't made yet, so none that needs a
// later member can be called from a constructor here. Without a model handed in, the shell makes
// its own.
AppDelegate::AppDelegate(Collaborators collaborators)
    : userDefaults(std::move(collaborators.userDefaults)),
      openUrlHook(std::move(collaborators.openUrl)),
      updateCheckHook(std::move(collaborators.updateCheck)),
      terminateHook(std::move(collaborators.terminate)),
      model_(collaborators.model ? std::move(collaborators.model) : std::make_shared<Model>()),
      hubModule_(collaborators.hubModule),
      chatSession_(collaborators.chatSession) {
  VN_CHECK_MAIN_THREAD();
  // Ends the application: the termination steps handed in, else the main loop quits.
  const auto terminate = [this] {
    // The hook is read at the time of the call, so one set or replaced after construction takes
    // effect in every presenter that was given this function.
    if (terminateHook) terminateHook();
    else QApplication::quit();
  };
  // The services reach the hub module and the chat session handed in by the time they are used.
  services_ = std::make_unique<vn::app::ShellServices>(vn::app::ShellServices::Over(
      [this]() -> kelmark::vn2::hubmodule::HubModule& { return hubModule(); },
      [this]() -> kelmark::vn2::chat::Session& { return chatSession(); }));
  services_->isOwnMessageEntry = [this](QAction* entry) {
    // A null entry and an entry without the message id property both give an empty id, which the
    // next check answers with false before any chat is looked up.
    const std::string id =
        entry ? entry->property(vn::app::kMessageIdProperty).toString().toStdString() : std::string();
    if (id.empty()) return false;
    // Looks in the chat of the client selected now, not the one selected when the menu entry was
    // made. An id that this chat doesn't hold gives false.
    auto message = model_->chatForUser(state_.clientId)->message(id);
    return message && message->isMyMessage();
  };
  // Made early because the toolbar's, the menu's and later presenters' callbacks or areas use it.
  // Its own hooks name toolbar_ and statusPages_, which don't exist yet, so they may run only once
  // those are made.
  viewSettings_ = std::make_unique<vn::app::ViewSettingsPresenter>(
      state_, *model_, *services_,
      vn::app::ViewSettingsPresenter::Hooks{
          .defaults = [this]() -> platform::ui::UserDefaults& { return defaults(); },
          .reloadLayout = [this] { reloadLayout(); },
          .switchMonitor = [this](const std::string& userId, const std::string& nodeId,
                                  int64_t monitorId) { switchMonitor(userId, nodeId, monitorId); },
          .switchChat = [this] { toolbar_->clickChatSwitch(); },
          .chatOn = [this] { return toolbar_->chatOn(); },
          .accessStripShown = [this] { return statusPages_->stripShown(); },
      });
  using vn::app::ErrorAction;
  // The areas get what their controls do from the shell's own operations.
  statusPages_ = std::make_unique<vn::app::StatusPagesController>(
      vn::app::StatusPagesActions{
          .grant = [this] { access_->grant(); },
          .deny = [this] { access_->deny(); },
          .revoke = [this] { access_->revoke(); },
          .errorAction = [this](ErrorAction action) { status_->runErrorAction(action); },
      });
  // The chat session is looked up for each message sent or deleted, so the panel can be built
  // before main hands the session in. The result of SendMessage goes back to the panel.
  chatPanel_ = std::make_unique<vn::app::ChatPanelController>(vn::app::ChatPanelActions{
      .send = [this](const std::string& piece) { return chatSession().SendMessage(piece); },
      .deleteMessages = [this](const std::vector<std::string>& ids) { chatSession().DeleteMessages(ids); },
      .canSendMessages = [this] { return status_->canSendMessages(); },
      .updateChatLayout = [this] { workspacePresenter_->updateChatLayout(); },
  });
  mainMenu_ = std::make_unique<vn::app::MainMenuController>(vn::app::MainMenuActions{
      .endSession = [this] { quickConnectFlow_->endSession(); },
      .openUrl = [this](const QUrl& url) { openUrl(url); },
      .checkForUpdates = [this] { status_->checkForUpdates(); },
      .makeWindowEntry = [this](vn::app::WindowEntry entry,
                                QObject* parent) { return windowBehaviour_->makeEntry(entry, parent); },
      .installValidation = [this](QMenu* menu) { viewSettings_->installValidation(menu); },
      .makeViewEntry = [this](const vn::app::MenuEntry& entry,
                              QObject* parent) { return viewSettings_->makeAction(entry, parent); },
  });
  // Needs the status pages and the main menu as references, so both are made above. The chat check
  // goes to status_, made further down, so reload must wait until the constructor has finished.
  access_ = std::make_unique<vn::app::AccessPresenter>(
      *statusPages_, *mainMenu_, [this] { return status_->canWriteMessages(); },
      [this] {
        // The target gets getters, not the objects: main hands over the hub module and the chat
        // session only after the terms are accepted, long after this line has run.
        return vn::app::CreateSessionAccess([this]() -> kelmark::vn2::hubmodule::HubModule& { return hubModule(); },
                                            [this]() -> kelmark::vn2::chat::Session& { return chatSession(); });
      },
      [this] {
        // lifecycleFlow_ is the last part the constructor makes, so the check covers a report that
        // arrives before it exists.
        if (lifecycleFlow_) lifecycleFlow_->hostControlChanged();
      });
  // Hands over a function that fetches the actions, not the actions themselves, because
  // quickConnectFlow_ is made later and itself takes *quickConnect_ as an area.
  quickConnect_ = std::make_unique<vn::app::QuickConnectController>([this] { return quickConnectFlow_->actions(); });
  permissionStrip_ = std::make_unique<vn::app::PermissionStripController>();
  // The file-transfer hint is handed what it shows and where it keeps "don't remind me".
  workspace_ = std::make_unique<vn::app::WorkspaceController>(state_, *model_, *services_, [this] {
    // The context is put together each time it is asked for, so it carries the drive's reason as
    // it is then; main sets that reason after the shell is made.
    defaults();  // sets userDefaults when nobody has
    return FileTransferHintContext{.defaults = userDefaults,
                                   .driveUnavailable = workspacePresenter_->virtualDriveUnavailable()};
  });
  toolbar_ = std::make_unique<vn::app::ToolbarController>(
      vn::app::ToolbarActions{
      .endSession = [this] { quickConnectFlow_->endSession(); },
      .defaults = [this]() -> platform::ui::UserDefaults& { return defaults(); },
      .reloadLayout = [this] { reloadLayout(); },
      .requestAdminRights = [this] { viewSettings_->requestAdminRights(nullptr); },
      .selectMonitor =
          [this](const std::string& userId, const std::string& nodeId, int64_t monitorId) {
            // The monitor is switched before the layout is reloaded, so the reload works from the
            // new selection.
            switchMonitor(userId, nodeId, monitorId);
            reloadLayout();
          },
      .makeArrangeEntry = [this](vn::app::ViewCommand command,
                                 QObject* parent) { return viewSettings_->makeAction(command, QString(), parent); },
      .installValidation = [this](QMenu* menu) { viewSettings_->installValidation(menu); },
      },
      *model_, *services_);
  lifecycle_ = std::make_unique<vn::app::LifecycleController>(vn::app::LifecycleActions{
      .continuityTick = [this] { lifecycleFlow_->continuityTimerFired(); },
      .sleep =
          [this](bool sleeping) {
            // One callback serves both directions: true means the computer is about to sleep,
            // false that it has woken.
            if (sleeping) lifecycleFlow_->willSleep();
            else lifecycleFlow_->didWake();
          },
      .resizeSettled = [this] { windowBehaviour_->resizeTimerFired(); },
      .progressStep = [this] { windowBehaviour_->progressTimerFired(); },
  });
  // Takes eight areas by reference, so all of them, from the workspace to the view settings, have
  // to be made above this line.
  workspacePresenter_ = std::make_unique<vn::app::WorkspacePresenter>(
      state_, *model_, *services_,
      vn::app::WorkspacePresenter::Areas{.workspace = *workspace_,
                                         .toolbar = *toolbar_,
                                         .pages = *statusPages_,
                                         .strip = *permissionStrip_,
                                         .chatPanel = *chatPanel_,
                                         .menus = *mainMenu_,
                                         .screens = *quickConnect_,
                                         .viewSettings = *viewSettings_},
      [this] {
        defaults();  // sets userDefaults when nobody has
        return userDefaults;
      },
      std::move(collaborators.virtualDriveUnavailable));
  status_ = std::make_unique<vn::app::StatusPresenter>(
      state_, *model_,
      vn::app::StatusPresenter::Areas{.pages = *statusPages_,
                                      .toolbar = *toolbar_,
                                      .strip = *permissionStrip_,
                                      .chatPanel = *chatPanel_,
                                      .lifecycle = *lifecycle_,
                                      .workspace = *workspace_,
                                      .access = *access_},
      vn::app::StatusPresenter::Hooks{
          .reloadLayout = [this] { reloadLayout(); },
          .switchMonitor = [this](const std::string& userId, const std::string& nodeId,
                                  int64_t monitorId) { switchMonitor(userId, nodeId, monitorId); },
          .reloadMonitorsMenu = [this] { reloadMonitorsMenu(); },
          .chatSession = [this]() -> kelmark::vn2::chat::Session& { return chatSession(); },
          .reconnect =
              [this](const std::string& url) {
                // The hub is closed before the URL is processed, so the new login doesn't start on
                // top of the old connection.
                hubModule().hub().close();
                session_->processUrl(url);
              },
          .startQuickConnectWizard = [this] { quickConnectFlow_->startWizard(); },
          .quickCustomerGone =
              [this] {
                quickConnectFlow_->showCompletedWizard();
                quickConnectFlow_->refreshToken();
              },
          .openUrl = [this](const QUrl& url) { openUrl(url); },
          .terminate = terminate,
          .updateCheck =
              [this](bool foreground) {
                // False means that nobody has handed in an update check; true means only that the
                // request was passed on, not that an update was found. main sets the hook after
                // construction and clears it before the updater goes.
                if (!updateCheckHook) return false;
                updateCheckHook(foreground);
                return true;
              },
      });
  // Takes *status_ by reference and so comes after it, while status_ reaches back to session_ only
  // through its reconnect hook.
  session_ = std::make_unique<vn::app::SessionPresenter>(
      state_, *model_, *services_,
      vn::app::SessionPresenter::Areas{.workspace = *workspace_, .viewSettings = *viewSettings_, .status = *status_},
      vn::app::SessionPresenter::Hooks{
          .chatSession = [this]() -> kelmark::vn2::chat::Session& { return chatSession(); },
          .hubModule = [this]() -> kelmark::vn2::hubmodule::HubModule& { return hubModule(); },
          .reloadLayout = [this] { reloadLayout(); },
          .switchMonitor = [this](const std::string& userId, const std::string& nodeId,
                                  int64_t monitorId) { switchMonitor(userId, nodeId, monitorId); },
          .rdcWindowDelegate = [this] { return windowBehaviour_->rdcWindowDelegate(); },
          .defaults = [this]() -> platform::ui::UserDefaults& { return defaults(); },
          .startQuickConnect = [this] { quickConnectFlow_->startWizard(); },
          .terminate = terminate,
      });
  // Confirming the end of a session and quitting go through lifecycleFlow_ and windowBehaviour_,
  // both made below, so these hooks too work only after construction.
  quickConnectFlow_ = std::make_unique<vn::app::QuickConnectPresenter>(
      state_, *model_, collaborators.quickConnectBackend,
      vn::app::QuickConnectPresenter::Areas{.screens = *quickConnect_, .status = *status_, .session = *session_},
      vn::app::QuickConnectPresenter::Hooks{
          .chatSession = [this]() -> kelmark::vn2::chat::Session& { return chatSession(); },
          .reloadLayout = [this] { reloadLayout(); },
          .confirmEnd = [this] { return lifecycleFlow_->confirmTermination(); },
          .quit = [this] { windowBehaviour_->quit(); },
      });
  windowBehaviour_ = std::make_unique<vn::app::WindowBehaviourPresenter>(
      state_,
      vn::app::WindowBehaviourPresenter::Areas{
          .workspace = *workspace_, .menu = *mainMenu_, .toolbar = *toolbar_, .lifecycle = *lifecycle_},
      vn::app::WindowBehaviourPresenter::Hooks{
          .defaults = [this]() -> platform::ui::UserDefaults& { return defaults(); },
          .reloadLayout = [this] { reloadLayout(); },
          .adjustToolbar = [this] { adjustToolbar(); },
          .updateChatLayout = [this] { workspacePresenter_->updateChatLayout(); },
          .adjustDemoPlayer = [this] { workspacePresenter_->adjustDemoPlayer(); },
          .saveWindowFrame = [this] { saveWindowFrame(); },
          .terminate = terminate,
      });
  // Comes last because it takes the status, session and quick-connect presenters by reference.
  // handedChatSession returns the pointer as it is, null included, whereas the chatSession hook
  // ends the process when there is none. The difference matters where the terms are declined: main
  // then runs the teardown without ever handing a session in.
  lifecycleFlow_ = std::make_unique<vn::app::LifecyclePresenter>(
      state_, model_,
      vn::app::LifecyclePresenter::Areas{.workspace = *workspace_,
                                         .lifecycle = *lifecycle_,
                                         .strip = *permissionStrip_,
                                         .status = *status_,
                                         .session = *session_,
                                         .quickConnect = *quickConnectFlow_},
      vn::app::LifecyclePresenter::Hooks{
          .defaults = [this]() -> platform::ui::UserDefaults& { return defaults(); },
          .hubModule = [this]() -> kelmark::vn2::hubmodule::HubModule& { return hubModule(); },
          .chatSession = [this]() -> kelmark::vn2::chat::Session& { return chatSession(); },
          .handedChatSession = [this] { return chatSession_; },
          .hostServer = std::move(collaborators.hostServer),
          .openUrl = [this](const QUrl& url) { openUrl(url); },
          .buildMainWindow = [this] { buildMainWindow(); },
          .tuneControls = [this] { tuneControls(); },
          .saveWindowFrame = [this] { saveWindowFrame(); },
      });
}

// Start-up may reach for the hub module and the chat session, so both are to be handed in first,
// as main does.
void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  lifecycleFlow_->applicationDidFinishLaunching(args);
}
void AppDelegate::continuityTimerFired() { lifecycleFlow_->continuityTimerFired(); }
bool AppDelegate::confirmTermination() { return lifecycleFlow_->confirmTermination(); }
void AppDelegate::applicationWillTerminate() { lifecycleFlow_->applicationWillTerminate(); }

// The hook wins when there is one; otherwise the desktop's default handler opens the URL.
void AppDelegate::openUrl(const QUrl& url) {
  if (openUrlHook) openUrlHook(url);
  else QDesktopServices::openUrl(url);
}

QMainWindow* AppDelegate::mainWindow() const { return workspace_->window(); }

void AppDelegate::showMainWindow() {
  // The single-instance listener is set up before the terms gate and before start-up builds the
  // window, so a later start can ask for the window while there is none. The call then does
  // nothing.
  if (QMainWindow* window = workspace_->window()) window->show();
}

// Both steps belong in the body, since the members are destroyed only after it ends and the
// callbacks still need them. In main the chat session and the hub module have been taken back by
// now, so nothing run from here may call chatSession() or hubModule().
AppDelegate::~AppDelegate() {
  VN_CHECK_MAIN_THREAD();
  // The window goes while everything its widgets call back into is still there; nothing of
  // the process may call back into a shell that is gone.
  workspace_->deleteOwnWindow();
  lifecycleFlow_->releaseChatBridge();
}

// The shell doesn't own the module. Callers should fetch it anew rather than keep the reference,
// which is no longer valid to use once main has taken the module back and destroyed it.
kelmark::vn2::hubmodule::HubModule& AppDelegate::hubModule() {
  if (!hubModule_) Missing("hub module");
  return *hubModule_;
}

// Follows the same rule as hubModule(): not owned, and a missing session ends the process instead
// of returning.
kelmark::vn2::chat::Session& AppDelegate::chatSession() {
  if (!chatSession_) Missing("chat session");
  return *chatSession_;
}
