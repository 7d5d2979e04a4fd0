/*
 * Shows a conversation as a list of rows of differing heights, with selection, copying and
 * deletion of its messages. The model turns messages into rows, and the delegate asks the view for
 * each row's height and paints the row through a hidden cell widget that it reuses for rows of the
 * same kind. The view measures heights with cells from the same factory, so measured and painted
 * layouts follow the same rules. Row 0 takes the space the other rows leave free. Mouse gestures
 * yield a complete set of selected rows; that set and the row under the context menu feed the copy
 * and delete actions.
 */
#include "app/views/VNChatView.h"

#include <QAction>
#include <QBoxLayout>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "app/Localizer.h"
#include "app/views/Controls.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/UserDefaults.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The plain format keeps names and other texts from being read as markup, which QLabel would
// otherwise guess from the content. The colour is stored twice, in the palette for drawing and in
// the "textColor" property for reading back.
QLabel* Text(QWidget* parent, const char* name, QRgb colour) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, VNColor::colorWithInt(colour));
  l->setPalette(p);
  l->setProperty("textColor", VNColor::colorWithInt(colour));
  return l;
}

// Keeps the palette and the "textColor" property in step; setting only one would make the property
// disagree with what is drawn.
void SetTextColour(QLabel* l, QColor c) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, c);
  l->setPalette(p);
  l->setProperty("textColor", c);
}

// The fixed size is in force before any layout runs, so SetRound can rely on the label's width and
// size at once.
QLabel* Image(QWidget* parent, const char* name, int size) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setFixedSize(size, size);
  l->setScaledContents(true);
  return l;
}

// A round picture: corner radius half the width.
void SetRound(QLabel* image, const QImage& picture) {
  image->setProperty("cornerRadius", image->width() / 2.0);
  // Cells are reused, so an item without a picture must clear the one left by the previous item.
  if (picture.isNull()) {
    image->setPixmap({});
    return;
  }
  // Drawn at the label's size and clipped to an ellipse. The transparent fill comes first because
  // a new pixmap's content is undefined and the corners outside the clip are never painted.
  QPixmap round(image->size());
  round.fill(Qt::transparent);
  QPainter p(&round);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addEllipse(QRectF(round.rect()));
  p.setClipPath(path);
  p.drawImage(round.rect(), picture);
  image->setPixmap(round);
}

// Gives null both for an empty pointer and for an item of another kind, so callers test one
// result. The shared pointer keeps ownership.
template <class T>
const T* As(const VNChatItemPtr& item) {
  return dynamic_cast<const T*>(item.get());
}

// Has no layout and no content; CellDelegate::paint leaves before it would use the layout of such
// a row.
class SpacerCell : public VNChatCellView {
 public:
  explicit SpacerCell(QWidget* parent) : VNChatCellView(parent) { setObjectName("ChatSpacer"); }
};

class DateCell : public VNChatCellView {
 public:
  explicit DateCell(QWidget* parent) : VNChatCellView(parent) {
    setObjectName("ChatDate");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(8, 6, 8, 6);
    text_ = Text(this, "dateTextField", 0x696B6C);
    text_->setAlignment(Qt::AlignCenter);
    v->addWidget(text_);
  }
  void setObjectValue(const VNChatItemPtr& item) override {
    VNChatCellView::setObjectValue(item);
    auto* d = As<VNChatItemDate>(item);
    // An item that is not a date, or a date without a timestamp, empties the label rather than
    // keeping the previous row's text.
    text_->setText(d ? Q(d->displayedTimestamp().value_or("")) : QString());
  }

 private:
  QLabel* text_;
};

class GreetingCell : public VNChatCellView {
 public:
  explicit GreetingCell(QWidget* parent) : VNChatCellView(parent) {
    setObjectName("ChatGreeting");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(12, 12, 12, 12);
    avatar_ = Image(this, "avatarImageView", 64);
    name_ = Text(this, "nameTextField", 0x000000);
    description_ = Text(this, "descriptionTextField", 0x696B6C);
    description_->setWordWrap(true);
    timestamp_ = Text(this, "timestampTextField", 0x696B6C);
    for (QWidget* w : {static_cast<QWidget*>(avatar_), static_cast<QWidget*>(name_),
                       static_cast<QWidget*>(description_), static_cast<QWidget*>(timestamp_)})
      v->addWidget(w, 0, Qt::AlignHCenter);
    // The layout's AlignHCenter centres the label as a whole; the lines of a wrapped description
    // need this alignment of their own.
    description_->setAlignment(Qt::AlignCenter);
  }
  void setObjectValue(const VNChatItemPtr& item) override {
    VNChatCellView::setObjectValue(item);
    auto* g = As<VNChatItemGreeting>(item);
    if (!g) return;
    name_->setText(Q(g->displayedName()));
    description_->setText(Q(g->displayedDescription()));
    timestamp_->setText(Q(g->displayedTimestamp()));
    SetRound(avatar_, g->displayedAvatar());
  }

