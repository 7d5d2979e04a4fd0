// Selector entries, the selector menu and the toolbar selector.
#include "app/views/Selector.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "app/Localizer.h"
#include "app/Model.h"
#include "app/views/Controls.h"
#include "app/VNChatItems.h"

namespace vn::app {
namespace {

// Entry layout: highlight inset, check mark, icon, labels, expand arrow.
constexpr int kEntryHeight = 40, kCheckX = 10, kMarkSize = 16, kIconX = 30, kSmallIcon = 24, kLabelX = 62,
              kEntryRightPad = 10;
// Selector layout: icon, labels, dropdown arrow.
constexpr int kSelectorHeight = 40, kLargeIcon = 32, kSelectorPad = 4, kDropdownLeft = 4;

QString Q(const std::string& s) { return QString::fromStdString(s); }

QFont NameFont() {
  QFont f = QApplication::font();
  f.setPixelSize(13);
  return f;
}
QFont SecondFont() {
  QFont f = QApplication::font();
  f.setPixelSize(11);
  return f;
}
// Rounded up, so that text drawn in a rectangle of its own measured width is not elided for a
// fraction of a pixel: 57.3 becomes 58.
double TextWidth(const QString& text, const QFont& font) { return std::ceil(QFontMetricsF(font).horizontalAdvance(text)); }

bool ImageExists(const std::string& name) { return QFile::exists(Q(":/images/" + name + ".png")); }

// A picture that cannot be loaded leaves its place empty, and the rest of the entry is still
// drawn.
void DrawImage(QPainter& p, const std::string& name, const QRectF& r) {
  QImage img = VNImageNamed(name);
  if (!img.isNull()) p.drawImage(r, img);
}

// Text wider than the rectangle ends in an ellipsis, which is how labels cut to the width limit or
// by fit() are shown.
void DrawText(QPainter& p, const QRectF& r, const QString& text, const QFont& font, const QColor& c) {
  p.setFont(font);
  p.setPen(c);
  p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             QFontMetricsF(font).elidedText(text, Qt::ElideRight, r.width()));
}

}  // namespace

// The remainder picks one of seven pictures, so a node keeps its picture as long as it keeps its
// id. An id with the value 15 gives 15 % 7 + 1 = 2, and 7 gives 1.
int32_t NodeIconNumber(const std::string& nodeId) { return VNIntValue(nodeId) % 7 + 1; }

std::string NodeIconName(const std::string& nodeId, bool large) {
  const std::string suffix = large ? "_large" : "_small";
  std::string name = "node_dummy_" + std::to_string(NodeIconNumber(nodeId)) + suffix;
  // With picture number 2 and the small size the name is "node_dummy_2_small". If there is no such
  // resource the first picture of the same size is used, and that one is not checked.
  return ImageExists(name) ? name : "node_dummy_1" + suffix;
}

std::string NodeNameText(const Node& node) {
  // An empty name counts as no name, and the text is then built from the node's id.
  if (node.nodeName && !node.nodeName->empty()) return *node.nodeName;
  return VNReplace(Localizer::localizedStringForKey("IDS_SELECTOR_NODE"), "{id}", node.nodeId);
}

std::string NodeSystemText(const Node& node) {
  if (node.systemVersion && !node.systemVersion->empty()) return *node.systemVersion;
  return Localizer::localizedStringForKey("IDS_SELECTOR_UNKNOWN_SYSTEM");
}

std::string MonitorNameText(const Monitor& m) {
  // Indexes count from 0 and the text from 1, so index 0 is shown as 1. A negative index means
  // there is none, and the monitor's id is shown unchanged.
  return VNFormatInt(Localizer::localizedStringForKey("IDS_MON_DEFAULT"), m.index >= 0 ? m.index + 1 : m.monitorId);
}

std::string SelectorSecondLine(const Node& node, const std::set<int64_t>& selected) {
  std::string line = NodeSystemText(node);
  // With one monitor selected its size follows the system text, and if the node does not have that
  // monitor the system text stands alone. Several selected monitors add a bullet and the text for
  // multiple monitors; an empty selection adds nothing.
  if (selected.size() == 1) {
    if (auto m = node.monitorWithId(static_cast<int32_t>(*selected.begin()))) {
      std::string size = Localizer::localizedStringForKey("IDS_SELECTOR_SCREEN_SIZE");
      size = VNReplace(size, "{width}", std::to_string(m->width));
      line += VNReplace(size, "{height}", std::to_string(m->height));
    }
  } else if (selected.size() > 1) {
    line += " \u2022 " + Localizer::localizedStringForKey("IDS_MON_MULTIPLE");
  }
  return line;
}

