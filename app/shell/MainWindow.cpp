// The main window and its workspace: window set-up, layout passes, embedded remote
// screens, placeholders, the selection's menus.
#include <QAction>
#include <QApplication>
#include <QBoxLayout>
#include <QCursor>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

#include <ctime>
#include <functional>
#include <map>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/SessionPanel.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/QuickConnectController.h"
#include "app/shell/Selection.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/Toolbar.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/Workspace.h"
#include "app/shell/WorkspaceDemo.h"
#include "app/views/Controls.h"
#include "app/views/RemoteDesktopStub.h"
#include "app/views/QuickConnectViews.h"
#include "app/views/Selector.h"
#include "app/views/FileTransferHint.h"
#include "app/views/VNChatViewPanel.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"

using namespace vn::app;

namespace {

constexpr int kStatusColumnWidth = 368;
constexpr const char* kFrameKey = "MainWindow-Operator";

// Ids that a monitor or computer entry (or a toolbar monitor button) carries: the entry
// looks its object up when triggered, so a monitor gone meanwhile is skipped.
constexpr const char* kUserProp = "vnUserId";
constexpr const char* kNodeProp = "vnNodeId";
constexpr const char* kMonitorProp = "vnMonitorId";
// The menu a toolbar button opens.
constexpr const char* kMenuProp = "vnMenu";

QMenu* MenuOf(QObject* o) { return o ? qobject_cast<QMenu*>(o->property(kMenuProp).value<QObject*>()) : nullptr; }

// The toolbar selector's menu, and its state (1 while the menu is open and until the click
// that closed it was handled).
QMenu* SelectorMenuOf(QWidget* w) {
  auto* view = dynamic_cast<VNCustomMenuButtonView*>(w);
  return view ? view->menu() : nullptr;
}
int64_t SelectorState(QWidget* w) {
  auto* view = dynamic_cast<VNCustomMenuButtonView*>(w);
  return view ? view->state() : 0;
}
void SetSelectorState(QWidget* w, int64_t state) {
  if (auto* view = dynamic_cast<VNCustomMenuButtonView*>(w)) view->setState(state);
}

// Replaces a menu that is rebuilt by every layout pass; the old one may be open (a hub
// event arrives while it tracks), so it goes once control is back in the event loop.
void Retire(QMenu* old) {
  if (!old) return;
  old->close();
  old->deleteLater();
}

// The remote windows of the selected computer that lie over their slots now.
std::vector<QWidget*> EmbeddedWindows(const AppDelegateState& s) {
  std::vector<QWidget*> out;
  auto user = Model::model()->userWithId(s.currentUser);
  auto node = user ? user->nodeWithId(s.currentNode) : nullptr;
  if (!node) return out;
  for (const auto& m : OrderedMonitors(*node)) {
    RDCWindow* w = m->window;
    if (w && w->isVisible() && (w->windowFlags() & Qt::FramelessWindowHint)) out.push_back(w);
  }
  return out;
}

}  // namespace

platform::ui::UserDefaults& AppDelegate::defaults() {
  if (!userDefaults) userDefaults = platform::ui::UserDefaults::Shared();
  return *userDefaults;
}

// ---- Building the window -------------------------------------------------------------