 private:
  QLabel *avatar_, *name_, *description_, *timestamp_;
};

class InfoCell : public VNChatCellView {
 public:
  explicit InfoCell(QWidget* parent) : VNChatCellView(parent) {
    setObjectName("ChatInfo");
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(8, 4, 8, 4);
    background_view_ = new VNChatLayerView(this);
    background_view_->setObjectName("backgroundView");
    v->addWidget(background_view_);
    auto* inner = new QVBoxLayout(background_view_);
    inner->setContentsMargins(10, 6, 10, 6);
    info_ = Text(background_view_, "infoTextField", 0x606367);
    info_->setWordWrap(true);
    info_->setAlignment(Qt::AlignCenter);
    inner->addWidget(info_);
  }
  void setObjectValue(const VNChatItemPtr& item) override {
    VNChatCellView::setObjectValue(item);
    auto* i = As<VNChatItemInfo>(item);
    info_->setText(i ? Q(i->displayedInfo()) : QString());
    // The look is passed as dynamic properties, which VNChatLayerView reads by name when it
    // paints. Only the background differs between a connection item and other items.
    background_view_->setProperty("cornerRadius", 6.0);
    background_view_->setProperty("backgroundColor",
                                  VNColor::colorWithInt(As<VNChatItemConnection>(item) ? 0xE3F7F6 : 0xF1F3F4));
    SetTextColour(info_, VNColor::colorWithInt(0x606367));
  }

 private:
  VNChatLayerView* background_view_;
  QLabel* info_;
};

class MessageCell : public VNChatCellView {
 public:
  // The name parameter lets InstructionCell build on this constructor and still carry its own
  // object name.
  explicit MessageCell(QWidget* parent, const char* name = "ChatMessage") : VNChatCellView(parent) {
    setObjectName(name);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(12, 6, 12, 6);
    h->setSpacing(8);
    auto* avatarBox = new QWidget(this);
    avatarBox->setFixedSize(36, 36);
    avatar_ = Image(avatarBox, "avatarImageView", 32);
    overlay_ = new VNChatLayerView(avatarBox);
    overlay_->setObjectName("overlayView");
    // The marker ends at 22 + 14 = 36, the corner of the avatar box, and so reaches 4 px beyond
    // the 32 px avatar.
    overlay_->setGeometry(22, 22, 14, 14);
    overlayImage_ = Image(overlay_, "overlayImageView", 10);
    // A 10 px image at offset 2 in a 14 px disc leaves 2 px free on each side, the width of the
    // ring.
    overlayImage_->move(2, 2);
    h->addWidget(avatarBox, 0, Qt::AlignTop);
    container_ = new VNChatLayerView(this);
    container_->setObjectName("messageContainerView");
    h->addWidget(container_, 1);
    content_ = new QVBoxLayout(container_);
    content_->setSpacing(2);
    auto* top = new QHBoxLayout();
    name_ = Text(container_, "nameTextField", 0x2E2F30);
    QFont bold = name_->font();
    bold.setBold(true);
    name_->setFont(bold);
    timestamp_ = Text(container_, "timestampTextField", 0x696B6C);
    top->addWidget(name_);
    top->addWidget(timestamp_);
    top->addStretch(1);
    content_->addLayout(top);
    message_ = Text(container_, "messageTextField", 0x2E2F30);
    // Replaces the plain format set by Text, since the message arrives as HTML.
    message_->setTextFormat(Qt::RichText);
    message_->setWordWrap(true);
    message_->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // A clicked link is reported by the label's linkActivated signal instead of being opened by
    // the label.
    message_->setOpenExternalLinks(false);
    content_->addWidget(message_);
  }
  void setObjectValue(const VNChatItemPtr& item) override {
    VNChatCellView::setObjectValue(item);
    auto* m = As<VNChatItemMessage>(item);
    if (!m) return;
    name_->setText(Q(m->displayedName()));
    timestamp_->setText(Q(m->displayedTimestamp()));
    message_->setText(m->displayed().html);
    SetTextColour(timestamp_, VNColor::colorWithInt(0x696B6C));
    SetTextColour(message_, VNColor::colorWithInt(0x2E2F30));
    const bool bot = As<VNChatItemBotMessage>(item) != nullptr;
    // A bot message sits in a tinted bubble with an inner padding of 8.
    const int pad = bot ? 8 : 0;
    content_->setContentsMargins(pad, pad, pad, pad);
    // An invalid QVariant removes a dynamic property. Without that, a cell that last showed a bot
    // message would keep its bubble for the next ordinary one; with neither colour nor gradient
    // set, the container paints nothing.
    container_->setProperty("cornerRadius", bot ? QVariant(8.0) : QVariant());
    container_->setProperty("backgroundColor", bot ? QVariant(VNColor::colorWithInt(0x27C1B6, 0.1)) : QVariant());
    SetTextColour(name_, VNColor::colorWithInt(bot ? 0x27C1B6 : 0x2E2F30));
    SetRound(avatar_, m->displayedAvatar());
    // The node marker: a white disc with a 2 px white ring under the marker image.
    overlay_->setHidden(m->overlayIsHidden());
    // The disc is 14 px wide, so the radius is 7 and the rounded rectangle becomes a circle.
    overlay_->setProperty("cornerRadius", overlay_->width() / 2.0);
    overlay_->setProperty("backgroundColor", QColor(Qt::white));
    overlay_->setProperty("borderColor", QColor(Qt::white));
    overlay_->setProperty("borderWidth", 2.0);
    overlayImage_->setPixmap(QPixmap::fromImage(m->overlayImage()));
  }

