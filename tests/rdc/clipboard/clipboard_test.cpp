// Clipboard synchronisation against the in-memory pasteboard and fake virtual drives.
#include "rdc/clipboard/Clipboard_Lite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pasteboard/MemoryPasteboard.h"
#include "tests/rdc/clipboard/FakeVirtualFs.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace SL::Clipboard_Lite;
namespace pb = platform::pasteboard;
namespace fs = std::filesystem;

namespace {

using vn::test::Eventually;

// Every callback of the manager, as text, in order.
class Recorder {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  bool WaitFor(const std::string& prefix, size_t from = 0) {
    return Eventually([&] {
      auto e = Events();
      for (size_t i = from; i < e.size(); ++i)
        if (e[i].rfind(prefix, 0) == 0) return true;
      return false;
    });
  }

  std::mutex mutex_;
  std::vector<std::string> events_;
  Image lastImage;
  std::vector<File::Ptr> lastFiles;
};

pb::Contents ForeignText(const std::string& t) {
  pb::Contents c;
  c.hasText = true;
  c.text = t;
  return c;
}

class ClipboardTest : public ::testing::Test {
 protected:
  std::shared_ptr<IClipboard_Manager> Start(int readTimeoutMs = 3000, uint64_t maxListEntries = 100000) {
    ClipboardOptions options;
    options.pasteboard = board;
    options.driveFactory = drives.Factory();
    options.pollMs = 2;
    options.readTimeoutMs = readTimeoutMs;
    options.maxListEntries = maxListEntries;
    auto manager = CreateClipboard(options)
        ->onText([this](const std::string& t) {
          rec.Add("text:" + t);
          if (afterText) afterText();
        })
        ->onImage([this](const Image& i) {
          {
            std::lock_guard<std::mutex> lock(rec.mutex_);
            rec.lastImage = i;
          }
          rec.Add("image:" + std::to_string(i.width) + "x" + std::to_string(i.height) + "x" +
                  std::to_string(i.bytesPerPixel));
        })
        ->onFiles([this](int32_t gen, const std::vector<File::Ptr>& files) {
          {
            std::lock_guard<std::mutex> lock(rec.mutex_);
            rec.lastFiles = files;
          }
          rec.Add("files:" + std::to_string(gen) + ":" + std::to_string(files.size()));
        })
        ->onFileStream([this](int32_t gen, const File::Ptr& f) {
          rec.Add("stream:" + std::to_string(gen) + ":" + (f ? f->GetRelative() : std::string("<end>")));
        })
        ->onFileStreamEnd([this](int32_t stream) {
          rec.Add("end:" + std::to_string(stream));
          if (afterEnd) afterEnd();
        })
        ->onFileContent([this](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
          rec.Add("content:" + std::to_string(serial) + ":" + std::to_string(stream) + ":" + std::to_string(index) +
                  ":" + std::to_string(offset) + ":" + std::to_string(length));
          if (answer) answer(serial, stream, index, offset, length);
        })
        ->start();
    started_.push_back(manager);
    return manager;
  }

  // Drops a reference and waits until the manager is gone. A watcher in the middle of a
  // report holds the manager until the report has run, so the last reference may go on
  // the watcher after the caller's: the callbacks' captures must outlive that.
  static void Drop(std::shared_ptr<IClipboard_Manager>& manager) {
    std::weak_ptr<IClipboard_Manager> gone = manager;
    manager.reset();
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  }

  // The callbacks capture the fixture: no manager may still be reporting once it goes.
  void TearDown() override {
    Drop(manager_);
    for (const auto& manager : started_) EXPECT_TRUE(Eventually([&] { return manager.expired(); }));
  }

  // Waits until the watcher has read the pasteboard as it is now. Manager writes and
  // watcher passes hold the clipboard mutex, so once the watcher has read the latest
  // change it also settles the own-write flag before it looks again.
  void Settle() {
    int64_t now = board->ChangeCount();
    ASSERT_TRUE(Eventually([&] { return board->LastReadChangeCount() >= now; }));
  }