void AppDelegate::buildMainWindow() {
  VN_CHECK_MAIN_THREAD();
  window = new QMainWindow;
  window->setObjectName("window");
  window->installEventFilter(this);

  toolbar = window->addToolBar(QStringLiteral("toolbar"));
  toolbar->setObjectName("toolbar");
  toolbar->setMovable(false);
  toolbar->setFloatable(false);
  toolbar->toggleViewAction()->setVisible(false);
  // No frame lines under the toolbar: the workspace starts right below it.
  toolbar->setStyleSheet(QStringLiteral("QToolBar { border: none; background: palette(window); }"));

  auto* central = new QWidget;
  central->setObjectName("contentView");
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // The status and chat column.
  auto* column = new QWidget;
  column->setObjectName("statusColumn");
  column->setFixedWidth(kStatusColumnWidth);
  auto* columnLayout = new QVBoxLayout(column);
  columnLayout->setContentsMargins(0, 0, 0, 0);
  auto* tabView = new QStackedWidget;
  tabView->setObjectName("tabView");
  columnLayout->addWidget(tabView);
  row->addWidget(column);

  // The workspace side: the remote computer's permission strip over the workspace.
  auto* side = new QWidget;
  side->setObjectName("workspaceColumn");
  auto* sideLayout = new QVBoxLayout(side);
  sideLayout->setContentsMargins(0, 0, 0, 0);
  sideLayout->setSpacing(0);
  sideLayout->addWidget(permissionStrip_->build());

  remoteDesktopPlaceholderView = new QWidget;
  remoteDesktopPlaceholderView->setObjectName("remoteDesktopPlaceholderView");
  auto* content = new QVBoxLayout(remoteDesktopPlaceholderView);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(0);
  sideLayout->addWidget(remoteDesktopPlaceholderView, 1);
  row->addWidget(side, 1);

  // The dock tile's progress bar has no place on Linux: a hidden bar in the window.
  progressIndicator = new QProgressBar;
  progressIndicator->setObjectName("progressIndicator");
  progressIndicator->setRange(0, 100);
  progressIndicator->setFixedHeight(20);
  progressIndicator->setTextVisible(false);
  progressIndicator->hide();
  sideLayout->addWidget(progressIndicator);

  window->setCentralWidget(central);

  // Menus: the program's own entries, the view menu, the session menu (rebuilt by every
  // layout pass), help.
  mainMenu_->build(window);

  buildStatusPages(tabView);
  if (auto* ready = statusPages_->readyPage()) buildChatPanel(ready);
  buildToolbarItems(toolbar);

  // The window's callbacks (full screen, resize, visible again, close) and the windows the
  // file-transfer hint shades besides the main window: the embedded remote screens.
  installWindowBehaviour(window);
  if (!embeddedRemoteWindows) embeddedRemoteWindows = [this] { return EmbeddedWindows(st()); };
}

// ---- Set-up ----------------------------------------------------------------------------

void AppDelegate::tuneControls() {
  VN_CHECK_MAIN_THREAD();
  auto& d = defaults();

  // 1. The chat and status controls (each builder may not have made all of them).
  chatPanel_->retitle();
  statusPages_->retitle();

  // 2. Window look.
  window->setWindowTitle(QString::fromLatin1(Localizer::kAppName));
  toolbar->show();
  SetBackground(window, 0xF1F3F4);
  chatPanel_->hideHeader();
  SetBackground(remoteDesktopPlaceholderView, 0xF1F3F4);
  remoteDesktopPlaceholderView->show();

  // 4. Record the toolbar's items; "caption" shows only on the wizard screens.
  QStringList ids;
  QAction* caption = nullptr;
  for (QAction* a : toolbar->actions()) {
    if (a->objectName() == QLatin1String(kCaptionItem))
      caption = a;
    else
      ids << a->objectName();
  }
  if (caption) toolbar->removeAction(caption);
  toolbarItemIdentifiers = ids;

  // 5. The chat switch.
  if (switchChatButton) switchChatButton->setChecked(d.integerForKey("ChatEnabled") != 0);

  // 6. Minimum size and the saved frame.
  window->setMinimumSize(674, 510);
  const QByteArray saved = QByteArray::fromBase64(d.stringForKey(kFrameKey).toLatin1());
  if (!saved.isEmpty()) window->restoreGeometry(saved);

  // 7. The first run fills the screen.
  d.registerDefaults({{"FirstRun", true}, {"FullScreen", false}});
  if (d.boolForKey("FirstRun")) {
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    window->setGeometry(screen ? screen->availableGeometry() : QRect());
    // Under a window manager the frame (title bar, borders) comes on top of that geometry and
    // would push the bottom (the message field) off the screen: maximised, the manager fits
    // frame and all into the work area.
    window->setWindowState(window->windowState() | Qt::WindowMaximized);
    window->update();
  }

  // 8. The empty selection and the first layout.
  switchMonitor({}, {}, -1);
  reloadLayout();

  // 9. Full screen again when the last run ended in it.
  if (d.boolForKey("FullScreen") && !(window->windowState() & Qt::WindowFullScreen)) {
    window->setWindowState(window->windowState() | Qt::WindowFullScreen);
    window->raise();
    window->activateWindow();
  }

  tuneMainMenu();
}

