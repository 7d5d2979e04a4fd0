#pragma once
// The two display tweaks the host applies while sharing, at the level of the X server:
// each screen's root-window background (the desktop picture) and each display's mode
// (XRandR). The decisions (which mode, what to remember, when to put it back) belong to
// the caller; this interface only reads and changes the server's state. Tests use a fake.
//
// A Desktop is used by one thread at a time (the host's input loop).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

// One display mode. Refresh in Hz. usable: the mode may be set on a desktop display
// (not interlaced or double-scanned).
struct DisplayMode {
  uint64_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  double refresh = 0;
  bool usable = true;
};

// Of the display's modes, the one to switch a very large display to, or none:
// displays of at least 3840 × 2160 pixels go down to no less than 2560 × 1440, displays of
// at least 2560 × 1440 to no less than 1920 × 1080, smaller ones are left alone. A
// candidate is usable, has an area at least that lower bound and below the current one,
// exactly the current aspect ratio (width ÷ height as single-precision numbers) and the
// same refresh rate to the nearest hertz. The smallest area wins; on a tie the first.
// Pure function.
std::optional<size_t> ChooseSmallerMode(const DisplayMode& current, const std::vector<DisplayMode>& modes);

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Screen numbers of the server.
  virtual std::vector<int> Screens() = 0;
  // Paints the screen's root background plain black. saved receives what to restore later
  // (the root picture's pixmap, 0 for the server's default background). False when the
  // background could not be changed.
  virtual bool BlackenBackground(int screen, uint32_t& saved) = 0;
  // Puts a saved background back; a saved picture that no longer exists gives the
  // server's default background.
  virtual void RestoreBackground(int screen, uint32_t saved) = 0;

  // Ids of the displays (XRandR CRTCs) that show something.
  virtual std::vector<uint32_t> Displays() = 0;
  // The display's current mode; false when it has none (or is gone).
  virtual bool CurrentMode(uint32_t display, DisplayMode& mode) = 0;
  // Every mode the display's output offers.
  virtual std::vector<DisplayMode> Modes(uint32_t display) = 0;
  // Switches the display to the mode; false when refused.
  virtual bool SetMode(uint32_t display, uint64_t modeId) = 0;
};

// The desktop of the named X display ("" = $DISPLAY); empty without a server.
std::shared_ptr<Desktop> CreateX11Desktop(const std::string& display = {});

}  // namespace platform::x11
