#pragma once
// The X screen as the end-to-end tests see it, through a connection of their own: windows
// with known pictures, the screen's pixels, the pointer, and the input a window receives.
// No X11 header here: the tests that use it include Qt.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace vn::e2e {

class XScreen {
 public:
  XScreen() = default;
  ~XScreen();  // destroys the windows it made
  bool Open(const std::string& display = {});
  int Width() const { return width_; }
  int Height() const { return height_; }

  // A mapped override-redirect window of one colour (0xRRGGBB).
  unsigned long Window(int x, int y, int w, int h, uint32_t rgb);
  // A window showing a desktop-like picture: gradients, stripes and small blocks.
  unsigned long Pattern(int x, int y, int w, int h);
  void Destroy(unsigned long window);
  // Moves a window and gives it a new colour (0xRRGGBB), then waits for the server.
  void MoveAndRecolour(unsigned long window, int x, int y, uint32_t rgb);
  // The screen's pixels, 0x00RRGGBB, rows top to bottom.
  std::vector<uint32_t> Grab();
  bool Pointer(int& x, int& y);
  // Focuses the window and records its keys and buttons.
  void Listen(unsigned long window);
  // Appends "key+<code>", "key-<code>", "button+<n>", "button-<n>" for what arrived.
  void TakeEvents(std::vector<std::string>& out);
  // Moves a coloured block across the screen every 20 ms until run turns false (own
  // connection: may run on another thread).
  void Animate(const std::atomic<bool>& run);
  // Asks every viewable top-level window whose name holds `name` to close, as a window
  // manager's close button does (WM_DELETE_WINDOW); the number of windows asked.
  int CloseWindows(const std::string& name);
  // The place and size of the first viewable top-level window whose name holds `name`.
  bool FindWindow(const std::string& name, int& x, int& y, int& w, int& h);
  // Raises that window and clicks the first button at the point fromRight and fromBottom
  // pixels inside its bottom right corner, through XTest.
  bool ClickWindow(const std::string& name, int fromRight, int fromBottom);

 private:
  std::vector<unsigned long> NamedWindows(const std::string& name);
  _XDisplay* dpy_ = nullptr;
  std::string name_;
  int width_ = 0, height_ = 0;
  std::vector<unsigned long> windows_;
};

}  // namespace vn::e2e