 protected:
  QLabel *avatar_, *overlayImage_, *name_, *timestamp_, *message_;
  VNChatLayerView *overlay_, *container_;
  QVBoxLayout* content_;
};

// A message cell with a bordered box below the message text, in the same content layout. The box
// has a caption row that stays visible and a details part that folds away.
class InstructionCell : public MessageCell {
 public:
  explicit InstructionCell(QWidget* parent) : MessageCell(parent, "ChatInstruction") {
    instruction_ = new VNChatLayerView(container_);
    instruction_->setObjectName("instructionView");
    content_->addWidget(instruction_);
    auto* v = new QVBoxLayout(instruction_);
    auto* head = new QHBoxLayout();
    botIcon_ = Image(instruction_, "instructionInfoImageView", 16);
    caption_ = Text(instruction_, "instructionInfoTextField", 0x1C88FF);
    disclosure_ = new QPushButton(instruction_);
    disclosure_->setObjectName("disclosureButton");
    disclosure_->setFlat(true);
    head->addWidget(botIcon_);
    head->addWidget(caption_, 1);
    head->addWidget(disclosure_);
    v->addLayout(head);
    gradient_ = new VNChatLayerView(instruction_);
    gradient_->setObjectName("instructionGradientView");
    gradient_->setFixedHeight(4);
    v->addWidget(gradient_);
    details_ = new QWidget(instruction_);
    details_->setObjectName("instructionDetails");
    auto* d = new QVBoxLayout(details_);
    d->setContentsMargins(0, 0, 0, 0);
    auto* perm = new QHBoxLayout();
    permIcon_ = Image(details_, "permissionIconImageView", 16);
    permLabel_ = Text(details_, "permissionLabelTextField", 0x2E2F30);
    perm->addWidget(permIcon_);
    perm->addWidget(permLabel_, 1);
    d->addLayout(perm);
    // The loop variable is the address of each member pointer, so comparing it with the members'
    // addresses picks the object name and writing through it fills the member.
    for (auto** f : {&first_, &next_, &last_}) {
      const char* n = f == &first_ ? "firstStepTextField" : f == &next_ ? "nextStepTextField" : "lastStepTextField";
      *f = Text(details_, n, 0x2E2F30);
      (*f)->setWordWrap(true);
      d->addWidget(*f);
    }
    example_ = new VNChatLayerView(details_);
    example_->setObjectName("permissionExampleView");
    example_->setFixedHeight(24);
    d->addWidget(example_);
    v->addWidget(details_);
    // The expanded state lives in the item, not in the cell, so it survives the cell being given
    // another item. As returns a const pointer, hence the const_cast to change the flag before
    // toggleExpanded reads it.
    connect(disclosure_, &QPushButton::clicked, this, [this] {
      if (auto* i = const_cast<VNChatItemInstruction*>(As<VNChatItemInstruction>(item_))) i->setExpanded(!i->isExpanded());
      toggleExpanded();
    });
  }
  void setObjectValue(const VNChatItemPtr& item) override {
    MessageCell::setObjectValue(item);
    auto* i = As<VNChatItemInstruction>(item);
    if (!i) return;
    const QColor accent = VNColor::colorWithInt(i->permissionType == "view" ? 0xFA5F55 : 0x1C88FF);
    instruction_->setProperty("cornerRadius", 8.0);
    instruction_->setProperty("borderWidth", 1.0);
    instruction_->setProperty("borderColor", VNColor::colorWithInt(0xE6E6E6));
    SetTextColour(caption_, accent);
    caption_->setText(Q(i->displayedInstructionCaption()));
    caption_->setToolTip(Q(i->displayedInstructionCaptionTooltip()));
    // Both ends of the gradient share the accent's RGB and differ only in alpha, 0 at the top and
    // 0.1 at the bottom, so the fade does not pass through another hue.
    QColor clear = accent;
    clear.setAlphaF(0);
    QColor tint = accent;
    tint.setAlphaF(0.1);
    gradient_->setProperty("gradientColors", QVariantList{clear, tint});
    example_->setProperty("cornerRadius", 8.0);
    example_->setProperty("backgroundColor", VNColor::colorWithInt(0xECEAEE));
    botIcon_->setPixmap(QPixmap::fromImage(i->displayedBotIcon()));
    permIcon_->setPixmap(QPixmap::fromImage(i->displayedPermissionIcon()));
    permLabel_->setText(Q(i->displayedPermission()));
    first_->setText(Q(i->displayedInstructionFirstStep()));
    next_->setText(Q(i->displayedInstructionNextStep()));
    last_->setText(Q(i->displayedInstructionLastStep()));
    // Must follow the step texts, because toggleExpanded decides from the last step's text whether
    // to show that label.
    toggleExpanded();
  }
  // Applies the item's expanded flag: collapsed shows the message on one line only.
  void toggleExpanded() {
    // Without an instruction item the cell counts as collapsed.
    auto* i = As<VNChatItemInstruction>(item_);
    const bool expanded = i && i->isExpanded();
    details_->setVisible(expanded);
    message_->setWordWrap(expanded);
    disclosure_->setIcon(QIcon(QPixmap::fromImage(VNImageNamed(i ? i->disclosureButtonImageName() : ""))));
    setProperty("expanded", expanded);
    setProperty("messageTrailingConstraint", expanded ? -12 : -42);
    // Hiding an empty last step removes its line and the spacing around it from the layout.
    last_->setVisible(expanded && !last_->text().isEmpty());
    if (i) message_->setText(i->displayed().html);
  }