void AppDelegate::tuneMainMenu() { mainMenu_->tune(ViewMenuEntries(st())); }

void AppDelegate::quit() { windowShouldClose(); }

void AppDelegate::toggleFullScreen() {
  if (window) window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void AppDelegate::showAbout() {
  const auto& bundle = platform::bundle::Get();
  QMessageBox::about(window, Localizer::text("IDS_MENU_ABOUT"),
                     QStringLiteral("<b>Veltrane Operator</b><p>%1 %2 (%3)</p>")
                         .arg(Localizer::text("IDS_ABOUT_VERSION"), QString::fromStdString(bundle.shortVersion),
                              QString::fromStdString(bundle.bundleVersion)));
}

void AppDelegate::saveWindowFrame() {
  if (window) defaults().setObject(kFrameKey, QString::fromLatin1(window->saveGeometry().toBase64()));
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // Tested by type first: while the window is destroyed its children's removal passes here,
  // and the window must not be looked at then.
  if (event->type() == QEvent::Close && watched->objectName() == QLatin1String("window")) saveWindowFrame();
  if (event->type() == QEvent::Resize && demoPlayerView && watched == demoPlayerView->parentWidget()) adjustDemoPlayer();
  return QObject::eventFilter(watched, event);
}

// The settings, arrange and administrator-rights entries call the view settings' actions
// by their identifier; the chat entry, the chat panel's.
void AppDelegate::menuAction(const QString& action, QAction* sender) {
  using Scaling = DisplayScalingMode;
  static const std::map<QString, std::function<void(AppDelegate&, QAction*)>> kActions = {
      {"setArrangeModeSingleView", [](AppDelegate& d, QAction*) { d.setArrangeModeSingleView(); }},
      {"setArrangeModeSplitWindow", [](AppDelegate& d, QAction*) { d.setArrangeModeSplitWindow(); }},
      {"setArrangeModeSplitVert", [](AppDelegate& d, QAction*) { d.setArrangeModeSplitVert(); }},
      {"setArrangeModeSplitHorz", [](AppDelegate& d, QAction*) { d.setArrangeModeSplitHorz(); }},
      {"setDisplayScalingModeOriginalSize",
       [](AppDelegate& d, QAction*) { d.setDisplayScalingMode(Scaling::Unscaled); }},
      {"setDisplayScalingModeFitWidth", [](AppDelegate& d, QAction*) { d.setDisplayScalingMode(Scaling::FitWidth); }},
      {"setDisplayScalingModeFitHeight", [](AppDelegate& d, QAction*) { d.setDisplayScalingMode(Scaling::FitHeight); }},
      {"setDisplayScalingModeScaledSize",
       [](AppDelegate& d, QAction*) { d.setDisplayScalingMode(Scaling::FitInside); }},
      {"setFrameRateModeLow", [](AppDelegate& d, QAction*) { d.setFrameRateMode(FrameRateMode::Low); }},
      {"setFrameRateModeMedium", [](AppDelegate& d, QAction*) { d.setFrameRateMode(FrameRateMode::Medium); }},
      {"setFrameRateModeHigh", [](AppDelegate& d, QAction*) { d.setFrameRateMode(FrameRateMode::High); }},
      {"switchDisableUIEffects", [](AppDelegate& d, QAction*) { d.switchDisableUIEffects(); }},
      {"switchAdjustResolution", [](AppDelegate& d, QAction*) { d.switchAdjustResolution(); }},
      {"sendCtrlAltDel", [](AppDelegate& d, QAction*) { d.sendCtrlAltDel(); }},
      {"requestAdminRights", [](AppDelegate& d, QAction* a) { d.requestAdminRights(a); }},
      {"switchChatFromMenu", [](AppDelegate& d, QAction*) { d.switchChatFromMenu(); }},
  };
  const auto it = kActions.find(action);
  if (it == kActions.end()) {
    TLOG.Debug("no handler for menu action %s", action.toLatin1().constData());
    return;
  }
  it->second(*this, sender);
}

// ---- Selection --------------------------------------------------------------------------

void AppDelegate::switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId) {
  VN_CHECK_MAIN_THREAD();
  if (SwitchMonitor(st(), *Model::model(), ShellServices::Current(), userId, nodeId, monitorId))
    remoteDesktopStubVC.clear();
}

