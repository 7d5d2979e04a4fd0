#include "rdc/clipboard/Clipboard_Lite.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <set>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "platform/pasteboard/Pasteboard.h"
#include "rdc/clipboard/FileWalk.h"

namespace {

std::mutex g_factoryMutex;
VirtualFsFactory g_factory;

}  // namespace

void SetVirtualFsFactory(VirtualFsFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

VirtualFsFactory GetVirtualFsFactory() {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  return g_factory;
}

namespace SL::Clipboard_Lite {

namespace pb = platform::pasteboard;
using Clock = std::chrono::steady_clock;

std::mutex& ClipboardMutex() {
  static std::mutex mutex;
  return mutex;
}

namespace {

// Process-wide state shared by every manager (they all write the one pasteboard).
std::atomic<bool> g_ownWrite{false};          // set just before this program writes
// The change count that this program's last write gave the pasteboard (the count before it,
// plus one): only that change is the write's own when the marker cannot tell.
std::atomic<int64_t> g_ownWriteCount{-1};
std::atomic<int32_t> g_generation{0};         // number of the last local file list reported
int32_t g_offerOwner = -1;                    // connection whose remote list is on offer
const void* g_offerOwnerManager = nullptr;    // the manager that set g_offerOwner
// Both guarded by ClipboardMutex().

constexpr uint64_t kAnyOffset = ~uint64_t{0};

[[noreturn]] void BrokenInvariant(const char* what) {
  TLOG.Error("assertion failed: %s", what);
  std::abort();
}

}  // namespace

// One pending remote read.
struct ContentRequest {
  int32_t connectionSerial;
  int32_t streamId;
  int32_t index;
  uint64_t offset;  // of the answer expected next
  uint64_t length;  // wanted in all
  // Where the answer expected next is copied, and how much of it is still wanted: the
  // reader's own buffer, written by the thread that delivers the answer (under `mutex`,
  // while the read waits for it), so an answer is copied once and nothing is allocated.
  uint8_t* destination = nullptr;
  uint64_t room = 0;
  uint64_t got = 0;  // bytes the answer brought
  bool answered = false;
  std::mutex mutex;
  std::condition_variable cv;
};

class Clipboard_Manager final : public IClipboard_Manager,
                                public VirtualFsOwner,
                                public std::enable_shared_from_this<Clipboard_Manager> {
 public:
  explicit Clipboard_Manager(const ClipboardOptions& options)
      : pasteboard_(options.pasteboard), factory_(options.driveFactory),
        pollMs_(std::max(1, options.pollMs)), readTimeoutMs_(std::max(1, options.readTimeoutMs)),
        maxListEntries_(options.maxListEntries) {
    if (!pasteboard_) pasteboard_ = pb::SystemPasteboard();
    if (!factory_) factory_ = GetVirtualFsFactory();
    g_ownWrite = false;
  }

  ~Clipboard_Manager() override;

  void Start();

  void setText(const std::string& text) override;
  void setImage(const Image& image, size_t dataLength) override;
  void setFiles(const std::vector<File::Ptr>& files) override;
  void addFileStream(int32_t connectionSerial, int32_t streamId, const std::string& path, uint64_t size,
                     uint8_t flag) override;
  uint64_t readFileContent(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset,
                           void* destination, uint64_t length) override;
  void deliverFileContent(int32_t connectionSerial, int32_t streamId, int32_t index, uint64_t offset,
                          const void* data, uint64_t length) override;
  // On a winding-down thread; the callback may drop the last reference, and the manager
  // then goes when this returns.
  void fileStreamEnded(int32_t streamId) override {
    std::shared_ptr<Clipboard_Manager> keep = weak_from_this().lock();
    if (keep && onFileStreamEnd) onFileStreamEnd(streamId);
  }

  OnText onText;
  OnImage onImage;
  OnFiles onFiles;
  OnFileStream onFileStream;
  OnFileStreamEnd onFileStreamEnd;
  OnFileContent onFileContent;

 private:
  // A retired drive winding down on a thread of its own.
  struct WindDown {
    VirtualFsManagerPtr drive;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // What the watcher thread shares with the manager; it outlives a manager destroyed on
  // that thread.
  struct Watch {
    std::atomic<bool> running{true};
    std::mutex mutex;
    std::condition_variable cv;
  };

  static void Run(Clipboard_Manager* self, std::shared_ptr<Watch> watch, int pollMs);
  // True when a change was found to report (into report, which the caller runs once the
  // clipboard mutex is free, so that a callback may call back into a manager) or skipped
  // as our own. Before it sets a report it takes a reference to the manager into keep, so
  // that a callback that drops the last other reference leaves the manager to be
  // destroyed once the report has run.
  bool Pass(std::shared_ptr<Clipboard_Manager>& keep, std::function<void()>& report);
  // Under the clipboard mutex: the calls that report the files (empty: nothing to report).
  std::function<void()> ReportFiles(const std::vector<std::string>& paths);
  std::function<void()> ReportImage(const pb::Image& image);
  template <typename WriteFn>
  bool OwnWrite(WriteFn write);
  void RetireCurrentDrive();  // under the clipboard mutex
  // addFileStream's entry of the connection whose list is on offer (or of a new offer);
  // under the clipboard mutex.
  void AddOfferedEntry(int32_t connectionSerial, int32_t streamId, const std::string& path, uint64_t size);
  void ShowWaitingTops();  // under the clipboard mutex

  std::shared_ptr<pb::Pasteboard> pasteboard_;
  VirtualFsFactory factory_;
  const int pollMs_;
  const int readTimeoutMs_;
  const uint64_t maxListEntries_;

  std::thread watcher_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  const std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
  int64_t lastChangeCount_ = -1;

  // Guarded by the clipboard mutex.
  VirtualFsManagerPtr currentDrive_;
  uint64_t currentDriveEntries_ = 0;  // entries of the current drive's list so far
  // Top-level items of the current drive on the pasteboard, and those still to go there.
  size_t currentDriveTopsShown_ = 0;
  std::vector<std::string> currentDriveTopsWaiting_;
  std::list<WindDown> retired_;
  std::set<std::shared_ptr<ContentRequest>> pending_;

  // Reads inside readFileContent; the destructor waits for them to leave.
  std::mutex readsMutex_;
  std::condition_variable readsCv_;
  int activeReads_ = 0;
};

// ---- watching -------------------------------------------------------------------------

void Clipboard_Manager::Start() {
  if (started_.exchange(true)) return;
  if (!pasteboard_) {
    TLOG.Error("no pasteboard: clipboard not watched");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(ClipboardMutex());
    lastChangeCount_ = pasteboard_->ChangeCount();  // what is there already is never reported
  }
  running_ = true;
  watcher_ = std::thread(&Clipboard_Manager::Run, this, watch_, pollMs_);
}

// The manager may be destroyed on this thread, by a callback of a pass dropping the last
// reference: after each pass only the shared watch state is touched until it says the
// manager still runs.
void Clipboard_Manager::Run(Clipboard_Manager* self, std::shared_ptr<Watch> watch, int pollMs) {
  tarvik::Core::SetThreadName("clipboard");
  while (watch->running) {
    bool changed;
    {
      std::shared_ptr<Clipboard_Manager> keep;
      std::function<void()> report;
      changed = self->Pass(keep, report);
      if (report) report();  // outside the clipboard mutex
    }  // the manager may be gone here
    if (changed) continue;
    std::unique_lock<std::mutex> lock(watch->mutex);
    watch->cv.wait_for(lock, std::chrono::milliseconds(pollMs), [&] { return !watch->running; });
  }
}

bool Clipboard_Manager::Pass(std::shared_ptr<Clipboard_Manager>& keep, std::function<void()>& report) {
  std::lock_guard<std::mutex> lock(ClipboardMutex());
  int64_t count = pasteboard_->ChangeCount();
  if (count == lastChangeCount_) return false;
  lastChangeCount_ = count;

  unsigned what = 0;
  if (onFiles || onFileStream) what |= pb::kReadFiles;
  if (onImage) what |= pb::kReadImage;
  if (onText) what |= pb::kReadText;
  pb::Contents contents;
  if (!pasteboard_->Read(what, contents)) return false;
  if (contents.marker || (g_ownWrite && count == g_ownWriteCount)) {
    g_ownWrite = false;  // the change was our own
    return true;
  }
  // Another program changed the pasteboard after this program's last write, perhaps before
  // the watcher saw that write: its change is reported, and the write needs no more skipping.
  g_ownWrite = false;
  keep = weak_from_this().lock();
  if (!keep) return false;  // being destroyed on another thread: report nothing more
  if (contents.hasFiles && (report = ReportFiles(contents.files))) return true;
  if (onImage && contents.hasImage) {
    report = ReportImage(contents.image);
    return true;
  }
  if (onText && contents.hasText) {
    report = [this, text = std::move(contents.text)] { onText(text); };
    return true;
  }
  return false;
}

std::function<void()> Clipboard_Manager::ReportFiles(const std::vector<std::string>& paths) {
  // A local list replaces any remote one on offer.
  RetireCurrentDrive();
  int32_t generation = ++g_generation;
  std::vector<File::Ptr> list;
  for (const std::string& path : paths)
    for (const WalkEntry& entry : WalkLocalPath(path)) list.push_back(File::Create(entry.base, entry.relative));
  if (list.empty()) return nullptr;
  return [this, generation, list = std::move(list)] {
    if (onFileStream) {
      for (const File::Ptr& file : list) onFileStream(generation, file);
      onFileStream(generation, nullptr);
    }
    if (onFiles) onFiles(generation, list);
  };
}

std::function<void()> Clipboard_Manager::ReportImage(const pb::Image& picture) {
  const size_t bytes = picture.pixels.size();
  if (picture.width <= 0 || picture.height <= 0 ||
      bytes != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height) * 4) {
    TLOG.Warning("pasteboard picture of %d x %d with %zu bytes skipped", picture.width, picture.height, bytes);
    return nullptr;
  }
  Image image;
  image.data = std::shared_ptr<unsigned char[]>(new unsigned char[bytes]);
  std::memcpy(image.data.get(), picture.pixels.data(), bytes);
  image.width = picture.width;
  image.height = picture.height;
  image.bytesPerPixel = 4;
  return [this, image] { onImage(image); };
}

// ---- writing --------------------------------------------------------------------------

template <typename WriteFn>
bool Clipboard_Manager::OwnWrite(WriteFn write) {
  const int64_t before = pasteboard_ ? pasteboard_->ChangeCount() : 0;
  g_ownWrite = true;
  if (write()) {
    g_ownWriteCount = before + 1;
    return true;
  }
  g_ownWrite = false;
  return false;
}

void Clipboard_Manager::setText(const std::string& text) {
  if (!pasteboard_) return;
  std::lock_guard<std::mutex> lock(ClipboardMutex());
  if (!OwnWrite([&] { return pasteboard_->WriteText(text); })) TLOG.Error("writing text to the pasteboard failed");
}

void Clipboard_Manager::setImage(const Image& image, size_t dataLength) {
  if (!pasteboard_) return;
  // Width and height travel as 16-bit numbers; the pixels must fill what they promise.
  const int32_t bpp = image.bytesPerPixel;
  if (!image.data || image.width <= 0 || image.height <= 0 || image.width > 0xFFFF || image.height > 0xFFFF ||
      (bpp != 3 && bpp != 4)) {
    TLOG.Error("picture of %d x %d, %d bytes per pixel refused", image.width, image.height, bpp);
    return;
  }
  const uint64_t pixels = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
  if (static_cast<uint64_t>(dataLength) < pixels * static_cast<uint64_t>(bpp)) {
    TLOG.Error("picture of %d x %d x %d with only %zu bytes refused", image.width, image.height, bpp, dataLength);
    return;
  }
  pb::Image picture;
  picture.width = image.width;
  picture.height = image.height;
  picture.pixels.resize(pixels * 4);
  const unsigned char* src = image.data.get();
  if (bpp == 4) {
    std::memcpy(picture.pixels.data(), src, pixels * 4);
  } else {
    for (uint64_t i = 0; i < pixels; ++i) {
      std::memcpy(&picture.pixels[i * 4], src + i * 3, 3);
      picture.pixels[i * 4 + 3] = 0xFF;
    }
  }
  std::lock_guard<std::mutex> lock(ClipboardMutex());
  if (!OwnWrite([&] { return pasteboard_->WriteImage(picture); })) TLOG.Error("writing a picture to the pasteboard failed");
}

void Clipboard_Manager::setFiles(const std::vector<File::Ptr>& files) {
  if (!pasteboard_) return;
  std::set<std::string> paths;  // top-level items, once each, in order
  for (const File::Ptr& file : files) {
    if (!file) continue;
    std::filesystem::path item(file->GetBase());
    std::filesystem::path relative(file->GetRelative());
    if (!relative.empty()) item /= *relative.begin();
    paths.insert(item.string());
  }
  std::lock_guard<std::mutex> lock(ClipboardMutex());
  std::vector<std::string> list(paths.begin(), paths.end());
  if (!OwnWrite([&] { return pasteboard_->WriteFileUrls(list); })) TLOG.Error("writing files to the pasteboard failed");
}

// ---- remote file lists ----------------------------------------------------------------

void Clipboard_Manager::RetireCurrentDrive() {
  // Drop the records of drives that have wound down.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
  if (!currentDrive_) return;
  VirtualFsManagerPtr drive = std::move(currentDrive_);
  currentDrive_.reset();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([drive, done] {
    tarvik::Core::SetThreadName("clipboard:drive");
    drive->Stop(false);
    *done = true;
  });
  retired_.push_back({drive, std::move(thread), done});
}

void Clipboard_Manager::addFileStream(int32_t connectionSerial, int32_t streamId, const std::string& path,
                                      uint64_t size, uint8_t /*flag*/) {
  std::shared_ptr<Clipboard_Manager> keep;  // released after the refusal's callback
  {
    std::lock_guard<std::mutex> lock(ClipboardMutex());
    if (g_offerOwner == -1 || g_offerOwner == connectionSerial) {
      AddOfferedEntry(connectionSerial, streamId, path, size);
      return;
    }
    // Another connection's list is on offer: this one is not taken.
    keep = weak_from_this().lock();
  }
  if (keep && path.empty() && onFileStreamEnd) onFileStreamEnd(streamId);  // outside the clipboard mutex
}

// Puts the current drive's waiting top-level items on the pasteboard; under the clipboard
// mutex.
void Clipboard_Manager::ShowWaitingTops() {
  if (currentDriveTopsWaiting_.empty()) return;
  std::vector<std::string> tops;
  tops.swap(currentDriveTopsWaiting_);
  currentDriveTopsShown_ += tops.size();
  if (!OwnWrite([&] { return pasteboard_ && pasteboard_->AddFileUrls(tops); }))
    TLOG.Error("adding %zu items to the pasteboard failed", tops.size());
}

void Clipboard_Manager::AddOfferedEntry(int32_t connectionSerial, int32_t streamId, const std::string& path,
                                        uint64_t size) {
  if (path.empty()) {
    // The list is whole: every item is on the pasteboard.
    if (currentDrive_ && currentDrive_->GetConnectionSerial() == connectionSerial &&
        currentDrive_->GetStreamId() == streamId)
      ShowWaitingTops();
    g_offerOwner = -1;
    g_offerOwnerManager = nullptr;
    return;
  }
  g_offerOwner = connectionSerial;
  g_offerOwnerManager = this;
  if (!currentDrive_ || currentDrive_->GetConnectionSerial() != connectionSerial ||
      currentDrive_->GetStreamId() != streamId) {
    RetireCurrentDrive();
    currentDriveEntries_ = 0;
    currentDriveTopsShown_ = 0;
    currentDriveTopsWaiting_.clear();
    if (factory_) currentDrive_ = factory_(connectionSerial, streamId, this);
    if (!currentDrive_) {
      TLOG.Debug("no virtual drive: entry of stream %d not offered", streamId);
      return;
    }
    if (!OwnWrite([&] { return pasteboard_ && pasteboard_->WriteFileUrls({}); }))
      TLOG.Error("clearing the pasteboard for stream %d failed", streamId);
  }
  // The remote side numbers its entries in the order it sends them; refused entries keep
  // their number so that later ones are still read by the right index.
  if (currentDriveEntries_ >= maxListEntries_) {
    if (currentDriveEntries_++ == maxListEntries_)
      TLOG.Warning("file list of stream %d longer than %llu entries: the rest is not offered", streamId,
                   static_cast<unsigned long long>(maxListEntries_));
    return;
  }
  uint64_t index = currentDriveEntries_++;
  if (!File::IsSafeRelativePath(path)) {
    TLOG.Warning("entry %llu of stream %d refused: path leaves the list", static_cast<unsigned long long>(index),
                 streamId);
    return;
  }
  std::string top = currentDrive_->AddFile(path, size, index);
  if (top.empty()) return;
  // Each write puts the whole list on the pasteboard again, so a list of many items goes
  // there in batches that double: the first item at once, all of them at the list's end,
  // and never more than about twice the items written in all.
  currentDriveTopsWaiting_.push_back(std::move(top));
  if (currentDriveTopsWaiting_.size() >= std::max<size_t>(1, currentDriveTopsShown_)) ShowWaitingTops();
}

uint64_t Clipboard_Manager::readFileContent(int32_t connectionSerial, int32_t streamId, int32_t index,
                                            uint64_t offset, void* destination, uint64_t length) {
  // Set when onFileContent dropped the last other reference: the manager then goes when
  // this read has left (the destructor waits for the reads inside).
  std::shared_ptr<Clipboard_Manager> abandoned;
  {
    std::lock_guard<std::mutex> lock(readsMutex_);
    ++activeReads_;
  }
  struct Leave {
    Clipboard_Manager* self;
    ~Leave() {
      std::lock_guard<std::mutex> lock(self->readsMutex_);
      --self->activeReads_;
      self->readsCv_.notify_all();
    }
  } leave{this};

  if (!running_ || length == 0 || destination == nullptr) return 0;
  auto request = std::make_shared<ContentRequest>();
  request->connectionSerial = connectionSerial;
  request->streamId = streamId;
  request->index = index;
  request->offset = offset;
  request->length = length;
  {
    std::lock_guard<std::mutex> lock(ClipboardMutex());
    pending_.insert(request);
  }

  auto* out = static_cast<uint8_t*>(destination);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(readTimeoutMs_);
  uint64_t received = 0;
  bool timedOut = false;
  while (received < length) {
    {
      std::lock_guard<std::mutex> lock(request->mutex);
      request->destination = out + received;
      request->room = length - received;
      request->got = 0;
      request->answered = false;
      request->offset = offset + received;  // the answer expected next
    }
    if (!onFileContent) break;
    {
      std::shared_ptr<Clipboard_Manager> keep = weak_from_this().lock();
      if (!keep) break;
      onFileContent(connectionSerial, streamId, index, offset + received, static_cast<size_t>(length - received));
      if (keep.use_count() == 1) {
        abandoned = std::move(keep);
        running_ = false;  // no answer can come any more
      }
    }
    std::unique_lock<std::mutex> lock(request->mutex);
    while (!request->answered && running_) {
      if (Clock::now() >= deadline) {
        timedOut = true;
        break;
      }
      request->cv.wait_for(lock, std::chrono::milliseconds(15));
    }
    const uint64_t got = request->got;
    // Past this point no answer may write into the buffer: the read may return at once.
    request->answered = true;
    request->destination = nullptr;
    if (timedOut || !running_ || got == 0) break;
    received += got;
  }
  {
    std::lock_guard<std::mutex> lock(ClipboardMutex());
    pending_.erase(request);
  }
  if (timedOut) {
    TLOG.Warning("read of stream %d index %d at %llu: no answer within %d ms", streamId, index,
                 static_cast<unsigned long long>(offset + received), readTimeoutMs_);
    return 0;
  }
  return received;
}

// Answers carry no request id: an answer goes to a waiting read of its file that expects
// that offset. Reads of one file run side by side (the drive serves several at once, one
// often starting where another ends), so a read that holds an answer it has not taken yet
// expects nothing until it asks again: else the next read's answer could overwrite it. A
// bare answer for any offset (the connection is gone) releases every waiting read it names.
void Clipboard_Manager::deliverFileContent(int32_t connectionSerial, int32_t streamId, int32_t index,
                                           uint64_t offset, const void* data, uint64_t length) {
  const bool releaseAll = offset == kAnyOffset && data == nullptr;
  std::lock_guard<std::mutex> lock(ClipboardMutex());
  for (const auto& request : pending_) {
    std::lock_guard<std::mutex> requestLock(request->mutex);
    if (request->answered) continue;
    if (request->connectionSerial != connectionSerial) continue;
    if (streamId != -1 && request->streamId != streamId) continue;
    if (index != -1 && request->index != index) continue;
    if (offset != kAnyOffset && request->offset != offset) continue;
    if (data != nullptr && length > 0 && request->destination) {
      // Never more than is still wanted, whatever the answer holds.
      request->got = std::min<uint64_t>(length, request->room);
      std::memcpy(request->destination, data, request->got);
    }
    request->answered = true;
    request->cv.notify_all();
    if (!releaseAll) return;
  }
}

// ---- end ------------------------------------------------------------------------------

Clipboard_Manager::~Clipboard_Manager() {
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    watch_->running = false;
    watch_->cv.notify_all();
  }
  if (watcher_.joinable()) {
    // A callback that dropped the last reference destroys the manager on the watcher,
    // after its pass: the thread then ends without touching the manager.
    if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
    else watcher_.join();
  }
  std::vector<VirtualFsManagerPtr> drives;
  {
    std::lock_guard<std::mutex> lock(ClipboardMutex());
    for (const auto& request : pending_) {
      std::lock_guard<std::mutex> requestLock(request->mutex);
      request->answered = true;
      request->cv.notify_all();
    }
    for (auto& r : retired_) drives.push_back(r.drive);
    if (currentDrive_) drives.push_back(currentDrive_);
    currentDrive_.reset();
    if (g_offerOwnerManager == this) {
      // A list left unfinished by this session no longer blocks the lists of others.
      g_offerOwner = -1;
      g_offerOwnerManager = nullptr;
    }
  }
  for (auto& drive : drives) drive->Stop(true);
  {
    std::unique_lock<std::mutex> lock(readsMutex_);
    readsCv_.wait(lock, [this] { return activeReads_ == 0; });
  }
  for (auto& r : retired_) {
    if (!r.thread.joinable()) continue;
    // The end of a drive's list may drop the last reference on its winding-down thread.
    if (r.thread.get_id() == std::this_thread::get_id()) r.thread.detach();
    else r.thread.join();
  }
}

// ---- configuration ------------------------------------------------------------------------

class Clipboard_Configuration final : public IClipboard_Configuration,
                                      public std::enable_shared_from_this<Clipboard_Configuration> {
 public:
  explicit Clipboard_Configuration(const ClipboardOptions& options)
      : Impl_(std::make_shared<Clipboard_Manager>(options)) {}

  std::shared_ptr<IClipboard_Configuration> onText(const OnText& cb) override {
    return Set(Impl_->onText, cb, "!Impl_->onText");
  }
  std::shared_ptr<IClipboard_Configuration> onImage(const OnImage& cb) override {
    return Set(Impl_->onImage, cb, "!Impl_->onImage");
  }
  std::shared_ptr<IClipboard_Configuration> onFiles(const OnFiles& cb) override {
    return Set(Impl_->onFiles, cb, "!Impl_->onFiles");
  }
  std::shared_ptr<IClipboard_Configuration> onFileStream(const OnFileStream& cb) override {
    return Set(Impl_->onFileStream, cb, "!Impl_->onFileStream");
  }
  std::shared_ptr<IClipboard_Configuration> onFileStreamEnd(const OnFileStreamEnd& cb) override {
    return Set(Impl_->onFileStreamEnd, cb, "!Impl_->onFileStreamEnd");
  }
  std::shared_ptr<IClipboard_Configuration> onFileContent(const OnFileContent& cb) override {
    return Set(Impl_->onFileContent, cb, "!Impl_->onFileContent");
  }
  std::shared_ptr<IClipboard_Manager> start() override {
    Impl_->Start();
    return Impl_;
  }

 private:
  // Each callback is set once, before watching starts.
  template <typename Callback>
  std::shared_ptr<IClipboard_Configuration> Set(Callback& slot, const Callback& cb, const char* invariant) {
    if (slot) BrokenInvariant(invariant);
    slot = cb;
    return shared_from_this();
  }

  std::shared_ptr<Clipboard_Manager> Impl_;
};

std::shared_ptr<IClipboard_Configuration> CreateClipboard() { return CreateClipboard(ClipboardOptions{}); }

std::shared_ptr<IClipboard_Configuration> CreateClipboard(const ClipboardOptions& options) {
  return std::make_shared<Clipboard_Configuration>(options);
}

}  // namespace SL::Clipboard_Lite