  std::shared_ptr<pb::MemoryPasteboard> board = pb::CreateMemoryPasteboard();
  vn::test::FakeVirtualFsFactory drives;
  Recorder rec;
  OnFileContent answer;
  std::function<void()> afterText;  // runs in onText, on the watcher thread
  std::function<void()> afterEnd;   // runs in onFileStreamEnd
  std::shared_ptr<IClipboard_Manager> manager_;  // for answers given from callbacks
  std::vector<std::weak_ptr<IClipboard_Manager>> started_;
};

Image MakeImage(int w, int h, int bpp, std::vector<uint8_t> bytes) {
  Image image;
  image.width = w;
  image.height = h;
  image.bytesPerPixel = bpp;
  image.data = std::shared_ptr<unsigned char[]>(new unsigned char[bytes.size() + 1]);
  std::memcpy(image.data.get(), bytes.data(), bytes.size());
  return image;
}

}  // namespace

TEST_F(ClipboardTest, ReportsOtherProgramsChangesButNeverItsOwnWrites) {
  board->WriteForeign(ForeignText("there before"));
  auto manager = Start();

  manager->setText("mine");
  EXPECT_EQ(board->Peek().text, "mine");
  Settle();
  std::vector<uint8_t> px(16, 7);
  manager->setImage(MakeImage(2, 2, 4, px), px.size());
  EXPECT_TRUE(board->Peek().hasImage);
  Settle();
  manager->setFiles({File::Create("/x", "dir/a"), File::Create("/x", "dir/b")});
  Settle();
  manager->addFileStream(1, 7, "a.txt", 12, 0);
  manager->addFileStream(1, 7, "", 0, 0);
  Settle();

  board->WriteForeign(ForeignText("theirs"));
  ASSERT_TRUE(rec.WaitFor("text:"));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"text:theirs"}));
}

TEST_F(ClipboardTest, AFailedWriteDoesNotHideTheNextForeignChange) {
  auto manager = Start();
  board->SetFailWrites(true);
  manager->setText("lost");
  board->SetFailWrites(false);
  board->WriteForeign(ForeignText("seen"));
  ASSERT_TRUE(rec.WaitFor("text:"));
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"text:seen"}));
}

// Another program copies right after this program wrote, before the watcher looked: the one
// pass that finds both changes reports the other program's, whatever this program wrote.
TEST_F(ClipboardTest, ACopyRightAfterThisProgramsWriteIsReported) {
  auto manager = Start();
  std::vector<uint8_t> px(16, 7);
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"text", [&] { manager->setText("mine"); }},
      {"picture", [&] { manager->setImage(MakeImage(2, 2, 4, px), px.size()); }},
      {"files", [&] { manager->setFiles({File::Create("/x", "a")}); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    rec.Clear();
    const std::string theirs = std::string("theirs after ") + name;
    board->AfterNextOwnWrite([&] { board->WriteForeign(ForeignText(theirs)); });
    write();
    ASSERT_TRUE(rec.WaitFor("text:"));
    EXPECT_EQ(rec.Events(), (std::vector<std::string>{"text:" + theirs}));
  }
}

