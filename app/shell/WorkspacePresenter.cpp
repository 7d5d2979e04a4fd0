// The main window's set-up and layout passes, which the areas' controllers carry out (the
// workspace, the toolbar, the status pages, the menus), and the selection with its menus.
#include "app/shell/WorkspacePresenter.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>

#include <ctime>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/QuickConnectController.h"
#include "app/shell/Selection.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "app/shell/Workspace.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/Controls.h"
#include "app/views/Selector.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"

namespace vn::app {
namespace {

constexpr const char* kFrameKey = "MainWindow-Operator";

// Ids that a monitor or computer entry carries: the entry looks its object up when
// triggered, so a monitor gone meanwhile is skipped.
constexpr const char* kUserProp = "vnUserId";
constexpr const char* kNodeProp = "vnNodeId";
constexpr const char* kMonitorProp = "vnMonitorId";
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

}  // namespace

WorkspacePresenter::WorkspacePresenter(AppDelegateState& state, Model& model, ShellServices& services, Areas areas,
                                       DefaultsRef defaults, std::string driveUnavailable)
    : state_(state),
      model_(model),
      services_(services),
      areas_(areas),
      defaults_(std::move(defaults)),
      driveUnavailable_(std::move(driveUnavailable)) {}

WorkspacePresenter::~WorkspacePresenter() = default;

platform::ui::UserDefaults& WorkspacePresenter::defaults() { return *defaults_(); }

// ---- Building the window -------------------------------------------------------------

QMainWindow* WorkspacePresenter::buildMainWindow() {
  VN_CHECK_MAIN_THREAD();
  QMainWindow* window = areas_.workspace.makeWindow();
  window->installEventFilter(this);
  areas_.toolbar.attach(window);
  // The status column's page stack beside the workspace column (permission strip,
  // workspace, progress bar).
  QStackedWidget* tabView = areas_.workspace.buildContent(areas_.strip.build(), areas_.toolbar.makeProgressIndicator());

  // Menus: the program's own entries, the view menu, the session menu (rebuilt by every
  // layout pass), help.
  areas_.menus.build(window);

  buildStatusPages(tabView);
  if (auto* ready = areas_.pages.readyPage()) buildChatPanel(ready);
  buildToolbarItems(areas_.toolbar.toolbar());
  return window;
}

void WorkspacePresenter::buildStatusPages(QStackedWidget* pages) { areas_.pages.build(pages); }

void WorkspacePresenter::buildChatPanel(QWidget* readyPage) { areas_.chatPanel.build(readyPage, defaults_()); }

void WorkspacePresenter::buildToolbarItems(QToolBar* bar) { areas_.toolbar.buildItems(bar, areas_.workspace.window()); }

// ---- Set-up ----------------------------------------------------------------------------

void WorkspacePresenter::tuneControls() {
  VN_CHECK_MAIN_THREAD();
  auto& d = defaults();
  QMainWindow* window = areas_.workspace.window();

  // 1. The chat and status controls (each builder may not have made all of them).
  areas_.chatPanel.retitle();
  areas_.pages.retitle();

  // 2. Window look.
  window->setWindowTitle(QString::fromLatin1(Localizer::kAppName));
  SetBackground(window, 0xF1F3F4);
  areas_.chatPanel.hideHeader();
  QWidget* workspace = areas_.workspace.remoteDesktopPlaceholderView();
  SetBackground(workspace, 0xF1F3F4);
  workspace->show();

  // 4, 5. The toolbar shown with its items recorded ("caption" shows only on the wizard
  // screens), and the chat switch.
  areas_.toolbar.tune(d.integerForKey("ChatEnabled") != 0);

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

void WorkspacePresenter::tuneMainMenu() { areas_.menus.tune(ViewMenuEntries(state_)); }

void WorkspacePresenter::saveWindowFrame() {
  if (QMainWindow* window = areas_.workspace.window())
    defaults().setObject(kFrameKey, QString::fromLatin1(window->saveGeometry().toBase64()));
}

bool WorkspacePresenter::eventFilter(QObject* watched, QEvent* event) {
  // Tested by type first: while the window is destroyed its children's removal passes here,
  // and the window must not be looked at then.
  if (event->type() == QEvent::Close && watched->objectName() == QLatin1String("window")) saveWindowFrame();
  return QObject::eventFilter(watched, event);
}

// ---- Selection --------------------------------------------------------------------------

void WorkspacePresenter::switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId) {
  VN_CHECK_MAIN_THREAD();
  if (SwitchMonitor(state_, model_, services_, userId, nodeId, monitorId)) areas_.workspace.clearNodePlaceholders();
}

void WorkspacePresenter::switchMonitorFromSender(QObject* sender) {
  if (!sender) return;
  const QVariant user = sender->property(kUserProp), node = sender->property(kNodeProp);
  if (!user.isValid() || !node.isValid()) return;
  const QVariant monitor = sender->property(kMonitorProp);
  const std::string u = user.toString().toStdString(), n = node.toString().toStdString();
  if (monitor.isValid()) {
    // Only a monitor that still exists is selected.
    auto owner = model_.userWithId(u);
    auto computer = owner ? owner->nodeWithId(n) : nullptr;
    if (computer && computer->monitorWithId(monitor.toLongLong())) switchMonitor(u, n, monitor.toLongLong());
  } else {
    switchMonitor(u, n, -1);
  }
  reloadLayout();
}

void WorkspacePresenter::wireMenu(QMenu* menu) {
  areas_.viewSettings.installValidation(menu);
  // The toolbar button (or selector) that opened the menu stays pressed while it is open.
  ToolbarController& toolbar = areas_.toolbar;
  connect(menu, &QMenu::aboutToShow, this, [&toolbar, menu] { toolbar.menuShown(menu, true); });
  connect(menu, &QMenu::aboutToHide, this, [&toolbar, menu] { toolbar.menuShown(menu, false); });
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

QMenu* WorkspacePresenter::monitorsMenuForNode(const Node& node, QWidget* parent) {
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
    if (m->userId == state_.currentUser && m->nodeId == state_.currentNode && state_.currentMonitors.count(m->monitorId))
      a->itemView()->setChecked(true);
    connect(a, &QAction::triggered, this, [this, a] { switchMonitorFromSender(a); });
    menu->addAction(a);
  }
  return menu;
}

QMenu* WorkspacePresenter::nodesMenuForUser(const User& user, const QString& title, bool withSubtree, QWidget* parent) {
  auto* menu = new VNSelectorMenu(title, parent);
  menu->setObjectName("nodesMenu");
  wireMenu(menu);
  for (const auto& n : ListedNodes(user)) {
    auto* a = new VNCustomMenuItem(VNCustomMenuItemViewController::initWithNode(*n), menu);
    a->setObjectName(QStringLiteral("node-%1").arg(QString::fromStdString(n->nodeId)));
    a->setProperty(kUserProp, QString::fromStdString(n->userId));
    a->setProperty(kNodeProp, QString::fromStdString(n->nodeId));
    a->itemView()->setChecked(n->userId == state_.currentUser && n->nodeId == state_.currentNode);
    connect(a, &QAction::triggered, this, [this, a] { switchMonitorFromSender(a); });
    menu->addAction(a);
    if (!withSubtree) continue;
    QMenu* monitors = monitorsMenuForNode(*n, menu);
    a->setMenu(monitors);
    a->itemView()->setExpandable(!monitors->isEmpty());
    const int32_t rootState = services_.rights->rootStatus(n->nodeId);
    if (!monitors->isEmpty() && rootState != 0) {
      monitors->addSeparator();
      QAction* rights = areas_.viewSettings.makeAction(ViewCommand::RequestAdminRights, QString(), monitors);
      monitors->addAction(rights);
      rights->setProperty(kUserProp, QString::fromStdString(n->userId));
      rights->setProperty(kNodeProp, QString::fromStdString(n->nodeId));  // the node it requests for
      areas_.viewSettings.validate(rights);
    }
  }
  return menu;
}

void WorkspacePresenter::reloadSettingsMenu() {
  auto* menu = new QMenu(QStringLiteral("Settings"), areas_.workspace.window());
  menu->setObjectName("settingsMenu");
  areas_.toolbar.setSettingsMenu(menu);
  wireMenu(menu);
  areas_.viewSettings.fillMenu(menu, SettingsMenuEntries(state_, CanSendCtrlAltDel(state_, services_)));
}

void WorkspacePresenter::reloadMonitorsMenu() {
  // 1. The previous selector goes: its controller unloads, its view leaves the slot at
  // once (the toolbar looks for the selector there) and is deleted later.
  areas_.toolbar.dropSelector();
  QMainWindow* window = areas_.workspace.window();

  RetireMenu(areas_.menus.sessionMenu());
  QMenu* menu = nullptr;
  const QString sessionTitle = MenuText(Localizer::localizedStringForKey("IDS_MENU_SESSION"));

  // 3. The customer and the computer (blank ones for empty ids).
  auto& s = state_;
  std::shared_ptr<User> user =
      s.currentUser.empty() ? std::make_shared<User>(std::string()) : model_.userWithId(s.currentUser);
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
    areas_.toolbar.placeSelector(selector, window);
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
  areas_.viewSettings.fillMenu(menu, SessionMenuTail(s, CanSendCtrlAltDel(s, services_)));
  areas_.menus.setSessionMenu(menu);

  adjustToolbar();
}

void WorkspacePresenter::showSwitchMonitorMenu(QWidget* selector) {
  if (!selector) return;
  QMenu* menu = SelectorMenuOf(selector);
  if (!menu) return;
  if (SelectorState(selector) != 0) {
    menu->close();
    return;
  }
  if (!menu->isEmpty()) menu->popup(selector->mapToGlobal(SelectorMenuPosition(selector->size())));
}

// ---- Layout ------------------------------------------------------------------------------

void WorkspacePresenter::adjustToolbar() { areas_.toolbar.adjust(state_, areas_.workspace.window()); }

void WorkspacePresenter::adjustDemoPlayer() { areas_.workspace.adjustDemoPlayer(); }

void WorkspacePresenter::reloadLayout() {
  VN_CHECK_MAIN_THREAD();
  WorkspaceController& workspace = areas_.workspace;
  if (!workspace.built()) return;  // the window's set-up has not made the workspace
  auto& s = state_;

  // 1. The previous content goes; the kept panes, the player and the wizard screens stay.
  areas_.screens.detachFrom(workspace.remoteDesktopPlaceholderView());
  workspace.clearContent();

  // 2. The status column's page.
  QStackedWidget* tabView = areas_.pages.pages();
  const std::string page = areas_.pages.currentPage();
  tarvik::Core::Logging::Logger("-[AppDelegate reloadLayout]", 0).Info("Tab=%s", page.c_str());

  // 3. The content and the toolbar's items.
  const ContentChoice choice = ChooseContent(s.quickConnectState, page, s.demoMode, areas_.toolbar.chatOn());
  workspace.showStatusColumn(choice, tabView);
  QWidget* content = nullptr;
  switch (choice.content) {
    case Content::None:
      break;
    case Content::Demo:
      content = workspace.demoContent();
      break;
    case Content::RemoteStack:
      workspace.dropDemoPlayer();
      content = workspace.remoteStackContent();
      break;
    case Content::QuickConnect:
      // The wizard's first screen, made on first use and kept.
      content = areas_.screens.wizardContent();
      break;
    case Content::QuickConnectCompleted:
      // The completed screen that the quick-connect flow made; until it has, an empty pane.
      content = areas_.screens.completedContent();
      break;
  }
  areas_.toolbar.showItems(choice.toolbar);

  // 4. Workspace and permission strip.
  workspace.showWorkspace(choice.workspaceShown);
  if (!choice.workspaceShown) areas_.strip.setShown(false);

  // 5. The content fills the workspace.
  workspace.place(content);

  // 6. The chat rows once this pass is over.
  QTimer::singleShot(0, this, [this] { updateChatLayout(); });

  // 7. Menus.
  reloadSettingsMenu();
  reloadMonitorsMenu();

  // 8. The remote computer's permissions.
  const PermissionStrip strip = DecidePermissionStrip(s.currentNode, s.quickConnectState, services_);
  areas_.strip.apply(strip, choice.workspaceShown);

  // 9. The menus' entries follow the settings at once; each menu validates again as it opens.
  for (QMenu* menu : {areas_.menus.viewMenu(), areas_.toolbar.settingsMenu(), areas_.menus.sessionMenu()})
    areas_.viewSettings.validateMenu(menu);
}

void WorkspacePresenter::updateChatLayout() { areas_.chatPanel.updateLayout(); }

void WorkspacePresenter::timerTicked() {
  areas_.chatPanel.showElapsed(ElapsedText(state_.rcStart, static_cast<int64_t>(std::time(nullptr))));
}

}  // namespace vn::app
