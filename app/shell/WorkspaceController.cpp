// The main window and its workspace: building them, the layout pass's content, the
// computers' placeholders and the file-transfer hint's place.
#include "app/shell/WorkspaceController.h"

#include <QBoxLayout>
#include <QEvent>
#include <QMainWindow>
#include <QStackedWidget>

#include <optional>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/shell/Selection.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/Workspace.h"
#include "app/shell/WorkspaceDemo.h"
#include "app/views/FileTransferHint.h"
#include "app/views/RemoteDesktopStub.h"
#include "platform/ui/ThreadCheck.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {
namespace {

// Builds the widget tree of the main window and refills its workspace on a layout pass.
// WorkspacePresenter::reloadLayout drives the pass: clearContent empties the workspace,
// remoteStackContent or demoContent returns a new widget without a parent, and place puts it in.
// The demo player and the placeholders outlast a pass, so they are taken out of the old container
// before it is deleted. PlanStack decides the slot of each remote screen, and the file-transfer
// hint is shown or closed along with the slots.
constexpr int kStatusColumnWidth = 368;

}  // namespace

WorkspaceController::WorkspaceController(AppDelegateState& state, Model& model, ShellServices& services,
                                         std::function<FileTransferHintContext()> hintContext, QObject* parent)
    : QObject(parent), state_(state), model_(model), services_(services), hintContext_(std::move(hintContext)) {}

// ownWindow_ is a QPointer, so a window that was destroyed earlier reads as null here and the
// delete does nothing.
WorkspaceController::~WorkspaceController() { deleteOwnWindow(); }

// ---- Building ----------------------------------------------------------------------------

QMainWindow* WorkspaceController::makeWindow() {
  VN_CHECK_MAIN_THREAD();
  window_ = new QMainWindow;
  // Kept apart from window_, which useWindow can replace: the destructor deletes the window made
  // here and not one that was handed in.
  ownWindow_ = window_;
  // WorkspacePresenter::eventFilter recognises the closing window by this name; under another name
  // the frame would no longer be saved.
  window_->setObjectName("window");
  return window_;
}

// Needs window_ to be set already, by makeWindow or useWindow, since it is used without a check.
// Through the layouts and setCentralWidget the window becomes the owner of the whole tree,
// including the two widgets passed in.
QStackedWidget* WorkspaceController::buildContent(QWidget* permissionStrip, QWidget* progressBar) {
  VN_CHECK_MAIN_THREAD();
  auto* central = new QWidget;
  central->setObjectName("contentView");
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // The status and chat column.
  auto* column = new QWidget;
  // showStatusColumn and showWorkspace find this column, and "workspaceColumn" below, by object
  // name. A renamed column would be skipped without any error.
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
  sideLayout->addWidget(permissionStrip);

  workspace_ = new QWidget;
  workspace_->setObjectName("remoteDesktopPlaceholderView");
  auto* content = new QVBoxLayout(workspace_);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(0);
  sideLayout->addWidget(workspace_, 1);
  row->addWidget(side, 1);

  // The dock tile's progress bar has no place on Linux: a hidden bar under the workspace.
  sideLayout->addWidget(progressBar);

  window_->setCentralWidget(central);
  return tabView;
}

// ---- Layout passes -----------------------------------------------------------------------

void WorkspaceController::clearContent() {
  // Must come before the loop: the player's container is a direct child of the workspace and would
  // take the player with it when deleted.
  if (demoPlayerView_) demoPlayerView_->setParent(nullptr);
  for (auto* child : workspace_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Placeholder panes sit in the old stack but belong to controllers that are kept for later
    // passes, so they are released before the stack is scheduled for deletion.
    ReleaseStubPanes(child);
    child->hide();
    child->deleteLater();
  }
  pendingStubs_.clear();
}

void WorkspaceController::showStatusColumn(const ContentChoice& choice, QStackedWidget* tabView) {
  if (tabView && choice.content != Content::None) tabView->setHidden(choice.tabHidden);
  if (tabView && choice.content == Content::None) tabView->show();
  // isHidden() reads the explicit hide flag, so the column follows the choice even while the
  // window is not on screen; isVisible() would be false then.
  if (auto* column = window_->findChild<QWidget*>("statusColumn")) column->setVisible(!tabView || !tabView->isHidden());
}

void WorkspaceController::showWorkspace(bool shown) {
  // Without the workspace the status column's page (loading or error) takes the whole
  // window, not the column's width at its side.
  workspace_->setVisible(shown);
  if (auto* side = window_->findChild<QWidget*>("workspaceColumn")) side->setVisible(shown);
  // setFixedWidth made 368 both the minimum and the maximum. Only the maximum is lifted here, so
  // the column can grow to the window's width and is back at 368 when the workspace returns.
  if (auto* column = window_->findChild<QWidget*>("statusColumn"))
    column->setMaximumWidth(shown ? kStatusColumnWidth : QWIDGETSIZE_MAX);
}

