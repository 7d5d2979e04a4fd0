#pragma once
// The file-transfer hint: a dialog in the top-left corner of the main window's content
// area over a soft dark shading, with a title, a text, a "don't remind me" checkbox and a
// close button.
//
// Without a compositor a translucent window is black, so the shading is drawn inside the
// windows: a mouse-transparent child over the main window's content and one over each
// embedded remote window (clicks pass through to them). The dialog is a small opaque
// frameless window, rounded by a window mask, placed at the content area's top-left.
//
// Threads: the main thread only. Ownership: the hint is a child of the main window; it
// owns its shading widgets and its dialog.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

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
  // remoteWindows: windows over the content area that are shaded too.
  FileTransferHintWC(QMainWindow* mainWindow, std::vector<QWidget*> remoteWindows, FileTransferHintContext context);
  ~FileTransferHintWC() override;

  // The user default "DontRemindFileTransfer".
  static bool dontRemind(platform::ui::UserDefaults& defaults);

  // The shading and the dialog shown; the dialog placed at the content's top-left.
  void showWindow();
  // The remote windows lying over the content now: each gets its shading (shown with the
  // hint's), a window no longer listed loses its own.
  void setRemoteWindows(const std::vector<QWidget*>& remoteWindows);
  bool isVisible() const;
  // Hides the shading and the dialog (the dialog goes with the shading).
  void close();
  // The screen point of the content area's top-left corner, where the dialog goes.
  QPoint hintPosition() const;
  void setOrigin(QPoint screenTopLeft);
  // While attached the dialog follows the main window's moves.
  void setAttached(bool on) { attached_ = on; }
  bool attached() const { return attached_; }
  void makeKeyAndOrderFront();

  // Stores YES when the checkbox is ticked, then closes.
  void confirm();

  QLabel* titleTextField() const { return title_; }
  QLabel* textTextField() const { return text_; }
  QCheckBox* dontRemindCheckbox() const { return checkbox_; }
  QPushButton* confirmButton() const { return button_; }
  QWidget* fileTransferHintBackgroundView() const { return shading_; }
  QWidget* fileTransferHintDialogView() const { return dialog_; }
  const std::vector<QPointer<QWidget>>& remoteShadings() const { return remoteShadings_; }

  static constexpr int kDialogInset = 16;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void addShading(QWidget* remoteWindow);

  QPointer<QMainWindow> main_;
  FileTransferHintContext context_;
  QPointer<QWidget> shading_, dialog_;
  std::vector<QPointer<QWidget>> remoteShadings_;
  QLabel* title_ = nullptr;
  QLabel* text_ = nullptr;
  QCheckBox* checkbox_ = nullptr;
  QPushButton* button_ = nullptr;
  bool attached_ = true;
};
