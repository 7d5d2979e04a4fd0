// The viewer session's clipboard traffic and file transfer: the push of local files to a
// host of peer version 1, files the host pushes here, and the on-demand file streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "rdc/protocol/Messages.h"
#include "rdc/session/ConnectionAccess.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/session/SessionInternal.h"

namespace proto = kelmark::rdc::protocol;
namespace conn = kelmark::rdc::session::conn;
namespace fs = std::filesystem;
using kelmark::rdc::session::HandOver;
using SL::Clipboard_Lite::File;

namespace {

// Closes a received file; one that got no chunk is created empty, so that an empty file
// arrives too.
void FinishReceivedFile(File& file) {
  // A file that is already open has had data, and a failed one is not tried again, so neither gets
  // the empty write.
  if (file.IsValid() && !file.IsOpen() && !file.IsFailed()) file.Write("", 0);
  file.Close();
}

}  // namespace

std::string RDCClientBackend::ReceivedFilesRoot() { return SL::Clipboard_Lite::ReceivedFilesRoot(); }

// Empty when the session has no root, which callers must expect: an empty string plus "/7" would
// name a folder at the file system's top. With the root "/r/viewer/3", stream 7 gives
// "/r/viewer/3/7".
std::string RDCClientBackend::ReceivedFolder(int32_t streamId) const {
  if (impl_->receivedRoot.empty()) return std::string();
  return impl_->receivedRoot + "/" + std::to_string(streamId);
}

// Copies the shared pointer under the lock, so the caller uses the manager with the lock released
// and it stays alive for that call. Null when there is no clipboard.
std::shared_ptr<RDCClipboardPort> RDCClientBackend::GetClipboard() {
  std::lock_guard<std::mutex> lock(impl_->connectionLock);
  return impl_->clipboard;
}

void RDCClientBackend::SetClipboardText(const std::string& text) {
  if (auto clipboard = GetClipboard()) clipboard->setText(text);
}
void RDCClientBackend::SetClipboardImage(const SL::Clipboard_Lite::Image& image) {
  if (auto clipboard = GetClipboard()) clipboard->setImage(image);
}
void RDCClientBackend::SetClipboardFiles(const std::vector<File::Ptr>& files) {
  if (auto clipboard = GetClipboard()) clipboard->setFiles(files);
}

// ---- sending ----

namespace {
// Gate for the clipboard and file sends below. The null test has to come first because the other
// two use the connection.
bool ClipboardUsable(const RDCConnectionPtr& connection) {
  return connection && connection->HasTransports() && conn::ClipboardEnabled(*connection);
}
}  // namespace

bool RDCClientBackend::SendClipboardChanged(const std::string& text) {
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection)) return false;
  return SendBuffer(connection, proto::MakeClipboardText(proto::viewer::ClipboardText, text), true);
}

bool RDCClientBackend::SendClipboardChanged(const SL::Clipboard_Lite::Image& image) {
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection)) return false;
  return SendBuffer(connection, proto::MakeClipboardImage(proto::viewer::ClipboardImage, image), true);
}

// Starts a push of whole files for peers below version 2; the file streams further down want
// exactly version 2, so a peer gets at most one of the two ways. True means the push thread was
// started, not that anything arrived.
bool RDCClientBackend::SendClipboardChanged(int32_t streamId, const std::vector<File::Ptr>& files) {
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection) || conn::PeerVersion(*connection) >= 2) return false;
  std::unique_lock<std::mutex> lock(impl_->fileLock);
  // One push runs at a time, so the earlier one is told to stop and waited for. The file lock is
  // released during the join, which keeps reader threads from stalling on it; another call may
  // install a thread meanwhile, hence a loop and not a single test.
  while (impl_->pushThread) {
    std::unique_ptr<std::thread> previous = std::move(impl_->pushThread);
    impl_->pushStop.store(true);
    lock.unlock();
    // A thread cannot join itself, so a call made on the push thread lets that thread go instead.
    if (previous->get_id() == std::this_thread::get_id())
      previous->detach();
    else if (previous->joinable())
      previous->join();
    lock.lock();
  }
  // The flag is still set from stopping the earlier push; left so, the new worker would quit
  // before its first file.
  impl_->pushStop.store(false);
  // The thread owns a reference, so the session outlives the push.
  auto self = shared_from_this();
  impl_->pushThread = std::make_unique<std::thread>(
      [self, connection, streamId, files] { self->FilePushWorker(connection, streamId, files); });
  return true;
}