TEST_F(ClipboardTest, OneChangeIsReportedAsFilesElseImageElseText) {
  vn::test::TempDir dir;
  vn::test::WriteFile(dir / "f.txt", "x");
  pb::Image picture{1, 1, {1, 2, 3, 4}};
  struct Case {
    const char* name;
    bool files, filesExist, image, text;
    std::string kind;
  } cases[] = {
      {"image and text", false, false, true, true, "image:"},
      {"files, image and text", true, true, true, true, "files:"},
      {"files that do not exist, and text", true, false, false, true, "text:"},
      {"text", false, false, false, true, "text:"},
  };
  auto manager = Start();
  for (const auto& c : cases) {
    rec.Clear();
    pb::Contents contents;
    contents.hasFiles = c.files;
    if (c.files) contents.files = {c.filesExist ? (dir / "f.txt").string() : (dir / "gone").string()};
    contents.hasImage = c.image;
    if (c.image) contents.image = picture;
    contents.hasText = c.text;
    contents.text = "t";
    board->WriteForeign(contents);
    ASSERT_TRUE(Eventually([&] {
      for (const auto& e : rec.Events())
        if (e.rfind("files:", 0) == 0 || e.rfind("image:", 0) == 0 || e.rfind("text:", 0) == 0) return true;
      return false;
    })) << c.name;
    Settle();
    int reports = 0;
    for (const auto& e : rec.Events()) {
      if (e.rfind("files:", 0) == 0 || e.rfind("image:", 0) == 0 || e.rfind("text:", 0) == 0) {
        ++reports;
        EXPECT_EQ(e.rfind(c.kind, 0), 0u) << c.name << ": " << e;
      }
    }
    EXPECT_EQ(reports, 1) << c.name;
  }
}

TEST_F(ClipboardTest, PicturesAreReportedWithTheirBytesAsThePasteboardHoldsThem) {
  auto manager = Start();
  pb::Contents contents;
  contents.hasImage = true;
  contents.image = {2, 1, {10, 20, 30, 40, 50, 60, 70, 80}};
  board->WriteForeign(contents);
  ASSERT_TRUE(rec.WaitFor("image:"));
  EXPECT_EQ(rec.Events()[0], "image:2x1x4");
  std::lock_guard<std::mutex> lock(rec.mutex_);
  EXPECT_EQ(std::vector<uint8_t>(rec.lastImage.data.get(), rec.lastImage.data.get() + 8),
            contents.image.pixels);
}

TEST_F(ClipboardTest, FileListsComeAsAStreamWithItsEndMarkerThenAsOneList) {
  vn::test::TempDir dir;
  fs::create_directories(dir / "folder/sub");
  fs::create_directories(dir / "folder/emptysub");
  vn::test::WriteFile(dir / "folder/sub/a.txt", "a");
  vn::test::WriteFile(dir / "folder/b.txt", "b");
  fs::create_directories(dir / "empty");

  auto manager = Start();
  pb::Contents contents;
  contents.hasFiles = true;
  contents.files = {(dir / "folder").string(), (dir / "empty").string()};
  board->WriteForeign(contents);
  ASSERT_TRUE(rec.WaitFor("files:"));
  auto events = rec.Events();
  ASSERT_FALSE(events.empty());
  const std::string gen = events[0].substr(7, events[0].find(':', 7) - 7);
  EXPECT_EQ(events, (std::vector<std::string>{"stream:" + gen + ":folder/b.txt", "stream:" + gen + ":folder/emptysub",
                                              "stream:" + gen + ":folder/sub/a.txt", "stream:" + gen + ":empty",
                                              "stream:" + gen + ":<end>", "files:" + gen + ":4"}));
  {
    std::lock_guard<std::mutex> lock(rec.mutex_);
    ASSERT_EQ(rec.lastFiles.size(), 4u);
    EXPECT_EQ(rec.lastFiles[0]->GetBase(), dir.path().string());
    EXPECT_FALSE(rec.lastFiles[0]->IsOpen());
  }

  // The next list gets the next number.
  rec.Clear();
  contents.files = {(dir / "empty").string()};
  board->WriteForeign(contents);
  ASSERT_TRUE(rec.WaitFor("files:"));
  EXPECT_EQ(rec.Events().back(), "files:" + std::to_string(std::stoi(gen) + 1) + ":1");
}

