// The main window's toolbar: its widgets, the selector slot, the monitor switches and the
// adjust pass that fits them to the window's width.
#include "app/shell/ToolbarController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/shell/Selection.h"
#include "app/shell/Toolbar.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/Workspace.h"
#include "app/views/Controls.h"
#include "app/views/Selector.h"
#include "app/VNChatItems.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"

namespace {

using namespace vn::app;

QImage Img(const std::string& name) { return VNImageNamed(name); }

// The chat switch: a two-state button that shows its image while off and its alternate
// image while on, as a toggle button with two images does. The chat panel replaces the
// image (the unread marker and back) and leaves the alternate one alone.
class ChatSwitchButton final : public QPushButton {
 public:
  ChatSwitchButton() {
    setObjectName("switchChatButton");
    setCheckable(true);
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);
    const QImage image = VNImageNamed("button_chat_unchecked");
    setFixedSize(image.isNull() ? QSize(40, 28) : image.size());
    setIconSize(size());
    setProperty("imageName", "button_chat_unchecked");
    setIcon(QIcon(QPixmap::fromImage(image)));
    setProperty("alternateImageName", "button_chat_checked");
    alternate_ = QPixmap::fromImage(VNImageNamed("button_chat_checked"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QPixmap shown = isChecked() ? alternate_ : icon().pixmap(iconSize());
    p.drawPixmap((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown);
  }

 private:
  QPixmap alternate_;
};

// The administrator-rights button: a VNButton with a border, an optional layer background
// under its rounded body, and an image leading its title (or the image alone).
class RootRequestButton final : public VNButton {
 public:
  RootRequestButton() { setObjectName("rootRequestButton"); }
  QColor border = VNColor::colorWithInt(0xD9DBDC);
  std::optional<QColor> layerBackground;
  bool imageOnly = false;

  QSize sizeHint() const override {
    const QSize icon = this->icon().isNull() ? QSize() : iconSize();
    int w = icon.width() + static_cast<int>(2 * padding()) + 4;
    if (!imageOnly && !text().isEmpty()) w += fontMetrics().horizontalAdvance(text()) + 4;
    return {w, 28};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (layerBackground) p.fillRect(rect(), *layerBackground);
    QPainterPath shape;
    shape.addRoundedRect(r, cornerRadius(), cornerRadius());
    p.fillPath(shape, calcBgColor());
    p.setPen(QPen(border, 1));
    p.drawPath(shape);
    double x = padding() + 2;
    if (!icon().isNull()) {
      const QSize is = iconSize();
      const double ix = imageOnly || text().isEmpty() ? (width() - is.width()) / 2.0 : x;
      p.drawPixmap(QPointF(ix, (height() - is.height()) / 2.0), icon().pixmap(is));
      x += is.width() + 2;
    }
    if (!imageOnly && !text().isEmpty()) {
      p.setPen(calcTextColor());
      p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
  }
};

// A toggle switch of the size of its image, its title drawn over the image.
class MonitorSwitch final : public QAbstractButton {
 public:
  MonitorSwitch(QImage unchecked, QImage checked, const QString& title)
      : unchecked_(std::move(unchecked)), checked_(std::move(checked)) {
    setCheckable(true);
    setText(title);
    setFixedSize(unchecked_.size().isEmpty() ? QSize(28, 28) : unchecked_.size());
  }
  QSize sizeHint() const override { return unchecked_.size().isEmpty() ? QSize(28, 28) : unchecked_.size(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QImage& img = isChecked() || isDown() ? checked_ : unchecked_;
    p.drawImage(rect(), img);
    if (!text().isEmpty()) {
      p.setPen(Qt::black);
      p.drawText(rect(), Qt::AlignCenter, text());
    }
  }

 private:
  QImage unchecked_, checked_;
};

QAbstractButton* MakeMonitorSwitchButton(const QImage& unchecked, const QImage& checked, const QString& title) {
  return new MonitorSwitch(unchecked, checked, title);
}

// Keeps QToolBar's own overflow button out of sight: the toolbar fits itself by its own
// collapse rules instead.
class HideExtension final : public QObject {
 public:
  explicit HideExtension(QWidget* ext) : QObject(ext) {
    ext->setFixedSize(0, 0);
    ext->hide();
    ext->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Show)
      QTimer::singleShot(0, o, [w = static_cast<QWidget*>(o)] { w->hide(); });
    return false;
  }
};

// A toolbar button's menu (kept as a property: the button pops it up itself, below it).
constexpr const char* kMenuProperty = "vnMenu";
QMenu* ButtonMenu(QWidget* b) { return b ? b->property(kMenuProperty).value<QMenu*>() : nullptr; }
void SetButtonMenu(QWidget* b, QMenu* m) {
  if (QMenu* old = ButtonMenu(b); old && old != m) old->deleteLater();
  m->setParent(b, m->windowFlags());
  b->setProperty(kMenuProperty, QVariant::fromValue(m));
}

QWidget* Lay(QWidget* w) {
  if (w && w->layout()) {
    w->layout()->invalidate();
    w->layout()->activate();
  }
  return w;
}

void ClearRow(QWidget* row) {
  auto* layout = row->layout();
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
}

VNCustomMenuButtonViewController* SelectorIn(QWidget* slot) {
  if (!slot) return nullptr;
  for (QObject* c : slot->children())
    if (auto* v = dynamic_cast<VNCustomMenuButtonView*>(c); v && v->viewController()) return v->viewController();
  return nullptr;
}

// The toolbar selector's menu, and its state (1 while the menu is open and until the click
// that closed it was handled).
QMenu* SelectorMenuOf(QWidget* w) {
  auto* view = dynamic_cast<VNCustomMenuButtonView*>(w);
  return view ? view->menu() : nullptr;
}
void SetSelectorState(QWidget* w, int64_t state) {
  if (auto* view = dynamic_cast<VNCustomMenuButtonView*>(w)) view->setState(state);
}

template <typename W>
void SetShown(const QPointer<W>& w, bool shown) {
  if (w) w->setVisible(shown);
}

}  // namespace

namespace vn::app {

ToolbarController::ToolbarController(ToolbarActions actions, Model& model, ShellServices& services, QObject* parent)
    : QObject(parent), model_(model), services_(services), actions_(std::move(actions)) {}

// ---- Building ----------------------------------------------------------------------------

QToolBar* ToolbarController::attach(QMainWindow* window) {
  VN_CHECK_MAIN_THREAD();
  toolbar_ = window->addToolBar(QStringLiteral("toolbar"));
  toolbar_->setObjectName("toolbar");
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->toggleViewAction()->setVisible(false);
  // No frame lines under the toolbar: the workspace starts right below it.
  toolbar_->setStyleSheet(QStringLiteral("QToolBar { border: none; background: palette(window); }"));
  return toolbar_;
}

void ToolbarController::buildItems(QToolBar* bar, QMainWindow* window) {
  VN_CHECK_MAIN_THREAD();
  toolbar_ = bar;
  bar->setMovable(false);
  bar->setFloatable(false);
  if (auto* ext = bar->findChild<QToolButton*>("qt_toolbar_ext_button")) new HideExtension(ext);

  auto add = [bar](QWidget* w, const char* id) {
    QAction* a = bar->addWidget(w);
    a->setObjectName(id);
    return a;
  };

  // The window's title, centred: only the wizard's screens put it in the toolbar (alone), so
  // it is made here but not added.
  auto* caption = new QLabel(window ? window->windowTitle() : QString());
  caption->setObjectName("captionTextField");
  caption->setAlignment(Qt::AlignCenter);
  caption->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  if (window) connect(window, &QWidget::windowTitleChanged, caption, &QLabel::setText);
  auto* captionItem = new QWidgetAction(bar);
  captionItem->setObjectName(kCaptionItem);
  captionItem->setDefaultWidget(caption);

  auto* slot = new QWidget;
  slot->setObjectName("switchNodePlaceholderView");
  auto* slotLayout = new QHBoxLayout(slot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  slot->setFixedWidth(0);
  switchNodePlaceholderView_ = slot;
  add(slot, kSwitchNodeItem);

  auto* row = new QWidget;
  row->setObjectName("monitorSwitchesStackView");
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(4);
  monitorSwitchesStackView_ = row;
  add(row, kMonitorSwitchesItem);

  auto* split = new QPushButton;
  split->setObjectName("splitModeButton");
  split->setFlat(true);
  split->setIconSize(QSize(40, 28));
  split->setFixedSize(40, 28);
  splitModeButton_ = split;
  connect(split, &QPushButton::clicked, this, [this] { showPopupMenu(splitModeButton_); });
  add(split, kSplitModeItem);

  auto* rights = new RootRequestButton;
  rootRequestButton_ = rights;
  connect(rights, &QPushButton::clicked, this, [this] {
    if (rootRequestButton_ && rootRequestButton_->property(kActionProperty).toString() == "requestAdminRights" &&
        !rootRequestButton_->isInteractionDisabled())
      actions_.requestAdminRights();
  });
  adminRightsToolbarItem_ = add(rights, kAdminRightsItem);

  auto* space = new QWidget;
  space->setObjectName("flexibleSpace");
  space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  space->setProperty("vnFlexibleSpace", true);
  add(space, kFlexibleSpaceItem);

  // Ends the session (the completed screen in quick mode, else the application). A dark red
  // that no customer's picture is mistaken for by the road tests' colour searches.
  auto* end = new QPushButton(Localizer::text("IDS_MENU_END_SESSION"));
  end->setObjectName("endSessionButton");
  end->setFixedHeight(28);
  end->setStyleSheet(QStringLiteral("QPushButton { background: #9E2A2B; color: white; border: none; border-radius: 6px;"
                                    " padding: 0 12px; } QPushButton:pressed { background: #7F2021; }"));
  endSessionButton_ = end;
  connect(end, &QPushButton::clicked, this, [this] { actions_.endSession(); });
  add(end, kEndSessionItem);

  auto* settings = new QPushButton;
  settings->setObjectName("settingsButton");
  settings->setText(QString::fromUtf8("\u2699"));
  settings->setFixedSize(40, 28);
  settingsButton_ = settings;
  connect(settings, &QPushButton::clicked, this, [this] { showPopupMenu(settingsButton_); });
  add(settings, kSettingsItem);

  auto* chat = new ChatSwitchButton;
  switchChatButton_ = chat;
  connect(chat, &QPushButton::clicked, this, [this] { switchChat(); });
  add(chat, kSwitchChatItem);

  // The items as built; the window's set-up records them again once it has all of them.
  toolbarItemIdentifiers_.clear();
  for (QAction* a : bar->actions()) toolbarItemIdentifiers_ << a->objectName();
}

QProgressBar* ToolbarController::makeProgressIndicator() {
  // The dock tile's progress bar has no place on Linux: a hidden bar in the window.
  progressIndicator_ = new QProgressBar;
  progressIndicator_->setObjectName("progressIndicator");
  progressIndicator_->setRange(0, 100);
  progressIndicator_->setFixedHeight(20);
  progressIndicator_->setTextVisible(false);
  progressIndicator_->hide();
  return progressIndicator_;
}

void ToolbarController::ensureProgressIndicator(QMainWindow* window) {
  if (!progressIndicator_) {
    auto* bar = new QProgressBar;
    bar->setObjectName("progressIndicator");
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(20);
    bar->hide();
    window->statusBar()->addPermanentWidget(bar, 1);
    window->statusBar()->setSizeGripEnabled(false);
    progressIndicator_ = bar;
  }
  if (auto* status = qobject_cast<QStatusBar*>(progressIndicator_->parentWidget())) status->hide();
}

// ---- Set-up and layout passes ------------------------------------------------------------

void ToolbarController::tune(bool chatOn) {
  VN_CHECK_MAIN_THREAD();
  if (toolbar_) {
    toolbar_->show();
    // The items as the set-up found them; "caption" shows only on the wizard screens.
    QStringList ids;
    QAction* caption = nullptr;
    for (QAction* a : toolbar_->actions()) {
      if (a->objectName() == QLatin1String(kCaptionItem))
        caption = a;
      else
        ids << a->objectName();
    }
    if (caption) toolbar_->removeAction(caption);
    toolbarItemIdentifiers_ = ids;
  }
  if (switchChatButton_) switchChatButton_->setChecked(chatOn);
}

void ToolbarController::showItems(ToolbarItems items) {
  if (!toolbar_ || items == ToolbarItems::Unchanged) return;
  while (!toolbar_->actions().isEmpty()) toolbar_->removeAction(toolbar_->actions().first());
  const QStringList ids = items == ToolbarItems::Recorded ? toolbarItemIdentifiers_ : QStringList{kCaptionItem};
  for (const QString& id : ids)
    if (auto* a = toolbar_->findChild<QAction*>(id)) toolbar_->addAction(a);
  // The title item's label comes back hidden once a screen without it took it out, and the
  // toolbar shows it again only on a pass that changes its geometry: alone in the toolbar
  // it never overflows, so it is shown here (no widget while the item is out).
  if (auto* a = toolbar_->findChild<QAction*>(kCaptionItem))
    if (QWidget* label = toolbar_->widgetForAction(a)) label->show();
}

// ---- The adjust pass ---------------------------------------------------------------------

void ToolbarController::adjust(const AppDelegateState& s, QMainWindow* window) {
  QToolBar* bar = toolbar_;
  if (!bar || !window) return;

  // 1. The selected computer.
  std::shared_ptr<Node> node;
  if (auto user = model_.userWithId(s.currentUser)) node = user->nodeWithId(s.currentNode);
  const auto monitors = node ? MonitorsSortedByIndex(node->monitors()) : std::vector<std::shared_ptr<Monitor>>{};

  // 2, 3. The arrange-mode menu and the button's images.
  rebuildArrangeMenu(monitors.size(), s.displayArrangeMode);

  // 4. The selector; nothing more without a computer.
  VNCustomMenuButtonViewController* selector = SelectorIn(switchNodePlaceholderView_);
  if (!node) return;

  // 5. Administrator rights and online state.
  auto& rights = *services_.rights;
  const int32_t state = rights.rootStatus(node->nodeId);
  const bool online = rights.onlineNodes(s.currentUser).count(node->nodeId) > 0;

  // 6. The toolbar item at its recorded place; 7, 8. the button's look while it is there.
  placeAdminRightsItem(state);
  VNButton* rightsButton = styleRightsButton(state, online);

  // 9, 10. The monitor switches; 11. too narrow: one drop-down with a monitors menu. The
  // row is left alone when its item is not in the toolbar. Its widget's own flag is no
  // guide: a layout pass puts the items back just before this runs, and the toolbar shows
  // their widgets only at its next layout.
  const double windowWidth = window->frameGeometry().width();
  const double slotWidth = switchNodePlaceholderView_ ? switchNodePlaceholderView_->width() : 0;
  const double unfolded = selector && selector->currentView() ? selector->currentView()->unfoldedSize().width() : 0;
  QAction* rowItem = bar->findChild<QAction*>(kMonitorSwitchesItem, Qt::FindDirectChildrenOnly);
  if (monitorSwitchesStackView_ && rowItem && bar->actions().contains(rowItem)) {
    fillMonitorSwitches(s, monitors);
    if (ShouldCollapseSwitches(monitors.size(), contentWidth(window), slotWidth, unfolded, windowWidth))
      collapseMonitorSwitches(s, *node, monitors);
  }

  // 12. Too narrow for the rights title: the title becomes the tooltip.
  if (rightsButton) fitRightsTitle(rightsButton, contentWidth(window), slotWidth, unfolded, windowWidth);

  // 13, 14. The selector folds or takes the room left.
  fitSelector(selector, contentWidth(window), slotWidth, windowWidth);
}

void ToolbarController::rebuildArrangeMenu(size_t monitorCount, DisplayArrangeMode arrangeMode) {
  if (!splitModeButton_) return;
  auto* menu = new QMenu("SplitMode");
  menu->setObjectName("SplitMode");
  struct Entry {
    ViewCommand command;
    const char* image;
  };
  for (const Entry& e : {Entry{ViewCommand::ArrangeSingleView, "menu_single_view_normal"},
                         Entry{ViewCommand::ArrangeSplitHorz, "menu_split_horz_normal"},
                         Entry{ViewCommand::ArrangeSplitVert, "menu_split_vert_normal"}}) {
    QAction* a = actions_.makeArrangeEntry(e.command, menu);
    a->setIcon(QIcon(QPixmap::fromImage(Img(e.image))));
    menu->addAction(a);
  }
  actions_.installValidation(menu);
  SetButtonMenu(splitModeButton_, menu);

  const ImagePair pair = ArrangeButtonImages(monitorCount, arrangeMode);
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(Img(pair.unchecked)), QIcon::Normal, QIcon::Off);
  icon.addPixmap(QPixmap::fromImage(Img(pair.checked)), QIcon::Normal, QIcon::On);
  splitModeButton_->setIcon(icon);
  splitModeButton_->setProperty("vnImages", QStringList{QString::fromStdString(pair.unchecked),
                                                        QString::fromStdString(pair.checked)});
}

void ToolbarController::placeAdminRightsItem(int32_t state) {
  QStringList current;
  for (QAction* a : toolbar_->actions()) current << a->objectName();
  const AdminItemStep step = DecideAdminRightsItem(toolbarItemIdentifiers_, current, state);
  if (step.kind == AdminItemStep::Remove) {
    toolbar_->removeAction(toolbar_->actions().at(step.index));
  } else if (step.kind == AdminItemStep::Insert && adminRightsToolbarItem_) {
    toolbar_->insertAction(toolbar_->actions().at(step.index), adminRightsToolbarItem_);
  }
}

VNButton* ToolbarController::styleRightsButton(int32_t state, bool online) {
  auto* rb = static_cast<RootRequestButton*>(rootRequestButton_.data());
  if (!rb || !adminRightsToolbarItem_ || !toolbar_->actions().contains(adminRightsToolbarItem_.data())) return nullptr;
  const RootButtonLook look = RootRequestButtonLook(state, online);
  rb->setIsInteractionDisabled(look.interactionDisabled);
  rb->imageOnly = false;
  rb->setCornerRadius(6);
  rb->setPadding(6);
  if (look.changes) {
    rb->setProperty(kActionProperty, look.requestAction ? QString("requestAdminRights") : QString());
    rb->border = VNColor::colorWithInt(look.border);
    if (look.layerBackground) rb->layerBackground = VNColor::colorWithInt(*look.layerBackground);
    const QImage img = Img(look.image);
    rb->setIconSize(img.size().isEmpty() ? QSize(16, 16) : img.size());
    rb->setIcon(QIcon(QPixmap::fromImage(img)));
    QString title = "  " + Localizer::text(look.titleKey);
    rb->setText(title.replace("&", "&&"));
    rb->setTextColor(VNColor::colorWithInt(look.textColor));
    rb->setBgColor(VNColor::colorWithInt(look.bgColor));
  }
  return rb;
}

void ToolbarController::fillMonitorSwitches(const AppDelegateState& s,
                                            const std::vector<std::shared_ptr<Monitor>>& monitors) {
  QWidget* row = monitorSwitchesStackView_;
  ClearRow(row);
  for (const auto& m : monitors) {
    auto* b = MakeMonitorSwitchButton(Img("button_monitor_unchecked"), Img("button_monitor_checked"),
                                      QString::fromStdString(MonitorNumber(*m)));
    b->setObjectName(QString("monitorSwitch%1").arg(m->monitorId));
    b->setChecked(s.currentMonitors.count(m->monitorId) > 0);
    b->setProperty("vnMonitorId", qlonglong(m->monitorId));
    connect(b, &QAbstractButton::clicked, this, [this, m] { actions_.selectMonitor(m->userId, m->nodeId, m->monitorId); });
    row->layout()->addWidget(b);
    b->show();  // at once: the width checks count only shown switches
  }
  Lay(row);
  row->adjustSize();
  Lay(toolbar_);
}

void ToolbarController::collapseMonitorSwitches(const AppDelegateState& s, const Node& node,
                                                const std::vector<std::shared_ptr<Monitor>>& monitors) {
  QWidget* row = monitorSwitchesStackView_;
  ClearRow(row);
  const std::string imageName = CollapsedMonitorsImage(s.currentMonitors.size());
  QImage image = Img(imageName);
  const QRect numberRect(QPoint(0, 0), Img("menu_monitor_normal").size());
  std::string number;
  if (s.currentMonitors.size() == 1)
    if (auto m = node.monitorWithId(*s.currentMonitors.begin())) number = MonitorNumber(*m);
  if (!number.empty()) image = ImageWithNumber(image, kCollapsedMonitorScreen, number);
  auto* menu = new QMenu("Monitors");
  menu->setObjectName("Monitors");
  for (const auto& m : monitors) {
    QAction* a = menu->addAction(
        QIcon(QPixmap::fromImage(ImageWithNumber(Img("menu_monitor_normal"), numberRect, MonitorNumber(*m)))), QString());
    a->setCheckable(true);
    a->setChecked(s.currentMonitors.count(m->monitorId) > 0);
    a->setProperty("vnMonitorId", qlonglong(m->monitorId));
    connect(a, &QAction::triggered, this, [this, m] { actions_.selectMonitor(m->userId, m->nodeId, m->monitorId); });
  }
  auto* b = MakeMonitorSwitchButton(image, image, QString());
  b->setObjectName("monitorsDropdown");
  b->setProperty("vnImages", QStringList{QString::fromStdString(imageName)});
  b->setProperty("vnNumber", QString::fromStdString(number));
  b->setCheckable(false);
  SetButtonMenu(b, menu);
  connect(b, &QAbstractButton::clicked, this, [this, b] { showPopupMenu(b); });
  row->layout()->addWidget(b);
  b->show();
  Lay(row);
  row->adjustSize();
  Lay(toolbar_);
}

void ToolbarController::fitRightsTitle(VNButton* button, double content, double slot, double unfolded, double window) {
  auto* rb = static_cast<RootRequestButton*>(button);
  if (ShouldMoveRightsTitleToTooltip(content, rb->width(), rb->sizeHint().width(), slot, unfolded, window)) {
    rb->setToolTip(rb->text());
    rb->setText(QString());
    rb->imageOnly = true;
  }
  rb->setFixedSize(rb->sizeHint());
  Lay(toolbar_);
}

void ToolbarController::fitSelector(VNCustomMenuButtonViewController* selector, double content, double slot,
                                    double window) {
  if (selector) {
    if (selector->keepFolded())
      selector->fold();
    else
      selector->fit(SelectorRoom(window, content, slot));
  }
  if (switchNodePlaceholderView_)
    switchNodePlaceholderView_->setFixedWidth(selector && selector->currentView() ? selector->currentView()->width() : 0);
  Lay(toolbar_);
}

double ToolbarController::contentWidth(QWidget* window) const {
  std::vector<double> widths;
  double firstX = 0;
  bool first = true;
  for (QAction* a : toolbar_->actions()) {
    QWidget* w = toolbar_->widgetForAction(a);
    if (first) {
      firstX = w ? w->mapTo(window, QPoint(0, 0)).x() : 0;
      first = false;
    }
    widths.push_back(w && !w->property("vnFlexibleSpace").toBool() ? w->width() : 0);
  }
  return ToolbarContentWidth(firstX, widths);
}

// ---- The selector slot -------------------------------------------------------------------

ToolbarController::~ToolbarController() {
  QWidget* selector = selectorView_.data();
  if (!selector || selector->parent()) return;
  if (auto* view = dynamic_cast<VNCustomMenuButtonView*>(selector)) {
    if (QMenu* menu = view->menu(); menu && !menu->parent()) delete menu;
  }
  delete selector;  // its controller is its child, or was unloaded
}

void ToolbarController::dropSelector() {
  QList<QWidget*> old;
  if (switchNodePlaceholderView_) old = switchNodePlaceholderView_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  if (selectorView_ && !old.contains(selectorView_.data())) old << selectorView_.data();
  for (QWidget* w : old) {
    if (auto* view = dynamic_cast<VNCustomMenuButtonView*>(w)) {
      RetireMenu(view->menu());
      if (auto* controller = view->viewController()) controller->unload();
    }
    w->hide();
    w->setParent(nullptr);
    w->deleteLater();
  }
  selectorView_ = nullptr;
}

void ToolbarController::placeSelector(VNCustomMenuButtonView* selector, QWidget* window) {
  selectorView_ = selector;
  if (switchNodePlaceholderView_) {
    selector->setParent(switchNodePlaceholderView_);
    if (auto* l = switchNodePlaceholderView_->layout()) l->addWidget(selector);
    switchNodePlaceholderView_->setFixedWidth(selector->width());
    selector->show();
  } else {
    selector->setParent(window);
    selector->hide();
  }
}

// ---- Buttons and menus -------------------------------------------------------------------

void ToolbarController::showPopupMenu(QAbstractButton* button) {
  QMenu* menu = ButtonMenu(button);
  if (!menu) return;
  button->setCheckable(true);
  button->setChecked(true);
  QObject::connect(menu, &QMenu::aboutToHide, button, [b = QPointer<QAbstractButton>(button)] {
    if (b) b->setChecked(false);
  }, Qt::SingleShotConnection);
  menu->popup(button->mapToGlobal(ButtonMenuPosition(button->size(), menu->sizeHint())));
}

void ToolbarController::showReadyControls(bool ready) {
  SetShown(splitModeButton_, ready);
  SetShown(settingsButton_, ready);
  SetShown(endSessionButton_, ready);
  SetShown(switchChatButton_, ready);
}

void ToolbarController::hideSessionControls() {
  SetShown(settingsButton_, false);
  SetShown(endSessionButton_, false);
  SetShown(switchChatButton_, false);
}

void ToolbarController::setSettingsMenu(QMenu* menu) {
  if (menu != settingsMenu_) RetireMenu(settingsMenu_);
  settingsMenu_ = menu;
  if (settingsButton_) settingsButton_->setProperty(kMenuProperty, QVariant::fromValue<QObject*>(menu));
}

void ToolbarController::menuShown(QMenu* menu, bool shown) {
  if (!menu) return;
  if (menu == settingsMenu_ && settingsButton_) {
    settingsButton_->setDown(shown);
  } else if (splitModeButton_ && menu == ButtonMenu(splitModeButton_)) {
    splitModeButton_->setDown(shown);
  } else if (selectorView_ && menu == SelectorMenuOf(selectorView_)) {
    if (shown) {
      SetSelectorState(selectorView_, 1);
    } else {
      // Back to 0 after the click that closed the menu was handled, so that click does
      // not open it again.
      QPointer<QWidget> view = selectorView_;
      QTimer::singleShot(0, this, [view] { SetSelectorState(view, 0); });
    }
  }
}

bool ToolbarController::chatOn() const { return switchChatButton_ && switchChatButton_->isChecked(); }

void ToolbarController::clickChatSwitch() {
  if (switchChatButton_) switchChatButton_->click();
}

void ToolbarController::markUnread() {
  if (switchChatButton_ && !switchChatButton_->isChecked())
    switchChatButton_->setIcon(QIcon(":/images/button_chat_unchecked_2.png"));
}

void ToolbarController::switchChat() {
  actions_.defaults().setObject("ChatEnabled", chatOn() ? 1u : 0u);
  clearUnreadMarker();
  actions_.reloadLayout();
}

void ToolbarController::clearUnreadMarker() {
  if (!switchChatButton_) return;
  // The plain image also removes the unread marker.
  switchChatButton_->setProperty("imageName", "button_chat_unchecked");
  switchChatButton_->setIcon(QIcon(QPixmap::fromImage(VNImageNamed("button_chat_unchecked"))));
}

void ToolbarController::showProgress(bool on) {
  if (!progressIndicator_) return;
  progressIndicator_->setVisible(on);
  // The status bar that carries only the bar shows and hides with it.
  if (auto* status = qobject_cast<QStatusBar*>(progressIndicator_->parentWidget())) status->setVisible(on);
}

double NextProgressValue(double value, double minimum, double maximum) {
  const double step = (maximum - minimum) / 10;
  if (maximum < value + step) value = minimum;
  return value + step;
}

void ToolbarController::stepProgress() {
  if (!progressIndicator_) return;
  QProgressBar* bar = progressIndicator_;
  const double value = std::max(bar->value(), bar->minimum());
  bar->setValue(static_cast<int>(NextProgressValue(value, bar->minimum(), bar->maximum())));
}

}  // namespace vn::app
