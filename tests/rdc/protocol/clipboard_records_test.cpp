// The clipboard file record: lazily opened reads and writes, folder creation, and the
// confinement of peer-supplied relative paths to the base folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "rdc/protocol/ClipboardRecords.h"
#include "tests/support/TempDir.h"

using SL::Clipboard_Lite::File;
namespace fs = std::filesystem;

TEST(ClipboardFile, WriteCreatesFoldersAndTheFlagEmptiesAtOnce) {
  vn::test::TempDir dir;
  const std::string base = (dir / "rdc" / "7").string();  // the base itself is missing too
  {
    File f(base, "a/b/c.txt");
    ASSERT_TRUE(f.Write("hello", 5));
    ASSERT_TRUE(f.Write(" you", 4));
  }
  EXPECT_EQ(vn::test::ReadFile(fs::path(base) / "a/b/c.txt"), "hello you");
  EXPECT_EQ(vn::test::FileMode(fs::path(base) / "a"), 0700u);  // received files stay private
  EXPECT_EQ(vn::test::FileMode(fs::path(base) / "a/b/c.txt"), 0600u);

  File truncating(base, "a/b/c.txt", true);
  EXPECT_TRUE(truncating.IsOpen());
  EXPECT_EQ(fs::file_size(fs::path(base) / "a/b/c.txt"), 0u);
}

TEST(ClipboardFile, ReadAndSeek) {
  vn::test::TempDir dir;
  vn::test::WriteFile(dir / "f.bin", "0123456789");
  File f(dir.path().string(), "f.bin");
  char buf[16] = {};
  ASSERT_TRUE(f.Seek(7));
  EXPECT_EQ(f.Read(buf, sizeof buf), 3u);  // end of file is not a failure
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
  EXPECT_FALSE(f.IsFailed());
  ASSERT_TRUE(f.Seek(0));
  EXPECT_EQ(f.Read(buf, 4), 4u);
  EXPECT_FALSE(f.Write("x", 1));  // open for reading

  File missing(dir.path().string(), "missing.bin");
  EXPECT_FALSE(missing.Seek(0));
  EXPECT_EQ(missing.Read(buf, 4), 0u);

  // A file swapped for a FIFO (or anything but a regular file) after it was offered is not
  // read, and the open does not wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  File fifo(dir.path().string(), "fifo");
  EXPECT_FALSE(fifo.Seek(0));
  EXPECT_EQ(fifo.Read(buf, 4), 0u);
  std::filesystem::create_directory(dir / "sub");
  File sub(dir.path().string(), "sub");
  EXPECT_FALSE(sub.Seek(0));
}

TEST(ClipboardFile, PeerPathsStayUnderTheBase) {
  const struct {
    const char* relative;
    bool safe;
  } cases[] = {
      {"a.txt", true},        {"dir/sub/a.txt", true}, {"dir/", true},      {"", true},
      {"..a/b..", true},      {"../a.txt", false},     {"a/../../b", false}, {"/etc/passwd", false},
      {"a//b", false},        {"./a", false},          {"a/./b", false},     {"..", false},
      {"a/..", false},        {"//x", false},
  };
  vn::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(File::IsSafeRelativePath(c.relative), c.safe);
    File f(dir.path().string(), c.relative);
    EXPECT_EQ(f.IsValid(), c.safe);
    if (!c.safe) {
      EXPECT_FALSE(f.Write("x", 1));
    }
  }
  // Nothing was written outside the base folder.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "a.txt"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "b"));
}

TEST(ClipboardFile, WritesNeverFollowLinksBelowTheBase) {
  vn::test::TempDir dir;
  const fs::path base = dir / "base", outside = dir / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  vn::test::WriteFile(outside / "victim.txt", "keep");
  fs::create_symlink(outside, base / "folder");                  // a linked folder
  fs::create_symlink(outside / "victim.txt", base / "file.txt");  // a linked file

  EXPECT_FALSE(File(base.string(), "folder/new.txt").Write("x", 1));
  EXPECT_FALSE(File(base.string(), "file.txt", true).IsOpen());
  EXPECT_FALSE(File(base.string(), "file.txt").Write("x", 1));
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(vn::test::ReadFile(outside / "victim.txt"), "keep");

  // Reading follows links: the local user chose those files.
  char buf[8] = {};
  EXPECT_EQ(File(base.string(), "file.txt").Read(buf, sizeof buf), 4u);
}