TEST_F(ClipboardTest, SetImageChecksThePixelsAgainstTheirSize) {
  auto manager = Start();
  std::vector<uint8_t> bgra = {1, 2, 3, 0, 4, 5, 6, 0};
  struct Case {
    const char* name;
    Image image;
    size_t length;
  } refused[] = {
      {"no data", Image{nullptr, 1, 2, 4}, 8},
      {"2 bytes per pixel", MakeImage(2, 1, 2, bgra), 8},
      {"zero width", MakeImage(0, 1, 4, bgra), 8},
      {"negative height", MakeImage(2, -1, 4, bgra), 8},
      {"wider than the wire allows", MakeImage(70000, 1, 4, bgra), 8},
      {"body shorter than the size", MakeImage(2, 1, 4, bgra), 7},
      {"size beyond 32 bits", MakeImage(65535, 65535, 4, bgra), 8},
  };
  for (const auto& c : refused) {
    manager->setImage(c.image, c.length);
    EXPECT_EQ(board->WriteCount(), 0) << c.name;
  }

  manager->setImage(MakeImage(2, 1, 4, bgra), bgra.size());
  EXPECT_EQ(board->Peek().image.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  std::vector<uint8_t> bgr = {1, 2, 3, 4, 5, 6};
  manager->setImage(MakeImage(2, 1, 3, bgr), bgr.size());
  EXPECT_EQ(board->Peek().image.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
  EXPECT_EQ(board->Peek().image.width, 2);
}

TEST_F(ClipboardTest, SetFilesOffersEachTopLevelItemOnceInOrder) {
  auto manager = Start();
  manager->setFiles({File::Create("/b", "d/x"), File::Create("/b", "d/y"), File::Create("/a", "f"),
                     File::Create("/c", "")});
  auto contents = board->Peek();
  EXPECT_TRUE(contents.marker);
  EXPECT_EQ(contents.files, (std::vector<std::string>{"/a/f", "/b/d", "/c"}));
}

TEST_F(ClipboardTest, ARemoteListFillsThePasteboardThroughOneDrive) {
  auto manager = Start();
  manager->addFileStream(1, 7, "a.txt", 12, 0);
  manager->addFileStream(1, 7, "d", ~uint64_t{0}, 0);
  manager->addFileStream(1, 7, "d/b.bin", 5, 0);
  manager->addFileStream(1, 7, "", 0, 0);

  auto made = drives.drives();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->GetConnectionSerial(), 1);
  EXPECT_EQ(made[0]->GetStreamId(), 7);
  auto added = made[0]->added();
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].filename, "a.txt");
  EXPECT_EQ(added[0].size, 12u);
  EXPECT_EQ(added[1].size, ~uint64_t{0});
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(added[i].index, i);
  auto contents = board->Peek();
  EXPECT_TRUE(contents.marker);
  EXPECT_EQ(contents.files, (std::vector<std::string>{"/vfs/.mount7/a.txt", "/vfs/.mount7/d"}));
}

// Every write puts the whole list on the pasteboard again: a list of many top-level items
// goes there in batches that double, whole and in order at its end; a list past the bound
// is offered up to it.
TEST_F(ClipboardTest, ALongRemoteListReachesThePasteboardInFewWritesUpToItsBound) {
  auto manager = Start(3000, 2000);
  const int before = board->WriteCount();
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "f" + std::to_string(i);
    manager->addFileStream(1, 7, name, 1, 0);
    if (i < 2000) expected.push_back("/vfs/.mount7/" + name);
    if (i == 1500) {  // under way: the items so far, in order, and never fewer than half
      const auto files = board->Peek().files;
      EXPECT_GE(files.size(), 750u);
      EXPECT_TRUE(std::equal(files.begin(), files.end(), expected.begin()));
    }
  }
  manager->addFileStream(1, 7, "", 0, 0);
  EXPECT_EQ(board->Peek().files, expected);
  EXPECT_LE(board->WriteCount() - before, 14);  // the clearing write, 1, 1, 2, 4, ... 1024, the rest
  EXPECT_EQ(drives.drives().at(0)->added().size(), 2000u);
}

