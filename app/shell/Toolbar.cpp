// The main window's toolbar: buttons, selector slot, per-monitor switches, collapse rules.
#include "app/shell/Toolbar.h"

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
#include <QPushButton>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/shell/ViewSettings.h"
#include "app/views/Controls.h"
#include "app/views/Selector.h"
#include "app/VNChatItems.h"

namespace vn::app {

ImagePair ArrangeButtonImages(size_t monitorCount, DisplayArrangeMode arrangeMode) {
  static const char* kNames[] = {"single_view", "split_window", "split_vert", "split_horz"};  // by mode
  const auto mode = static_cast<uint64_t>(arrangeMode);
  const std::string name = monitorCount <= 1 || mode > 3 ? kNames[0] : kNames[mode];
  return {"button_" + name + "_dropdown_unchecked", "button_" + name + "_dropdown_checked"};
}

std::string CollapsedMonitorsImage(size_t selectedCount) {
  return selectedCount < 2 ? "button_monitor_dropdown_unchecked" : "button_monitors_dropdown_unchecked";
}

AdminItemStep DecideAdminRightsItem(const QStringList& recorded, const QStringList& current, int32_t state) {
  const int i = recorded.indexOf(kAdminRightsItem);
  if (i < 0 || i >= current.size()) return {};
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
  return monitorCount >= 2 && content - slot + unfolded >= window;
}

bool ShouldMoveRightsTitleToTooltip(double content, double buttonWidth, double buttonFittingWidth, double slot,
                                    double unfolded, double window) {
  return content - buttonWidth + buttonFittingWidth - slot + unfolded >= window;
}

double SelectorRoom(double window, double content, double slot) { return window - (content - slot); }

QImage ImageWithNumber(const QImage& image, QRect rect, const std::string& number) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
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

// Pops the button's menu up below it, right-aligned, keeping the button pressed while open.
void PopUpBelow(QAbstractButton* button, QMenu* menu) {
  if (!button || !menu) return;
  const QSize ms = menu->sizeHint();
  button->setCheckable(true);
  button->setChecked(true);
  QObject::connect(menu, &QMenu::aboutToHide, button, [b = QPointer<QAbstractButton>(button)] {
    if (b) b->setChecked(false);
  }, Qt::SingleShotConnection);
  menu->popup(button->mapToGlobal(QPoint(button->width() - ms.width(), button->height() + 8)));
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

}  // namespace

void AppDelegate::buildToolbarItems(QToolBar* bar) {
  toolbar = bar;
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
  switchNodePlaceholderView = slot;
  add(slot, kSwitchNodeItem);

  auto* row = new QWidget;
  row->setObjectName("monitorSwitchesStackView");
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(4);
  monitorSwitchesStackView = row;
  add(row, kMonitorSwitchesItem);

  auto* split = new QPushButton;
  split->setObjectName("splitModeButton");
  split->setFlat(true);
  split->setIconSize(QSize(40, 28));
  split->setFixedSize(40, 28);
  splitModeButton = split;
  connect(split, &QPushButton::clicked, this, [this] { PopUpBelow(splitModeButton, ButtonMenu(splitModeButton)); });
  add(split, kSplitModeItem);

  auto* rights = new RootRequestButton;
  rootRequestButton = rights;
  connect(rights, &QPushButton::clicked, this, [this] {
    if (rootRequestButton && rootRequestButton->property(kActionProperty).toString() == "requestAdminRights" &&
        !rootRequestButton->isInteractionDisabled())
      requestAdminRights(nullptr);
  });
  adminRightsToolbarItem = add(rights, kAdminRightsItem);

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
  endSessionButton = end;
  connect(end, &QPushButton::clicked, this, [this] { endSession(); });
  add(end, kEndSessionItem);

  auto* settings = new QPushButton;
  settings->setObjectName("settingsButton");
  settings->setText(QString::fromUtf8("\u2699"));
  settings->setFixedSize(40, 28);
  settingsButton = settings;
  connect(settings, &QPushButton::clicked, this, [this] {
    if (settingsButton) PopUpBelow(settingsButton, ButtonMenu(settingsButton));
  });
  add(settings, kSettingsItem);

  auto* chat = new ChatSwitchButton;
  switchChatButton = chat;
  connect(chat, &QPushButton::clicked, this, [this] { switchChat(); });
  add(chat, kSwitchChatItem);

  if (toolbarItemIdentifiers.isEmpty())
    for (QAction* a : bar->actions()) toolbarItemIdentifiers << a->objectName();
}

void AppDelegate::adjustToolbar() {
  auto& s = state_;
  QToolBar* bar = toolbar;
  if (!bar || !window) return;

  // 1. The selected computer.
  std::shared_ptr<Node> node;
  if (auto user = Model::model()->userWithId(s.currentUser)) node = user->nodeWithId(s.currentNode);
  const auto monitors = node ? MonitorsSortedByIndex(node->monitors()) : std::vector<std::shared_ptr<Monitor>>{};

  // 2. The arrange-mode menu.
  if (splitModeButton) {
    auto* menu = new QMenu("SplitMode");
    menu->setObjectName("SplitMode");
    struct Entry {
      const char* action;
      const char* image;
      void (AppDelegate::*slot)();
    };
    for (const Entry& e : {Entry{"setArrangeModeSingleView", "menu_single_view_normal", &AppDelegate::setArrangeModeSingleView},
                           Entry{"setArrangeModeSplitHorz", "menu_split_horz_normal", &AppDelegate::setArrangeModeSplitHorz},
                           Entry{"setArrangeModeSplitVert", "menu_split_vert_normal", &AppDelegate::setArrangeModeSplitVert}}) {
      QAction* a = menu->addAction(QIcon(QPixmap::fromImage(Img(e.image))), QString());
      a->setObjectName(e.action);
      a->setProperty(kActionProperty, QString(e.action));
      connect(a, &QAction::triggered, this, e.slot);
    }
    installMenuValidation(menu);
    SetButtonMenu(splitModeButton, menu);

    // 3. Its images.
    const ImagePair pair = ArrangeButtonImages(monitors.size(), s.displayArrangeMode);
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(Img(pair.unchecked)), QIcon::Normal, QIcon::Off);
    icon.addPixmap(QPixmap::fromImage(Img(pair.checked)), QIcon::Normal, QIcon::On);
    splitModeButton->setIcon(icon);
    splitModeButton->setProperty("vnImages", QStringList{QString::fromStdString(pair.unchecked),
                                                         QString::fromStdString(pair.checked)});
  }

