// Localizer: the user's table, the development-language fall-back, the key itself, the
// 5 s cache of the development-language tables, menus and the text helpers.
#include "app/Localizer.h"

#include <QDir>
#include <QMenu>
#include <QRegularExpression>

#include <filesystem>
#include <fstream>

#include "tests/app/AppTestEnv.h"
#include "tests/support/TempDir.h"

namespace vn::test {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before Localizer
// reads it. An existing file is overwritten.
void Write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

// Gives each test a strings folder of its own, with German as the user's language and English as
// the development language, and a clock that moves only when the test advances it.
class LocalizerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Write(dir.path() / "en.strings",
          "/* development language */\n\"ONLY_EN\" = \"english\";\n\"BOTH\" = \"both-en\";\n"
          "\"MARKER\" = \"marker-en\";\n\"ESC\" = \"a \\\"quoted\\\"\\nline\";\n// comment\n"
          "\"menu_File\" = \"Fichier-en\";\n");
    // Lacks ONLY_EN and ESC on purpose, so looking those up has to fall back to the English table.
    Write(dir.path() / "de.strings", "\"BOTH\" = \"beide\";\n\"MARKER\" = \"__NOT_FOUND__\";\n");
    // The middle part of the file name is the table name: a lookup passing "Menus" reads this
    // file. There is no German counterpart, so the answer comes from English.
    Write(dir.path() / "en.Menus.strings", "\"main_Edit\" = \"Edit-en\";\n");
    Localizer::setStringsFolder(dir.path().string());
    Localizer::setPreferredLanguages({"de_DE", "de"});
    // The lambda reads a member of this fixture, so it must not outlive it; TearDown takes it out
    // again.
    Localizer::setClock([this] { return now; });
  }
  void TearDown() override {
    Localizer::setClock(nullptr);
    AppTest::TearDown();
  }

  TempDir dir;
  std::chrono::steady_clock::time_point now{};
};

TEST_F(LocalizerTest, LooksUpTheUsersLanguageThenTheDevelopmentLanguageThenTheKey) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"BOTH", "beide"},          // present in the user's language
      {"ONLY_EN", "english"},     // missing there, present in English
      {"NOWHERE", "NOWHERE"},     // missing everywhere
      {"MARKER", "marker-en"},    // a translation that is the marker counts as missing
      {"ESC", "a \"quoted\"\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(Localizer::localizedStringForKey(c.key), c.want) << c.key;
  EXPECT_EQ(Localizer::nonLocalizedStringForKey("BOTH"), "both-en");
  EXPECT_EQ(Localizer::localizedStringForKey("main_Edit", "Menus"), "Edit-en");
}

TEST_F(LocalizerTest, TheDevelopmentTablesAreCachedForFiveSeconds) {
  // The counter is static and may already include earlier loads, so the test compares differences
  // from this value.
  int loads = Localizer::nativeLoadCount();
  Localizer::cleanNativBundle();
  EXPECT_EQ(Localizer::localizedStringForKey("ONLY_EN"), "english");
  EXPECT_EQ(Localizer::nativeLoadCount(), loads + 1);
  now += std::chrono::seconds(4);
  EXPECT_EQ(Localizer::localizedStringForKey("ONLY_EN"), "english");
  EXPECT_EQ(Localizer::nativeLoadCount(), loads + 1);  // same cache within 5 s
  // 4 s + 1 s puts the clock exactly 5 s after the load, which already counts as expired.
  now += std::chrono::seconds(1);
  EXPECT_EQ(Localizer::localizedStringForKey("ONLY_EN"), "english");
  EXPECT_EQ(Localizer::nativeLoadCount(), loads + 2);  // dropped and loaded again
  Localizer::cleanNativBundle();
  // Asking for the bundle loads the tables by itself after a clean, without any key lookup.
  EXPECT_TRUE(Localizer::nativBundle());
  EXPECT_EQ(Localizer::nativeLoadCount(), loads + 3);
}

