#pragma once
// The main-window toolbar's decisions: the arrange button's images, the administrator-
// rights item and button, the monitor switches and the width checks that collapse the
// switches into one drop-down, move the rights text into a tooltip and fold the selector.
// ToolbarController (ToolbarController.h) applies them to the widgets.
//
// Threads: the main thread only.
#include <QImage>
#include <QRect>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ShellModes.h"

class Monitor;

namespace vn::app {

// The toolbar item identifiers (QAction object names). The title item shows only on the
// quick-connect wizard's screens.
inline constexpr const char* kCaptionItem = "caption";
inline constexpr const char* kSwitchNodeItem = "SwitchNodeItem";
inline constexpr const char* kMonitorSwitchesItem = "MonitorSwitchesItem";
inline constexpr const char* kSplitModeItem = "SplitModeItem";
inline constexpr const char* kAdminRightsItem = "AdminRightsItem";
inline constexpr const char* kFlexibleSpaceItem = "FlexibleSpaceItem";
inline constexpr const char* kEndSessionItem = "EndSessionItem";
inline constexpr const char* kSettingsItem = "SettingsItem";
inline constexpr const char* kSwitchChatItem = "SwitchChatItem";

struct ImagePair {
  std::string unchecked, checked;
  bool operator==(const ImagePair&) const = default;
};
// The arrange button's images: single view whenever the computer has at most one monitor.
ImagePair ArrangeButtonImages(size_t monitorCount, DisplayArrangeMode arrangeMode);
// The collapsed monitors button's image by the number of selected monitors.
std::string CollapsedMonitorsImage(size_t selectedCount);

// What happens to the "AdminRightsItem" item: removed or inserted at the position recorded
// at set-up, only while the toolbar holds more items than that position.
struct AdminItemStep {
  enum Kind { None, Remove, Insert } kind = None;
  int index = -1;
  bool operator==(const AdminItemStep&) const = default;
};
AdminItemStep DecideAdminRightsItem(const QStringList& recorded, const QStringList& current, int32_t state);

// The administrator-rights button in a state (1 to 3; other states change nothing but
// the interaction flag). Colours as 0xRRGGBB.
struct RootButtonLook {
  bool changes = false;
  bool interactionDisabled = true;
  bool requestAction = false;
  uint32_t border = 0xD9DBDC;
  std::optional<uint32_t> layerBackground;
  std::string image, titleKey;
  uint32_t textColor = 0, bgColor = 0;
};
RootButtonLook RootRequestButtonLook(int32_t state, bool online);

// The monitors by ascending index (then id) and the title of each ("%ld" of index + 1).
std::vector<std::shared_ptr<Monitor>> MonitorsSortedByIndex(std::vector<std::shared_ptr<Monitor>> monitors);
std::string MonitorNumber(const Monitor& m);

// The toolbar's used width: the first item's x in window coordinates, plus each item's
// width (0 without a view) plus 10; 0 without items.
double ToolbarContentWidth(double firstItemX, const std::vector<double>& itemWidths);

// The width checks. content: ToolbarContentWidth; slot: the selector slot's width;
// unfolded: the selector's unfolded width (0 without a selector); window: the window's.
bool ShouldCollapseSwitches(size_t monitorCount, double content, double slot, double unfolded, double window);
bool ShouldMoveRightsTitleToTooltip(double content, double buttonWidth, double buttonFittingWidth, double slot,
                                    double unfolded, double window);
// The width left for the selector.
double SelectorRoom(double window, double content, double slot);

// A copy of the image with the number drawn centred in the rectangle (Helvetica 11
// points, black).
QImage ImageWithNumber(const QImage& image, QRect rect, const std::string& number);
// Where the collapsed monitors button's image draws its screen: the number goes there.
inline constexpr QRect kCollapsedMonitorScreen{5, 6, 18, 15};

}  // namespace vn::app