QWidget* WorkspaceController::remoteStackContent() {
  auto& s = state_;
  auto* stack = new QWidget;
  stack->setObjectName("rcWindowStackView");
  SetBackground(stack, 0x969496);
  const bool vertical = s.displayArrangeMode == DisplayArrangeMode::SplitVertical;
  auto* box = new QBoxLayout(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight, stack);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(2);

  // The hint stops following the main window until this pass shows it again.
  if (fileTransferHintWC_) detachFileTransferHint();

  // An unknown customer or computer leaves node null: no slot is planned and the pass ends at the
  // placeholder.
  auto user = model_.userWithId(s.currentUser);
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
    // Stays empty when no computer is selected or its permissions are not known, so that PlanStack
    // can tell "unknown" from "view refused".
    std::optional<bool> viewFlag;
    bool view = false, control = false;
    if (!s.currentNode.empty() && services_.nodePermissions(s.currentNode, view, control)) viewFlag = view;
    const StackPlan plan = PlanStack(s.displayArrangeMode, screens, s.currentMonitors, window_ && window_->isVisible(), viewFlag);
    // monitors, screens and plan.slotPlans run in parallel: index i is the same monitor in all
    // three, so their order must not change in between.
    for (size_t i = 0; i < monitors.size(); ++i) {
      RDCWindow* w = monitors[i]->window;
      const SlotPlan& slot = plan.slotPlans[i];
      const ScreenState& screen = screens[i];
      // Every window is taken off the main window first and only the Detached and Embedded cases
      // put it back, so a screen that has become Hidden or Pending does not stay on top.
      if (w) DetachRemoteWindow(w);
      switch (slot.kind) {
        // Example: in single view with screens 1 and 2 selected and 1 already placed, placed is 1,
        // so screen 2 counts as skipped and the hint shown for screen 1 stays.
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
        // The slots run in order and the last one to touch the hint wins: a working screen
        // followed by one with an error ends with the hint closed.
        case SlotKind::Embedded: {
          auto* view = new VNRemoteDesktopView(w, slot.title, slot.text);
          view->setErrorVisible(slot.errorVisible);
          // The session asks again by itself; Retry asks at once.
          if (slot.retry)
            view->setRetry([this] { RequestSelectedScreens(state_, services_, state_.currentNode); });
          box->addWidget(view, 1);
          AttachRemoteWindow(w, window_);
          // A working screen shows the file-transfer hint, unless switched off.
          if (w->ErrorCode() != 0 || FileTransferHintWC::dontRemind(*hintContext_().defaults))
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
          // Keeps the controller alive after this case ends, while its pane is in the stack;
          // clearContent drops it.
          pendingStubs_.push_back(stub);
          closeFileTransferHint();
          ++placed;
          break;
        }
      }
    }
  }
  // Detached screens count as placed although they add nothing to the box, so in split window mode
  // the stack can be empty without a placeholder.
  if (placed > 0) return stack;

  closeFileTransferHint();
  addNodePlaceholder(box);
  return stack;
}

void WorkspaceController::addNodePlaceholder(QBoxLayout* box) {
  // Nothing placed: the computer's own placeholder, or the quick-mode waiting one.
  auto it = placeholders_.find(state_.currentNode);
  // Made once and stored under the current node id, which may be empty; later passes reuse it, and
  // a placeholder already set by a handler keeps its own status.
  if (it == placeholders_.end() && state_.quickMode) {
    auto stub = std::make_shared<VNRemoteDesktopStubViewController>();
    stub->setStatus(Localizer::text("IDS_STATUS_TITLE_QC_WAIT_CLIENT"), Localizer::text("IDS_STATUS_TEXT_QC_WAIT_CLIENT"),
                    false);
    it = placeholders_.emplace(state_.currentNode, stub).first;
  }
  // usePlaceholder can store a null pointer, hence the check; without a pane the stack stays
  // empty.
  if (it != placeholders_.end() && it->second && it->second->currentView()) {
    auto* pane = it->second->currentView();
    box->addWidget(pane, 1);
    pane->show();
  }
}

QWidget* WorkspaceController::demoContent() {
  // The container is new on each call but the player is reused, so the video carries on across
  // layout passes instead of starting again.
  if (!demoPlayerView_) {
    auto* player = new DemoPlayerView(DemoPlayerView::resourcePath());
    player->setNaturalSizeChanged([this] { adjustDemoPlayer(); });
    demoPlayerView_ = player;
  }
  auto* container = new QWidget;
  container->setObjectName("demoPlayerContainerView");
  // The player is in no layout, so the container's resize events are what keep it fitted and
  // centred.
  container->installEventFilter(this);
  SetBackground(container, 0x817D81);
  demoPlayerView_->setParent(container);
  demoPlayerView_->show();
  return container;
}

