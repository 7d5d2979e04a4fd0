// The user's defaults: registered defaults, stored values, the file's place and mode.
#include "platform/ui/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/prefs/WriteFailures.h"
#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

namespace vn::test {
namespace {

// Checks the defaults store against real files in a temporary directory: which value a lookup
// yields, what reaches the disk and where the shared file lies. The first test writes through one
// object and reads through a second on the same path, so what it reads there has passed through
// the file. The disk test compares the file's text from before and after the disk is filled.
TEST(UserDefaults, StoredValuesWinOverRegisteredDefaultsAndSurviveReopening) {
  TempDir dir;
  std::string path = (dir.path() / "sub" / "defaults.ini").string();
  auto d = platform::ui::UserDefaults::Create(path);
  d->registerDefaults({{"FirstRun", true}, {"FrameRateMode", 2}});
  EXPECT_TRUE(d->boolForKey("FirstRun"));
  EXPECT_EQ(d->integerForKey("FrameRateMode"), 2);
  EXPECT_FALSE(d->hasStoredValue("FirstRun"));
  EXPECT_FALSE(d->object("Missing").isValid());
  EXPECT_FALSE(d->boolForKey("Missing"));

  d->setObject("FirstRun", false);
  d->setObject("FrameRateMode", 0);
  // The value itself holds '=', so a reader that split the stored line at its last '=' would cut
  // it short.
  d->setObject("RelaunchWithUrl", "veltrane://token=a&client_id=1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = platform::ui::UserDefaults::Create(path);
  // With true registered again, the false read below can come only from the file.
  again->registerDefaults({{"FirstRun", true}});
  EXPECT_FALSE(again->boolForKey("FirstRun"));
  EXPECT_EQ(again->integerForKey("FrameRateMode"), 0);
  EXPECT_EQ(again->stringForKey("RelaunchWithUrl"), "veltrane://token=a&client_id=1");
  again->removeObject("RelaunchWithUrl");
  EXPECT_EQ(d->stringForKey("RelaunchWithUrl"), "");  // the other object sees the file change
}

// A full disk: a new value is not written, the file keeps the earlier values, and the
// folder is told once.
TEST(UserDefaults, FullDiskKeepsTheEarlierFileAndIsToldOnce) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "settings";
  FullDisk disk(folder);
  const std::string skip = disk.Run([&] {
    std::vector<std::string> told;
    platform::prefs::SetWriteFailureHandler([&told](const std::string& f, platform::prefs::WriteKind, int) {
      told.push_back(f);
    });
    const std::string path = (folder / "defaults.ini").string();
    auto d = platform::ui::UserDefaults::Create(path);
    d->setObject("ChatEnabled", 1);
    const std::string before = ReadFile(path);
    disk.Fill();
    d->setObject("ChatEnabled", 0);
    d->setObject("DisplayArrangeMode", 2);
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_NE(before.find("ChatEnabled=1"), std::string::npos) << before;
    // Two writes failed, yet one entry is expected, since both concern the same folder.
    EXPECT_EQ(told, std::vector<std::string>{folder.string()});
    // The handler holds a reference to told, so it must be removed before this lambda returns.
    platform::prefs::SetWriteFailureHandler(nullptr);
  });
  // GTEST_SKIP returns only from the function it stands in, so the reason is carried out of the
  // lambda first.
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(UserDefaults, TheSharedFileIsInTheSettingsFolder) {
  TempDir dir;
  ScopedEnv home("VN_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(platform::ui::UserDefaults::DefaultPath(), (dir.path() / "user-defaults.ini").string());
}

}  // namespace
}  // namespace vn::test