TEST_F(ClipboardTest, PathsLeavingTheListAreRefusedAndKeepTheirIndex) {
  auto manager = Start();
  for (const char* path : {"ok1", "../escape", "/etc/passwd", "a/../../b", "a//b", "ok2"})
    manager->addFileStream(1, 3, path, 1, 0);
  auto added = drives.drives().at(0)->added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].filename, "ok1");
  EXPECT_EQ(added[0].index, 0u);
  EXPECT_EQ(added[1].filename, "ok2");
  EXPECT_EQ(added[1].index, 5u);  // the remote side's number for it
  manager->addFileStream(1, 3, "", 0, 0);
}

TEST_F(ClipboardTest, ASecondConnectionsListIsRefusedWhileTheFirstIsOnOffer) {
  auto manager = Start();
  manager->addFileStream(1, 7, "a.txt", 1, 0);
  manager->addFileStream(2, 9, "b.txt", 1, 0);  // ignored
  manager->addFileStream(2, 9, "", 0, 0);       // answered: not taken
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"end:9"}));
  ASSERT_EQ(drives.drives().size(), 1u);
  EXPECT_EQ(drives.drives()[0]->added().size(), 1u);

  // After the first list's end the second connection may offer.
  manager->addFileStream(1, 7, "", 0, 0);
  manager->addFileStream(2, 9, "b.txt", 1, 0);
  manager->addFileStream(2, 9, "", 0, 0);
  ASSERT_EQ(drives.drives().size(), 2u);
  EXPECT_EQ(drives.drives()[1]->GetConnectionSerial(), 2);
}

TEST_F(ClipboardTest, ANewStreamReplacesTheDriveAndTheSameStreamContinuesIt) {
  auto manager = Start();
  manager->addFileStream(1, 7, "a", 1, 0);
  manager->addFileStream(1, 7, "", 0, 0);
  manager->addFileStream(1, 7, "b", 1, 0);  // same stream: same drive, next index
  manager->addFileStream(1, 7, "", 0, 0);
  ASSERT_EQ(drives.drives().size(), 1u);
  EXPECT_EQ(drives.drives()[0]->added().back().index, 1u);

  manager->addFileStream(1, 8, "c", 1, 0);  // another stream: the old drive winds down
  ASSERT_EQ(drives.drives().size(), 2u);
  ASSERT_TRUE(rec.WaitFor("end:7"));
  EXPECT_EQ(drives.drives()[0]->stops(), 1);
  EXPECT_EQ(drives.drives()[1]->added().at(0).index, 0u);
  manager->addFileStream(1, 8, "", 0, 0);

  // A local copy retires the remote list too.
  vn::test::TempDir dir;
  vn::test::WriteFile(dir / "f", "x");
  pb::Contents contents;
  contents.hasFiles = true;
  contents.files = {(dir / "f").string()};
  Settle();
  board->WriteForeign(contents);
  ASSERT_TRUE(rec.WaitFor("end:8"));
  ASSERT_TRUE(rec.WaitFor("files:"));
}

TEST_F(ClipboardTest, DestroyingTheManagerStopsItsDrivesAndFreesTheOffer) {
  auto manager = Start();
  manager->addFileStream(1, 7, "a", 1, 0);  // list never ended
  manager->addFileStream(1, 8, "b", 1, 0);  // retires the first drive
  manager.reset();
  auto made = drives.drives();
  ASSERT_EQ(made.size(), 2u);
  // The retired drive's own stop thread may hold the manager a moment longer, so the last
  // reference (and the forced stops) can go on that thread.
  ASSERT_TRUE(Eventually([&] { return made[0]->forcedStops() == 1 && made[1]->forcedStops() == 1; }));

  // Another session's list is taken although the first one's never ended.
  auto second = Start();
  second->addFileStream(5, 1, "c", 1, 0);
  EXPECT_EQ(drives.drives().size(), 3u);
  second->addFileStream(5, 1, "", 0, 0);
}

