// The layering checker on copies of the repository's sources: each case adds one line to one
// file (or to the layer table) and expects the checker's verdict and the line it names.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using vn::test::ReadFile;
using vn::test::TempDir;
using vn::test::WriteFile;

namespace {

// What one run of the checker gave. A status of -1 means that it could not be started or did not
// exit normally, which matches neither the 0 of a passing tree nor the 1 of a faulty one.
struct Verdict {
  int status = -1;
  std::string output;
};

// Runs the checker script on the tree at root. The script and the default table come from the
// repository itself, so a copied tree is judged by the real layer table unless a test passes its
// own.
Verdict Check(const fs::path& root, const fs::path& table = fs::path(VN_SOURCE_DIR) / "scripts/layers.txt") {
  // The quotes keep a path with spaces one argument. Standard error is merged into the output, so
  // a Python traceback shows up in the failure message and also breaks the tests that expect empty
  // output.
  const std::string command = std::string(VN_PYTHON) + " " + VN_SOURCE_DIR + "/scripts/check-layering '" +
                              root.string() + "' '" + table.string() + "' 2>&1";
  Verdict v;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return v;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) v.output.append(buf.data(), n);
  // pclose waits for the script and returns a wait status, not an exit code, so the code has to be
  // extracted before it can be compared with 0 or 1.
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
      // Pruning here skips the whole subtree, at any depth. The rfind at position 0 is a
      // starts-with test, so "build-asan" is left out as well as "build", and the dot test leaves
      // out folders such as .git.
      if (name.rfind("build", 0) == 0 || name == "node_modules" || name[0] == '.') it.disable_recursion_pending();
      continue;
    }
    const std::string ext = it->path().extension().string();
    // The only .txt files that pass are the CMakeLists.txt ones, so scripts/layers.txt is not in
    // the copy. A test that wants to change the table has to copy it separately.
    if (name != "CMakeLists.txt" && ext != ".h" && ext != ".hpp" && ext != ".c" && ext != ".cc" && ext != ".cpp")
      continue;
    // The path below the root is kept because the layer table assigns layers by folder.
    const fs::path to = root / fs::relative(it->path(), source);
    fs::create_directories(to.parent_path());
    // copy_file without options throws if the target exists, so root must not hold these files
    // yet.
    fs::copy_file(it->path(), to);
  }
}

// Whether one line of the checker's output names the place and the fault.
bool HasFault(const std::string& output, const std::string& where, const std::string& fault) {
  // Both texts must be on the same output line. With "a.h:2: Qt header" and "b.h:3: X11 header" as
  // output, "a.h:2:" together with "X11 header" is not a match, though each text occurs somewhere.
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline is still examined; start then becomes size + 1 and the loop
    // ends.
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    if (line.find(where) != std::string::npos && line.find(fault) != std::string::npos) return true;
    start = end + 1;
  }
  return false;
}

// Appends one line to a file of the copy; returns the number of the appended line.
int AppendLine(const fs::path& root, const std::string& file, const std::string& line) {
  std::string text = fs::exists(root / file) ? ReadFile(root / file) : "";
  // Without this the new line would be joined to an unterminated last line. For example "a\nb"
  // first becomes "a\nb\n", which holds two newlines, and the added line is number 3.
  if (!text.empty() && text.back() != '\n') text += '\n';
  int lines = 0;
  for (char c : text) lines += c == '\n';
  fs::create_directories((root / file).parent_path());
  WriteFile(root / file, text + line + "\n");
  return lines + 1;
}

}  // namespace

// The starting point for the tests that add to a copy: a fault already in the repository would
// make their allowed lines fail too, so look at this test first when several fail together.
TEST(LayeringChecker, TheRepositoryPasses) {
  TempDir tree;
  CopySources(tree.path());
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_EQ(v.output, "");
}