// Sends each file as a header followed by its chunks, then one header without a file as the end
// mark. A stop request or a failed send sets or finds pushStop, which ends both loops and leaves
// out the end mark, so the receiver never takes a broken push for a complete one.
void RDCClientBackend::FilePushWorker(RDCConnectionPtr connection, int32_t streamId, std::vector<File::Ptr> files) {
  tarvik::Core::SetThreadName("rdc:push");
  auto sleepMs = [this](int ms) {
    if (impl_->options.sleepMs)
      impl_->options.sleepMs(ms);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  // The same copy is used for the finish call at the end, so the front ends that saw the start
  // also see the end, even if the monitors change in between.
  const auto frontends = CopyFrontends();
  for (auto& [id, fe] : frontends) fe->OnOperationStarted();

  std::map<std::string, int> uses;
  auto send = [&](const kelmark::rdc::utils::BufferPtr& message) {
    return connection->HasTransports() && connection->Send(message->data(), message->size());
  };
  for (const File::Ptr& file : files) {
    if (impl_->pushStop.load()) break;
    if (!file) continue;
    std::string name = file->GetRelative();
    // Makes names unique within this push. Three files called "a.txt" go out as "a.txt",
    // "a(1).txt" and "a(2).txt": the count kept under the original name supplies the number, and
    // the loop tests the new name too, in case a file really has that name.
    while (uses.count(name)) {
      const int n = uses[name]++;
      const fs::path p(name);
      const std::string ext = p.extension().string();
      name = name.substr(0, name.size() - ext.size()) + "(" + std::to_string(n) + ")" + ext;
    }
    uses[name]++;

    auto header = proto::MakeFileHeader(proto::FileHeaderType, static_cast<uint32_t>(streamId), file, name);
    if (!header) continue;  // cannot be examined (gone): skipped
    if (!send(header)) {
      impl_->pushStop.store(true);
      break;
    }
    // The chunk counter starts anew for each file and only serves the pacing below.
    for (uint64_t c = 0; !impl_->pushStop.load(); ++c) {
      auto chunk = proto::MakeFileChunk(proto::FileChunkType, static_cast<uint32_t>(streamId), file);
      if (!chunk) break;  // end of file, or a read error that ends this file early
      while (!impl_->pushStop.load() && impl_->sendsInProgress.load() != 0) sleepMs(15);
      // The wait above also ends on a stop, in which case the chunk already read must not go out.
      if (impl_->pushStop.load()) break;
      if (!send(chunk)) {
        impl_->pushStop.store(true);
        break;
      }
      // Paced by the quality, so that screen traffic keeps priority.
      const double q = conn::Quality(*connection) / 100.0;
      // At quality 50, d is 5 and e is 20, so chunks 0, 5, 10 and so on are each followed by a 20
      // ms pause. At quality 100 it is 1 ms after every tenth chunk. At quality 0, d is 0 and
      // every chunk is followed by 40 ms; testing d first also avoids a division by zero.
      const long d = std::lround(q * 10);
      const int e = std::max(1, static_cast<int>(std::trunc((1 - q) * 40)));
      if (d <= 0 || c % static_cast<uint64_t>(d) == 0) sleepMs(e);
    }
    file->Close();
  }
  if (!impl_->pushStop.load() && !files.empty()) {
    auto end = proto::MakeFileHeader(proto::FileHeaderType, static_cast<uint32_t>(streamId), nullptr);
    if (!end || !send(end)) impl_->pushStop.store(true);
  }
  for (auto& [id, fe] : frontends) fe->OnOperationFinished();
}

// A null file marks the end of an operation for the front ends. They are told before the
// connection is checked, so their state changes even when the call returns false.
bool RDCClientBackend::SendFileStream(int32_t streamId, const File::Ptr& file, int flag) {
  for (auto& [id, fe] : CopyFrontends()) {
    if (file)
      fe->OnOperationStarted();
    else
      fe->OnOperationFinished();
  }
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection) || conn::PeerVersion(*connection) != 2) return false;
  kelmark::rdc::utils::BufferPtr message;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    // The position in this list is the index by which the host later asks for content: the third
    // entry of a stream is index 2. A null entry takes a position too, so entries must not be
    // skipped or reordered.
    impl_->offeredFiles[streamId].push_back(file);
    message = proto::MakeFileStream(proto::FileStreamType, static_cast<uint32_t>(streamId), file,
                                    static_cast<uint8_t>(flag));
  }
  return SendBuffer(connection, message, false);
}

