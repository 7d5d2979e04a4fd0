/*
 * Checks which entries WalkLocalPath lists for a local path, and which base folder it reports with
 * them, against real files, folders and symbolic links. Each walking test builds a small tree in
 * its own temporary folder and sends the path through Relatives, which checks the base of each
 * entry and hands back the relative names in walk order. The last test checks BaseFolderOf on
 * plain strings, without touching the disk.
 */
#include "rdc/clipboard/FileWalk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/TempDir.h"

using SL::Clipboard_Lite::BaseFolderOf;
using SL::Clipboard_Lite::WalkLocalPath;
namespace fs = std::filesystem;

namespace {

// A wrong base fails the test but does not stop the walk, so the names are still compared. An
// empty walk checks no base at all.
std::vector<std::string> Relatives(const std::string& path, const std::string& expectedBase) {
  std::vector<std::string> out;
  for (const auto& e : WalkLocalPath(path)) {
    EXPECT_EQ(e.base, expectedBase);
    out.push_back(e.relative);
  }
  return out;
}

}  // namespace

TEST(FileWalk, TopLevelKinds) {
  vn::test::TempDir dir;
  const std::string root = dir.path().string();
  vn::test::WriteFile(dir / "f.txt", "x");
  fs::create_directory(dir / "empty");
  fs::create_symlink(dir / "f.txt", dir / "lnk");
  fs::create_symlink(dir / "nowhere", dir / "dangling");

  struct Case {
    std::string path;
    std::vector<std::string> relatives;
  } cases[] = {
      {root + "/f.txt", {"f.txt"}},
      {root + "/empty", {"empty"}},     // an empty folder is one entry of its own
      {root + "/empty/", {"empty"}},    // trailing separator names the same folder
      {root + "/lnk", {"lnk"}},         // a link to a file is offered under its own name
      {root + "/dangling", {}},
      {root + "/missing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Relatives(c.path, root), c.relatives) << c.path;
}

TEST(FileWalk, FolderGivesFilesAndEmptyFoldersRelativeToItsParentWithoutLooping) {
  vn::test::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir / "tree/sub");
  fs::create_directories(dir / "tree/emptysub");
  vn::test::WriteFile(dir / "tree/sub/a.txt", "a");
  vn::test::WriteFile(dir / "tree/sub/b.txt", "b");
  fs::create_symlink(".", dir / "tree/loop");                 // back to the folder itself
  fs::create_symlink("sub", dir / "tree/zz_again");           // a folder already walked
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  // The comparison is ordered, and sub comes before zz_again, so the files are expected once,
  // under the real folder's name.
  EXPECT_EQ(Relatives(root + "/tree", root),
            (std::vector<std::string>{"tree/emptysub", "tree/sub/a.txt", "tree/sub/b.txt"}));
}

TEST(FileWalk, LinkedFoldersAreFollowedOnce) {
  vn::test::TempDir dir;
  const std::string root = dir.path().string();
  fs::create_directories(dir / "outside/deep");
  vn::test::WriteFile(dir / "outside/deep/c.txt", "c");
  fs::create_directories(dir / "top");
  fs::create_symlink(dir / "outside", dir / "top/link");
  fs::create_symlink(dir / "top", dir / "outside/deep/up");  // a cycle through two links

  // The entry keeps the link's name, not "outside". Going on through deep/up would reach top
  // again, which adds nothing.
  EXPECT_EQ(Relatives(root + "/top", root), (std::vector<std::string>{"top/link/deep/c.txt"}));
}

TEST(FileWalk, BaseFolder) {
  EXPECT_EQ(BaseFolderOf("/a/b"), "/a");
  EXPECT_EQ(BaseFolderOf("/a/b/"), "/a");
  EXPECT_EQ(BaseFolderOf("/a"), "/");
  // Without a separator the name comes back unchanged.
  EXPECT_EQ(BaseFolderOf("name"), "name");
}