TEST_F(ClipboardTest, ReadFileContentAsksForWhatIsStillWanted) {
  // The remote side answers at most 128 KiB at a time, with bytes that tell their offset.
  answer = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(std::min<size_t>(length, 131072));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((offset + i) % 251);
    manager_->deliverFileContent(serial, stream, index, offset, bytes.data(), bytes.size());
  };
  manager_ = Start();
  std::vector<uint8_t> buffer(262144);
  EXPECT_EQ(manager_->readFileContent(1, 7, 2, 1000, buffer.data(), buffer.size()), 262144u);
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{"content:1:7:2:1000:262144", "content:1:7:2:132072:131072"}));
  for (size_t i = 0; i < buffer.size(); i += 4099) ASSERT_EQ(buffer[i], (1000 + i) % 251) << i;

  rec.Clear();
  EXPECT_EQ(manager_->readFileContent(1, 7, 2, 0, buffer.data(), 0), 0u);
  EXPECT_TRUE(rec.Events().empty());
  manager_.reset();
}

TEST_F(ClipboardTest, ReadsOfOneFileSideBySideEachGetTheirOwnBytes) {
  // As the drive reads a file of 300 KiB + 5: its first 256 KiB and its tail at once, the
  // tail starting where the first read ends. The remote side answers at most 128 KiB at a
  // time with bytes that tell their offset, and answers the tail just after the first
  // read's last piece, before that read has taken it.
  constexpr uint64_t kHead = 262144, kTail = 45061;
  std::mutex mutex;
  std::condition_variable tailAsked;
  bool tailWaiting = false;
  const auto deliver = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(std::min<size_t>(length, 131072));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((offset + i) % 251);
    manager_->deliverFileContent(serial, stream, index, offset, bytes.data(), bytes.size());
  };
  answer = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    if (offset == kHead) {  // answered with the first read's last piece
      std::lock_guard<std::mutex> lock(mutex);
      tailWaiting = true;
      tailAsked.notify_all();
      return;
    }
    if (offset == 131072) {
      std::unique_lock<std::mutex> lock(mutex);
      tailAsked.wait(lock, [&] { return tailWaiting; });
      tailWaiting = false;
      lock.unlock();
      deliver(serial, stream, index, offset, length);
      deliver(serial, stream, index, kHead, kTail);
      return;
    }
    deliver(serial, stream, index, offset, length);
  };
  manager_ = Start(/*readTimeoutMs=*/1000);
  // Which read an answer is offered to first depends on where the reads' records lie in
  // memory: several rounds meet both orders.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> head(kHead), tail(kTail);
    uint64_t gotHead = 0, gotTail = 0;
    std::thread first([&] { gotHead = manager_->readFileContent(1, 7, 2, 0, head.data(), head.size()); });
    std::thread second([&] { gotTail = manager_->readFileContent(1, 7, 2, kHead, tail.data(), tail.size()); });
    first.join();
    second.join();
    ASSERT_EQ(gotHead, kHead);
    for (size_t i = 0; i < head.size(); ++i) ASSERT_EQ(head[i], i % 251) << i;
    ASSERT_EQ(gotTail, kTail);
    for (size_t i = 0; i < tail.size(); ++i) ASSERT_EQ(tail[i], (kHead + i) % 251) << i;
  }
  manager_.reset();
}

TEST_F(ClipboardTest, AnAnswerLargerThanWantedIsCapped) {
  answer = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length + 4096, 0xAB);
    manager_->deliverFileContent(serial, stream, index, offset, bytes.data(), bytes.size());
  };
  manager_ = Start();
  std::vector<uint8_t> buffer(100 + 16, 0x11);  // 16 guard bytes after the 100 asked for
  EXPECT_EQ(manager_->readFileContent(1, 7, 0, 0, buffer.data(), 100), 100u);
  EXPECT_EQ(buffer[99], 0xAB);
  EXPECT_EQ(buffer[100], 0x11);
  EXPECT_EQ(buffer[115], 0x11);
  manager_.reset();
}