bool RDCClientBackend::SendFileStreamEnd(int32_t streamId) {
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection) || conn::PeerVersion(*connection) != 2) return false;
  return SendBuffer(connection, proto::MakeFileStreamEnd(proto::FileStreamEndType, static_cast<uint32_t>(streamId)),
                    false);
}

bool RDCClientBackend::SendFileContentRequest(int32_t streamId, int32_t index, uint64_t offset, uint32_t length) {
  RDCConnectionPtr connection = GetConnection();
  if (!ClipboardUsable(connection)) return false;
  return SendBuffer(connection,
                    proto::MakeFileContentRequest(proto::FileContentRequestType, static_cast<uint32_t>(streamId),
                                                  static_cast<uint32_t>(index), offset, length),
                    false);
}

// ---- receiving (reader thread) ----

// Reader thread: the folder of an earlier transfer goes on the "files" loop, so a large one
// does not hold up reading; the loop is drained and joined by Shutdown, so no removal
// outlives the session. A host that switches streams faster than folders go is slowed.
void RDCClientBackend::RemoveFolderLater(const std::string& folder) {
  if (folder.empty()) return;
  // Callers may hold the file lock while the hand-over waits for this job, so the job must not
  // take that lock. It owns a copy of the path because it can run after the caller returned.
  // Errors go to ec and are ignored.
  auto remove = [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The session's folder, once its last transfer went (no effect while it holds one).
    fs::remove(fs::path(folder).parent_path(), ec);
  };
  // When the loop does not take the job, the folder is removed here, on the calling thread.
  if (!HandOver(*impl_->remover, impl_->removalsInFlight, shared_from_this(), kHandOverBound, remove)) remove();
}

void RDCClientBackend::RefusePushLocked(const RDCConnectionPtr& connection, int32_t streamId) {
  impl_->pushed.refused = true;
  auto& received = conn::ReceivedFiles(*connection);
  // The files are closed before their folder's removal is queued. With the list emptied, a later
  // end mark finds nothing and does not report the operation finished a second time.
  for (auto& f : received) f->Close();
  received.clear();
  RemoveFolderLater(ReceivedFolder(streamId));
}

// Call it with the file lock released, since copying the front ends takes their own lock and the
// session never holds two.
void RDCClientBackend::TellPushRefused(int32_t streamId, const std::string& reason) {
  TLOG.Warning("files pushed by the remote computer (stream %d) refused and removed: %s", streamId, reason.c_str());
  for (auto& [id, fe] : CopyFrontends()) {
    fe->OnNotice("Files sent by the remote computer were refused: " + reason + ".");
    fe->OnOperationFinished();
  }
}

// An empty path ends the transfer and puts its files on the clipboard. Any other path adds a file,
// after first setting up a new transfer if the stream id changed.
void RDCClientBackend::OnFileHeader(const RDCConnectionPtr& connection, const proto::FileHeader& m) {
  const auto frontends = CopyFrontends();
  if (m.path.empty()) {
    std::vector<File::Ptr> received;
    {
      std::lock_guard<std::mutex> lock(impl_->fileLock);
      // Taking the list out under the lock lets the clipboard and front-end calls run without it.
      // Only the last file needs finishing, as each earlier one was finished when the next header
      // came.
      received.swap(conn::ReceivedFiles(*connection));
      if (!received.empty()) FinishReceivedFile(*received.back());
    }
    if (received.empty()) return;
    std::vector<File::Ptr> usable;
    // Records with a refused path or a failed write stay in the list until now and are left out
    // here, so one bad file does not cost the others.
    for (auto& f : received)
      if (f->IsValid() && !f->IsFailed()) usable.push_back(f);
    if (!usable.empty()) SetClipboardFiles(usable);
    for (auto& [id, fe] : frontends) fe->OnOperationFinished();
    return;
  }

  const int32_t stream = static_cast<int32_t>(m.streamId);
  const std::string folder = ReceivedFolder(stream);
  const auto& limits = impl_->options.pushLimits;
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    // Empty before the first transfer, so even stream 0 counts as new.
    const std::optional<int32_t> current = conn::CurrentStream(*connection);
    auto& received = conn::ReceivedFiles(*connection);
    if (current != stream) {
      if (current) RemoveFolderLater(ReceivedFolder(*current));
      // A new stream starts with a fresh count and clears an earlier refusal.
      impl_->pushed = {proto::PushCount(limits), false};
      received.clear();
      conn::SetCurrentStream(*connection, stream);
      // Nothing is written while the operator does not share the clipboard.
      if (!conn::ClipboardEnabled(*connection)) {
        impl_->pushed.refused = true;
        refusal = "clipboard sharing is off";
      } else {
        std::error_code ec;
        // create_directories also returns false when the folder already exists, so only false
        // together with an error code is a failure.
        if (folder.empty() || (!fs::create_directories(folder, ec) && ec))
          TLOG.Error("!!!!! create_directories failed: '%s'",
                     ec ? ec.message().c_str() : "no folder for received files");
      }
    }
    if (impl_->pushed.refused) {
      if (refusal.empty()) return;  // told once, when it was refused
    } else {
      // The previous file is complete once another header arrives; finishing it now leaves at most
      // the newest one open.
      if (!received.empty()) FinishReceivedFile(*received.back());
      refusal = impl_->pushed.count.AddFile(m.path);
      if (!refusal.empty()) {
        RefusePushLocked(connection, stream);
      } else {
        // The path comes from the host: the file record refuses anything that would leave
        // the stream's folder, and every write to such a record fails.
        if (!File::IsSafeRelativePath(m.path)) TLOG.Warning("refused path of a pushed file: '%s'", m.path.c_str());
        // The record is added even for a refused path or a missing folder. Chunks go to the last
        // entry, so without it this file's data would be written into the previous file.
        received.push_back(File::Create(folder.empty() ? std::string("/nonexistent") : folder, m.path));
      }
    }
  }
  // Reported only here because the file lock had to be released first.
  if (!refusal.empty()) {
    TellPushRefused(stream, refusal);
    return;
  }
  for (auto& [id, fe] : frontends) fe->OnOperationStarted();
}