void AppDelegate::switchMonitorFromSender(QObject* sender) {
  if (!sender) return;
  const QVariant user = sender->property(kUserProp), node = sender->property(kNodeProp);
  if (!user.isValid() || !node.isValid()) return;
  const QVariant monitor = sender->property(kMonitorProp);
  const std::string u = user.toString().toStdString(), n = node.toString().toStdString();
  if (monitor.isValid()) {
    // Only a monitor that still exists is selected.
    auto owner = Model::model()->userWithId(u);
    auto computer = owner ? owner->nodeWithId(n) : nullptr;
    if (computer && computer->monitorWithId(monitor.toLongLong())) switchMonitor(u, n, monitor.toLongLong());
  } else {
    switchMonitor(u, n, -1);
  }
  reloadLayout();
}

void AppDelegate::wireMenu(QMenu* menu) {
  installMenuValidation(menu);
  connect(menu, &QMenu::aboutToShow, this, [this, menu] {
    if (menu == settingsMenu && settingsButton) settingsButton->setDown(true);
    else if (splitModeButton && menu == MenuOf(splitModeButton)) splitModeButton->setDown(true);
    else if (selectorView_ && menu == SelectorMenuOf(selectorView_)) SetSelectorState(selectorView_, 1);
  });
  connect(menu, &QMenu::aboutToHide, this, [this, menu] {
    if (menu == settingsMenu && settingsButton) settingsButton->setDown(false);
    else if (splitModeButton && menu == MenuOf(splitModeButton)) splitModeButton->setDown(false);
    else if (selectorView_ && menu == SelectorMenuOf(selectorView_)) {
      // Back to 0 after the click that closed the menu was handled, so that click does
      // not open it again.
      QPointer<QWidget> view = selectorView_;
      QTimer::singleShot(0, this, [view] { SetSelectorState(view, 0); });
    }
  });
  // The custom entries' highlight: the entry the menu leaves loses it; the new one gets it
  // only while the pointer is over it, so keyboard moves do not highlight a custom entry.
  auto last = std::make_shared<QPointer<QAction>>();
  connect(menu, &QMenu::hovered, this, [last](QAction* a) {
    if (auto* old = dynamic_cast<VNCustomMenuItem*>(last->data()); old && old != a && old->itemView())
      old->itemView()->setHighlighted(false);
    *last = a;
    auto* item = dynamic_cast<VNCustomMenuItem*>(a);
    if (!item || !item->itemView()) return;
    VNCustomMenuItemView* view = item->itemView();
    view->setHighlighted(view->rect().contains(view->mapFromGlobal(QCursor::pos())));
  });
}

QMenu* AppDelegate::monitorsMenuForNode(const Node& node, QWidget* parent) {
  auto* menu = new VNSelectorMenu(QStringLiteral("Monitors"), parent);
  menu->setObjectName("monitorsMenu");
  wireMenu(menu);
  for (const auto& m : OrderedMonitors(node)) {
    auto* a = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithMonitor(*m), menu);
    a->setObjectName(QStringLiteral("monitor-%1").arg(m->monitorId));
    a->setProperty(kUserProp, QString::fromStdString(m->userId));
    a->setProperty(kNodeProp, QString::fromStdString(m->nodeId));
    a->setProperty(kMonitorProp, QVariant::fromValue<qlonglong>(m->monitorId));
    a->setCheckable(true);
    if (m->userId == st().currentUser && m->nodeId == st().currentNode && st().currentMonitors.count(m->monitorId))
      a->itemView()->setChecked(true);
    connect(a, &QAction::triggered, this, [this, a] { switchMonitorFromSender(a); });
    menu->addAction(a);
  }
  return menu;
}

