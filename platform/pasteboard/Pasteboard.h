#pragma once
// The general pasteboard (the desktop's clipboard) behind a plain interface.
//
// Every write of this program clears what was there and stores, beside the data, an item
// of a private marker type, so that a watcher can tell its own writes from those of other
// programs. The change counter rises with every change of the clipboard, ours or another
// program's; reading it is cheap and needs no particular thread.
//
// Any thread may call every operation: the system implementation carries the work to the
// main thread (platform::ui::MainQueue) and waits for it at most a few seconds. Callers
// that need several operations to act as one serialise them themselves.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::pasteboard {

// The marker type stored with every write of this program (its presence matters, not its
// content).
inline constexpr const char* kMarkerType = "application/vnd.veltrane.operator.own-write";

// A picture: width x height pixels of 4 bytes each in the order blue, green, red, alpha,
// rows top first without padding (the order pictures travel in between the two sides).
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;
};

// What Read found; only the parts asked for are filled.
struct Contents {
  bool marker = false;            // this program wrote what is on the pasteboard
  bool hasFiles = false;          // file URLs present (files: their local paths)
  std::vector<std::string> files;
  bool hasImage = false;
  Image image;
  bool hasText = false;
  std::string text;               // UTF-8
};

enum ReadWhat : unsigned { kReadFiles = 1u, kReadImage = 2u, kReadText = 4u, kReadAll = 7u };

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  virtual int64_t ChangeCount() = 0;

  // Clear the pasteboard and write one kind of data with the marker; false when the write
  // did not happen.
  virtual bool WriteText(const std::string& utf8) = 0;
  // Pixels as in Image; the alpha byte is not used (the picture is written opaque).
  virtual bool WriteImage(const Image& image) = 0;
  // File URLs of the given local paths, in this order (none: an empty file list).
  virtual bool WriteFileUrls(const std::vector<std::string>& paths) = 0;
  // Add file URLs, in this order, to the file list this program wrote last (with the
  // marker); without it (another program wrote since), they start a list of their own.
  virtual bool AddFileUrls(const std::vector<std::string>& paths) = 0;
  bool AddFileUrl(const std::string& path) { return AddFileUrls({path}); }

  // Read the marker and, when it is absent (another program wrote), the parts asked for.
  // False when the pasteboard could not be read.
  virtual bool Read(unsigned what, Contents& out) = 0;
};

// The system clipboard through Qt (needs a QGuiApplication; empty pointer without one).
std::shared_ptr<Pasteboard> CreateSystemPasteboard();

// The process-wide system pasteboard, made on first use (empty while there is no
// QGuiApplication).
std::shared_ptr<Pasteboard> SystemPasteboard();

}  // namespace platform::pasteboard