void RDCClientBackend::OnFileChunk(const RDCConnectionPtr& connection, const proto::FileChunk& m) {
  if (!m.data || m.data->empty()) return;
  const int32_t stream = static_cast<int32_t>(m.streamId);
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    auto& received = conn::ReceivedFiles(*connection);
    // A chunk carries no file name and belongs to the file of the latest header, so it is dropped
    // when its transfer was refused, has no file, or is not the current stream.
    if (impl_->pushed.refused || received.empty() || conn::CurrentStream(*connection) != stream) return;
    // Counted before writing, so the chunk that would pass a bound never reaches the disk.
    refusal = impl_->pushed.count.AddBytes(m.data->size(), ReceivedFolder(stream));
    if (!refusal.empty()) {
      RefusePushLocked(connection, stream);
    } else {
      if (!received.back()->Write(m.data->data(), m.data->size())) TLOG.Warning("WriteChunk failed");
    }
  }
  if (!refusal.empty()) TellPushRefused(stream, refusal);
}

void RDCClientBackend::OnFileStream(const RDCConnectionPtr& connection, const proto::FileStream& m) {
  if (auto clipboard = GetClipboard()) {
    if (m.path.empty())
      clipboard->addFileStream(static_cast<int32_t>(conn::Serial(*connection)), static_cast<int32_t>(m.streamId), "", 0,
                               0);
    else
      clipboard->addFileStream(static_cast<int32_t>(conn::Serial(*connection)), static_cast<int32_t>(m.streamId),
                               m.path, m.size, 0);
  }
  // The list is the drive's: the stream of files the host pushes stays as it is, so a list
  // between two pushed files neither resets that transfer's bounds nor hides its folder
  // from removal.
}

void RDCClientBackend::OnFileContentRequest(const RDCConnectionPtr& connection, const proto::FileContentRequest& m) {
  // The host chooses the length, so it is capped before any answer is built.
  const uint32_t length = std::min<uint32_t>(m.length, proto::kMaxFileContentAnswer);
  kelmark::rdc::utils::BufferPtr answer;
  {
    std::lock_guard<std::mutex> lock(impl_->fileLock);
    // Stays null for an unknown stream or an index past the list; the request still goes through
    // to the answer below.
    File::Ptr file;
    auto it = impl_->offeredFiles.find(static_cast<int32_t>(m.streamId));
    if (it != impl_->offeredFiles.end() && m.fileIndex < it->second.size()) file = it->second[m.fileIndex];
    answer = proto::MakeFileContent(proto::FileContentType, m.streamId, m.fileIndex, file, m.offset, length);
  }
  // Sent after the lock is released, so a slow transport does not hold up others that need the
  // file lock.
  SendBuffer(connection, answer, false);
}