 private:
  VNChatLayerView *instruction_, *gradient_, *example_;
  QWidget* details_;
  QLabel *botIcon_, *caption_, *permIcon_, *permLabel_, *first_, *next_, *last_;
  QPushButton* disclosure_;
};

// Draws each row with its cell; heights come from the view.
class CellDelegate : public QStyledItemDelegate {
 public:
  explicit CellDelegate(VNChatView* view) : QStyledItemDelegate(view), view_(view) {}

  // Rounds up so that a fractional height does not cut the row: 40.2 gives 41.
  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    return QSize(view_->viewport()->width(), static_cast<int>(std::ceil(view_->rowHeight(index.row()))));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Painted before the cell, whose picture is transparent where it has no content, so the
    // selection colour shows through.
    if (option.state & QStyle::State_Selected) painter->fillRect(option.rect, VNColor::colorWithInt(0xE3E6E8));
    const VNChatItemPtr item = view_->chatModel()->item(index.row());
    const std::string id = VNChatCellIdentifier(item.get());
    if (id.empty() || id == "ChatSpacer") return;
    // One cell per identifier is made on first use and then refilled for each row, which is why
    // setObjectValue has to reset whatever an earlier item may have changed. The map is mutable
    // because paint is const.
    auto& cell = cells_[id];
    if (!cell) cell.reset(VNChatMakeCell(id));
    cell->setObjectValue(item);
    cell->resize(option.rect.size());
    // The cell is never shown, so its layout is run by hand; otherwise the children could be drawn
    // at the positions of the previous row or size.
    cell->layout()->activate();
    // The cell is drawn into a picture of its own, which is then put where the row lies in
    // the viewport. Rendering straight through the painter would place it by the offset in
    // the window's backing store, not in the viewport, so a view that does not sit at its
    // window's origin would show its text above or beside the rows that clicks act on.
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // The pixmap is sized in device pixels: a row of 400 x 50 at ratio 2 gets 800 x 100 pixels and
    // is still drawn as 400 x 50, but sharp.
    QPixmap picture(option.rect.size() * ratio);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    // DrawChildren alone leaves out the cell's window background, which would cover the selection
    // colour.
    cell->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    painter->drawPixmap(option.rect.topLeft(), picture);
  }

 private:
  VNChatView* view_;
  mutable std::map<std::string, std::unique_ptr<VNChatCellView>> cells_;
};

}  // namespace