QMenu* AppDelegate::nodesMenuForUser(const User& user, const QString& title, bool withSubtree, QWidget* parent) {
  auto* menu = new VNSelectorMenu(title, parent);
  menu->setObjectName("nodesMenu");
  wireMenu(menu);
  for (const auto& n : ListedNodes(user)) {
    auto* a = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*n), menu);
    a->setObjectName(QStringLiteral("node-%1").arg(QString::fromStdString(n->nodeId)));
    a->setProperty(kUserProp, QString::fromStdString(n->userId));
    a->setProperty(kNodeProp, QString::fromStdString(n->nodeId));
    a->itemView()->setChecked(n->userId == st().currentUser && n->nodeId == st().currentNode);
    connect(a, &QAction::triggered, this, [this, a] { switchMonitorFromSender(a); });
    menu->addAction(a);
    if (!withSubtree) continue;
    QMenu* monitors = monitorsMenuForNode(*n, menu);
    a->setMenu(monitors);
    a->itemView()->setExpandable(!monitors->isEmpty());
    const int32_t rootState = ShellServices::Current().rights->rootStatus(n->nodeId);
    if (!monitors->isEmpty() && rootState != 0) {
      monitors->addSeparator();
      QAction* rights = monitors->addAction(QString());
      rights->setObjectName("requestAdminRights");
      rights->setProperty(vn::app::kActionProperty, rights->objectName());
      rights->setProperty(kUserProp, QString::fromStdString(n->userId));
      rights->setProperty(kNodeProp, QString::fromStdString(n->nodeId));
      connect(rights, &QAction::triggered, this, [this, rights] { menuAction(QStringLiteral("requestAdminRights"), rights); });
      validateAdminRightsMenuItem(rights);
    }
  }
  return menu;
}