// Each case is judged in a tree that differs from the repository by one appended line, so a fault
// can only come from that line. The cases name real files and folders and rely on the includes
// already there: an "include cycle" case adds just the edge that closes the loop, and needs a new
// example if the existing edge goes away.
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
      {"rdc/protocol/Messages.h", "#include \"../../hubmodule/hub/Hub.h\"", "may not include"},  // relative, 3 -> 4
      {"rdc/protocol/Messages.h", "#include \"../session/RDCClientBackend.h\"", "include cycle"},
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
      // The hub connection's files include one another without a cycle.
      {"hubmodule/hub/Nodes.cpp", "#include \"hubmodule/hub/Hub.h\"", "include cycle between the files of hubmodule/hub"},
      {"hubmodule/hub/Connections.cpp", "#include \"Protocol.h\"", "include cycle between the files of hubmodule/hub"},
      // CMake link edges follow the same table; Qt libraries only in Qt folders.
      {"platform/x11/CMakeLists.txt", "target_link_libraries(vn_platform_x11 PRIVATE vn_rdc_keys)", "may not link"},
      {"rdc/host/CMakeLists.txt", "target_link_libraries(vn_rdc_host PRIVATE vn_platform_x11)", nullptr},
      {"rdc/session/CMakeLists.txt", "target_link_libraries(vn_rdc_session PRIVATE Qt6::Core)", "Qt6::Core outside"},
  };
  // The repository is filtered and copied once; the cases then copy this smaller tree.
  TempDir base;
  CopySources(base.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " + " + c.line);
    // A fresh tree for each case keeps one case's line from adding to the fault of the next.
    TempDir tree;
    fs::copy(base.path(), tree.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const int line = AppendLine(tree.path(), c.file, c.line);
    const Verdict v = Check(tree.path());
    // An allowed line must leave the checker silent as well as successful.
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

// The table and the tree must agree in both directions: a source folder needs a row, and a row
// needs its folder. The two halves share one tree, so the first fault is removed before the second
// is set up.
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
  // AppendLine edits the file it is given, so it works on a copy of the table and leaves the
  // repository's own untouched.
  fs::copy_file(fs::path(VN_SOURCE_DIR) / "scripts/layers.txt", table);
  const int row = AppendLine(tree.path(), "layers.txt", "2    platform/gone");
  // The copy has to be passed explicitly, as Check would otherwise read the repository's table,
  // which lacks the added row.
  v = Check(tree.path(), table);
  EXPECT_EQ(v.status, 1);
  // A fault in the table is reported under the table's path as it was passed to the checker, with
  // the number of the row.
  EXPECT_NE(v.output.find(table.string() + ":" + std::to_string(row) + ": platform/gone does not exist"),
            std::string::npos)
      << v.output;
}

TEST(LayeringChecker, BuildFoldersAreNotJudged) {
  TempDir tree;
  CopySources(tree.path());
  // CopySources leaves build folders out, so one is made by hand after the copy. Its file includes
  // a Qt header from outside the Qt folders, which would be a fault if the folder were judged.
  fs::create_directories(tree / "build-asan/rdc");
  WriteFile(tree / "build-asan/rdc/gen.cpp", "#include \"app/LogSetup.h\"\n#include <QWidget>\n");
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 0) << v.output;
}