// Returns null for an unknown identifier. Without a parent the caller owns the cell; the delegate
// and measure both hold it in a unique_ptr. The identifiers must match those from
// VNChatCellIdentifier.
VNChatCellView* VNChatMakeCell(const std::string& id, QWidget* parent) {
  VNChatCellView* cell = nullptr;
  if (id == "ChatSpacer") cell = new SpacerCell(parent);
  else if (id == "ChatGreeting") cell = new GreetingCell(parent);
  else if (id == "ChatInfo") cell = new InfoCell(parent);
  else if (id == "ChatInstruction") cell = new InstructionCell(parent);
  else if (id == "ChatMessage") cell = new MessageCell(parent);
  else if (id == "ChatDate") cell = new DateCell(parent);
  if (cell) cell->setAttribute(Qt::WA_DontShowOnScreen);
  return cell;
}

void VNChatLayerView::paintEvent(QPaintEvent*) {
  const QColor bg = property("backgroundColor").value<QColor>();
  const QColor border = property("borderColor").value<QColor>();
  const double radius = property("cornerRadius").toDouble();
  const double bw = property("borderWidth").toDouble();
  const QVariantList gradient = property("gradientColors").toList();
  // With no colour and no complete gradient there is nothing to draw, which is the normal state of
  // an ordinary message's container.
  if (!bg.isValid() && !border.isValid() && gradient.size() != 2) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // A pen is centred on its path, so the path is inset by half the border width. For the 14 px
  // marker with a border of 2 the path runs from 1 to 13 and the stroke fills 0 to 14.
  path.addRoundedRect(QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2), radius, radius);
  if (gradient.size() == 2) {
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, gradient[0].value<QColor>());
    g.setColorAt(1, gradient[1].value<QColor>());
    p.fillPath(path, g);
  }
  // Painted after the gradient, so an opaque background would hide it; the border comes last and
  // stays on top of both.
  if (bg.isValid()) p.fillPath(path, bg);
  if (border.isValid() && bw > 0) p.strokePath(path, QPen(border, bw));
}

// ---- Model ----

void VNChatModel::setMessages(const std::vector<VNChatItemPtr>& messages) {
  // The reset tells attached views to forget their row state, selection included; reloadMessages
  // therefore saves the selection before it calls this.
  beginResetModel();
  rows_ = VNChatRows(messages);
  endResetModel();
}

// Rows outside the list, such as -1 for no row, give null instead of failing.
VNChatItemPtr VNChatModel::item(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : nullptr;
}

int VNChatModel::rowCount(const QModelIndex& parent) const {
  // A valid parent has no children. Returning the row count there would make the tree view see the
  // whole list again below each row.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// Only the accessible text and the tooltip come from here; the visible content is painted by the
// delegate from the item itself.
QVariant VNChatModel::data(const QModelIndex& index, int role) const {
  if (role == Qt::AccessibleTextRole || role == Qt::ToolTipRole) {
    auto item = this->item(index.row());
    if (item)
      if (auto t = item->textForClipboard()) return Q(*t);
  }
  return {};
}

// ---- Alerts ----

namespace {
class MessageBoxPresenter : public VNChatAlertPresenter {
 public:
  // Returns before the user answers; the result comes later through done, as 1000 plus the
  // button's index and the state of the suppression box.
  void present(QWidget* window, const Alert& alert, std::function<void(int, bool)> done) override {
    auto* box = new QMessageBox(window);
    box->setObjectName("deleteAlert");
    box->setWindowModality(Qt::WindowModal);
    box->setText(alert.messageText);
    box->setInformativeText(alert.informativeText);
    QList<QAbstractButton*> buttons;
    // The first button is the accepting one and the others reject, so the order of alert.buttons
    // carries meaning.
    for (int i = 0; i < alert.buttons.size(); ++i)
      buttons << box->addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
    if (alert.showsSuppressionButton) box->setCheckBox(new QCheckBox(Localizer::text("button_dont-show"), box));
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done](int) {
      const int index = static_cast<int>(buttons.indexOf(box->clickedButton()));
      // If the clicked button is not in the list, the index is -1 and the answer is 1001, the same
      // as for the second button, which is Cancel in deleteSelected.
      done(index < 0 ? 1001 : 1000 + index, box->checkBox() && box->checkBox()->isChecked());
    });
    box->open();
  }
};
}  // namespace

