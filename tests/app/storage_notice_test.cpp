// The notice of a folder that takes no more writes, through the real settings store: a full
// disk (the file-size limit of this process, so writes fail with EFBIG) shows one notice
// naming the folder, however many choices fail to be saved.
#include "app/StorageNotice.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QApplication>
#include <QMessageBox>

#include <csignal>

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

TEST(StorageNotice, AFullSettingsFolderIsToldOnceByName) {
  vn::test::TempDir dir;
  const std::filesystem::path folder = dir / "settings";
  platform::prefs::Store store(folder, "d");
  ASSERT_TRUE(store.Set("kept", 1));
  {
    vn::app::StorageNotice notice;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = store.Set("ChatEnabled", 0) || store.Set("DisplayArrangeMode", 2);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(saved);
    QApplication::processEvents();

    const auto shown = Notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]->text().contains(QString::fromStdString(folder.string()))) << shown[0]->text().toStdString();
    EXPECT_EQ(shown[0]->text(), vn::app::StorageNoticeText(folder.string(), platform::prefs::WriteKind::Settings));
    EXPECT_FALSE(shown[0]->isModal());  // the operator goes on working
  }
  // The notice still open went with its owner.
  EXPECT_TRUE(Notices().empty());
}

}  // namespace