// The limit is applied before the excess is taken off, because the unfolded width was also
// measured with the limited label. A label of 90 that is under the limit becomes 60 for an excess
// of 30, and 0 for an excess of 120.
double FitLabelWidth(double natural, double excess) {
  return std::max(0.0, std::min(natural, kMaxLabelWidth) - excess);
}

// ---- Entry view ----

VNCustomMenuItemView::VNCustomMenuItemView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
}

VNCustomMenuItemView::~VNCustomMenuItemView() = default;

bool VNCustomMenuItemView::checked() const { return item_ && item_->isChecked(); }

// The mark is kept in the menu entry and not in the view, so without an entry there is nothing to
// set. QAction ignores setChecked while it is not checkable, hence the order.
void VNCustomMenuItemView::setChecked(bool on) {
  if (!item_) return;
  item_->setCheckable(true);
  item_->setChecked(on);
  update();
}

void VNCustomMenuItemView::setHighlighted(bool on) {
  highlighted_ = on;
  update();
}

void VNCustomMenuItemView::setExpandable(bool on) {
  expandable_ = on;
  updateGeometry();
  update();
}

QColor VNCustomMenuItemView::nameTextColor() const { return VNColor::colorWithInt(highlighted_ ? 0xFFFFFF : 0x1B1E21); }
QColor VNCustomMenuItemView::secondLineTextColor() const {
  return VNColor::colorWithInt(highlighted_ ? 0xFFFFFF : 0x5E666D);
}
std::string VNCustomMenuItemView::checkedImage() const {
  return highlighted_ ? "menu_item_checked_white" : "menu_item_checked_black";
}
std::string VNCustomMenuItemView::expandImage() const {
  if (!expandable_) return {};
  return highlighted_ ? "menu_item_expand_white" : "menu_item_expand_black";
}

// Room for the expand arrow is kept even when there is none, so entries with and without a submenu
// get the same width for the same label. A label 100 wide gives 62 + 100 + 8 + 16 + 10 = 196.
QSize VNCustomMenuItemView::sizeHint() const {
  return QSize(kLabelX + static_cast<int>(labelWidth) + 8 + kMarkSize + kEntryRightPad, kEntryHeight);
}

// The mark, icon and labels sit at fixed distances from the left, so names line up whether or not
// an entry is checked. The arrow is measured from the right edge, because a menu can make an entry
// wider than its hint.
void VNCustomMenuItemView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(rect());
  if (highlighted_) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(4, 0, -4, 0), 6, 6);
    p.fillPath(path, VNColor::colorWithInt(0x2383F2));
  }
  if (checked()) DrawImage(p, checkedImage(), QRectF(kCheckX, (height() - kMarkSize) / 2.0, kMarkSize, kMarkSize));
  if (!icon.isNull()) p.drawImage(QRectF(kIconX, (height() - kSmallIcon) / 2.0, kSmallIcon, kSmallIcon), icon);
  const double w = labelWidth;
  DrawText(p, QRectF(kLabelX, 3, w, 18), name, NameFont(), nameTextColor());
  DrawText(p, QRectF(kLabelX, 21, w, 16), secondLine, SecondFont(), secondLineTextColor());
  if (expandable_)
    DrawImage(p, expandImage(), QRectF(width() - kEntryRightPad - kMarkSize, (height() - kMarkSize) / 2.0, kMarkSize, kMarkSize));
}

// The highlight follows the pointer: keyboard moves in the menu do not highlight an entry.
void VNCustomMenuItemView::enterEvent(QEnterEvent* e) {
  setHighlighted(true);
  QWidget::enterEvent(e);
}
void VNCustomMenuItemView::leaveEvent(QEvent* e) {
  setHighlighted(false);
  QWidget::leaveEvent(e);
}

// ---- Entry controller ----

namespace {
// Builds the view, fills it and stores it in the controller's own pointer, passed as slot. That
// pointer does not own the view, while the view may keep the controller alive, so the two do not
// hold each other in a cycle. The view has no parent until a VNCustomMenuItem takes it over.
std::shared_ptr<VNCustomMenuItemViewController> MakeEntry(QImage icon, QString name, QString second,
                                                          std::shared_ptr<VNCustomMenuItemViewController> c,
                                                          QPointer<VNCustomMenuItemView>& slot) {
  auto* view = new VNCustomMenuItemView;
  view->icon = std::move(icon);
  view->name = std::move(name);
  view->secondLine = std::move(second);
  view->labelWidth =
      std::min(std::max(TextWidth(view->name, NameFont()), TextWidth(view->secondLine, SecondFont())), kMaxLabelWidth);
  view->setViewController(c);
  // The size hint reads labelWidth, so this comes after the label has been measured.
  view->resize(view->sizeHint());
  slot = view;
  return c;
}
}  // namespace

