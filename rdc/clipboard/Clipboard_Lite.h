#pragma once
// Clipboard synchronisation for one rdc session.
//
// The manager watches the local pasteboard from a thread of its own and reports every
// change made by another program through the callbacks (as text, else a picture, else a
// list of local files), and writes onto the pasteboard what the remote side sent: text,
// a picture, local file paths, or a remote file list offered through a virtual drive
// whose contents are fetched on demand (readFileContent / deliverFileContent).
// Everything the manager writes carries the pasteboard's marker, so it is never reported
// back.
//
// One process-wide clipboard mutex (ClipboardMutex) guards every pasteboard read and
// write of all managers. No callback runs under it, so a callback may call back into any
// manager. Callbacks run on the watcher thread (onText, onImage, onFiles, onFileStream,
// after the pass that read the change), on the session's reader thread (the refusal
// onFileStreamEnd of addFileStream), on the thread of a drive's reads (onFileContent), or
// on the thread that stops a drive (onFileStreamEnd).
//
// Usage: CreateClipboard()->onText(...)->...->start(); the returned manager watches until
// it is destroyed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rdc/clipboard/VirtualFsManager.h"
#include "rdc/protocol/ClipboardRecords.h"

namespace platform::pasteboard {
class Pasteboard;
}

namespace SL::Clipboard_Lite {

class IClipboard_Manager {
 public:
  virtual ~IClipboard_Manager() = default;

  // Session's reader thread. Puts the text (UTF-8) on the pasteboard.
  virtual void setText(const std::string& text) = 0;
  // Session's reader thread. Puts the picture on the pasteboard; its pixels are the
  // dataLength bytes at image.data, which must hold width × height × bytesPerPixel bytes
  // (bytesPerPixel 4: blue, green, red, unused; 3: blue, green, red).
  virtual void setImage(const Image& image, size_t dataLength) = 0;
  // Session's reader thread. Puts the files' top-level items on the pasteboard as file URLs.
  virtual void setFiles(const std::vector<File::Ptr>& files) = 0;
  // Session's reader thread. One entry of a remote file list; an empty path ends the list.
  // flag is the message's flag byte (not used).
  virtual void addFileStream(int32_t connectionSerial, int32_t streamId, const std::string& path, uint64_t size,
                             uint8_t flag) = 0;
  // A drive's read thread. Fetches remote file content into destination, blocking until
  // answered, an empty answer, the manager's end or the read time-out; returns the bytes
  // read (0 after a time-out).
  virtual uint64_t readFileContent(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset,
                                   void* destination, uint64_t length) = 0;
  // Session's reader thread. Hands an arriving answer to the first matching pending read;
  // streamId and index -1 and offset all ones match any.
  virtual void deliverFileContent(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset,
                                  const void* data, uint64_t length) = 0;
};

using OnText = std::function<void(const std::string& text)>;
using OnImage = std::function<void(const Image& image)>;
using OnFiles = std::function<void(int32_t generation, const std::vector<File::Ptr>& files)>;
using OnFileStream = std::function<void(int32_t generation, const File::Ptr& file)>;  // empty file: end
using OnFileStreamEnd = std::function<void(int32_t streamId)>;
using OnFileContent =
    std::function<void(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset, size_t length)>;

class IClipboard_Configuration {
 public:
  virtual ~IClipboard_Configuration() = default;
  // Each stores its callback (once; setting one twice is a programming error) and returns
  // the configuration again.
  virtual std::shared_ptr<IClipboard_Configuration> onText(const OnText& cb) = 0;
  virtual std::shared_ptr<IClipboard_Configuration> onImage(const OnImage& cb) = 0;
  virtual std::shared_ptr<IClipboard_Configuration> onFiles(const OnFiles& cb) = 0;
  virtual std::shared_ptr<IClipboard_Configuration> onFileStream(const OnFileStream& cb) = 0;
  virtual std::shared_ptr<IClipboard_Configuration> onFileStreamEnd(const OnFileStreamEnd& cb) = 0;
  virtual std::shared_ptr<IClipboard_Configuration> onFileContent(const OnFileContent& cb) = 0;
  // Begins watching (once) and returns the manager.
  virtual std::shared_ptr<IClipboard_Manager> start() = 0;
};

struct ClipboardOptions {
  // Empty: the system pasteboard (platform::pasteboard::SystemPasteboard).
  std::shared_ptr<platform::pasteboard::Pasteboard> pasteboard;
  // Empty: the process-wide factory (GetVirtualFsFactory).
  VirtualFsFactory driveFactory;
  // Pause of the watcher between passes that found nothing.
  int pollMs = 50;
  // Longest a remote content read may take in all before it fails.
  int readTimeoutMs = 30000;
  // Most entries of one remote file list that are offered (each is a record and an empty
  // file of the drive's until the list goes); the rest of a longer list is left out.
  uint64_t maxListEntries = 100000;
};

std::shared_ptr<IClipboard_Configuration> CreateClipboard();
std::shared_ptr<IClipboard_Configuration> CreateClipboard(const ClipboardOptions& options);

// The one mutex of every pasteboard read and write of the process.
std::mutex& ClipboardMutex();

}  // namespace SL::Clipboard_Lite