std::shared_ptr<VNChatAlertPresenter> VNChatMessageBoxPresenter() { return std::make_shared<MessageBoxPresenter>(); }

// ---- View ----

VNChatView::VNChatView(QWidget* parent) : QTreeView(parent), model_(new VNChatModel(this)) {
  setObjectName("chatView");
  setModel(model_);
  setHeaderHidden(true);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  // Rows differ in height, so the tree must ask the delegate for each one instead of applying the
  // first row's height to all.
  setUniformRowHeights(false);
  setSelectionMode(QAbstractItemView::MultiSelection);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFrameShape(QFrame::NoFrame);
  setItemDelegate(new CellDelegate(this));
  setContextMenuPolicy(Qt::DefaultContextMenu);
  presenter_ = VNChatMessageBoxPresenter();

  copyAction_ = new QAction(Localizer::text("IDS_CHAT_COPY"), this);
  copyAction_->setObjectName("copy");
  copyAction_->setShortcut(QKeySequence::Copy);
  copyTextAction_ = new QAction(Localizer::text("IDS_CHAT_COPY_TEXT"), this);
  copyTextAction_->setObjectName("copyMessageBody");
  copyTextAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
  deleteAction_ = new QAction(Localizer::text("IDS_CHAT_DELETE_MY_MSGS"), this);
  deleteAction_->setObjectName("deleteMyMsgs");
  deleteAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Backspace));
  auto* selectAll = new QAction(this);
  selectAll->setShortcut(QKeySequence::SelectAll);
  for (QAction* a : {copyAction_, copyTextAction_, deleteAction_, selectAll}) {
    // The shortcuts act only while the focus is in this view or a child, so Ctrl+C in another
    // widget is left alone. Adding the actions to the view makes the shortcuts work before the
    // context menu is first built.
    a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    addAction(a);
  }
  connect(copyAction_, &QAction::triggered, this, [this] { copy(); });
  connect(copyTextAction_, &QAction::triggered, this, [this] { copyMessageBody(); });
  connect(deleteAction_, &QAction::triggered, this, [this] { deleteSelected(); });
  connect(selectAll, &QAction::triggered, this, [this] { selectAllRows(); });
  // Must come after setModel, which creates the selection model connected here.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { validate(); });
  validate();
}

VNChatView::~VNChatView() = default;

// Always goes to the end of the conversation and does not restore the selection; reloadMessages
// keeps the selection and does not scroll by itself.
void VNChatView::setMessages(const std::vector<VNChatItemPtr>& messages) {
  model_->setMessages(messages);
  scrollToBottom();
}

// The selection is carried over by row number, not by message. With rows 3 and 7 selected and 6
// rows after the reload, only row 3 stays selected.
void VNChatView::reloadMessages(const std::vector<VNChatItemPtr>& messages) {
  const std::set<int> selected = selectedRows();
  model_->setMessages(messages);
  std::set<int> kept;
  for (int row : selected)
    if (row < model_->rowCount()) kept.insert(row);
  if (!kept.empty()) selectRows(kept);
}

// To be taken before the rows are replaced; restoreReadingPosition then applies it to the new
// ones.
VNChatView::ReadingPosition VNChatView::readingPosition() const {
  ReadingPosition p;
  p.offset = verticalScrollBar()->value();
  // The row at the bottom edge of the visible area; none when the rows end above it.
  const QModelIndex bottom = indexAt(QPoint(0, viewport()->height() - 1));
  p.lastRowHidden = bottom.isValid() && bottom.row() < model_->rowCount() - 1;
  return p;
}

void VNChatView::restoreReadingPosition(const ReadingPosition& position) {
  // Lays out the new rows and refreshes the scroll bar first, since setValue clamps to the current
  // range, which may still be that of the old rows.
  executeDelayedItemsLayout();
  updateGeometries();
  // A reader who had scrolled up returns to the same offset; one who saw the last row is taken to
  // the new end.
  if (position.lastRowHidden) verticalScrollBar()->setValue(position.offset);
  else scrollToBottom();
}

