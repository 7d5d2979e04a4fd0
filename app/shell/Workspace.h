#pragma once
// The workspace of the main window: what it shows for the shell's state, how the remote
// screens of the selected computer are stacked, the sizes of the error overlay and the
// demo video, and how a remote window is embedded in, or detached from, the main window.
//
// Threads: the main thread only. Ownership: the plans are values; the window helpers do
// not take ownership of the remote window (its viewer front end keeps it).
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtCore/qnamespace.h>

#include "app/ShellModes.h"

class QWidget;
class RDCWindow;

namespace vn::app {

struct ShellServices;

// ---- Content of a layout pass ----
enum class Content { None, RemoteStack, Demo, QuickConnect, QuickConnectCompleted };
enum class ToolbarItems { Unchanged, Recorded, CaptionOnly };
struct ContentChoice {
  Content content = Content::None;
  bool tabHidden = false;
  ToolbarItems toolbar = ToolbarItems::Unchanged;
  bool workspaceShown = false;  // the workspace and the permission strip
  bool operator==(const ContentChoice&) const = default;
};
// By the wizard state, the status column's page, demo mode and the chat switch.
ContentChoice ChooseContent(QuickConnectState quickConnectState, const std::string& page, bool demoMode,
                            bool chatOn);

// ---- Remote-screen stack ----
// One monitor of the selected computer as the stack sees it.
struct ScreenState {
  int64_t monitorId = 0;
  std::optional<std::string> errorCode;  // the monitor's result code
  bool hasWindow = false;
  bool attached = false;
  bool frameDelivered = false;
  uint32_t windowError = 0;  // 57: the viewer session was shut down
};

enum class SlotKind {
  Hidden,    // not selected, or not placed: its window stays hidden
  Detached,  // split window mode: an ordinary titled window of its own
  Embedded,  // a slot with the remote window over it
  Pending,   // a "connecting to the screen" placeholder
};
struct SlotPlan {
  int64_t monitorId = 0;
  SlotKind kind = SlotKind::Hidden;
  std::optional<QString> title, text;  // the error overlay's texts (both or neither)
  bool errorVisible = false;
  bool retry = false;  // the overlay offers Retry: the screen sent no picture in time
  bool operator==(const SlotPlan&) const = default;
};
struct StackPlan {
  Qt::Orientation orientation = Qt::Horizontal;
  std::vector<SlotPlan> slotPlans;  // one per monitor, in the given order
  bool nodePlaceholder = false;  // nothing placed: the computer's placeholder fills the stack
};
// screens: the computer's monitors in placement order (ascending index, then id).
// viewPermission: the chat session's view flag of the computer, none when it is unknown.
StackPlan PlanStack(DisplayArrangeMode arrangeMode, const std::vector<ScreenState>& screens,
                    const std::set<int64_t>& selected, bool windowVisible, std::optional<bool> viewPermission);

// ---- Permission strip ----
struct PermissionStrip {
  bool shown = false;
  bool view = false, control = false;
};
PermissionStrip DecidePermissionStrip(const std::string& currentNode, QuickConnectState quickConnectState,
                                      ShellServices& services);

// ---- Sizes and texts ----
// The video fitted into the area keeping its aspect; the whole area without a usable size.
QSizeF FitDemo(const QSizeF& video, const QSizeF& area);
// "MM:SS" of the time from start to now (Unix seconds).
QString ElapsedText(int64_t start, int64_t now);

// ---- Remote windows ----
// Embedded: frameless tool window stacked over the main window (no ownership change).
void AttachRemoteWindow(RDCWindow* window, QWidget* mainWindow);
// Split window mode: an ordinary titled window.
void MakeSplitRemoteWindow(RDCWindow* window);
// Hidden and no longer stacked over the main window.
void DetachRemoteWindow(RDCWindow* window);

}  // namespace vn::app