namespace {

void FillPlainEntries(QMenu* menu, const std::vector<MenuEntry>& entries,
                      const std::function<void(QString, QAction*)>& act) {
  for (const auto& e : entries) {
    if (e.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(MenuText(Localizer::localizedStringForKey(e.key)));
    a->setObjectName(QString::fromStdString(e.action));
    a->setProperty(vn::app::kActionProperty, a->objectName());
    a->setCheckable(true);
    a->setChecked(e.checked);
    const QString name = a->objectName();
    QObject::connect(a, &QAction::triggered, menu, [act, name, a] { act(name, a); });
  }
}

}  // namespace

void AppDelegate::reloadSettingsMenu() {
  Retire(settingsMenu);
  settingsMenu = new QMenu(QStringLiteral("Settings"), window);
  settingsMenu->setObjectName("settingsMenu");
  wireMenu(settingsMenu);
  FillPlainEntries(settingsMenu, SettingsMenuEntries(st(), CanSendCtrlAltDel(st(), ShellServices::Current())),
                   [this](const QString& name, QAction* a) { menuAction(name, a); });
  if (settingsButton) settingsButton->setProperty(kMenuProp, QVariant::fromValue<QObject*>(settingsMenu.data()));
}

void AppDelegate::reloadMonitorsMenu() {
  // 1. The previous selector goes: its controller unloads, its view leaves the slot at
  // once (the toolbar looks for the selector there) and is deleted later.
  QList<QWidget*> old;
  if (switchNodePlaceholderView) old = switchNodePlaceholderView->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  if (selectorView_ && !old.contains(selectorView_.data())) old << selectorView_.data();
  for (QWidget* w : old) {
    if (auto* view = dynamic_cast<VNCustomMenuButtonView*>(w)) {
      Retire(view->menu());
      if (auto* controller = view->viewController()) controller->unload();
    }
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
  }
  selectorView_ = nullptr;

  Retire(mainMenu_->sessionMenu());
  QMenu* menu = nullptr;
  const QString sessionTitle = MenuText(Localizer::localizedStringForKey("IDS_MENU_SESSION"));

  // 3. The customer and the computer (blank ones for empty ids).
  auto& s = st();
  std::shared_ptr<User> user =
      s.currentUser.empty() ? std::make_shared<User>(std::string()) : Model::model()->userWithId(s.currentUser);
  std::shared_ptr<Node> node;
  if (user) node = s.currentNode.empty() ? std::make_shared<Node>(std::string(), std::string()) : user->nodeWithId(s.currentNode);

  if (user && node) {
    // 4.-6. The toolbar selector: the computer (or "no computer") and its monitors; it
    // offers the customer's computers when there are at least two.
    auto* controller = new VNCustomMenuButtonViewController(node.get(), s.currentMonitors);
    VNCustomMenuButtonView* selector = controller->currentView();
    selector->setObjectName("selector");
    controller->setAction([this](VNCustomMenuButtonView* view) { showSwitchMonitorMenu(view); });
    if (!node->nodeId.empty()) {
      QMenu* nodes = nodesMenuForUser(*user, QStringLiteral("Nodes"), false, window);
      if (nodes->actions().size() < 2) {
        delete nodes;
      } else {
        selector->setMenu(nodes);
        selector->setExpandable(true);
      }
    }
    selectorView_ = selector;
    if (switchNodePlaceholderView) {
      selector->setParent(switchNodePlaceholderView);
      if (auto* l = switchNodePlaceholderView->layout()) l->addWidget(selector);
      switchNodePlaceholderView->setFixedWidth(selector->width());
      selector->show();
    } else {
      selector->setParent(window);
      selector->hide();
    }
    // 7. The computers with their monitors, unless the wizard shows.
    if (WithoutWizardScreen(s.quickConnectState)) {
      menu = nodesMenuForUser(*user, sessionTitle, true, window);
      menu->addSeparator();
    }
  }
  if (!menu) {
    menu = new QMenu(sessionTitle, window);
    wireMenu(menu);
  }
  menu->setObjectName("sessionMenu");
  FillPlainEntries(menu, SessionMenuTail(s, CanSendCtrlAltDel(s, ShellServices::Current())),
                   [this](const QString& name, QAction* a) { menuAction(name, a); });
  mainMenu_->setSessionMenu(menu);

  adjustToolbar();
}

void AppDelegate::showSwitchMonitorMenu(QWidget* selector) {
  if (!selector) return;
  QMenu* menu = SelectorMenuOf(selector);
  if (!menu) return;
  if (SelectorState(selector) != 0) {
    menu->close();
    return;
  }
  if (!menu->isEmpty()) menu->popup(selector->mapToGlobal(SelectorMenuPosition(selector->size())));
}

void AppDelegate::showPopupMenu(QPushButton* button) {
  QMenu* menu = MenuOf(button);
  if (!menu) return;
  menu->popup(button->mapToGlobal(ButtonMenuPosition(button->size(), menu->sizeHint())));
}

// ---- Layout ------------------------------------------------------------------------------

QWidget* AppDelegate::rcWindowStackView() {
  auto& s = st();
  auto* stack = new QWidget;
  stack->setObjectName("rcWindowStackView");
  SetBackground(stack, 0x969496);
  const bool vertical = s.displayArrangeMode == DisplayArrangeMode::SplitVertical;
  auto* box = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, stack);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);

  // The hint stops following the main window until this pass shows it again.
  if (fileTransferHintWC) detachFileTransferHint();

  auto user = Model::model()->userWithId(s.currentUser);
  auto node = user ? user->nodeWithId(s.currentNode) : nullptr;
  int placed = 0;
  if (node) {
    const auto monitors = OrderedMonitors(*node);
    std::vector<ScreenState> screens;
    for (const auto& m : monitors) {
      ScreenState sc{m->monitorId, m->errorCode};
      if (RDCWindow* w = m->window) {
        sc.hasWindow = true;
        sc.attached = w->Attached();
        sc.frameDelivered = w->FrameDelivered();
        sc.windowError = w->ErrorCode();
      }
      screens.push_back(sc);
    }
    std::optional<bool> viewFlag;
    bool view = false, control = false;
    if (!s.currentNode.empty() && ShellServices::Current().nodePermissions(s.currentNode, view, control)) viewFlag = view;
    const StackPlan plan = PlanStack(s.displayArrangeMode, screens, s.currentMonitors, window && window->isVisible(), viewFlag);
    for (size_t i = 0; i < monitors.size(); ++i) {
      RDCWindow* w = monitors[i]->window;
      const SlotPlan& slot = plan.slotPlans[i];
      const ScreenState& screen = screens[i];
      if (w) DetachRemoteWindow(w);
      switch (slot.kind) {
        case SlotKind::Hidden:
          // A selected screen that is neither skipped (a later one in single view or split
          // window mode) nor waiting for the window to show has a window with an error that
          // never attached: no slot, and the hint goes.
          if (s.currentMonitors.count(screen.monitorId) && !(placed > 0 && OneMonitorInWorkspace(s.displayArrangeMode)) &&
              !(screen.hasWindow && screen.attached && (screen.frameDelivered || screen.windowError != 0)))
            closeFileTransferHint();
          break;
        case SlotKind::Detached:
          MakeSplitRemoteWindow(w);
          ++placed;
          break;
        case SlotKind::Embedded: {
          auto* view = new VNRemoteDesktopView(w, slot.title, slot.text);
          view->setErrorVisible(slot.errorVisible);
          box->addWidget(view, 1);
          AttachRemoteWindow(w, window);
          // A working screen shows the file-transfer hint, unless switched off.
          if (w->ErrorCode() != 0 || FileTransferHintWC::dontRemind())
            closeFileTransferHint();
          else
            showFileTransferHintAtLayoutPosition();
          ++placed;
          break;
        }
        case SlotKind::Pending: {
          auto stub = std::make_shared<VNRemoteDesktopStubViewController>();
          stub->setStatus(Localizer::text("IDS_STATUS_TITLE_PENDING"), Localizer::text("IDS_STATUS_TEXT_PENDING"), true);
          box->addWidget(stub->currentView(), 1);
          pendingStubs_.push_back(stub);
          closeFileTransferHint();
          ++placed;
          break;
        }
      }
    }
  }
  if (placed > 0) {
    // A hint shown by this pass or an earlier one shades the remote screens placed now.
    if (fileTransferHintWC && fileTransferHintWC->isVisible() && embeddedRemoteWindows)
      fileTransferHintWC->setRemoteWindows(embeddedRemoteWindows());
    return stack;
  }

  closeFileTransferHint();
  // Nothing placed: the computer's own placeholder, or the quick-mode waiting one.
  auto it = remoteDesktopStubVC.find(s.currentNode);
  if (it == remoteDesktopStubVC.end() && s.quickMode) {
    auto stub = std::make_shared<VNRemoteDesktopStubViewController>();
    stub->setStatus(Localizer::text("IDS_STATUS_TITLE_QC_WAIT_CLIENT"), Localizer::text("IDS_STATUS_TEXT_QC_WAIT_CLIENT"),
                    false);
    it = remoteDesktopStubVC.emplace(s.currentNode, stub).first;
  }
  if (it != remoteDesktopStubVC.end() && it->second && it->second->currentView()) {
    auto* pane = it->second->currentView();
    box->addWidget(pane, 1);
    pane->show();
  }
  return stack;
}