TEST_F(ClipboardTest, AnEmptyAnswerEndsTheReadWithWhatArrived) {
  int calls = 0;
  answer = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    if (calls++ == 0) {
      std::vector<uint8_t> bytes(10, 1);
      manager_->deliverFileContent(serial, stream, index, offset, bytes.data(), bytes.size());
    } else {
      manager_->deliverFileContent(serial, stream, index, offset, nullptr, 0);
    }
  };
  manager_ = Start();
  std::vector<uint8_t> buffer(50);
  EXPECT_EQ(manager_->readFileContent(1, 7, 0, 0, buffer.data(), buffer.size()), 10u);
  manager_.reset();
}

TEST_F(ClipboardTest, ASilentPeerFailsTheReadAfterTheTimeLimit) {
  manager_ = Start(/*readTimeoutMs=*/100);
  std::vector<uint8_t> buffer(50);
  EXPECT_EQ(manager_->readFileContent(1, 7, 0, 0, buffer.data(), buffer.size()), 0u);
  // Answers that match no pending read (another connection, another offset) are dropped.
  answer = [&](int32_t serial, int32_t stream, int32_t index, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length, 1);
    manager_->deliverFileContent(serial + 1, stream, index, offset, bytes.data(), bytes.size());
    manager_->deliverFileContent(serial, stream, index, offset + 1, bytes.data(), bytes.size());
  };
  EXPECT_EQ(manager_->readFileContent(1, 7, 0, 0, buffer.data(), buffer.size()), 0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(50, 0));  // and never written into the reader's buffer
  manager_.reset();
}

TEST_F(ClipboardTest, AnAnyAnswerOrTheManagersEndReleasesAWaitingRead) {
  manager_ = Start(/*readTimeoutMs=*/120000);
  std::vector<uint8_t> buffer(50);
  std::atomic<uint64_t> result{99};
  std::thread reader([&] { result = manager_->readFileContent(3, 7, 4, 0, buffer.data(), buffer.size()); });
  // Another read of the connection side by side (the drive serves several at once).
  std::vector<uint8_t> other(60);
  std::atomic<uint64_t> otherResult{99};
  std::thread otherReader([&] { otherResult = manager_->readFileContent(3, 7, 5, 8, other.data(), other.size()); });
  ASSERT_TRUE(rec.WaitFor("content:3:7:4:0:50"));
  ASSERT_TRUE(rec.WaitFor("content:3:7:5:8:60"));
  // What the host sends when it drops a viewer's connection: it releases both, long before
  // the time limit would.
  manager_->deliverFileContent(3, -1, -1, ~uint64_t{0}, nullptr, 0);
  EXPECT_TRUE(Eventually([&] { return result != 99 && otherResult != 99; }));
  reader.join();
  otherReader.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(otherResult.load(), 0u);

  // A read still waiting when the manager goes away ends with what it has, through the drive.
  manager_->addFileStream(3, 7, "a", 10, 0);
  auto drive = drives.drives().at(0);
  rec.Clear();
  std::thread driveReader([&] { result = drive->Read(0, 0, buffer.data(), buffer.size()); });
  ASSERT_TRUE(rec.WaitFor("content:3:7:0:0:50"));
  manager_.reset();
  driveReader.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(drive->forcedStops(), 1);
}

TEST_F(ClipboardTest, ACallbackThatDropsTheLastReferenceEndsTheManagerAfterItsPass) {
  // A session released while its callback runs releases the manager on the watcher thread.
  std::mutex mutex;
  std::shared_ptr<IClipboard_Manager> held;
  {
    auto made = Start();
    made->addFileStream(1, 7, "a", 1, 0);
    std::lock_guard<std::mutex> lock(mutex);  // never held around the manager's own calls
    held = std::move(made);
  }
  Settle();
  std::atomic<bool> dropped{false};
  afterText = [&] {
    std::shared_ptr<IClipboard_Manager> last;
    {
      std::lock_guard<std::mutex> lock(mutex);
      last.swap(held);
    }
    last.reset();
    dropped = true;
  };
  board->WriteForeign(ForeignText("bye"));
  ASSERT_TRUE(Eventually([&] { return dropped.load(); }));
  ASSERT_TRUE(Eventually([&] { return drives.drives().at(0)->forcedStops() == 1; }));

  // The clipboard mutex is free again for everyone else.
  afterText = nullptr;
  auto next = Start();
  next->setText("after");
  EXPECT_EQ(board->Peek().text, "after");
}