TEST_F(LocalizerTest, WithoutDevelopmentTablesKeysComeBack) {
  TempDir other;
  Write(other.path() / "de.strings", "\"BOTH\" = \"beide\";\n");
  Localizer::setStringsFolder(other.path().string());
  EXPECT_FALSE(Localizer::nativBundle());
  EXPECT_EQ(Localizer::localizedStringForKey("BOTH"), "beide");
  EXPECT_EQ(Localizer::localizedStringForKey("ONLY_EN"), "ONLY_EN");
}

TEST_F(LocalizerTest, MenusAreRetitledByDerivedKeys) {
  QMenu bar;
  QMenu* file = bar.addMenu("File");
  file->addAction("Quit");
  // Keys join the prefix and the titles with underscores: "menu" and "File" give menu_File. The
  // entry below uses the original title "File", not the translated "Fichier-en".
  Localizer::localizeMenu(&bar, "menu");
  EXPECT_EQ(file->title(), "Fichier-en");
  EXPECT_EQ(file->actions()[0]->text(), "menu_File_Quit");  // missing key: the key itself
}

TEST(LocalizerText, IntegerFormatsReplaceOnlyPercentD) {
  EXPECT_EQ(VNFormatInt("%d messages", 5), "5 messages");
  // Only %d is substituted; other percent sequences stay as plain text, so a translation
  // containing %s or %n cannot make the formatter read arguments that were not passed.
  EXPECT_EQ(VNFormatInt("100% of %d, %s %n %x", 3), "100% of 3, %s %n %x");
  EXPECT_EQ(VNFormatInt("Screen %d of %d", -1), "Screen -1 of -1");
  EXPECT_EQ(VNReplace("{a}{a}b", "{a}", "{a}x"), "{a}x{a}xb");  // no re-substitution
}

// Every key the program looks up has an English text.
TEST(LocalizerKeys, EveryKeyInTheSourcesHasAnEnglishText) {
  Localizer::setStringsFolder(":/strings");
  Localizer::setPreferredLanguages({"en"});
  // Finds only keys written as one complete quoted literal; a key assembled at run time is not
  // checked.
  QRegularExpression key(QStringLiteral("\"(IDS_[A-Z0-9_]+)\""));
  int checked = 0;
  for (const char* folder : {"app", "chat"}) {
    QDir root(QStringLiteral(VN_SOURCE_DIR "/") + folder);
    if (!root.exists()) continue;
    QStringList files;
    // A std::function, because the lambda calls itself for subfolders.
    std::function<void(const QDir&)> walk = [&](const QDir& d) {
      for (const QFileInfo& f : d.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (f.isDir()) walk(QDir(f.filePath()));
        else if (f.suffix() == "cpp" || f.suffix() == "h") files << f.filePath();
      }
    };
    walk(root);
    for (const QString& path : files) {
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      auto it = key.globalMatch(QString::fromUtf8(file.readAll()));
      while (it.hasNext()) {
        std::string k = it.next().captured(1).toStdString();
        // A missing key comes back unchanged, so a result equal to the key means there is no
        // English text.
        EXPECT_NE(Localizer::nonLocalizedStringForKey(k), k) << k << " in " << path.toStdString();
        ++checked;
      }
    }
  }
  // Missing folders are skipped above, so without this minimum a wrong source path would pass
  // having checked nothing. It counts occurrences, not distinct keys.
  EXPECT_GT(checked, 50);
  for (const std::string& b : {Localizer::okButtonTitle(), Localizer::cancelButtonTitle(), Localizer::yesButtonTitle(),
                               Localizer::noButtonTitle(), Localizer::dontShowAgainButtonTitle()})
    EXPECT_EQ(b.find('-'), std::string::npos) << b;  // the texts, not the keys
}

}  // namespace
}  // namespace vn::test
