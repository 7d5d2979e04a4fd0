// The user's defaults: registered defaults, stored values, the file's place and mode.
#include "platform/ui/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

namespace vn::test {
namespace {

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
  d->setObject("RelaunchWithUrl", "veltrane://token=a&client_id=1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = platform::ui::UserDefaults::Create(path);
  again->registerDefaults({{"FirstRun", true}});
  EXPECT_FALSE(again->boolForKey("FirstRun"));
  EXPECT_EQ(again->integerForKey("FrameRateMode"), 0);
  EXPECT_EQ(again->stringForKey("RelaunchWithUrl"), "veltrane://token=a&client_id=1");
  again->removeObject("RelaunchWithUrl");
  EXPECT_EQ(d->stringForKey("RelaunchWithUrl"), "");  // the other object sees the file change
}

TEST(UserDefaults, TheSharedFileIsInTheSettingsFolder) {
  TempDir dir;
  ScopedEnv home("VN_CONFIG_HOME", dir.path().string());
  EXPECT_EQ(platform::ui::UserDefaults::DefaultPath(), (dir.path() / "user-defaults.ini").string());
}

}  // namespace
}  // namespace vn::test
