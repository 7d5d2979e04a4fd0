// main() of the tests that need a QApplication. The platform comes from QT_QPA_PLATFORM
// (offscreen for widget tests); the X tests get the display of the private Xvfb that the
// ctest fixture started (its number is in the file named by VN_XVFB_DISPLAY_FILE).
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
#ifdef VN_XVFB_DISPLAY_FILE
  std::ifstream file(VN_XVFB_DISPLAY_FILE);
  std::string display;
  if (!(file >> display) || display.empty()) {
    fprintf(stderr, "no Xvfb display in %s (run through ctest, which starts it)\n", VN_XVFB_DISPLAY_FILE);
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
#endif
  auto app = std::make_unique<QApplication>(argc, argv);
  int rc = RUN_ALL_TESTS();
  app.reset();
  return rc;
}
