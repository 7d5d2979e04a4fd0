// Clipboard traffic and file transfer of the viewer session against the scripted host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "tests/rdc/session/SessionHarness.h"

namespace proto = kelmark::rdc::protocol;
namespace fs = std::filesystem;
using namespace vn::test;
using SL::Clipboard_Lite::File;

namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The entries under root, sorted. A folder the session removes while it is read (a refused
// transfer goes on the session's own thread) shows as one entry "?", so a wait polls again.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  fs::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path().lexically_relative(root).string());
  if (ec) return fs::exists(root, ec) ? std::vector<std::string>{"?"} : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// Files the viewer pushed, as the host sees them: name -> content.
std::map<std::string, std::string> Pushed(RdcHostFixture& host, std::vector<std::string>* order = nullptr) {
  std::map<std::string, std::string> files;
  std::string current;
  for (auto& m : host.Messages()) {
    if (auto* h = std::get_if<proto::FileHeader>(&m)) {
      current = h->path;
      if (order) order->push_back(h->path);
      if (!current.empty()) files[current];
    } else if (auto* c = std::get_if<proto::FileChunk>(&m)) {
      files[current].append(c->data->begin(), c->data->end());
    }
  }
  return files;
}

bool HasEndHeader(RdcHostFixture& host) {
  for (auto& h : host.Of<proto::FileHeader>())
    if (h.path.empty()) return true;
  return false;
}

}  // namespace

TEST(ViewerFiles, FilesPushedByTheHostLandWholeInTheStreamsFolder) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  std::string big(40000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  h.host.Send(hostmsg::FileHeader(4, "a.txt"));
  h.host.Send(hostmsg::FileChunk(4, Bytes("hello ")));
  h.host.Send(hostmsg::FileChunk(4, Bytes("world")));
  h.host.Send(hostmsg::FileHeader(4, "docs/deep/b.bin"));
  h.host.Send(hostmsg::FileChunk(4, Bytes(big.substr(0, 16384))));
  h.host.Send(hostmsg::FileChunk(9, Bytes("other stream: dropped")));
  h.host.Send(hostmsg::FileChunk(4, Bytes(big.substr(16384))));
  h.host.Send(hostmsg::FileHeader(4, ""));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->fileSets.size() == 1; }));

  const fs::path folder = h.Received(4);
  EXPECT_EQ(ReadFile(folder / "a.txt"), "hello world");
  EXPECT_EQ(ReadFile(folder / "docs/deep/b.bin"), big);
  ASSERT_EQ(h.clipboard->fileSets[0].size(), 2u);
  EXPECT_EQ(h.clipboard->fileSets[0][1]->GetRelative(), "docs/deep/b.bin");
  auto fe = h.Find(1);
  EXPECT_TRUE(fe->log.WaitFor([](FrontendLog& l) { return l.started == 2 && l.finished == 1; }));

  // A transfer with another stream id removes the folder of the previous one.
  h.host.Send(hostmsg::FileHeader(5, "c.txt"));
  h.host.Send(hostmsg::FileChunk(5, Bytes("c")));
  h.host.Send(hostmsg::FileHeader(5, ""));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->fileSets.size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder); }));
  EXPECT_EQ(ReadFile(h.Received(5) / "c.txt"), "c");

  // Shutdown removes the current transfer's folder, also one cut half-way, also when a file
  // list came after its last file.
  h.host.Send(hostmsg::FileHeader(6, "half.bin"));
  h.host.Send(hostmsg::FileChunk(6, Bytes("half")));
  h.host.Send(hostmsg::FileStream(9, 4, "listed.txt"));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return !h.clipboard->streams.empty(); }));
  EXPECT_TRUE(Eventually([&] { return fs::exists(h.Received(6) / "half.bin"); }));
  h.session->Shutdown();
  EXPECT_FALSE(fs::exists(h.Received(5)));
  EXPECT_FALSE(fs::exists(h.Received(6)));
}

