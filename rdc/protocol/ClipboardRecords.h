#pragma once
// The picture and file records shared by every clipboard and file transfer of the rdc
// module.
//
// Image: the pixels of a clipboard picture, rows of width × bytesPerPixel bytes without
// padding (bytesPerPixel is 4, BGRA, for every image the clipboard produces).
//
// File: a base folder, a path relative to it and a lazily opened stream. The relative path
// may come from the peer (pushed files), so it is confined here for every user: it must be
// relative, free of "." / ".." and empty elements (one trailing "/" is tolerated) and stay
// under the base folder; a File whose relative path breaks these rules fails every
// operation. Writing creates the missing folders below the base one step at a time and
// never follows a symbolic link below the base (O_NOFOLLOW), so a peer cannot redirect a
// write outside the base folder. Reading follows links: the files read are the local
// user's own choice (clipboard, dropped files), never named by the peer.
//
// A File is used by one thread at a time (its owner serialises access); failures are
// returned, nothing throws.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace SL::Clipboard_Lite {

struct Image {
  std::shared_ptr<unsigned char[]> data;
  int32_t height = 0;
  int32_t width = 0;
  int32_t bytesPerPixel = 0;
};

class File {
 public:
  using Ptr = std::shared_ptr<File>;

  // Stores base and relative; with openForWriting the file is created (or emptied) at once.
  File(const std::string& base, const std::string& relative, bool openForWriting = false);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static Ptr Create(const std::string& base, const std::string& relative, bool openForWriting = false) {
    return std::make_shared<File>(base, relative, openForWriting);
  }

  // Whether the relative path obeys the confinement rules above.
  static bool IsSafeRelativePath(const std::string& relative);

  const std::string& GetBase() const;
  const std::string& GetRelative() const;
  // base joined with relative ("" when the relative path was refused).
  std::string GetFullPath() const;
  bool IsValid() const;

  // Opens for reading when closed, then positions the read pointer. False on failure.
  bool Seek(uint64_t offset);
  // Opens for reading when closed; reads up to length bytes. The count read (0 at end of
  // file), or 0 on failure.
  size_t Read(void* buffer, size_t length);
  // Opens for writing when closed (creating folders, emptying the file); writes all bytes.
  bool Write(const void* buffer, size_t length);
  // Closes the stream; a failing close leaves the File in the failed state.
  void Close();
  bool IsOpen() const;
  bool IsFailed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The per-user folder for files received from the remote side, shared by the viewer and the
// host: "$XDG_RUNTIME_DIR/VN2/rdc" when that variable is set, else "<temporary folder>/rdc-<uid>"
// (TMPDIR, TMP, TEMP, TEMPDIR, else /tmp). Made with mode 0700 and refused when it is a link,
// not a folder, or another user's; "" when no such folder can be had.
std::string ReceivedFilesRoot();

}  // namespace SL::Clipboard_Lite
