#pragma once
// The chat panel on the "Ready" page: the header with the operator's picture and names, the
// message counter, the timeline view, the message field and the send button. The controller
// makes their widgets, keeps them to itself and offers what the shell does with them.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the widgets are
// owned by the page given to build (their pointers read as null once it is gone).
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/views/VNChatViewPanel.h"

class VNChatUserInfo;

namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

// What the panel does with the chat session and the shell.
struct ChatPanelActions {
  // Hands one piece of a message to the chat session; true when accepted.
  std::function<bool(const std::string&)> send;
  // Deletes the operator's own messages.
  std::function<void(const std::vector<std::string>&)> deleteMessages;
  // The chat may take a message now (ready, and text in the field).
  std::function<bool()> canSendMessages;
  // The shell's chat layout pass, after the field's text changed.
  std::function<void()> updateChatLayout;
};

class ChatPanelController final : public QObject {
 public:
  explicit ChatPanelController(ChatPanelActions actions, QObject* parent = nullptr);

  // Makes the panel on readyPage, its header and counter rows on top of the page; the
  // chat view reads and writes defaults.
  void build(QWidget* readyPage, std::shared_ptr<platform::ui::UserDefaults> defaults);
  // Takes a panel made elsewhere (a test's) as the one the layout pass reaches.
  void usePanel(VNChatViewPanel* panel) { panel_ = panel; }

  // The look of the header, counter and field (the set-up pass of the window).
  void retitle();
  void hideHeader();
  // Lays the chat view out within its page again.
  void updateLayout();
  // The elapsed time of remote control in the header.
  void showElapsed(const QString& text);
  void hideElapsed();
  // The header's company, description and picture for the operator (null: none known).
  void showOperator(const VNChatUserInfo* info);
  void showMessageCount(long long count);
  // The field's text, trimmed, is not empty.
  bool hasMessageText() const;
  // The field and the send button; while the chat is reconnecting the panel says so.
  void setWritable(bool canWrite, bool canSend, bool reconnecting);
  // The page's layout settles, then the field takes the keyboard, its insertion point kept.
  void activateLayout();
  void focusMessageField();

  // The widgets, for the shell's reload step and for tests that look at them.
  VNChatViewPanel* panel() const { return panel_; }
  VNChatView* chatView() const;
  VNTextField* messageTextField() const { return messageTextField_; }
  QPushButton* sendButton() const { return sendButton_; }
  QLabel* avatarImageView() const { return avatarImageView_; }
  QLabel* nameTextField() const { return nameTextField_; }
  QLabel* descriptionTextField() const { return descriptionTextField_; }
  QLabel* msgCountTextField() const { return msgCountTextField_; }

 private:
  ChatPanelActions actions_;
  QPointer<VNChatViewPanel> panel_;  // the chat view and the message field's handling
  QPointer<QWidget> chatStackView_;  // the page the panel is on
  QPointer<QWidget> headerView_;
  QPointer<QWidget> sendView_;
  QPointer<QLabel> avatarImageView_;
  QPointer<QLabel> nameTextField_;
  QPointer<QLabel> descriptionTextField_;
  QPointer<QLabel> elapsedTextField_;
  QPointer<VNTextField> messageTextField_;
  QPointer<QPushButton> sendButton_;
  QPointer<QWidget> msgCountView_;
  QPointer<QLabel> msgCountHeaderTextField_;
  QPointer<QLabel> msgCountTextField_;
};

}  // namespace vn::app