void WorkspaceController::dropDemoPlayer() {
  if (!demoPlayerView_) return;
  static_cast<DemoPlayerView*>(demoPlayerView_.data())->pause();
  // Clears the QPointer too, so the next demoContent makes a new player that starts from the
  // beginning.
  delete demoPlayerView_.data();
}

void WorkspaceController::place(QWidget* content) {
  if (!content) return;
  // Makes the content a direct child of the workspace, which is where the next clearContent looks
  // for it.
  workspace_->layout()->addWidget(content);
  content->show();
  if (content->objectName() == QLatin1String("demoPlayerContainerView")) adjustDemoPlayer();
}

// Example: a 1920x1080 video in a 1000x800 workspace fits as 1000x562.5, rounded to 1000x563; in a
// container of the same size it stands at x 0, y 118. Before the first frame the natural size is
// empty and the player fills the area.
void WorkspaceController::adjustDemoPlayer() {
  auto* player = static_cast<DemoPlayerView*>(demoPlayerView_.data());
  if (!player || !player->parentWidget() || !workspace_) return;
  const QSizeF area(workspace_->size());
  const QSizeF fit = player->naturalSize().isEmpty() ? area : FitDemo(QSizeF(player->naturalSize()), area);
  const QSize size(qRound(fit.width()), qRound(fit.height()));
  const QWidget* box = player->parentWidget();
  player->setGeometry((box->width() - size.width()) / 2, (box->height() - size.height()) / 2, size.width(), size.height());
}

bool WorkspaceController::eventFilter(QObject* watched, QEvent* event) {
  // Compared with the player's current parent, so old containers still waiting for deletion are
  // ignored.
  if (event->type() == QEvent::Resize && demoPlayerView_ && watched == demoPlayerView_->parentWidget()) adjustDemoPlayer();
  return QObject::eventFilter(watched, event);
}

// ---- The computers' placeholders -----------------------------------------------------------

VNRemoteDesktopStubViewController& WorkspaceController::nodePlaceholder(const std::string& nodeId) {
  auto& stub = placeholders_[nodeId];
  // Covers both a new map entry and a null one left by usePlaceholder. The returned reference is
  // good only until the entry is replaced or the map cleared.
  if (!stub) stub = std::make_shared<VNRemoteDesktopStubViewController>();
  return *stub;
}

void WorkspaceController::usePlaceholder(const std::string& nodeId,
                                         std::shared_ptr<VNRemoteDesktopStubViewController> stub) {
  placeholders_[nodeId] = std::move(stub);
}

void WorkspaceController::setNodePlaceholdersAway() {
  for (auto& [node, stub] : placeholders_)
    if (stub) stub->setStatus(Localizer::text("IDS_STATUS_TITLE_AWAY"), Localizer::text("IDS_STATUS_TEXT_AWAY"), false);
}

// ---- The file-transfer hint ----------------------------------------------------------------

void WorkspaceController::closeFileTransferHint() {
  // A hint that exists but is not visible is kept on purpose of the next check: its non-null
  // pointer stops showFileTransferHintAtLayoutPosition from making another, so layout passes do
  // not reopen it.
  if (fileTransferHintWC_ && fileTransferHintWC_->isVisible()) {
    fileTransferHintWC_->close();
    fileTransferHintWC_->deleteLater();
    // deleteLater leaves the object alive until the event loop runs, so the pointer is cleared by
    // hand; otherwise a show in the same pass would find the closed hint and make no new one.
    fileTransferHintWC_ = nullptr;
  }
}

FileTransferHintWC* WorkspaceController::makeHint() {
  auto* hint = new FileTransferHintWC(window_, hintContext_());
  hint->showWindow();
  hint->setOrigin(hint->hintPosition());
  return hint;
}

void WorkspaceController::showFileTransferHintAtLayoutPosition() {
  if (!window_) return;
  if (!fileTransferHintWC_) fileTransferHintWC_ = makeHint();
  if (fileTransferHintWC_->isVisible()) {
    fileTransferHintWC_->setAttached(true);
    fileTransferHintWC_->makeKeyAndOrderFront();
  }
}

void WorkspaceController::detachFileTransferHint() {
  if (fileTransferHintWC_) fileTransferHintWC_->setAttached(false);
}

void WorkspaceController::recreateFileTransferHint() {
  if (!window_) return;
  // Unlike closeFileTransferHint, this also replaces a hint that is no longer visible, so the hint
  // comes back even after it was closed.
  if (fileTransferHintWC_) {
    fileTransferHintWC_->close();
    fileTransferHintWC_->deleteLater();
  }
  fileTransferHintWC_ = makeHint();
  fileTransferHintWC_->setAttached(true);
  fileTransferHintWC_->makeKeyAndOrderFront();
}

void WorkspaceController::moveFileTransferHint() {
  if (!fileTransferHintWC_) return;
  fileTransferHintWC_->setOrigin(fileTransferHintWC_->hintPosition());
  fileTransferHintWC_->makeKeyAndOrderFront();
}

}  // namespace vn::app