std::shared_ptr<VNCustomMenuItemViewController> VNCustomMenuItemViewController::initWithNode(const Node& node) {
  auto c = std::make_shared<VNCustomMenuItemViewController>();
  return MakeEntry(VNImageNamed(NodeIconName(node.nodeId, false)), Q(NodeNameText(node)), Q(NodeSystemText(node)), c,
                   c->view_);
}

std::shared_ptr<VNCustomMenuItemViewController> VNCustomMenuItemViewController::initWithMonitor(const Monitor& m) {
  auto c = std::make_shared<VNCustomMenuItemViewController>();
  return MakeEntry(VNImageNamed("monitor_dummy_small"), Q(MonitorNameText(m)),
                   QString("%1x%2").arg(m.width).arg(m.height), c, c->view_);
}

void VNCustomMenuItemViewController::unload() {
  // A second call finds no view and does nothing.
  if (!view_) return;
  view_->setEnclosingMenuItem(nullptr);
  auto keep = shared_from_this();  // the view may hold the last reference
  // Without the extra reference this call could destroy the controller, and the next line would
  // then write to a dead object.
  view_->setViewController(nullptr);
  view_ = nullptr;
}

// ---- Entry ----

VNCustomMenuItem::VNCustomMenuItem(std::shared_ptr<VNCustomMenuItemViewController> controller, QObject* parent)
    : QWidgetAction(parent), controller_(std::move(controller)), view_(controller_->currentView()) {
  // The controller must exist and still have its view, as both are used unchecked. The view is
  // fetched through the member because the parameter has been moved from, so controller_ has to be
  // declared before view_.
  view_->setEnclosingMenuItem(this);
  setDefaultWidget(view_);  // owned by this entry from now on
}

VNCustomMenuItem::~VNCustomMenuItem() {
  // This runs before the base class deletes the default widget, so the view still exists and can
  // be detached from the entry and the controller.
  if (controller_) controller_->unload();
}

// QMenu by itself answers a click on an entry with a submenu by opening the submenu, so such
// entries are handled here. Other buttons, disabled entries and plain actions go on to QMenu.
void VNSelectorMenu::mouseReleaseEvent(QMouseEvent* e) {
  QAction* a = actionAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && a && a->isEnabled() && dynamic_cast<VNCustomMenuItem*>(a)) {
    // A custom entry is picked on release, also one with a submenu (an entry of its own,
    // selected as a whole): close the menus, then trigger it.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) m->close();
    // Triggered only after the menus are closed, so the action does not run underneath an open
    // popup.
    a->trigger();
    return;
  }
  QMenu::mouseReleaseEvent(e);
}

// ---- Selector view ----

VNCustomMenuButtonView::VNCustomMenuButtonView(VNCustomMenuButtonViewController* controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName("selectorView");
}

void VNCustomMenuButtonView::setState(int64_t s) {
  state_ = s;
  update();
}

void VNCustomMenuButtonView::setExpandable(bool on) {
  expandable_ = on;
  updateGeometry();
  // The arrow is part of the width, so the selector changes its size at once and does not wait for
  // a layout.
  resize(sizeHint());
  update();
}

std::string VNCustomMenuButtonView::dropdownImage() const { return expandable_ ? "menu_dropdown_black" : std::string(); }

// Adds up the same parts, in the same order, as paintEvent steps through; a change to one needs
// the same change in the other. Folded and without an arrow the width is 4 + 32 + 4 = 40, which
// makes a square.
QSize VNCustomMenuButtonView::sizeHint() const {
  double w = kSelectorPad + kLargeIcon;
  if (controller_ && !controller_->labelsHidden) w += controller_->labelInset + controller_->labelWidth;
  if (expandable_) w += kDropdownLeft + VNImageNamed("menu_dropdown_black").width();
  return QSize(static_cast<int>(std::ceil(w + kSelectorPad)), kSelectorHeight);
}

