// The main window's toolbar decisions: images, the rights item and button, the width checks.
#include "app/shell/Toolbar.h"

#include <QFont>
#include <QPainter>

#include <algorithm>

#include "app/Model.h"

namespace vn::app {

// Turns counts, states and widths into image names, item steps, button looks and yes-or-no
// answers, touching no widget and keeping no state. ToolbarController::adjust applies them in one
// pass: arrange images, the rights item and its look, the switches, then the selector. The
// controller measures the content width again after each step that changes the toolbar, so every
// width check sees the result of the one before it.
ImagePair ArrangeButtonImages(size_t monitorCount, DisplayArrangeMode arrangeMode) {
  static const char* kNames[] = {"single_view", "split_window", "split_vert", "split_horz"};  // by mode
  const auto mode = static_cast<uint64_t>(arrangeMode);
  // The unsigned cast turns a negative mode into a huge one, so this single upper test keeps the
  // index within the four names.
  const std::string name = monitorCount <= 1 || mode > 3 ? kNames[0] : kNames[mode];
  return {"button_" + name + "_dropdown_unchecked", "button_" + name + "_dropdown_checked"};
}

std::string CollapsedMonitorsImage(size_t selectedCount) {
  return selectedCount < 2 ? "button_monitor_dropdown_unchecked" : "button_monitors_dropdown_unchecked";
}

AdminItemStep DecideAdminRightsItem(const QStringList& recorded, const QStringList& current, int32_t state) {
  const int i = recorded.indexOf(kAdminRightsItem);
  // The caller passes the index to at(), so it must name an existing item; a toolbar holding just
  // the caption gets no step.
  if (i < 0 || i >= current.size()) return {};
  // With the item recorded at 3 and taken out, its right neighbour slides to 3, and a nonzero
  // state inserts before that neighbour.
  const bool present = current[i] == kAdminRightsItem;
  if (present && state == 0) return {AdminItemStep::Remove, i};
  if (!present && state != 0) return {AdminItemStep::Insert, i};
  return {};
}

RootButtonLook RootRequestButtonLook(int32_t state, bool online) {
  RootButtonLook l;
  l.interactionDisabled = !(state == 1 && online);
  switch (state) {
    case 1:
      l.changes = l.requestAction = true;
      l.image = "button_admin_normal";
      l.titleKey = "IDS_MENU_ROOT_REQUEST";
      l.textColor = l.interactionDisabled ? 0x777879 : 0x202121;
      l.bgColor = l.interactionDisabled ? 0xD9DBDC : 0xF1F3F4;
      break;
    case 2:
      l.changes = true;
      l.image = "button_admin_requested";
      l.titleKey = "IDS_MENU_ROOT_REQUESTED";
      l.textColor = 0x777879;
      l.bgColor = 0xD9DBDC;
      break;
    case 3:
      l.changes = true;
      l.border = 0x00AB1A;
      l.layerBackground = 0xC1E4C8;
      l.image = "button_admin_granted";
      l.titleKey = "IDS_MENU_ROOT_GRANTED";
      l.textColor = 0x202121;
      l.bgColor = 0xC1E4C8;
      break;
    default: break;
  }
  return l;
}

std::vector<std::shared_ptr<Monitor>> MonitorsSortedByIndex(std::vector<std::shared_ptr<Monitor>> monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const auto& a, const auto& b) {
    // The id breaks ties so that equal indexes keep the same order on every pass.
    return a->index != b->index ? a->index < b->index : a->monitorId < b->monitorId;
  });
  return monitors;
}

std::string MonitorNumber(const Monitor& m) { return std::to_string(m.index + 1); }

double ToolbarContentWidth(double firstItemX, const std::vector<double>& itemWidths) {
  if (itemWidths.empty()) return 0;
  double w = firstItemX;
  for (double iw : itemWidths) w += iw + 10;
  return w;
}

bool ShouldCollapseSwitches(size_t monitorCount, double content, double slot, double unfolded, double window) {
  // The slot's present width is swapped for the unfolded one: 600 - 60 + 200 = 740 collapses a 740
  // window, as an exact fit counts as too narrow.
  return monitorCount >= 2 && content - slot + unfolded >= window;
}

bool ShouldMoveRightsTitleToTooltip(double content, double buttonWidth, double buttonFittingWidth, double slot,
                                    double unfolded, double window) {
  // The button may still have the fixed size of an earlier pass, so its fitting width replaces it.
  return content - buttonWidth + buttonFittingWidth - slot + unfolded >= window;
}

// Negative when the other items alone exceed the window.
double SelectorRoom(double window, double content, double slot) { return window - (content - slot); }

QImage ImageWithNumber(const QImage& image, QRect rect, const std::string& number) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // A null image is returned before a painter is opened on it.
  if (out.isNull()) return out;
  QPainter p(&out);
  QFont font("Helvetica");
  font.setPointSize(11);
  p.setFont(font);
  p.setPen(Qt::black);
  p.drawText(rect, Qt::AlignCenter, QString::fromStdString(number));
  return out;
}

}  // namespace vn::app

