#pragma once
// NFS version 3 READ calls written and read by hand on a connection of their
// own: a reply's data goes from the socket straight into the caller's buffer,
// where the RPC library would first take the whole record into a buffer of its
// own and decode the data into another (two copies more of every byte read).
// Or, for a caller that passes a pipe, from the socket into the pipe without a
// copy (splice), for the caller to pass on to the kernel the same way.
//
// Threads: one thread uses a channel at a time; Cancel may be called from any
// thread and makes the waiting read, and every later one, fail at once.
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::nfsmount {

// One READ of a batch: what is asked, and what came back.
struct ReadPart {
  uint64_t offset = 0;
  uint32_t count = 0;
  char* out = nullptr;  // room for count bytes
  // When 0 or more, the data goes into this pipe (empty, non-blocking) while it
  // has room, and the rest to out at the same offset: the first `piped` bytes
  // are in the pipe.
  int pipe = -1;
  uint32_t piped = 0;
  int error = EIO;      // 0, an errno value from the NFS status, or EIO when no answer came
  uint32_t got = 0;
  bool eof = false;
};

// Reads RPC records (RFC 5531's record marking) from a byte stream, fragment by
// fragment. Small reads are served from a buffer; large ones go from the stream
// straight to the caller.
class RecordReader {
 public:
  // Fills up to n bytes; the bytes given, or 0 or less at the end or on an
  // error.
  using Source = std::function<ssize_t(char* out, size_t n)>;
  // Moves up to n bytes from the stream into a pipe: the bytes moved, 0 at
  // the end, kPipeFull when the pipe has no room, else less than 0.
  using PipeSource = std::function<ssize_t(int pipe, size_t n)>;
  static constexpr ssize_t kPipeFull = -2;
  static constexpr size_t kBuffer = 64 * 1024;
  // `buffer`: the most taken from the source at once for small reads (what
  // is taken past them waits in the buffer).
  explicit RecordReader(Source source, PipeSource pipeSource = nullptr, size_t buffer = kBuffer)
      : source_(std::move(source)), pipeSource_(std::move(pipeSource)), buffer_(buffer) {}

  // Starts the next record; false at the stream's end or on an error.
  bool Begin();
  // The record's next n bytes; false when the record (or the stream) ends
  // first.
  bool Read(void* out, size_t n);
  bool Skip(size_t n);
  // The record's next n bytes into `pipe` while it takes them (all of them
  // through pipeSource, or the buffer's by a write), the rest into spill at
  // the same offset; *piped: the bytes that went to the pipe. Without a pipe
  // source, all go to spill. False as Read.
  bool ReadToPipe(int pipe, char* spill, size_t n, uint32_t* piped);
  // Reads past what is left of the record.
  bool SkipRest();

 private:
  bool NextFragment();
  bool Raw(char* out, size_t n);
  Source source_;
  PipeSource pipeSource_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
  uint32_t fragmentLeft_ = 0;
  bool lastFragment_ = true;
};

// Reads the replies to READ calls with ids firstXid .. firstXid + parts.size()
// - 1, in whatever order they come, each one's data into its part. False when
// the stream broke or held anything but those replies (the parts not answered
// keep EIO).
bool ReadReplies(RecordReader& reader, uint32_t firstXid, std::vector<ReadPart>& parts);

class NfsReadChannel {
 public:
  // Connects to 127.0.0.1:port; null with a reason on failure.
  static std::unique_ptr<NfsReadChannel> Connect(uint16_t port, std::string* error);
  ~NfsReadChannel();

  // Sends a READ of the file `handle` for each part back to back, and waits up
  // to timeoutMs for every reply. False when the connection broke, timed out or
  // was cancelled; it is then made again at the next call.
  bool ReadAll(const std::string& handle, std::vector<ReadPart>& parts, int timeoutMs);
  void Cancel() { cancelled_ = true; }

 private:
  NfsReadChannel(uint16_t port, int fd);
  // Connects again when the last batch failed, and sends a READ for each part;
  // the first call's id, or 0 on failure.
  uint32_t SendCalls(const std::string& handle, const std::vector<ReadPart>& parts, int timeoutMs);
  bool Send(const std::string& bytes);
  ssize_t Receive(char* out, size_t n);
  ssize_t ReceiveToPipe(int pipe, size_t n);
  // A reader of this channel's socket, for a fresh connection.
  RecordReader MakeReader();
  void Drop();

  const uint16_t port_;
  int fd_ = -1;
  uint32_t nextXid_ = 1;
  int64_t deadline_ = 0;  // steady clock, milliseconds: the current batch's
  std::atomic<bool> cancelled_{false};
  RecordReader reader_;
};

}  // namespace platform::nfsmount
