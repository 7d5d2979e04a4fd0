#pragma once
// The updater's window: an offer (the new version, its notes, Install / Later / Skip This
// Version), the progress of a download and installation with Cancel, and a message page
// (a refusal, "up to date") with OK. It decides nothing: its buttons emit signals that the
// updater handles. Widgets are named by objectName for tests.
//
// Threads: the main thread only. Ownership: the updater owns the dialog.
#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QPlainTextEdit;

class UpdateDialog final : public QDialog {
  Q_OBJECT

 public:
  explicit UpdateDialog(QWidget* parent = nullptr);

  // Which copy is offered the update: an installed one unpacks it itself; a system
  // package's or a copy that was never installed (a build folder) opens the download page,
  // with a note saying which it is.
  enum class Copy { Installed, SystemPackage, NotInstalled };
  void showOffer(const QString& version, const QString& installed, const QString& notes, Copy copy);
  // bytes done of total; total 0 shows a busy bar. installing: the download is done.
  void showProgress(const QString& version, uint64_t done, uint64_t total, bool installing);
  // A title line, then the message.
  void showMessage(const QString& text);

 signals:
  void installClicked();
  void laterClicked();
  void skipClicked();
  void cancelClicked();

 private:
  void showPage(int index);

  QStackedWidget* pages_;
  QLabel* offerTitle_;
  QLabel* offerText_;
  QLabel* packagedNote_;
  QPlainTextEdit* notes_;
  QPushButton* install_;
  QLabel* progressText_;
  QProgressBar* progress_;
  QPushButton* cancel_;
  QLabel* messageTitle_;
  QLabel* messageText_;
};