// Two sessions (two hosts) push under the same stream id: each keeps its own files, and the
// end of one leaves the other's in place.
TEST(ViewerFiles, TwoSessionsPushingTheSameStreamKeepTheirOwnFiles) {
  SessionHarness a;
  SessionHarness b(60000, {}, a.dir / "rdc");  // the same root, as two sessions of one program
  for (SessionHarness* h : {&a, &b}) {
    h->Connect();
    h->ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  }
  a.host.Send(hostmsg::FileHeader(1, "same.txt"));
  a.host.Send(hostmsg::FileChunk(1, Bytes("from a")));
  a.host.Send(hostmsg::FileHeader(1, ""));
  b.host.Send(hostmsg::FileHeader(1, "same.txt"));
  b.host.Send(hostmsg::FileChunk(1, Bytes("from b")));
  b.host.Send(hostmsg::FileHeader(1, ""));
  for (SessionHarness* h : {&a, &b}) ASSERT_TRUE(h->clipboard->WaitFor([&] { return !h->clipboard->fileSets.empty(); }));
  EXPECT_NE(a.Received(1), b.Received(1));
  b.session->Shutdown();
  EXPECT_FALSE(fs::exists(b.Received(1)));
  EXPECT_EQ(ReadFile(a.Received(1) / "same.txt"), "from a");
}

// 0xFFFFFFFF is a stream id like any other: its files stay together, its folder goes when the
// next stream begins and when the session ends.
TEST(ViewerFiles, TheHighestStreamIdIsCleanedUpLikeAnyOther) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  const fs::path root = h.Received(0).parent_path();  // the session's folder
  h.host.Send(hostmsg::FileHeader(0xFFFFFFFF, "a.txt"));
  h.host.Send(hostmsg::FileChunk(0xFFFFFFFF, Bytes("aa")));
  h.host.Send(hostmsg::FileHeader(0xFFFFFFFF, "b.txt"));
  h.host.Send(hostmsg::FileChunk(0xFFFFFFFF, Bytes("bb")));
  h.host.Send(hostmsg::FileHeader(0xFFFFFFFF, ""));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->fileSets.size() == 1; }));
  {
    std::lock_guard<std::mutex> l(h.clipboard->lock);
    EXPECT_EQ(h.clipboard->fileSets[0].size(), 2u);  // the second header did not start anew
  }
  const std::vector<std::string> first = Tree(root);
  ASSERT_EQ(first.size(), 3u);  // the stream's folder and its two files
  const fs::path folder = root / first[0];
  EXPECT_EQ(ReadFile(folder / "a.txt"), "aa");
  EXPECT_EQ(ReadFile(folder / "b.txt"), "bb");

  h.host.Send(hostmsg::FileHeader(5, "c.txt"));
  h.host.Send(hostmsg::FileChunk(5, Bytes("c")));
  ASSERT_TRUE(Eventually([&] { return ReadFile(root / "5" / "c.txt") == "c"; }));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(folder); }));

  h.host.Send(hostmsg::FileHeader(0xFFFFFFFF, "d.txt"));
  h.host.Send(hostmsg::FileChunk(0xFFFFFFFF, Bytes("d")));
  ASSERT_TRUE(Eventually([&] { return ReadFile(folder / "d.txt") == "d"; }));
  EXPECT_TRUE(Eventually([&] { return !fs::exists(root / "5"); }));
  h.session->Shutdown();
  EXPECT_EQ(Tree(root), std::vector<std::string>{});
}

// The host goes away in the middle of a pushed transfer: nothing of it is offered as received
// files, and the partly written files do not stay behind.
TEST(ViewerFiles, AHostLostMidFileLeavesNoPartialFile) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  h.host.Send(hostmsg::FileHeader(6, "a.txt"));
  h.host.Send(hostmsg::FileChunk(6, Bytes("whole")));
  h.host.Send(hostmsg::FileHeader(6, "b.txt"));
  h.host.Send(hostmsg::FileChunk(6, Bytes("the first half")));
  ASSERT_TRUE(Eventually([&] { return ReadFile(h.Received(6) / "b.txt") == "the first half"; }));
  // The connection breaks; the hub module then takes the group's last transport away and
  // shuts the session down.
  h.host.Close();
  h.session->RemoveTransport(h.host.ViewerTransport());
  h.session->Shutdown();
  ASSERT_TRUE(Eventually([&] { return h.Disconnects() == 1; }));
  {
    std::lock_guard<std::mutex> l(h.clipboard->lock);
    EXPECT_TRUE(h.clipboard->fileSets.empty());
  }
  EXPECT_FALSE(fs::exists(h.Received(6)));
}