  // 4. The selector; nothing more without a computer.
  VNCustomMenuButtonViewController* selector = SelectorIn(switchNodePlaceholderView);
  if (!node) return;

  // 5. Administrator rights and online state.
  auto& rights = *ShellServices::Current().rights;
  const int32_t state = rights.rootStatus(node->nodeId);
  const bool online = rights.onlineNodes(s.currentUser).count(node->nodeId) > 0;

  // 6. The toolbar item at its recorded place.
  QStringList current;
  for (QAction* a : bar->actions()) current << a->objectName();
  const AdminItemStep step = DecideAdminRightsItem(toolbarItemIdentifiers, current, state);
  if (step.kind == AdminItemStep::Remove) {
    bar->removeAction(bar->actions().at(step.index));
  } else if (step.kind == AdminItemStep::Insert && adminRightsToolbarItem) {
    bar->insertAction(bar->actions().at(step.index), adminRightsToolbarItem);
  }

  // 7, 8. The button's look (only while its item is in the toolbar).
  auto* rb = static_cast<RootRequestButton*>(rootRequestButton.data());
  if (!adminRightsToolbarItem || !bar->actions().contains(adminRightsToolbarItem.data())) rb = nullptr;
  if (rb) {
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
  }

  // 9, 10. The monitor switches.
  QWidget* row = monitorSwitchesStackView;
  auto selectMonitor = [this](std::shared_ptr<Monitor> m) {
    return [this, m] {
      switchMonitor(m->userId, m->nodeId, m->monitorId);
      reloadLayout();
    };
  };
  auto content = [&] {
    QList<QAction*> items = bar->actions();
    std::vector<double> widths;
    double firstX = 0;
    bool first = true;
    for (QAction* a : items) {
      QWidget* w = bar->widgetForAction(a);
      if (first) {
        firstX = w ? w->mapTo(window.data(), QPoint(0, 0)).x() : 0;
        first = false;
      }
      widths.push_back(w && !w->property("vnFlexibleSpace").toBool() ? w->width() : 0);
    }
    return ToolbarContentWidth(firstX, widths);
  };
  const double windowWidth = window->frameGeometry().width();
  const double slotWidth = switchNodePlaceholderView ? switchNodePlaceholderView->width() : 0;
  const double unfolded = selector && selector->currentView() ? selector->currentView()->unfoldedSize().width() : 0;
  // The row is hidden when its item is not in the toolbar. Its widget's own flag is no guide:
  // a layout pass puts the items back just before this runs, and the toolbar shows their
  // widgets only at its next layout.
  QAction* rowItem = bar->findChild<QAction*>(kMonitorSwitchesItem, Qt::FindDirectChildrenOnly);
  if (row && rowItem && bar->actions().contains(rowItem)) {
    ClearRow(row);
    for (const auto& m : monitors) {
      auto* b = MakeMonitorSwitchButton(Img("button_monitor_unchecked"), Img("button_monitor_checked"),
                                        QString::fromStdString(MonitorNumber(*m)));
      b->setObjectName(QString("monitorSwitch%1").arg(m->monitorId));
      b->setChecked(s.currentMonitors.count(m->monitorId) > 0);
      b->setProperty("vnMonitorId", qlonglong(m->monitorId));
      connect(b, &QAbstractButton::clicked, this, selectMonitor(m));
      row->layout()->addWidget(b);
      b->show();  // at once: the width checks below count only shown switches
    }
    Lay(row);
    row->adjustSize();
    Lay(bar);

    // 11. Too narrow: one drop-down with a monitors menu.
    if (ShouldCollapseSwitches(monitors.size(), content(), slotWidth, unfolded, windowWidth)) {
      ClearRow(row);
      const std::string imageName = CollapsedMonitorsImage(s.currentMonitors.size());
      QImage image = Img(imageName);
      const QRect numberRect(QPoint(0, 0), Img("menu_monitor_normal").size());
      std::string number;
      if (s.currentMonitors.size() == 1)
        if (auto m = node->monitorWithId(*s.currentMonitors.begin())) number = MonitorNumber(*m);
      if (!number.empty()) image = ImageWithNumber(image, kCollapsedMonitorScreen, number);
      auto* menu = new QMenu("Monitors");
      menu->setObjectName("Monitors");
      for (const auto& m : monitors) {
        QAction* a = menu->addAction(
            QIcon(QPixmap::fromImage(ImageWithNumber(Img("menu_monitor_normal"), numberRect, MonitorNumber(*m)))), QString());
        a->setCheckable(true);
        a->setChecked(s.currentMonitors.count(m->monitorId) > 0);
        a->setProperty("vnMonitorId", qlonglong(m->monitorId));
        connect(a, &QAction::triggered, this, selectMonitor(m));
      }
      auto* b = MakeMonitorSwitchButton(image, image, QString());
      b->setObjectName("monitorsDropdown");
      b->setProperty("vnImages", QStringList{QString::fromStdString(imageName)});
      b->setProperty("vnNumber", QString::fromStdString(number));
      b->setCheckable(false);
      SetButtonMenu(b, menu);
      connect(b, &QAbstractButton::clicked, b, [b] { PopUpBelow(b, ButtonMenu(b)); });
      row->layout()->addWidget(b);
      b->show();
      Lay(row);
      row->adjustSize();
      Lay(bar);
    }
  }

  // 12. Too narrow for the rights title: the title becomes the tooltip.
  if (rb) {
    const double bw = rb->width();
    if (ShouldMoveRightsTitleToTooltip(content(), bw, rb->sizeHint().width(), slotWidth, unfolded, windowWidth)) {
      rb->setToolTip(rb->text());
      rb->setText(QString());
      rb->imageOnly = true;
    }
    rb->setFixedSize(rb->sizeHint());
    Lay(bar);
  }

  // 13, 14. The selector folds or takes the room left.
  if (selector) {
    if (selector->keepFolded())
      selector->fold();
    else
      selector->fit(SelectorRoom(windowWidth, content(), slotWidth));
  }
  if (switchNodePlaceholderView)
    switchNodePlaceholderView->setFixedWidth(selector && selector->currentView() ? selector->currentView()->width() : 0);
  Lay(bar);
}
