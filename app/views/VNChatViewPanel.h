#pragma once
// The chat panel on the "Ready" page: the chat view, the message field in its bordered
// container with the send button, the note shown when a long text was sent only in part,
// and the note shown while the chat is reconnecting. Return sends, Shift+Return inserts a line break; the container's border shows
// whether the field has the focus.
//
// Threads: the main thread only. Ownership: a child of the page it is built on; the
// actions are copied in.
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <string>

#include "app/views/Controls.h"
#include "app/views/VNChatView.h"

class VNChatViewPanel : public QObject, public VNTextFieldDelegate {
 public:
  struct Actions {
    // Hands one piece to the chat session; true when accepted.
    std::function<bool(const std::string&)> send;
    // The session may send now (chat ready and text present).
    std::function<bool()> canSendMessages;
    // Asked, on a later turn of the main loop, after the field's text changed (the field
    // may have grown or shrunk); without it the panel lays itself out.
    std::function<void()> updateChatLayout;
  };

  VNChatViewPanel(QWidget* page, Actions actions);

  VNChatView* chatView() const { return chatView_; }
  QWidget* sendView() const { return sendView_; }
  VNTextField* messageTextField() const { return messageTextField_; }
  QPushButton* sendButton() const { return sendButton_; }
  QLabel* keptTextField() const { return kept_; }
  QLabel* reconnectingTextField() const { return reconnecting_; }

  // Sends the field's text in pieces; the part past the limit stays in the field.
  void sendMessage();
  // The note under the field that the chat is reconnecting (the field takes no text
  // meanwhile), shown or hidden.
  void showReconnecting(bool reconnecting);
  // Lays the chat view out within its page, then has it measure every row again, so the
  // spacer follows the visible height and a short chat stays at the bottom.
  virtual void updateChatLayout();

  bool textFieldDidBecomeFirstResponder(VNTextField* field) override;
  bool textFieldDidResignFirstResponder(VNTextField* field) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setBorder(uint32_t colour);
  bool canSend() const;

  Actions actions_;
  QPointer<VNChatView> chatView_;
  QPointer<QWidget> sendView_;
  QPointer<VNTextField> messageTextField_;
  QPointer<QPushButton> sendButton_;
  QPointer<QLabel> kept_;
  QPointer<QLabel> reconnecting_;
};
