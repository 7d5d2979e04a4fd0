// The include checker on small trees built from copies of the repository's own files: each
// case adds one include and expects the checker's verdict and the line it names.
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

Verdict Check(const fs::path& root) {
  const std::string command = std::string(VN_PYTHON) + " " + VN_SOURCE_DIR + "/scripts/check-layering '" +
                              root.string() + "' " + VN_SOURCE_DIR + "/scripts/layers.txt 2>&1";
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

// Copies a file of the repository into root and appends one line to it; returns the number
// of the appended line.
int CopyWithLine(const fs::path& root, const std::string& file, const std::string& line) {
  std::string text = ReadFile(fs::path(VN_SOURCE_DIR) / file);
  if (!text.empty() && text.back() != '\n') text += '\n';
  int lines = 0;
  for (char c : text) lines += c == '\n';
  fs::create_directories((root / file).parent_path());
  WriteFile(root / file, text + line + "\n");
  return lines + 1;
}

}  // namespace

TEST(LayeringChecker, JudgesEachIncludeByTheLayerTable) {
  struct Case {
    const char* file;
    const char* include;
    bool allowed;
  };
  const Case cases[] = {
      {"platform/x11/CaptureKit.h", "#include \"platform/capture/ScreenCapture.h\"", true},  // layer 2 -> 0
      {"rdc/host/RDCServer.h", "#include \"platform/x11/Desktop.h\"", true},                 // 3 -> 2
      {"rdc/session/SessionInternal.h", "#include \"rdc/protocol/Readers.h\"", true},        // own folder
      {"tests/rdc/session/SessionHarness.h", "#include \"rdc/host/RDCServer.h\"", true},     // tests: anything
      {"platform/x11/CaptureKit.h", "#include \"rdc/protocol/Messages.h\"", false},         // 2 -> 3
      {"platform/capture/ScreenCapture.h", "#include \"platform/x11/Desktop.h\"", false},    // 0 -> 2
      {"hubmodule/shared/common/Core/WorkLoop.h", "  #  include \"rdc/codecs/EncodingType.h\"", false},
      {"rdc/protocol/Messages.h", "#include \"hubmodule/hub/Hub.h\"", false},                 // 3 -> 4
      {"rdc/protocol/Messages.h", "#include \"tests/support/TempDir.h\"", false},             // code -> tests
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " + " + c.include);
    TempDir tree;
    const int line = CopyWithLine(tree.path(), c.file, c.include);
    const Verdict v = Check(tree.path());
    if (c.allowed) {
      EXPECT_EQ(v.status, 0);
      EXPECT_EQ(v.output, "");
    } else {
      EXPECT_EQ(v.status, 1);
      EXPECT_NE(v.output.find(std::string(c.file) + ":" + std::to_string(line) + ":"), std::string::npos) << v.output;
    }
  }
}

TEST(LayeringChecker, AFolderWithoutALayerFails) {
  TempDir tree;
  WriteFile(tree / "README.md", "top-level files are not sources\n");
  ASSERT_TRUE(fs::create_directories(tree / "newpart"));
  WriteFile(tree / "newpart/Thing.cpp", "int x;\n");
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.output.find("newpart/Thing.cpp:1:"), std::string::npos) << v.output;
}

TEST(LayeringChecker, BuildFoldersAndAngleIncludesAreNotJudged) {
  TempDir tree;
  CopyWithLine(tree.path(), "platform/capture/ScreenCapture.h", "#include <QtWidgets/QWidget>");
  fs::create_directories(tree / "build-asan/rdc");
  WriteFile(tree / "build-asan/rdc/gen.cpp", "#include \"app/LogSetup.h\"\n");
  const Verdict v = Check(tree.path());
  EXPECT_EQ(v.status, 0) << v.output;
}