TEST(ViewerFiles, HostilePathsFromTheHostCreateNothingOutsideTheStreamsFolder) {
  SessionHarness h;
  h.Connect();
  fs::create_directories(h.Received(7));
  fs::create_symlink(h.dir.path(), h.Received(7) / "link");  // planted link to the outside
  const std::vector<std::string> hostile = {"../escape.txt", "/tmp/../" + (h.dir / "abs.txt").string(),
                                            (h.dir / "abs.txt").string(), "sub/../../escape2.txt",
                                            "link/through-link.txt", "", "a//b.txt"};
  for (auto& path : hostile) {
    if (path.empty()) continue;
    h.host.Send(hostmsg::FileHeader(7, path));
    h.host.Send(hostmsg::FileChunk(7, Bytes("payload")));
  }
  h.host.Send(hostmsg::FileHeader(7, "good.txt"));
  h.host.Send(hostmsg::FileChunk(7, Bytes("fine")));
  h.host.Send(hostmsg::FileHeader(7, ""));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->fileSets.size() == 1; }));
  EXPECT_EQ(ReadFile(h.Received(7) / "good.txt"), "fine");
  // Only the planted link and the good file exist; nothing appeared in or above the test folder.
  EXPECT_EQ(Tree(h.Received(7)), (std::vector<std::string>{"good.txt", "link"}));
  EXPECT_EQ(Tree(h.dir.path()).size(), 6u);  // rdc, rdc/viewer, its session, that/7, 7/good.txt, 7/link
  ASSERT_EQ(h.clipboard->fileSets[0].size(), 1u);  // refused records never reach the clipboard
}

// Files the host pushes unasked are bounded: a transfer past its bytes, its files or its
// depth is stopped where it breaks the bound, its folder removed, what follows of it dropped,
// and the operator told on screen; the next transfer starts afresh.
TEST(ViewerFiles, APushedTransferPastABoundIsStoppedAndRemoved) {
  RDCClientBackend::Options::PushLimits limits;
  limits.bytes = 64 << 10;
  limits.files = 5;
  limits.depth = 4;
  limits.freeMargin = 0;
  SessionHarness h(60000, limits);
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  const fs::path root = h.Received(0).parent_path();  // the session's folder
  const std::string block(16 << 10, 'x');
  struct Case {
    uint32_t stream;
    const char* notice;                          // part of what the operator is told
    std::function<void(RdcHostFixture&, uint32_t)> push;  // sends the transfer
  } cases[] = {
      {11, "more than 64 KiB", [&](RdcHostFixture& host, uint32_t s) {
         host.Send(hostmsg::FileHeader(s, "big.bin"));
         for (int i = 0; i < 10; ++i) host.Send(hostmsg::FileChunk(s, Bytes(block)));
       }},
      {12, "more than 5 files", [&](RdcHostFixture& host, uint32_t s) {
         for (int i = 0; i < 8; ++i) {
           host.Send(hostmsg::FileHeader(s, "f" + std::to_string(i)));
           host.Send(hostmsg::FileChunk(s, Bytes("x")));
         }
       }},
      // An entry of a file list between the pushed files belongs to another stream: the
      // pushed transfer keeps its count.
      {15, "more than 5 files", [&](RdcHostFixture& host, uint32_t s) {
         for (int i = 0; i < 8; ++i) {
           host.Send(hostmsg::FileHeader(s, "g" + std::to_string(i)));
           host.Send(hostmsg::FileChunk(s, Bytes("x")));
           host.Send(hostmsg::FileStream(s + 100 + uint32_t(i), 1, "listed" + std::to_string(i)));
         }
       }},
      {13, "deeper than 4 folders", [&](RdcHostFixture& host, uint32_t s) {
         host.Send(hostmsg::FileHeader(s, "a/b/c.txt"));
         host.Send(hostmsg::FileChunk(s, Bytes("ok")));
         host.Send(hostmsg::FileHeader(s, "a/b/c/d/e.txt"));
         host.Send(hostmsg::FileChunk(s, Bytes("too deep")));
       }},
  };
  size_t told = 0;
  for (const auto& c : cases) {
    c.push(h.host, c.stream);
    auto fe = h.Find(1);
    ASSERT_TRUE(fe->log.WaitFor([&](FrontendLog& l) { return l.notices.size() > told; }, 10000)) << c.stream;
    {
      std::lock_guard<std::mutex> l(fe->log.lock);
      EXPECT_NE(fe->log.notices[told].find(c.notice), std::string::npos) << fe->log.notices[told];
    }
    ++told;
    // The end of the refused transfer offers nothing; its folder goes.
    h.host.Send(hostmsg::FileHeader(c.stream, ""));
    EXPECT_TRUE(Eventually([&] { return !fs::exists(root / std::to_string(c.stream)); })) << c.stream;
  }
  // Under every bound, a transfer lands whole.
  h.host.Send(hostmsg::FileHeader(14, "fits.bin"));
  for (int i = 0; i < 4; ++i) h.host.Send(hostmsg::FileChunk(14, Bytes(block)));
  h.host.Send(hostmsg::FileHeader(14, ""));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->fileSets.size() == 1; }));
  EXPECT_EQ(fs::file_size(root / "14" / "fits.bin"), 4 * block.size());
  EXPECT_EQ(Tree(root), (std::vector<std::string>{"14", "14/fits.bin"}));
}