void VNCustomMenuButtonView::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(rect());
  if (state_ == 1) {
    QPainterPath path;
    path.addRoundedRect(QRectF(e->rect()), 6, 6);
    p.fillPath(path, VNColor::colorWithInt(0xDEE0E0));
  }
  if (!controller_) return;
  double x = kSelectorPad;
  if (!controller_->icon.isNull())
    p.drawImage(QRectF(x, (height() - kLargeIcon) / 2.0, kLargeIcon, kLargeIcon), controller_->icon);
  // The icon's place is kept even when there is no icon, so the labels do not shift.
  x += kLargeIcon;
  if (!controller_->labelsHidden) {
    x += controller_->labelInset;
    const double w = controller_->labelWidth;
    // A single line is centred over the whole height, as for several nodes, where the controller
    // sets no second line.
    if (controller_->secondLine.isEmpty()) {
      DrawText(p, QRectF(x, 0, w, height()), controller_->name, NameFont(), VNColor::colorWithInt(0x242525));
    } else {
      DrawText(p, QRectF(x, 3, w, 18), controller_->name, NameFont(), VNColor::colorWithInt(0x242525));
      DrawText(p, QRectF(x, 21, w, 16), controller_->secondLine, SecondFont(), VNColor::colorWithInt(0x808080));
    }
    x += w;
  }
  if (expandable_) {
    QImage arrow = VNImageNamed(dropdownImage());
    p.drawImage(QPointF(x + kDropdownLeft, (height() - arrow.height()) / 2.0), arrow);
  }
}

// Reacts to the press and not to the release, unlike the entries of the menu.
void VNCustomMenuButtonView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && controller_) controller_->mouseDown();
}

// ---- Selector controller ----

VNCustomMenuButtonViewController::VNCustomMenuButtonViewController(const Node* node, const std::set<int64_t>& selected,
                                                                   QObject* parent)
    : QObject(parent) {
  auto* view = new VNCustomMenuButtonView(this);
  view_ = view;
  // The view then deletes the controller as its QObject child. With a parent given, the
  // controller's lifetime follows that parent.
  if (!parent) setParent(view);  // without an owner of its own it goes with its view
  // The node pointer selects one of three forms: a node with an id is shown itself, a node with an
  // empty id stands for no node, and null stands for several nodes.
  if (node && !node->nodeId.empty()) {
    icon = VNImageNamed(NodeIconName(node->nodeId, true));
    name = Q(NodeNameText(*node));
    secondLine = Q(SelectorSecondLine(*node, selected));
    keepFolded_ = !node->nodeName || node->nodeName->empty();
  } else if (node) {
    icon = VNImageNamed("node_dummy_empty_large");
    name = secondLine = Q(Localizer::localizedStringForKey("IDS_SELECTOR_NO_NODE"));
    keepFolded_ = true;
  } else {
    icon = VNImageNamed("node_dummy_multi_large");
    name = Q(Localizer::localizedStringForKey("IDS_SELECTOR_MULTIPLE_NODES"));
  }
  // The wider of the two lines sets the label width. The natural value is kept apart from the
  // limited one, so that fit() can work from it again after a fold.
  naturalLabelWidth = std::max(TextWidth(name, NameFont()), secondLine.isEmpty() ? 0.0 : TextWidth(secondLine, SecondFont()));
  labelWidth = std::min(naturalLabelWidth, kMaxLabelWidth);
  const std::string link = node && node->link ? *node->link : std::string();
  view->setToolTip(node && !link.empty() ? Q(link) + " " + name : name);
  // This size, with the labels showing, is what fit() later compares the available width with, so
  // it is recorded after labelWidth is set.
  view->resize(view->fittingSize());
  view->setUnfoldedSize(view->size());
}

// The controller goes with its view (its QObject parent) or after unload(): the view is
// then gone or no longer refers to it.
VNCustomMenuButtonViewController::~VNCustomMenuButtonViewController() = default;

// Leaves the icon and, if there is one, the arrow. naturalLabelWidth is not changed, so a later
// fit() can bring the labels back.
void VNCustomMenuButtonViewController::fold() {
  labelsHidden = true;
  labelInset = 0;
  labelWidth = 0;
  if (view_) view_->resize(view_->fittingSize());
}

void VNCustomMenuButtonViewController::fit(double width) {
  if (!view_) return;
  // With an unfolded width of 200 and 170 available the excess is 30, and the label gives up just
  // that much. With 250 available the excess is 0 and the label gets its full limited width. Each
  // call starts from the unfolded size, so repeated calls do not add up.
  const double excess = std::max(0.0, view_->unfoldedSize().width() - width);
  labelsHidden = false;
  labelInset = kSelectorLabelInset;
  labelWidth = FitLabelWidth(naturalLabelWidth, excess);
  view_->resize(view_->fittingSize());
  view_->update();
}

void VNCustomMenuButtonViewController::unload() {
  // The view may live on, and its painting, size hint and mouse handling check for a missing
  // controller.
  if (view_) view_->setViewController(nullptr);
  view_ = nullptr;
}

void VNCustomMenuButtonViewController::mouseDown() {
  // A press does nothing without an action, while the selector is disabled, or after unload() has
  // cleared the view.
  if (!action_ || !enabled_ || !view_) return;
  view_->setFocus();
  action_(view_);
}

}  // namespace vn::app