// The faults the checker once missed, each in a small tree of its own: a base tree that
// passes, plus the files of the case (added, or replacing the base's).
TEST(LayeringChecker, FindsEachFaultInASmallTree) {
  // One file of a small tree, with its path relative to the tree's root.
  struct File {
    std::string path;
    std::string text;
  };
  // A numbered row gives a folder its layer, and "any" frees a folder from the order. The "qt" and
  // "x11" rows name the folders that may use those libraries, and a "files" row has the folder's
  // files checked for cycles among themselves. The three plat folders share layer 2, so they may
  // use one another as long as no cycle arises.
  const std::string table =
      "0 base\n1 core\n2 plat/ui\n2 plat/net\n2 plat/x11\n3 hub\n4 app\nany tests\n"
      "qt plat/ui\nqt app\nx11 plat/x11\nfiles app\nfiles hub\n";
  const std::string known_cycle = table + "cycle hub Nodes Hub\n";  // its row is line 14
  // Besides being a tree that passes, the base holds forms that are easily misjudged: <qoi.h>
  // starts with a q but is not Qt, "../x11/Display.h" stays inside layer 2, and "xtst>=1.2"
  // carries a version. Nothing is compiled, so files that are only mentioned, such as
  // core/Tools.cpp, need not exist.
  const File base[] = {
      {"layers.txt", table},
      {"CMakeLists.txt", "add_subdirectory(core)\n"},
      {"base/Base.h", "#pragma once\n"},
      {"core/Tools.h", "#pragma once\n#include \"base/Base.h\"\n"},
      {"core/CMakeLists.txt", "add_library(vn_core Tools.cpp)\n"},
      {"plat/ui/Queue.h", "#pragma once\n#include <QObject>\n"},
      {"plat/ui/CMakeLists.txt", "add_library(vn_ui Queue.cpp)\ntarget_link_libraries(vn_ui PUBLIC Qt6::Core vn_core)\n"},
      {"plat/net/Info.h", "#pragma once\n#include \"core/Tools.h\"\n"},
      {"plat/net/Info.cpp", "#include \"Info.h\"\n#include \"../x11/Display.h\"\n#include <qoi.h>\n"},
      {"plat/net/CMakeLists.txt", "add_library(vn_net Info.cpp)\ntarget_link_libraries(vn_net PUBLIC vn_core)\n"},
      {"plat/x11/Display.h", "#pragma once\n"},
      {"plat/x11/Display.cpp", "#include \"plat/x11/Display.h\"\n#include <X11/Xlib.h>\n"},
      {"plat/x11/CMakeLists.txt",
       "pkg_check_modules(XLIBS REQUIRED IMPORTED_TARGET x11 xtst>=1.2)\n"
       "add_library(vn_x11 Display.cpp)\ntarget_link_libraries(vn_x11 PUBLIC vn_core PRIVATE PkgConfig::XLIBS)\n"},
      // A file and its Internal header are one node.
      {"hub/Hub.h", "#pragma once\n#include \"plat/net/Info.h\"\n"},
      {"hub/Hub.cpp", "#include \"hub/Hub.h\"\n#include \"hub/HubInternal.h\"\n#include \"hub/Nodes.h\"\n"},
      {"hub/HubInternal.h", "#pragma once\n#include \"hub/Hub.h\"\n"},
      {"hub/Nodes.h", "#pragma once\n"},
      {"hub/Nodes.cpp", "#include \"Nodes.h\"\n"},
      {"hub/CMakeLists.txt", "add_library(vn_hub Hub.cpp)\ntarget_link_libraries(vn_hub PUBLIC vn_net vn_core)\n"},
      {"app/Shell.cpp", "#include \"hub/Hub.h\"\n#include <QtCore/qglobal.h>\n"},
      {"tests/HubTest.cpp", "#include \"../app/Shell.h\"\n#include <qglobal.h>\n"},
  };
  // One variation of the base tree. The where and fault texts are either both set or both null.
  struct Case {
    const char* name;
    std::vector<File> files;
    const char* where;  // "file:line:" of the fault; null when the tree passes
    const char* fault;
  };
  const Case cases[] = {
      {"the base tree", {}, nullptr, nullptr},
      {"relative upward include",
       {{"core/Tools.cpp", "#include \"Tools.h\"\n#include \"../hub/Hub.h\"\n"}}, "core/Tools.cpp:2:", "may not include"},
      {"relative include two folders up",
       {{"plat/net/Info.h", "#pragma once\n#include \"../../hub/Hub.h\"\n"}}, "plat/net/Info.h:2:", "may not include"},
      {"include leaving the tree",
       {{"core/Tools.cpp", "#include \"../../outside/Thing.h\"\n"}}, "core/Tools.cpp:1:", "outside the source tree"},
      {"X11 library of pkg-config outside the X11 folders",
       {{"core/CMakeLists.txt", "add_library(vn_core Tools.cpp)\ntarget_link_libraries(vn_core PRIVATE PkgConfig::XLIBS)\n"}},
       "core/CMakeLists.txt:2:", "links PkgConfig::XLIBS outside the X11 folders"},
      {"X11 library by FindX11's target",
       {{"hub/CMakeLists.txt", "add_library(vn_hub Hub.cpp)\ntarget_link_libraries(vn_hub PRIVATE X11::Xtst)\n"}},
       "hub/CMakeLists.txt:2:", "links X11::Xtst outside the X11 folders"},
      {"X11 library by name",
       {{"plat/net/CMakeLists.txt", "add_library(vn_net Info.cpp)\ntarget_link_libraries(vn_net PRIVATE Xtst)\n"}},
       "plat/net/CMakeLists.txt:2:", "links Xtst outside the X11 folders"},
      {"link cycle inside one layer",
       {{"plat/net/CMakeLists.txt", "add_library(vn_net Info.cpp)\ntarget_link_libraries(vn_net PUBLIC vn_core vn_ui)\n"},
        {"plat/ui/CMakeLists.txt", "add_library(vn_ui Queue.cpp)\n\ntarget_link_libraries(vn_ui PUBLIC vn_net)\n"}},
       "plat/ui/CMakeLists.txt:3:", "link cycle between vn_net, vn_ui"},
      {"upward link in a generator expression",
       {{"core/CMakeLists.txt", "add_library(vn_core Tools.cpp)\ntarget_link_libraries(vn_core PRIVATE $<BUILD_INTERFACE:vn_hub>)\n"}},
       "core/CMakeLists.txt:2:", "may not link vn_hub"},
      {"Qt library in a generator expression",
       {{"core/CMakeLists.txt", "add_library(vn_core Tools.cpp)\ntarget_link_libraries(vn_core PUBLIC $<$<CONFIG:Debug>:Qt6::Core>)\n"}},
       "core/CMakeLists.txt:2:", "links Qt6::Core outside the Qt folders"},
      {"Qt header by its lower-case name",
       {{"hub/Nodes.h", "#pragma once\n#include <qglobal.h>\n"}}, "hub/Nodes.h:2:", "Qt header <qglobal.h>"},
      {"include cycle between two files of one folder",
       {{"hub/Nodes.cpp", "#include \"Nodes.h\"\n#include \"Hub.h\"\n"}}, "hub/Nodes.cpp:2:",
       "include cycle between the files of hub: Hub Nodes"},
      {"include cycle between three files of a folder under a files row",
       {{"app/Shell.h", "#pragma once\n#include \"app/Menus.h\"\n"},
        {"app/Menus.h", "#pragma once\n#include \"app/Pages.h\"\n"},
        {"app/Pages.cpp", "#include \"app/Shell.h\"\n"}},
       "app/Pages.cpp:1:", "include cycle between the files of app: Menus Pages Shell"},
      {"a folder without a files row is not judged file by file",
       {{"plat/net/Routes.h", "#pragma once\n#include \"Info.h\"\n"},
        {"plat/net/Info.cpp", "#include \"Routes.h\"\n"}}, nullptr, nullptr},
      {"a known cycle listed in the table",
       {{"hub/Nodes.cpp", "#include \"Nodes.h\"\n#include \"Hub.h\"\n"},
        {"layers.txt", known_cycle}},
       nullptr, nullptr},
      {"a known cycle no longer there",
       {{"layers.txt", known_cycle}},
       "layers.txt:14:", "no include cycle between exactly these files of hub: Hub Nodes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tree;
    std::vector<File> files(std::begin(base), std::end(base));
    // The case's files come after the base's, so on an equal path the later write wins. In the
    // other order the base text would overwrite the fault.
    files.insert(files.end(), c.files.begin(), c.files.end());
    for (const auto& f : files) {
      fs::create_directories((tree / f.path).parent_path());
      WriteFile(tree / f.path, f.text);
    }
    // The table is read from the tree, because a case may replace layers.txt like any other file.
    const Verdict v = Check(tree.path(), tree / "layers.txt");
    if (!c.where) {
      EXPECT_EQ(v.status, 0) << v.output;
      EXPECT_EQ(v.output, "");
      continue;
    }
    EXPECT_EQ(v.status, 1) << v.output;
    // HasFault looks for the place anywhere in the line, so "layers.txt:14:" also matches when the
    // checker prints the table's full path.
    EXPECT_TRUE(HasFault(v.output, c.where, c.fault)) << v.output;
  }
}