// Where the folder's file system would keep less than the margin free, and where the
// operator does not share the clipboard, nothing of a pushed transfer stays on disk.
TEST(ViewerFiles, APushedTransferIsRefusedWithoutRoomOrWithoutClipboardSharing) {
  for (const bool sharing : {true, false}) {
    RDCClientBackend::Options::PushLimits limits;
    if (sharing) limits.freeMargin = UINT64_MAX / 2;  // more than any disk has free
    SessionHarness h(60000, limits);
    h.Connect();
    h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
    h.session->GetConnection()->ClipboardEnabled = sharing;
    h.host.Send(hostmsg::FileHeader(21, "a.txt"));
    h.host.Send(hostmsg::FileChunk(21, Bytes("payload")));
    h.host.Send(hostmsg::FileHeader(21, "b.txt"));
    h.host.Send(hostmsg::FileChunk(21, Bytes("payload")));
    h.host.Send(hostmsg::FileHeader(21, ""));
    auto fe = h.Find(1);
    ASSERT_TRUE(fe->log.WaitFor([](FrontendLog& l) { return !l.notices.empty(); }, 10000)) << sharing;
    {
      std::lock_guard<std::mutex> l(fe->log.lock);
      EXPECT_EQ(fe->log.notices.size(), 1u) << "told once per transfer";
      EXPECT_NE(fe->log.notices[0].find(sharing ? "free space" : "clipboard sharing is off"), std::string::npos)
          << fe->log.notices[0];
    }
    EXPECT_TRUE(Eventually([&] { return Tree(h.Received(0).parent_path()).empty(); })) << sharing;
    std::lock_guard<std::mutex> l(h.clipboard->lock);
    EXPECT_TRUE(h.clipboard->fileSets.empty());
  }
}

TEST(ViewerFiles, TheFolderOfAnEarlierTransferIsGoneWhenCloseReturns) {
  SessionHarness h;
  h.Connect();
  h.host.Send(hostmsg::FileHeader(7, "a.txt"));
  h.host.Send(hostmsg::FileChunk(7, Bytes("x")));
  ASSERT_TRUE(Eventually([&] { return fs::exists(h.Received(7) / "a.txt"); }));
  // Enough files that removing them takes a while.
  for (int i = 0; i < 20000; ++i) WriteFile(h.Received(7) / ("f" + std::to_string(i)), "");
  h.host.Send(hostmsg::FileHeader(8, "b.txt"));  // a new transfer: the old folder goes
  ASSERT_TRUE(Eventually([&] { return fs::exists(h.Received(8)); }));
  h.session->Close();
  EXPECT_FALSE(fs::exists(h.Received(7)));
}

TEST(ViewerFiles, ReceivedFilesRootIsAPrivateFolderOfThisUser) {
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string root = RDCClientBackend::ReceivedFilesRoot();
  EXPECT_EQ(root, (runtime / "VN2" / "rdc").string());
  EXPECT_EQ(FileMode(root), 0700u);

  // Without a runtime folder: a per-user folder in the temporary folder, never a planted link.
  ScopedEnv noRuntime("XDG_RUNTIME_DIR", "");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path expected = tmp / ("rdc-" + std::to_string(::geteuid()));
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", expected);
  EXPECT_EQ(RDCClientBackend::ReceivedFilesRoot(), "");
  fs::remove(expected);
  ::mkdir(expected.c_str(), 0777);
  EXPECT_EQ(RDCClientBackend::ReceivedFilesRoot(), expected.string());
  EXPECT_EQ(FileMode(expected), 0700u);
}