// Fills a temporary cell of the item's kind and asks its layout for the height at this width. An
// item without a cell identifier gives -1.
double VNChatView::measure(const VNChatItemPtr& item, double width) {
  const std::string id = VNChatCellIdentifier(item.get());
  if (id.empty()) return -1;
  std::unique_ptr<VNChatCellView> cell(VNChatMakeCell(id));
  cell->setObjectValue(item);
  const int w = static_cast<int>(width);
  // A cell whose height does not depend on its width (a date row: one line) answers no
  // height for a width; its preferred height is its row's height then.
  if (QLayout* layout = cell->layout())
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : layout->totalSizeHint().height();
  return cell->hasHeightForWidth() ? cell->heightForWidth(w) : cell->sizeHint().height();
}

// Leaves out row 0, whose own height is being computed. The model must hold at least one row;
// rowHeight ensures this by checking the item first.
double VNChatView::freeSpace() {
  std::vector<VNChatItemPtr> messages(model_->rows().begin() + 1, model_->rows().end());
  return VNChatFreeSpace(messages, viewport()->width(), viewport()->height(), 0, heights_, &VNChatView::measure);
}

// A row outside the model has height 0. Row 0 is computed from the viewport and the other rows, so
// its height can change when any of them does.
double VNChatView::rowHeight(int row) {
  auto item = model_->item(row);
  if (!item) return 0;
  if (row == 0) return freeSpace();
  return heights_.height(item, viewport()->width(), &VNChatView::measure);
}

int VNChatView::rowAtY(double y) const {
  // Only the height matters, as a row spans the full width; x = 1 is simply a point inside it.
  // Below the last row the result is -1.
  const QModelIndex i = indexAt(QPoint(1, static_cast<int>(y)));
  return i.isValid() ? i.row() : -1;
}

bool VNChatView::selectable(int row) const { return VNChatShouldSelect(model_->item(row).get()); }

std::set<int> VNChatView::selectedRows() const {
  std::set<int> rows;
  for (const QModelIndex& i : selectionModel()->selectedRows()) rows.insert(i.row());
  return rows;
}

