// Workspace decisions and the embedding of remote windows.
#include "app/shell/Workspace.h"

#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "app/Localizer.h"
#include "app/SessionPanel.h"
#include "app/shell/ViewSettings.h"
#include "app/views/RemoteDesktopStub.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {

ContentChoice ChooseContent(QuickConnectState quickConnectState, const std::string& page, bool demoMode,
                            bool chatOn) {
  using enum QuickConnectState;
  // CustomerConnected shows the remote content whatever the page is, while None needs the ready
  // page. Only this branch looks at demoMode and chatOn.
  if ((quickConnectState == None && page == kPageReady) || quickConnectState == CustomerConnected)
    return {demoMode ? Content::Demo : Content::RemoteStack, !chatOn, ToolbarItems::Recorded, true};
  if (quickConnectState == Wizard) return {Content::QuickConnect, true, ToolbarItems::CaptionOnly, true};
  if (quickConnectState == Completed) return {Content::QuickConnectCompleted, true, ToolbarItems::CaptionOnly, true};
  // No wizard and the status column shows its loading or error page.
  return {Content::None, false, ToolbarItems::Unchanged, false};
}

// Gives every screen one slot in the order passed in, selected or not. The count placed decides
// which screen is the first in the workspace and whether the placeholder is needed.
StackPlan PlanStack(DisplayArrangeMode arrangeMode, const std::vector<ScreenState>& screens,
                    const std::set<int64_t>& selected, bool windowVisible, std::optional<bool> viewPermission) {
  StackPlan plan;
  plan.orientation = arrangeMode == DisplayArrangeMode::SplitVertical ? Qt::Vertical : Qt::Horizontal;
  int placed = 0;
  for (const auto& s : screens) {
    SlotPlan slot;
    slot.monitorId = s.monitorId;
    plan.slotPlans.push_back(slot);
    // The slot is already in the plan and is filled through this reference, so each continue below
    // leaves a default slot that carries just its monitor id.
    SlotPlan& out = plan.slotPlans.back();
    if (!selected.count(s.monitorId)) continue;
    // The first placed screen takes the workspace. In SplitWindow with three selected screens that
    // have windows, the first is embedded or pending and the other two are detached; in other
    // one-monitor modes the later ones keep default slots.
    if (placed > 0 && OneMonitorInWorkspace(arrangeMode)) {
      if (arrangeMode == DisplayArrangeMode::SplitWindow && s.hasWindow) {
        out.kind = SlotKind::Detached;
        ++placed;
      }
      continue;
    }
    if (s.hasWindow && s.attached && (s.frameDelivered || s.windowError != 0)) {
      // Skips without counting, so a hidden main window can end with placed at 0 and the node
      // placeholder set.
      if (!windowVisible) continue;
      std::optional<QString> message;
      if (s.errorCode) message = mapErrorCode(*s.errorCode);
      // A permission known to be missing replaces the message of the error code; an unset value
      // leaves that message alone.
      if (viewPermission && !*viewPermission)
        message = Localizer::textWithAppName("IDS_ERROR_OP_CAPTURE_FAILED_ON_MAC")
                      .replace("{settings}", Localizer::text("IDS_SYSTEM_SETTINGS_VENTURA"));
      if (message && !message->isEmpty()) {
        auto [title, text] = SplitTitleAndMessage(*message);
        out.title = title;
        out.text = text;
        // Retry is offered for a capture timeout only, and not while the missing permission is the
        // message shown.
        out.retry = s.errorCode == "capture_timeout" && !(viewPermission && !*viewPermission);
      }
      out.kind = SlotKind::Embedded;
      // Error 57 is shown only in the first placed slot; other values leave the flag true in every
      // slot.
      out.errorVisible = placed == 0 || s.windowError != 57;
      ++placed;
    } else if (s.windowError == 0) {
      out.kind = SlotKind::Pending;
      ++placed;
    }
  }
  plan.nodePlaceholder = placed == 0;
  return plan;
}

PermissionStrip DecidePermissionStrip(const std::string& currentNode, QuickConnectState quickConnectState,
                                      ShellServices& services) {
  PermissionStrip strip;
  if (currentNode.empty() || !WithoutWizardScreen(quickConnectState)) return strip;
  bool view = false, control = false;
  // When the service has no answer, the default strip is returned and the two flags are not used.
  if (!services.nodePermissions(currentNode, view, control)) return strip;
  strip.view = view;
  strip.control = control;
  strip.shown = !(view && control);
  return strip;
}

// Keeps the video's proportions. For 1920x1080 in an area of 800x600 the height at full width is
// 450, which fits, so the result is 800x450; in 800x300 the height limits it to about 533x300. A
// video with a zero side gets the whole area, which avoids dividing by zero.
QSizeF FitDemo(const QSizeF& video, const QSizeF& area) {
  const double W = area.width(), H = area.height();
  if (video.width() == 0 || video.height() == 0) return area;
  const double a = video.width() / video.height();
  if (H > W / a) return {W, W / a};
  return {std::min(W, a * H), H};
}

QString ElapsedText(int64_t start, int64_t now) {
  const long elapsed = static_cast<long>(now - start);
  // Minutes don't roll over into hours: 125 seconds give 02:05 and 3700 give 61:40.
  return QString::asprintf("%02ld:%02ld", elapsed / 60, elapsed % 60);
}

namespace {

void SetTransientParent(RDCWindow* window, QWidget* parent) {
  // Asking for winId makes Qt create the native window, without which windowHandle() can be null.
  window->winId();
  QWindow* parentHandle = nullptr;
  if (parent) {
    parent->winId();
    parentHandle = parent->windowHandle();
  }
  if (window->windowHandle()) window->windowHandle()->setTransientParent(parentHandle);
}

}  // namespace

void AttachRemoteWindow(RDCWindow* window, QWidget* mainWindow) {
  if (!window) return;
  const Qt::WindowFlags embedded = Qt::Tool | Qt::FramelessWindowHint;
  // Setting flags hides a widget and can recreate its native window, so it is done only on a
  // change, and before the transient parent is set and the window shown.
  if (window->windowFlags() != embedded) window->setWindowFlags(embedded);
  SetTransientParent(window, mainWindow);
  window->show();
  window->raise();
}

void MakeSplitRemoteWindow(RDCWindow* window) {
  if (!window) return;
  const Qt::WindowFlags titled = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                 Qt::WindowCloseButtonHint | Qt::WindowMinMaxButtonsHint;
  if (window->windowFlags() != titled) window->setWindowFlags(titled);
  // A null parent frees the window from the main window, so it can be stacked and minimised by
  // itself.
  SetTransientParent(window, nullptr);
  window->show();
}

void DetachRemoteWindow(RDCWindow* window) {
  if (!window) return;
  window->hide();
  // Clears the parent only if a native window exists, rather than creating one just to detach it.
  if (window->windowHandle()) window->windowHandle()->setTransientParent(nullptr);
}

}  // namespace vn::app