TEST(ViewerFiles, PushToAVersion1HostRenamesDuplicatesSkipsVanishedFilesAndIsPaced) {
  SessionHarness h;
  h.Connect();
  h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
  fs::create_directories(h.dir / "one");
  fs::create_directories(h.dir / "two");
  std::string big(5 * 16384 - 10, 'z');
  WriteFile(h.dir / "one" / "a.txt", "first");
  WriteFile(h.dir / "two" / "a.txt", big);
  std::vector<File::Ptr> files = {File::Create((h.dir / "one").string(), "a.txt"),
                                  File::Create((h.dir / "one").string(), "gone.txt"),
                                  File::Create((h.dir / "two").string(), "a.txt")};
  h.session->GetConnection()->Quality = 30;
  ASSERT_TRUE(h.session->SendClipboardChanged(11, files));
  ASSERT_TRUE(Eventually([&] { return HasEndHeader(h.host); }));
  std::vector<std::string> order;
  auto pushed = Pushed(h.host, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "a(1).txt", ""}));
  EXPECT_EQ(pushed["a.txt"], "first");
  EXPECT_EQ(pushed["a(1).txt"], big);
  for (auto& hd : h.host.Of<proto::FileHeader>()) EXPECT_EQ(hd.streamId, 11u);
  // Quality 30: 28 ms after every third chunk, from the first (one chunk, then five).
  EXPECT_EQ(h.Sleeps(), (std::vector<int>{28, 28, 28}));
  auto fe = h.Find(1);
  EXPECT_TRUE(fe->log.WaitFor([](FrontendLog& l) { return l.started == 1 && l.finished == 1; }));
}

TEST(ViewerFiles, Version2HostGetsFileStreamsAndTheirContent) {
  SessionHarness h;
  h.Connect();
  h.host.Send(hostmsg::Version(102));
  ASSERT_TRUE(Eventually([&] { return h.session->GetConnection()->PeerVersion == 2; }));
  WriteFile(h.dir / "offer.txt", "0123456789");
  auto file = File::Create(h.dir.path().string(), "offer.txt");
  EXPECT_FALSE(h.session->SendClipboardChanged(3, {file}));  // the push is for version 1 only
  h.clipboard->callbacks.onFiles(3, {file});                  // logs its warning, sends nothing
  h.clipboard->callbacks.onFileStream(3, file);
  h.clipboard->callbacks.onFileStream(3, nullptr);
  ASSERT_TRUE(h.host.WaitForCount<proto::FileStream>(2));
  auto streams = h.host.Of<proto::FileStream>();
  EXPECT_EQ(streams[0].path, "offer.txt");
  EXPECT_EQ(streams[0].size, 10u);
  EXPECT_TRUE(streams[1].path.empty());
  EXPECT_TRUE(h.host.Of<proto::FileHeader>().empty());

  h.host.Send(hostmsg::FileContentRequest(3, 0, 4, 3));
  h.host.Send(hostmsg::FileContentRequest(3, 1, 0, 3));  // the end entry: no file
  h.host.Send(hostmsg::FileStreamEnd(3));
  h.host.Send(hostmsg::FileContentRequest(3, 0, 0, 3));  // withdrawn
  ASSERT_TRUE(h.host.WaitForCount<proto::FileContent>(3));
  auto contents = h.host.Of<proto::FileContent>();
  ASSERT_TRUE(contents[0].data);
  EXPECT_EQ(std::string(contents[0].data->begin(), contents[0].data->end()), "456");
  EXPECT_EQ(contents[0].offset, 4u);
  EXPECT_FALSE(contents[1].data);
  EXPECT_FALSE(contents[2].data);
  EXPECT_EQ(contents[2].streamId, 3u);

  h.clipboard->callbacks.onFileContent(99, 8, 2, 0x100000002ULL, 4096);
  ASSERT_TRUE(h.host.WaitForCount<proto::FileContentRequest>(1));
  auto request = h.host.Of<proto::FileContentRequest>()[0];
  EXPECT_EQ(request.streamId, 8u);
  EXPECT_EQ(request.fileIndex, 2u);
  EXPECT_EQ(request.offset, 0x100000002ULL);
  EXPECT_EQ(request.length, 4096u);
}

