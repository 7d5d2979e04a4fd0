/*
 * Builds the chat panel's widgets into a page and routes the send button and the Return key into
 * one send path. sendMessage cuts the field's text, hands the pieces to the send action and writes
 * what is left back into the field. Each change of the text, whether typed or written by
 * sendMessage, refreshes the button at once and asks for a new layout on a later turn of the event
 * loop. The field reports its focus changes through the delegate methods, which recolour the
 * border, while its key presses pass through the event filter first.
 */
#include "app/views/VNChatViewPanel.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QTimer>

#include "app/Localizer.h"

VNChatViewPanel::VNChatViewPanel(QWidget* page, Actions actions) : QObject(page), actions_(std::move(actions)) {
  setObjectName("chatPanel");
  auto* layout = qobject_cast<QBoxLayout*>(page->layout());
  if (!layout) {
    layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
  }
  // A page that keeps its top strips compact ends in a filler; the chat view fills instead.
  if (const int n = layout->count(); n > 0 && layout->itemAt(n - 1)->spacerItem()) delete layout->takeAt(n - 1);
  chatView_ = new VNChatView(page);
  // Stretch 1 gives the view the height that the field and the notes below it leave over.
  layout->addWidget(chatView_, 1);

  auto* send = new VNChatLayerView(page);
  send->setObjectName("sendView");
  send->setProperty("cornerRadius", 8.0);
  send->setProperty("borderWidth", 1.0);
  send->setProperty("backgroundColor", QColor(Qt::white));
  sendView_ = send;
  auto* row = new QHBoxLayout(send);
  row->setContentsMargins(8, 6, 6, 6);
  messageTextField_ = new VNTextField(send);
  messageTextField_->setObjectName("messageTextField");
  messageTextField_->setCustomDelegate(this);
  messageTextField_->installEventFilter(this);
  sendButton_ = new QPushButton(send);
  sendButton_->setObjectName("sendButton");
  sendButton_->setText(QString::fromUtf8("\u27A4"));
  sendButton_->setFlat(true);
  sendButton_->setEnabled(false);
  row->addWidget(messageTextField_, 1);
  row->addWidget(sendButton_, 0, Qt::AlignBottom);
  layout->addWidget(send);

  kept_ = new QLabel(page);
  kept_->setObjectName("msgKeptTextField");
  kept_->setTextFormat(Qt::PlainText);
  kept_->setWordWrap(true);
  kept_->hide();
  layout->addWidget(kept_);

  reconnecting_ = new QLabel(page);
  reconnecting_->setObjectName("chatReconnectingTextField");
  reconnecting_->setTextFormat(Qt::PlainText);
  reconnecting_->setWordWrap(true);
  reconnecting_->setText(Localizer::text("IDS_CHAT_RECONNECTING"));
  reconnecting_->hide();
  layout->addWidget(reconnecting_);
  setBorder(0xDADCDF);

  connect(sendButton_, &QPushButton::clicked, this, [this] { sendMessage(); });
  connect(messageTextField_, &QPlainTextEdit::textChanged, this, [this] {
    sendButton_->setEnabled(canSend());
    // The zero timer lets the current change finish before the layout runs. With the panel as its
    // context, the call is dropped if the panel is destroyed first.
    QTimer::singleShot(0, this, [this] { actions_.updateChatLayout ? actions_.updateChatLayout() : updateChatLayout(); });
  });
}

void VNChatViewPanel::updateChatLayout() {
  if (!chatView_) return;
  // The page's layout gives the view its size; the view never takes its own size hint.
  chatView_->updateGeometry();
  // Activating applies the new geometry now instead of at a later event, so the row layout below
  // works with the view's current size.
  if (QWidget* page = chatView_->parentWidget(); page && page->layout()) page->layout()->activate();
  // Every row's height is asked again (the cache answers for the messages at this width).
  chatView_->doItemsLayout();
}

bool VNChatViewPanel::canSend() const {
  // Without the action, text with anything besides white space is enough.
  return actions_.canSendMessages ? actions_.canSendMessages() : !messageTextField_->toPlainText().trimmed().isEmpty();
}

void VNChatViewPanel::setBorder(uint32_t colour) {
  sendView_->setProperty("borderColor", VNColor::colorWithInt(colour));
  sendView_->update();
}

void VNChatViewPanel::sendMessage() {
  const VNChatOutgoing out = VNChatCutMessage(messageTextField_->toPlainText());
  // White space alone gives no pieces and stays in the field.
  if (out.pieces.empty()) return;
  bool accepted = false;
  for (const std::string& piece : out.pieces)
    if (actions_.send && actions_.send(piece)) accepted = true;
  // One accepted piece counts as sent. With none accepted, the field keeps its whole text for
  // another try.
  if (!accepted) return;
  // What did not fit stays in the field, and the note says so.
  messageTextField_->setPlainText(out.rest);
  if (out.rest.isEmpty()) {
    kept_->hide();
  } else {
    kept_->setText(Localizer::text("IDS_CHAT_MSG_KEPT").replace("{count}", QString::number(kVNChatSendUnits)));
    kept_->show();
  }
}

void VNChatViewPanel::showReconnecting(bool reconnecting) {
  if (reconnecting_) reconnecting_->setVisible(reconnecting);
}

bool VNChatViewPanel::textFieldDidBecomeFirstResponder(VNTextField*) {
  setBorder(0x606367);
  sendButton_->setEnabled(canSend());
  return true;
}

bool VNChatViewPanel::textFieldDidResignFirstResponder(VNTextField*) {
  setBorder(0xDADCDF);
  sendButton_->setEnabled(false);
  return true;
}

bool VNChatViewPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched == messageTextField_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
      // Shift is the one modifier looked at, so Ctrl+Return sends too. Returning true keeps the
      // key from the field, which would otherwise add its own line break.
      if (key->modifiers() & Qt::ShiftModifier) messageTextField_->insertPlainText("\n");
      else sendMessage();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}
