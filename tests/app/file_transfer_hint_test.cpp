// The file-transfer hint on the offscreen platform: its texts, the "don't remind" default,
// the shell's rules (close, show, re-create, move) and the shading over the content and
// over an embedded remote window.
#include "app/views/FileTransferHint.h"
#include "app/shell/WorkspaceController.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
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
    app().workspace().setEmbeddedRemoteWindows([this] { return std::vector<QWidget*>{remote}; });
  }
  void TearDown() override {
    delete app().workspace().fileTransferHint();
    app().workspace().setEmbeddedRemoteWindows(nullptr);
    window.reset();
    ShellTest::TearDown();
  }
  std::unique_ptr<QMainWindow> window;
  QWidget* remote = nullptr;
};

TEST_F(FileTransferHintTest, ShowsItsTextsOverShadingThatLetsClicksThrough) {
  app().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(hint->titleTextField()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_TITLE"));
  EXPECT_EQ(hint->textTextField()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_TEXT"));
  EXPECT_EQ(hint->dontRemindCheckbox()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_DONT_REMIND"));
  EXPECT_EQ(hint->confirmButton()->text().toStdString(), L("IDS_FILE_TRANSFER_HINT_CLOSE"));
  EXPECT_TRUE(hint->fileTransferHintBackgroundView()->testAttribute(Qt::WA_TransparentForMouseEvents));
  ASSERT_EQ(hint->remoteShadings().size(), 1u);
  EXPECT_TRUE(hint->remoteShadings()[0]->testAttribute(Qt::WA_TransparentForMouseEvents));
  EXPECT_EQ(hint->fileTransferHintDialogView()->pos(),
            window->centralWidget()->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  // Darkest at the content's top-left, clear far away; the remote window is shaded too.
  QImage shot = window->grab().toImage();
  const QPoint content = window->centralWidget()->pos();
  EXPECT_LT(qGray(shot.pixel(content + QPoint(2, 2))), 120);
  EXPECT_EQ(qGray(shot.pixel(content + QPoint(890, 590 - content.y()))), 255);
  const QImage remoteShot = remote->grab().toImage();
  EXPECT_LT(qGray(remoteShot.pixel(2, 2)), qGray(remoteShot.pixel(398, 298)));
  SaveScreenshot(window.get(), "file_transfer_hint");
}

TEST_F(FileTransferHintTest, WithoutADriveSaysWhyInsteadOfPromisingOne) {
  app().setVirtualDriveUnavailable("the FUSE device /dev/fuse cannot be opened (Permission denied)");
  app().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  const std::string text = hint->textTextField()->text().toStdString();
  EXPECT_NE(text, L("IDS_FILE_TRANSFER_HINT_TEXT"));
  EXPECT_NE(text.find("/dev/fuse cannot be opened (Permission denied)"), std::string::npos) << text;
  EXPECT_EQ(text.find("{reason}"), std::string::npos) << text;
}

// In a window with the chat column at its left, the hint and its shading belong to the
// workspace: the chat panel stays clear.
TEST_F(FileTransferHintTest, ShadingLeavesTheChatColumnClear) {
  auto* content = window->centralWidget();
  auto* chat = new QWidget(content);
  chat->setObjectName("statusColumn");
  chat->setGeometry(0, 0, 368, content->height());
  auto* workspace = new QWidget(content);
  workspace->setObjectName("workspaceColumn");
  workspace->setGeometry(368, 0, content->width() - 368, content->height());
  chat->show();
  workspace->show();
  app().showFileTransferHintAtLayoutPosition();
  FileTransferHintWC* hint = app().workspace().fileTransferHint();
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->fileTransferHintDialogView()->pos(), workspace->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  const QImage shot = window->grab().toImage();
  const QPoint at = content->pos();
  // (the fixture's remote window lies at x 300 to 700, shaded on its own)
  for (int y : {2, 100, 300, 500}) EXPECT_EQ(qGray(shot.pixel(at + QPoint(200, y))), 255) << y;
  EXPECT_EQ(qGray(shot.pixel(at + QPoint(362, 2))), 255);
  EXPECT_LT(qGray(shot.pixel(at + QPoint(370, 2))), 120);
}

TEST_F(FileTransferHintTest, DontRemindIsStoredOnlyWhenTicked) {
  app().showFileTransferHintAtLayoutPosition();
  QPointer<FileTransferHintWC> first = app().workspace().fileTransferHint();
  first->confirmButton()->click();
  EXPECT_FALSE(first->isVisible());
  EXPECT_FALSE(services->defaults->hasStoredValue("DontRemindFileTransfer"));
  EXPECT_FALSE(first->fileTransferHintDialogView()->isVisible());
  // The shell keeps the closed hint: the next layout pass does not bring it back.
  app().closeFileTransferHint();
  app().showFileTransferHintAtLayoutPosition();
  EXPECT_EQ(app().workspace().fileTransferHint(), first);
  EXPECT_FALSE(first->isVisible());

  delete first.data();
  app().showFileTransferHintAtLayoutPosition();
  app().workspace().fileTransferHint()->dontRemindCheckbox()->setChecked(true);
  app().workspace().fileTransferHint()->confirmButton()->click();
  EXPECT_TRUE(FileTransferHintWC::dontRemind(app().defaults()));
  EXPECT_TRUE(services->defaults->boolForKey("DontRemindFileTransfer"));
}

TEST_F(FileTransferHintTest, RulesCloseRecreateAndMove) {
  app().showFileTransferHintAtLayoutPosition();
  QPointer<FileTransferHintWC> first = app().workspace().fileTransferHint();
  app().recreateFileTransferHint();  // after entering full screen: a new hint
  ASSERT_TRUE(app().workspace().fileTransferHint());
  EXPECT_NE(app().workspace().fileTransferHint(), first.data());
  EXPECT_TRUE(app().workspace().fileTransferHint()->isVisible());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  // A resize keeps the dialog on the content's top-left corner.
  window->resize(700, 500);
  window->move(120, 90);
  app().moveFileTransferHint();
  EXPECT_EQ(app().workspace().fileTransferHint()->fileTransferHintDialogView()->pos(),
            window->centralWidget()->mapToGlobal(QPoint(0, 0)) + QPoint(16, 16));
  EXPECT_EQ(app().workspace().fileTransferHint()->fileTransferHintBackgroundView()->size(), window->centralWidget()->size());
  // Closing by the shell drops a visible hint.
  app().closeFileTransferHint();
  EXPECT_FALSE(app().workspace().fileTransferHint());
}

}  // namespace
}  // namespace vn::test