// A drive's read asks the host for content; when the request cannot leave (no host to
// send it to), the read gets its empty answer at once instead of waiting out its time-out.
TEST(ViewerFiles, AContentRequestThatCannotLeaveIsAnsweredEmptyAtOnce) {
  SessionHarness h;
  h.clipboard->callbacks.onFileContent(4, 8, 2, 8192, 100);
  ASSERT_EQ(h.clipboard->answered.size(), 1u);
  EXPECT_EQ(h.clipboard->answered[0], std::make_tuple(4, 8, 2, uint64_t(8192)));
  EXPECT_TRUE(h.clipboard->contents[0].empty());

  h.Connect();
  h.clipboard->callbacks.onFileContent(4, 8, 2, 4096, 100);
  ASSERT_TRUE(h.host.WaitForCount<proto::FileContentRequest>(1));
  EXPECT_EQ(h.clipboard->answered.size(), 1u);  // sent: the answer is the host's to give
}

TEST(ViewerFiles, HostClipboardAndOffersReachTheClipboardManager) {
  SessionHarness h;
  h.Connect();
  h.host.Send(hostmsg::ClipboardText(""));
  h.host.Send(hostmsg::ClipboardText("from host"));
  h.host.Send(hostmsg::FileStream(6, 12, "dir/x.txt"));
  h.host.Send(hostmsg::FileStream(6, 0, ""));
  h.host.Send(hostmsg::FileContent(6, 0, 0, Bytes("abc")));
  ASSERT_TRUE(h.clipboard->WaitFor([&] { return h.clipboard->contents.size() == 1; }));
  EXPECT_EQ(h.clipboard->texts, std::vector<std::string>{"from host"});
  EXPECT_EQ(h.clipboard->streams,
            (std::vector<std::pair<int32_t, std::string>>{{6, "dir/x.txt"}, {6, ""}}));
  EXPECT_EQ(h.clipboard->contents[0], Bytes("abc"));

  h.clipboard->callbacks.onText("from viewer");
  ASSERT_TRUE(h.host.WaitForCount<proto::ClipboardText>(1));
  EXPECT_EQ(h.host.Of<proto::ClipboardText>()[0].text, "from viewer");
}

// A transport that breaks in the middle of a pushed file may take chunks with it: the file is
// refused and removed, not offered with a hole, and the operator is told; the next transfer
// over the transport left lands whole. Also when the transport left the session before its
// reader saw it fail (a failed write, the hub module removes it).
TEST(ViewerFiles, APushedFileCutWithItsTransportIsRefused) {
  for (const bool removedFirst : {false, true}) {
    SCOPED_TRACE(removedFirst ? "removed first" : "read failed");
    SessionHarness h;
    RdcHostFixture second("second");
    h.Connect();
    h.session->AddTransport(second.ViewerTransport(), 5);
    h.ListMonitors({{1, 0, 0, 0, 10, 10, 96, ""}});
    h.host.Send(hostmsg::FileHeader(5, "doc.txt"));
    h.host.Send(hostmsg::FileChunk(5, Bytes("AAAA")));
    auto lost = hostmsg::FileChunk(5, Bytes("BBBB"));
    lost.resize(lost.size() - 2);  // the link broke with this chunk under way
    h.host.Send(lost);
    ASSERT_TRUE(Eventually([&] { return ReadFile(h.Received(5) / "doc.txt") == "AAAA"; }));
    const size_t requests = second.Of<proto::FrameUpdateRequest>().size();
    if (removedFirst)
      h.session->RemoveTransport(h.host.ViewerTransport());
    else
      h.host.Close();
    auto fe = h.Find(1);
    ASSERT_TRUE(fe->log.WaitFor([](FrontendLog& l) { return !l.notices.empty(); }));
    {
      std::lock_guard<std::mutex> l(fe->log.lock);
      EXPECT_NE(fe->log.notices[0].find("the connection broke during the transfer"), std::string::npos);
    }
    // The picture comes again, whole, over the transport left.
    EXPECT_TRUE(second.WaitForCount<proto::FrameUpdateRequest>(requests + 1));
    second.Send(hostmsg::FileChunk(5, Bytes("CCCC")));
    second.Send(hostmsg::FileHeader(5, ""));
    second.Send(hostmsg::FileHeader(6, "next.txt"));
    second.Send(hostmsg::FileChunk(6, Bytes("whole")));
    second.Send(hostmsg::FileHeader(6, ""));
    ASSERT_TRUE(h.clipboard->WaitFor([&] { return !h.clipboard->fileSets.empty(); }));
    ASSERT_EQ(h.clipboard->fileSets.size(), 1u);
    EXPECT_EQ(h.clipboard->fileSets[0][0]->GetRelative(), "next.txt");
    EXPECT_EQ(ReadFile(h.Received(6) / "next.txt"), "whole");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(h.Received(5)); }));  // removed on the files loop
  }
}