TEST_F(ClipboardTest, OtherCallbacksThatDropTheLastReferenceEndTheManagerToo) {
  // The refusal of a second connection's list (reader thread),
  // the end of a wound-down drive (its own thread) and a remote read (the file server's
  // thread, inside readFileContent).
  for (const char* where : {"refusal", "wind-down", "read"}) {
    SCOPED_TRACE(where);
    std::mutex mutex;
    std::shared_ptr<IClipboard_Manager> held;
    std::atomic<bool> dropped{false};
    auto drop = [&] {
      std::shared_ptr<IClipboard_Manager> last;
      {
        std::lock_guard<std::mutex> lock(mutex);
        last.swap(held);
      }
      if (!last) return;
      last.reset();
      dropped = true;
    };
    const size_t first = drives.drives().size();
    {
      auto made = Start();
      std::lock_guard<std::mutex> lock(mutex);
      held = std::move(made);
    }
    IClipboard_Manager* manager = held.get();
    manager->addFileStream(1, 7, "a", 10, 0);
    std::string w = where;
    uint64_t read = 99;
    if (w == "refusal") {
      afterEnd = drop;
      manager->addFileStream(2, 9, "", 0, 0);
    } else if (w == "wind-down") {
      afterEnd = drop;
      manager->addFileStream(1, 8, "b", 1, 0);  // the drive of stream 7 winds down
    } else {
      answer = [&](int32_t, int32_t, int32_t, uint64_t, size_t) { drop(); };
      std::vector<uint8_t> buffer(10);
      read = drives.drives().at(first)->Read(0, 0, buffer.data(), buffer.size());
    }
    ASSERT_TRUE(Eventually([&] { return dropped.load(); }));
    ASSERT_TRUE(Eventually([&] { return drives.drives().at(first)->forcedStops() == 1; }));
    if (w == "read") {
      EXPECT_EQ(read, 0u);
    }
    afterEnd = nullptr;
    answer = nullptr;
    auto next = Start();
    next->addFileStream(4, 1, "", 0, 0);  // frees the offer for the next case
    next->setText("after");
    EXPECT_EQ(board->Peek().text, "after");
  }
}

// Callbacks run outside the process-wide clipboard mutex: one may call back into its own
// manager and into another (here the first report is answered with a write and an offer),
// and the watchers go on reporting. Under the mutex the first callback would deadlock.
TEST_F(ClipboardTest, CallbacksMayCallBackIntoTheClipboard) {
  std::atomic<bool> answered{false};
  std::shared_ptr<IClipboard_Manager> other;
  afterText = [&] {  // both managers' watchers run it; the first answers
    if (answered.exchange(true)) return;
    manager_->setText("answered");
    other->addFileStream(3, 1, "", 0, 0);
  };
  afterEnd = [&] { manager_->setText("refused"); };
  other = Start();
  manager_ = Start();
  board->WriteForeign(ForeignText("question"));
  ASSERT_TRUE(Eventually([&] { return board->Peek().text == "answered"; }));
  // The manager's own write is not reported back; a later foreign change is.
  board->WriteForeign(ForeignText("again"));
  ASSERT_TRUE(rec.WaitFor("text:again"));
  const auto events = rec.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "text:answered"), 0) << ::testing::PrintToString(events);

  // The refusal of a list while another connection's is on offer may write as well.
  manager_->addFileStream(1, 7, "a", 1, 0);
  manager_->addFileStream(2, 9, "", 0, 0);
  EXPECT_TRUE(rec.WaitFor("end:9"));
  EXPECT_EQ(board->Peek().text, "refused");
  manager_->addFileStream(1, 7, "", 0, 0);
  // The other watcher may still be reporting "again" into the callback, which uses this
  // test's locals.
  Drop(manager_);
  Drop(other);
}