QWidget* AppDelegate::demoPlayerContainerView() {
  if (!demoPlayerView) {
    auto* player = new DemoPlayerView(DemoPlayerView::resourcePath());
    player->setNaturalSizeChanged([this] { adjustDemoPlayer(); });
    demoPlayerView = player;
  }
  auto* container = new QWidget;
  container->setObjectName("demoPlayerContainerView");
  container->installEventFilter(this);
  SetBackground(container, 0x817D81);
  demoPlayerView->setParent(container);
  demoPlayerView->show();
  return container;
}

void AppDelegate::adjustDemoPlayer() {
  auto* player = static_cast<DemoPlayerView*>(demoPlayerView.data());
  if (!player || !player->parentWidget() || !remoteDesktopPlaceholderView) return;
  const QSizeF area(remoteDesktopPlaceholderView->size());
  const QSizeF fit = player->naturalSize().isEmpty() ? area : FitDemo(QSizeF(player->naturalSize()), area);
  const QSize size(qRound(fit.width()), qRound(fit.height()));
  const QWidget* box = player->parentWidget();
  player->setGeometry((box->width() - size.width()) / 2, (box->height() - size.height()) / 2, size.width(), size.height());
}

void AppDelegate::reloadLayout() {
  VN_CHECK_MAIN_THREAD();
  auto* workspace = remoteDesktopPlaceholderView.data();
  if (!window || !workspace) return;  // the window's set-up has not made the workspace
  auto& s = st();

  // 1. The previous content goes; the kept panes, the player and the wizard screens stay.
  if (demoPlayerView) demoPlayerView->setParent(nullptr);
  quickConnect_->detachFrom(workspace);
  for (auto* child : workspace->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    ReleaseStubPanes(child);
    child->hide();
    child->deleteLater();
  }
  pendingStubs_.clear();

  // 2. The status column's page.
  QStackedWidget* tabView = statusPages_->pages();
  const std::string page = statusPages_->currentPage();
  tarvik::Core::Logging::Logger("-[AppDelegate reloadLayout]", 0).Info("Tab=%s", page.c_str());

  // 3. The content.
  const bool chatOn = switchChatButton && switchChatButton->isChecked();
  const ContentChoice choice = ChooseContent(s.quickConnectState, page, s.demoMode, chatOn);
  if (tabView && choice.content != Content::None) tabView->setHidden(choice.tabHidden);
  if (tabView && choice.content == Content::None) tabView->show();
  if (auto* column = window->findChild<QWidget*>("statusColumn")) column->setVisible(!tabView || !tabView->isHidden());

  QWidget* content = nullptr;
  switch (choice.content) {
    case Content::None:
      break;
    case Content::Demo:
      content = demoPlayerContainerView();
      break;
    case Content::RemoteStack:
      if (demoPlayerView) {
        static_cast<DemoPlayerView*>(demoPlayerView.data())->pause();
        delete demoPlayerView.data();
      }
      content = rcWindowStackView();
      break;
    case Content::QuickConnect:
      // The wizard's first screen, made on first use and kept.
      content = quickConnect_->wizardContent();
      break;
    case Content::QuickConnectCompleted:
      // The completed screen that the quick-connect flow made; until it has, an empty pane.
      content = quickConnect_->completedContent();
      break;
  }

  if (toolbar && choice.toolbar != ToolbarItems::Unchanged) {
    while (!toolbar->actions().isEmpty()) toolbar->removeAction(toolbar->actions().first());
    const QStringList ids = choice.toolbar == ToolbarItems::Recorded ? toolbarItemIdentifiers : QStringList{kCaptionItem};
    for (const QString& id : ids)
      if (auto* a = toolbar->findChild<QAction*>(id)) toolbar->addAction(a);
    // The title item's label comes back hidden once a screen without it took it out, and the
    // toolbar shows it again only on a pass that changes its geometry: alone in the toolbar
    // it never overflows, so it is shown here (no widget while the item is out).
    if (auto* a = toolbar->findChild<QAction*>(kCaptionItem))
      if (QWidget* label = toolbar->widgetForAction(a)) label->show();
  }

  // 4. Workspace and permission strip. Without them the status column's page (loading or
  // error) takes the whole window, not the column's width at its side.
  workspace->setVisible(choice.workspaceShown);
  if (!choice.workspaceShown) permissionStrip_->setShown(false);
  if (auto* side = window->findChild<QWidget*>("workspaceColumn")) side->setVisible(choice.workspaceShown);
  if (auto* column = window->findChild<QWidget*>("statusColumn"))
    column->setMaximumWidth(choice.workspaceShown ? kStatusColumnWidth : QWIDGETSIZE_MAX);

  // 5. The content fills the workspace.
  if (content) {
    workspace->layout()->addWidget(content);
    content->show();
    if (content->objectName() == QLatin1String("demoPlayerContainerView")) adjustDemoPlayer();
  }

  // 6. The chat rows once this pass is over.
  QTimer::singleShot(0, this, [this] { updateChatLayout(); });

  // 7. Menus.
  reloadSettingsMenu();
  reloadMonitorsMenu();

  // 8. The remote computer's permissions.
  const PermissionStrip strip = DecidePermissionStrip(s.currentNode, s.quickConnectState, ShellServices::Current());
  permissionStrip_->apply(strip, choice.workspaceShown);

  // 9. The menus' entries follow the settings at once; each menu validates again as it opens.
  for (QMenu* menu : {mainMenu_->viewMenu(), settingsMenu.data(), mainMenu_->sessionMenu()}) validateMenu(menu);
}

void AppDelegate::updateChatLayout() {
  chatPanel_->updateLayout();
}

void AppDelegate::adjustDisplayScalingMode(RDCWindow* w) {
  if (w) w->setDisplayScalingMode(st().displayScalingMode);
}

void AppDelegate::adjustFrameRateMode(const std::string& groupId) {
  ShellServices::Current().stream->update(groupId, {.frameRate = FrameRateFor(st().frameRateMode)}, nullptr);
}

void AppDelegate::timerTicked() {
  chatPanel_->showElapsed(ElapsedText(st().rcStart, static_cast<int64_t>(std::time(nullptr))));
}
