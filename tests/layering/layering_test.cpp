// The layering checker on copies of the repository's sources: each case adds one line to one
// file (or to the layer table) and expects the checker's verdict and the line it names.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using vn::test::ReadFile;
using vn::test::TempDir;
using vn::test::WriteFile;

namespace {

struct Verdict {
  int status = -1;
  std::string output;
};

Verdict Check(const fs::path& root, const fs::path& table = fs::path(VN_SOURCE_DIR) / "scripts/layers.txt") {
  const std::string command = std::string(VN_PYTHON) + " " + VN_SOURCE_DIR + "/scripts/check-layering '" +
                              root.string() + "' '" + table.string() + "' 2>&1";
  Verdict v;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return v;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) v.output.append(buf.data(), n);
  const int status = pclose(p);
  v.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return v;
}

// Copies the repository's sources and CMake files (not its build folders) into root.
void CopySources(const fs::path& root) {
  const fs::path source(VN_SOURCE_DIR);
  for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (name.rfind("build", 0) == 0 || name == "node_modules" || name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    if (name != "CMakeLists.txt" && ext != ".h" && ext != ".hpp" && ext != ".c" && ext != ".cc" && ext != ".cpp")
      continue;
    const fs::path to = root / fs::relative(it->path(), source);
    fs::create_directories(to.parent_path());
    fs::copy_file(it->path(), to);
  }
}

// Appends one line to a file of the copy; returns the number of the appended line.
int AppendLine(const fs::path& root, const std::string& file, const std::string& line) {
  std::string text = fs::exists(root / file) ? ReadFile(root / file) : "";
  if (!text.empty() && text.back() != '\n') text += '\n';
  int lines = 0;
  for (char c : text) lines += c == '\n';
  fs::create_directories((root / file).parent_path());
  WriteFile(root / file, text + line + "\n");
  return lines + 1;
}

}  // namespace

TEST(LayeringChecker, TheRepositoryPasses) {
  TempDir tree;
  CopySources(tree.path());
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "");
}

TEST(LayeringChecker, JudgesEachLineByTheLayerTable) {
  struct Case {
    const char* file;
    const char* line;
    const char* fault;  // a text of the fault's line; null when the line is allowed
  };
  const Case cases[] = {
      // Includes across layers.
      {"platform/x11/CaptureKit.h", "#include \"platform/capture/ScreenCapture.h\"", nullptr},  // layer 2 -> 0
      {"rdc/host/RDCServer.h", "#include \"platform/x11/X11Display.h\"", nullptr},              // 3 -> 2
      {"rdc/session/SessionInternal.h", "#include \"rdc/protocol/Readers.h\"", nullptr},        // own folder
      {"tests/rdc/SessionHarness.h", "#include \"rdc/host/RDCServer.h\"", nullptr},             // tests: anything
      {"platform/x11/CaptureKit.h", "#include \"rdc/protocol/Messages.h\"", "may not include"},  // 2 -> 3
      {"platform/capture/ScreenCapture.h", "#include \"platform/x11/X11Display.h\"", "may not include"},  // 0 -> 2
      {"hubmodule/shared/common/Core/WorkLoop.h", "  #  include \"rdc/codecs/EncodingType.h\"", "may not include"},
      {"rdc/protocol/Messages.h", "#include \"hubmodule/hub/Hub.h\"", "may not include"},  // 3 -> 4
      {"rdc/protocol/Messages.h", "#include \"tests/support/TempDir.h\"", "may not include"},  // code -> tests
      // Qt only in its folders; X11 only in the platform's X11 sources, never in a header.
      {"rdc/session/SessionInternal.h", "#include <QString>", "Qt header"},
      {"hubmodule/hub/Hub.h", "#include <QtCore/qglobal.h>", "Qt header"},
      {"rdc/viewer/RDCView.h", "#include <QtCore/QString>", nullptr},
      {"platform/x11/X11Display.cpp", "#include <X11/Xlib.h>", nullptr},
      {"platform/x11/X11Display.h", "#include <X11/Xlib.h>", "X11 header"},
      {"rdc/frontend/RDCInputFilter.cpp", "#include <xcb/xcb.h>", "X11 header"},
      // Folders of one layer include one another without a cycle (the session reads the
      // protocol's messages, so the protocol may not reach back into the session).
      {"rdc/protocol/Messages.h", "#include \"rdc/session/RDCClientBackend.h\"", "include cycle"},
      {"app/views/Selector.cpp", "#include \"app/shell/Selection.h\"", "include cycle"},
      // CMake link edges follow the same table; Qt libraries only in Qt folders.
      {"platform/x11/CMakeLists.txt", "target_link_libraries(vn_platform_x11 PRIVATE vn_rdc_keys)", "may not link"},
      {"rdc/host/CMakeLists.txt", "target_link_libraries(vn_rdc_host PRIVATE vn_platform_x11)", nullptr},
      {"rdc/session/CMakeLists.txt", "target_link_libraries(vn_rdc_session PRIVATE Qt6::Core)", "Qt6::Core outside"},
  };
  TempDir base;
  CopySources(base.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " + " + c.line);
    TempDir tree;
    fs::copy(base.path(), tree.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const int line = AppendLine(tree.path(), c.file, c.line);
    const Verdict v = Check(tree.path());
    if (!c.fault) {
      EXPECT_EQ(v.status, 0);
      EXPECT_EQ(v.output, "");
      continue;
    }
    EXPECT_EQ(v.status, 1);
    const std::string where = std::string(c.file) + ":" + std::to_string(line) + ":";
    EXPECT_NE(v.output.find(where), std::string::npos) << v.output;
    EXPECT_NE(v.output.find(c.fault), std::string::npos) << v.output;
  }
}

TEST(LayeringChecker, AFolderWithoutALayerAndARowWithoutAFolderFail) {
  TempDir tree;
  CopySources(tree.path());
  WriteFile(tree / "README.md", "top-level files are not sources\n");
  ASSERT_TRUE(fs::create_directories(tree / "newpart"));
  WriteFile(tree / "newpart/Thing.cpp", "int x;\n");
  Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.output.find("newpart/Thing.cpp:1:"), std::string::npos) << v.output;

  fs::remove_all(tree / "newpart");
  const fs::path table = tree / "layers.txt";
  fs::copy_file(fs::path(VN_SOURCE_DIR) / "scripts/layers.txt", table);
  const int row = AppendLine(tree.path(), "layers.txt", "2    platform/gone");
  v = Check(tree.path(), table);
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.output.find(table.string() + ":" + std::to_string(row) + ": platform/gone does not exist"),
            std::string::npos)
      << v.output;
}

TEST(LayeringChecker, BuildFoldersAreNotJudged) {
  TempDir tree;
  CopySources(tree.path());
  fs::create_directories(tree / "build-asan/rdc");
  WriteFile(tree / "build-asan/rdc/gen.cpp", "#include \"app/LogSetup.h\"\n#include <QWidget>\n");
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 0) << v.output;
}
