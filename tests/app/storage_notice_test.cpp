// The notice of a folder that takes no more writes, through the real settings store: a full
// disk (the file-size limit of this process, so writes fail with EFBIG) shows one notice
// naming the folder, however many choices fail to be saved.
#include "app/StorageNotice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

#include <csignal>
#include <functional>

#include "platform/prefs/PrefsStore.h"
#include "tests/support/TempDir.h"

namespace {

std::vector<QMessageBox*> Notices() {
  std::vector<QMessageBox*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "storageNotice" && box->isVisible())
      out.push_back(box);
  return out;
}

// Runs the writes with files held to 8 bytes (as on a full disk); what they returned.
bool WithTinyFiles(const std::function<bool()>& writes) {
  struct rlimit old {};
  if (getrlimit(RLIMIT_FSIZE, &old) != 0) return true;
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 8;
  if (setrlimit(RLIMIT_FSIZE, &small) != 0) return true;
  const bool result = writes();
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  return result;
}

TEST(StorageNotice, AFullSettingsFolderIsToldOnceByName) {
  vn::test::TempDir dir;
  const std::filesystem::path folder = dir / "settings";
  platform::prefs::Store store(folder, "d");
  ASSERT_TRUE(store.Set("kept", 1));
  {
    vn::app::StorageNotice notice;
    EXPECT_FALSE(WithTinyFiles([&] { return store.Set("ChatEnabled", 0) || store.Set("DisplayArrangeMode", 2); }));
    QApplication::processEvents();

    const auto shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]->text().contains(QString::fromStdString(folder.string()))) << shown[0]->text().toStdString();
    EXPECT_EQ(shown[0]->text(), vn::app::StorageNoticeText(folder.string(), platform::prefs::WriteKind::Settings));
    EXPECT_FALSE(shown[0]->isModal());  // the operator goes on working
  }
  // The notice still open went with its owner.
  EXPECT_TRUE(Notices().empty());

  // With the main window there, a notice is its dialog, so that the window never covers it.
  QMainWindow window;
  window.show();
  ASSERT_TRUE(store.Set("kept", 2));  // a write went through in between: the next failure is told again
  {
    vn::app::StorageNotice notice;
    notice.setWindow(&window);
    EXPECT_FALSE(WithTinyFiles([&] { return store.Set("ChatEnabled", 1) || store.Set("DisplayArrangeMode", 3); }));
    QApplication::processEvents();
    const auto shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->parentWidget(), &window);
    EXPECT_TRUE(shown[0]->isWindow());
  }
}

}  // namespace
