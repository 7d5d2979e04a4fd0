// The file-transfer hint on the offscreen platform: its texts, the "don't remind" default,
// the shell's rules (close, show, re-create, move), no shading over the content, and the
// dialog following the workspace's place and visibility.
#include "app/views/FileTransferHint.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include "tests/app/ShellTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

namespace vn::test {
namespace {

class FileTransferHintTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    window = std::make_unique<QMainWindow>();
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    QPalette pal = content->palette();
    pal.setColor(QPalette::Window, Qt::white);
    content->setPalette(pal);
    window->setCentralWidget(content);
    remote = new QWidget(content);
    remote->setAutoFillBackground(true);
    pal.setColor(QPalette::Window, QColor(0x40, 0x80, 0xC0));
    remote->setPalette(pal);
    remote->setGeometry(300, 40, 400, 300);
    window->resize(900, 600);
    window->move(50, 50);
    window->show();
    app().workspace().useWindow(window.get());
  }
  void TearDown() override {
    delete app().workspace().fileTransferHint();
    window.reset();
    ShellTest::TearDown();
  }
  std::unique_ptr<QMainWindow> window;
  QWidget* remote = nullptr;
};

TEST_F(FileTransferHintTest, ShowsItsTextsAtTheTopLeftAndLeavesThePictureUnshaded) {
  app().workspace().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->titleTextField()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_TITLE"));
  EXPECT_EQ(hint->textTextField()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_TEXT"));
  // Where the keys go over the picture, and the way back.
  EXPECT_NE(hint->keysTextField()->text().indexOf("Ctrl+Alt+Home"), -1);
  EXPECT_EQ(hint->dontRemindCheckbox()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_DONT_REMIND"));
  EXPECT_EQ(hint->confirmButton()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_CLOSE"));
  EXPECT_EQ(hint->fileTransferHintDialogView()->pos(),
            window->centralWidget()->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  // Nothing darkens the content or the remote picture, even at the corner.
  const QImage shot = window->grab().toImage();
  const QPoint content = window->centralWidget()->pos();
  EXPECT_EQ(qGray(shot.pixel(content + QPoint(2, 2))), 255);
  const QImage remoteShot = remote->grab().toImage();
  EXPECT_EQ(remoteShot.pixel(2, 2), remoteShot.pixel(398, 298));
  SaveScreenshot(window.get(), "file_transfer_hint");
}

TEST_F(FileTransferHintTest, WithoutADriveSaysWhyInsteadOfPromisingOne) {
  app().workspacePresenter().setVirtualDriveUnavailable("the FUSE device /dev/fuse cannot be opened (Permission denied)");
  app().workspace().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  const std::string text = hint->textTextField()->text().toStdString();
  EXPECT_NE(text, L("IDS_FILE_TRANSFER_HINT_TEXT"));
  EXPECT_NE(text.find("/dev/fuse cannot be opened (Permission denied)"), std::string::npos) << text;
  EXPECT_EQ(text.find("{reason}"), std::string::npos) << text;
}

// In a window with a workspace column, the dialog belongs to it: when the chat column opens
// at its left the dialog moves along (it never covers the chat's header), and while another
// page takes the window's place (the workspace hidden) the dialog is gone, the hint still
// open, and back with the workspace.
TEST_F(FileTransferHintTest, FollowsTheWorkspaceAcrossTheChatColumnAndOtherPages) {
  auto* content = window->centralWidget();
  auto* chat = new QWidget(content);
  chat->setObjectName("statusColumn");
  chat->setGeometry(0, 0, 368, content->height());
  chat->hide();
  auto* workspace = new QWidget(content);
  workspace->setObjectName("workspaceColumn");
  workspace->setGeometry(0, 0, content->width(), content->height());
  workspace->show();
  app().workspace().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  QWidget* dialog = hint->fileTransferHintDialogView();
  EXPECT_EQ(dialog->pos(), workspace->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));

  chat->show();
  workspace->setGeometry(368, 0, content->width() - 368, content->height());
  EXPECT_EQ(dialog->pos(), workspace->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  EXPECT_GE(dialog->pos().x(), chat->mapToGlobal(QPoint(chat->width(), 0)).x());

  workspace->hide();  // "You are offline" fills the window
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(hint->isVisible());
  app().workspace().showFileTransferHintAtLayoutPosition();  // a layout pass meanwhile does not bring it back
  EXPECT_FALSE(dialog->isVisible());
  workspace->show();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->pos(), workspace->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  // A hint closed while hidden stays closed when the workspace comes back.
  workspace->hide();
  hint->close();
  workspace->show();
  EXPECT_FALSE(dialog->isVisible());
}

// The close button acts on its press: a dialog that a layout pass moves before the button
// is released (the release then lands beside the button) still closes at the first click.
TEST_F(FileTransferHintTest, OneClickClosesEvenWhenTheDialogMovesUnderThePointer) {
  app().workspace().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  QPushButton* button = hint->confirmButton();
  const QPoint inside = button->rect().center(), beside(-40, -40);
  QMouseEvent press(QEvent::MouseButtonPress, inside, button->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(button, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, beside, button->mapToGlobal(beside), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(button, &release);
  EXPECT_FALSE(hint->isVisible());
  EXPECT_FALSE(hint->fileTransferHintDialogView()->isVisible());
}

TEST_F(FileTransferHintTest, DontRemindIsStoredOnlyWhenTicked) {
  app().workspace().showFileTransferHintAtLayoutPosition();
  QPointer<FileTransferHintWC> first = app().workspace().fileTransferHint();
  first->confirmButton()->click();
  EXPECT_FALSE(first->isVisible());
  EXPECT_FALSE(services->defaults->hasStoredValue("DontRemindFileTransfer"));
  EXPECT_FALSE(first->fileTransferHintDialogView()->isVisible());
  // The shell keeps the closed hint: the next layout pass does not bring it back.
  app().workspace().closeFileTransferHint();
  app().workspace().showFileTransferHintAtLayoutPosition();
  EXPECT_EQ(app().workspace().fileTransferHint(), first);
  EXPECT_FALSE(first->isVisible());

  delete first.data();
  app().workspace().showFileTransferHintAtLayoutPosition();
  app().workspace().fileTransferHint()->dontRemindCheckbox()->setChecked(true);
  app().workspace().fileTransferHint()->confirmButton()->click();
  EXPECT_TRUE(FileTransferHintWC::dontRemind(app().defaults()));
  EXPECT_TRUE(services->defaults->boolForKey("DontRemindFileTransfer"));
}

TEST_F(FileTransferHintTest, RulesCloseRecreateAndMove) {
  app().workspace().showFileTransferHintAtLayoutPosition();
  QPointer<FileTransferHintWC> first = app().workspace().fileTransferHint();
  app().workspace().recreateFileTransferHint();  // after entering full screen: a new hint
  ASSERT_TRUE(app().workspace().fileTransferHint());
  EXPECT_NE(app().workspace().fileTransferHint(), first.data());
  EXPECT_TRUE(app().workspace().fileTransferHint()->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  // A resize keeps the dialog on the content's top-left corner.
  window->resize(700, 500);
  window->move(120, 90);
  app().workspace().moveFileTransferHint();
  EXPECT_EQ(app().workspace().fileTransferHint()->fileTransferHintDialogView()->pos(),
            window->centralWidget()->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  // Closing by the shell drops a visible hint.
  app().workspace().closeFileTransferHint();
  EXPECT_FALSE(app().workspace().fileTransferHint());
}

}  // namespace
}  // namespace vn::test
