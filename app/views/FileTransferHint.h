#pragma once
// The file-transfer hint: a small dialog in the top-left corner of the workspace (the main
// window's content beside the chat column), with a title, a text, a line saying that keys
// over the picture go to the customer (and how to take them back), a "don't remind me"
// checkbox and a close button.
//
// The remote screens are windows of their own over the main window, so the dialog is a
// small opaque frameless window too, rounded by a window mask, kept on the workspace's
// top-left corner as the workspace moves or resizes (the chat column opening beside it).
// It lays no shading over the picture, and it shows only while the workspace does: another
// page (an error, "You are offline") hides it until the workspace comes back. Its close
// button acts on the press, so that a hint moved by a layout pass between press and release
// still closes at the first click.
//
// Threads: the main thread only. Ownership: the hint is a child of the main window; it
// owns its dialog.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QLabel;
class QMainWindow;
class QPushButton;

namespace platform::ui {
class UserDefaults;
}

// What the hint's maker hands it: where "don't remind me" is kept, and why files the
// customer copies cannot appear on a drive here ("" when they can: the hint then tells
// where they appear).
struct FileTransferHintContext {
  std::shared_ptr<platform::ui::UserDefaults> defaults{};
  std::string driveUnavailable{};
};

class FileTransferHintWC : public QObject {
 public:
  FileTransferHintWC(QMainWindow* mainWindow, FileTransferHintContext context);
  ~FileTransferHintWC() override;

  // The user default "DontRemindFileTransfer".
  static bool dontRemind(platform::ui::UserDefaults& defaults);

  // Opens the hint: the dialog shows (while the workspace does) at the workspace's top-left.
  void showWindow();
  // Whether the hint is open: shown and not closed (the workspace may hide it for a while).
  bool isVisible() const { return open_; }
  // Closes the hint: the dialog goes.
  void close();
  // The screen point of the workspace's top-left corner, where the dialog goes.
  QPoint hintPosition() const;
  void setOrigin(QPoint screenTopLeft);
  // While attached the dialog follows the main window's and the workspace's moves.
  void setAttached(bool on) { attached_ = on; }
  bool attached() const { return attached_; }
  void makeKeyAndOrderFront();

  // Stores YES when the checkbox is ticked, then closes.
  void confirm();

  QLabel* titleTextField() const { return title_; }
  QLabel* textTextField() const { return text_; }
  // Keys over the picture go to the customer; Ctrl+Alt+Home gives them back.
  QLabel* keysTextField() const { return keys_; }
  QCheckBox* dontRemindCheckbox() const { return checkbox_; }
  QPushButton* confirmButton() const { return button_; }
  QWidget* fileTransferHintDialogView() const { return dialog_; }

  static constexpr int kDialogInset = 16;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // The dialog shown when the hint is open and the workspace shows, else hidden.
  void follow();

  QPointer<QWidget> main_;  // the main window
  FileTransferHintContext context_;
  QPointer<QWidget> dialog_;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* keys_ = nullptr;
  QCheckBox* checkbox_ = nullptr;
  QPushButton* button_ = nullptr;
  bool attached_ = true;
  bool open_ = false;
};