// Replaces the whole selection, so callers pass the complete set and an empty set clears it.
void VNChatView::selectRows(const std::set<int>& rows) {
  QItemSelection s;
  for (int r : rows) s.select(model_->index(r), model_->index(r));
  selectionModel()->select(s, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void VNChatView::mousePressEvent(QMouseEvent* e) {
  // Other buttons leave the selection as it is, so a right click can open the menu for the rows
  // already selected.
  if (e->button() != Qt::LeftButton) return;
  const QPointF p = e->position();
  const bool ctrl = e->modifiers() & Qt::ControlModifier, shift = e->modifiers() & Qt::ShiftModifier;
  setFocus(Qt::MouseFocusReason);
  // The base class is not called, as its own selection handling would compete with the gesture's
  // result. The gesture gets the current selection because Ctrl and Shift clicks may build on it.
  selectRows(gesture_.press(p.x(), p.y(), ctrl, shift, selectedRows(), [this](double y) { return rowAtY(y); }));
}

void VNChatView::mouseMoveEvent(QMouseEvent* e) {
  // Move events report no single button, so the held buttons are tested instead.
  if (!(e->buttons() & Qt::LeftButton)) return;
  const QPointF p = e->position();
  selectRows(gesture_.drag(p.x(), p.y(), model_->rowCount(), [this](double y) { return rowAtY(y); },
                           [this](int row) { return selectable(row); }));
}

// These empty overrides keep QTreeView from applying its own release and double-click behaviour to
// the selection made by press and drag.
void VNChatView::mouseReleaseEvent(QMouseEvent*) {}
void VNChatView::mouseDoubleClickEvent(QMouseEvent*) {}

void VNChatView::resizeEvent(QResizeEvent* e) {
  QTreeView::resizeEvent(e);
  // Wrapped texts change height with the width, and row 0 also depends on the viewport's height,
  // so the rows are laid out again once control returns to the event loop.
  scheduleDelayedItemsLayout();
}

// Combines the selection with the row under the context menu; clickedRow_ is -1 when a command
// comes from a shortcut without a menu.
std::vector<VNChatItemPtr> VNChatView::targets() const {
  std::vector<VNChatItemPtr> items;
  for (int r : VNChatTargets(clickedRow_, selectedRows())) items.push_back(model_->item(r));
  return items;
}

void VNChatView::selectAllRows() {
  selectRows(VNChatSelectAll(model_->rowCount(), [this](int row) { return selectable(row); }));
}

void VNChatView::copy() {
  const std::string text = VNChatCopyText(targets());
  // An empty result leaves the clipboard's current content in place.
  if (!text.empty() && pasteboard_) pasteboard_->WriteText(text);
}

void VNChatView::copyMessageBody() {
  if (auto text = VNChatCopyBodies(targets()); text && pasteboard_) pasteboard_->WriteText(*text);
}

void VNChatView::deleteSelected() {
  const std::vector<std::string> ids = VNChatDeletableIds(targets());
  // Nothing among the targets can be deleted, so neither the alert nor the callback is reached.
  if (ids.empty()) return;
  const auto texts =
      VNChatAlertTexts(Localizer::localizedStringForKey(ids.size() == 1 ? "IDS_DELETE_MSG_1" : "IDS_DELETE_MSG_N"));
  // With the alert suppressed by an earlier answer, the messages are handed over at once.
  if (defaults_ && defaults_->boolForKey("DeleteMsgWithoutAlert")) {
    if (deleteMessages_) deleteMessages_(ids);
    return;
  }
  if (!presenter_) return;
  VNChatAlertPresenter::Alert alert;
  alert.messageText = Q(texts.first);
  alert.informativeText = Q(texts.second);
  alert.buttons = {Localizer::text("IDS_CHAT_DELETE"), Localizer::text("IDS_CHAT_CANCEL")};
  alert.showsSuppressionButton = true;
  // The alert is answered later, when the view may be gone; the QPointer detects that. The ids are
  // captured by value, so a selection changed meanwhile does not alter what is deleted.
  QPointer<VNChatView> self(this);
  presenter_->present(window(), alert, [self, ids](int response, bool suppressed) {
    // Only the first button, Delete, goes on. A cancelled alert does not store the suppression
    // choice either, even if the box was ticked.
    if (!self || response != 1000) return;
    if (self->defaults_) self->defaults_->setObject("DeleteMsgWithoutAlert", suppressed);
    if (self->deleteMessages_) self->deleteMessages_(ids);
  });
}

void VNChatView::validate() {
  const std::set<int> selected = selectedRows();
  // A clicked row outside the selection is judged on its own: with rows 2 and 3 selected, a click
  // on row 5 passes that item and sets outside, while a click on row 3 does not.
  const bool outside = clickedRow_ != -1 && !selected.count(clickedRow_);
  std::vector<VNChatItemPtr> items;
  for (int r : selected) items.push_back(model_->item(r));
  const VNChatCommandState s = VNChatValidate(outside ? model_->item(clickedRow_).get() : nullptr, outside, items);
  copyTextAction_->setEnabled(s.copyText);
  deleteAction_->setEnabled(s.myCount != 0);
  // The plural text starts at two messages; zero and one share the singular, and at zero the
  // action is disabled as well.
  deleteAction_->setText(Localizer::text(s.myCount >= 2 ? "IDS_CHAT_DELETE_MY_MSGS" : "IDS_CHAT_DELETE_MY_MSG"));
}

QMenu* VNChatView::menuForRow(int row) {
  // Set before validate, which reads it. Changing it sends no selectionChanged signal, so the
  // actions must be updated by hand here.
  clickedRow_ = row;
  // Built on first use and kept, with the same action objects that serve the shortcuts, so one
  // validate updates both.
  if (!menu_) {
    menu_ = new QMenu(this);
    menu_->setObjectName("chatMenu");
    menu_->addAction(copyAction_);
    menu_->addAction(copyTextAction_);
    menu_->addSeparator();
    menu_->addAction(deleteAction_);
  }
  validate();
  return menu_;
}

void VNChatView::contextMenuEvent(QContextMenuEvent* e) {
  const int row = rowAtY(e->pos().y());
  // The spacer, a greeting and the empty area have no context menu.
  if (row == -1 || !selectable(row)) return;
  QMenu* menu = menuForRow(row);
  QPointer<VNChatView> self(this);
  // popup returns at once, so the clean-up hangs on the menu's hiding. The menu is reused, and the
  // single-shot connection keeps handlers from piling up with each opening.
  connect(menu, &QMenu::aboutToHide, this, [self] {
    // The actions run after the menu hid: clear the clicked row on the next turn.
    QMetaObject::invokeMethod(self, [self] { if (self) self->clickedRow_ = -1; }, Qt::QueuedConnection);
  }, Qt::SingleShotConnection);
  menu->popup(e->globalPos());
}
