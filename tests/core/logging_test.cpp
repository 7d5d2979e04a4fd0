/*
 * Checks the logging code by writing through it and reading the resulting files back: line layout,
 * trimming of function names, level and category filters, escaping, size-based rotation, reports
 * of refused writes and pruning of old files. The LogToFile tests go through the shared registry,
 * where the fixture adds a file writer before each test and takes it out again afterwards. The
 * rotation tests pass lines straight to a writer with WriteVia, so registered levels play no part
 * there. Level, registry and write-failure handler are shared by the whole process, so tests that
 * change them put them back.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/time.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "platform/prefs/WriteFailures.h"
#include "tests/support/TempDir.h"

namespace L = tarvik::Core::Logging;
namespace fs = std::filesystem;
using vn::test::ReadFile;
using vn::test::TempDir;

namespace {

// Line ends are dropped, a last line without one still counts, and an empty file gives no lines.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Registers a file writer for category 0 at the given level for the test's duration.
class LogToFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir / "log.txt";
    writer = std::make_unique<L::FileWriter>(path.string());
    L::SetLevel(L::kVerbose, 0);
    L::AddWriter(writer.get(), 0);
  }
  // The registry was given a plain pointer, so the writer is removed here, before the unique_ptr
  // destroys it.
  void TearDown() override {
    L::RemoveWriter(writer.get(), 0);
    L::SetLevel(0, 0);
  }
  // Declared before the writer because members are destroyed in reverse order: the writer goes
  // before the folder that holds its file.
  TempDir dir;
  fs::path path;
  std::unique_ptr<L::FileWriter> writer;
};

// A named function gives a predictable name in the log, which a lambda does not. Being in an
// anonymous namespace, it also covers that spelling in a real line.
void NamedFunctionThatLogs() { TLOG.Info("hello %d", 42); }

}  // namespace

// Trimming removes the return type, keywords, parameters, a trailing const and the leading
// tarvik::, while other outer namespaces such as kelmark:: stay. A plain name without parentheses
// passes through unchanged.
TEST(LoggingNames, SignaturesAreTrimmed) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"void tarvik::Core::WorkLoop::Worker()", "Core::WorkLoop::Worker"},
      {"::SSL *tarvik::Net::CreateSSL(SOCKET, ::SSL_CTX *, bool)", "Net::CreateSSL"},
      {"std::string tarvik::Platform::GetHostname()", "Platform::GetHostname"},
      {"hub", "hub"},
      {"static void tarvik::Foo::Bar(int)", "Foo::Bar"},
      {"virtual int kelmark::X::Run()", "kelmark::X::Run"},
      {"tarvik::Net::Acceptor::Acceptor(int, int)", "Net::Acceptor::Acceptor"},
      {"const std::string& tarvik::A::Name() const", "A::Name"},
      // An anonymous namespace as GCC and as clang spell it: one name in the log.
      {"void {anonymous}::Named()", "{anonymous}::Named"},
      {"void (anonymous namespace)::Named()", "{anonymous}::Named"},
      {"void tarvik::Net::(anonymous namespace)::Impl::Worker()", "Net::{anonymous}::Impl::Worker"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(L::TrimSignature(c.signature), c.name) << c.signature;
  // A null signature counts as an empty one.
  EXPECT_EQ(L::TrimSignature(nullptr), "");
}

TEST_F(LogToFile, LineHeadsAreByteExact) {
  // The name is set on a thread of its own so that the test's thread keeps its name, and the join
  // makes sure the line is written before the file is read.
  std::thread([] {
    tarvik::Core::SetThreadName("a-thread-name-wider-than-the-38-column-field");
    NamedFunctionThatLogs();
  }).join();

  auto loop = tarvik::Core::WorkLoop::Create("lp");
  loop->Start(1);
  loop->PostAndWait([] { TLOG.Warning("%s", "in a loop"); });
  loop->Terminate(false);

  auto lines = Lines(path);
  // The loop's own start/stop lines are verbose; find ours by their text.
  std::string first, second;
  for (auto& l : lines) {
    if (l.find("hello 42") != std::string::npos) first = l;
    if (l.find("in a loop") != std::string::npos) second = l;
  }
  // The stamp takes 8 + 1 + 6 + 1 + 3 + 1 = 20 characters, which is why the comparisons below
  // start at offset 20.
  const std::regex stamp(R"(^\d{8}\.\d{6}\.\d{3} )");
  ASSERT_TRUE(std::regex_search(first, stamp)) << first;
  ASSERT_TRUE(std::regex_search(second, stamp)) << second;

  char expected[512];
  // The thread name has 44 characters and appears in full, since %38s pads but does not cut. The
  // "--" stands where a line from a work loop has its sequence byte.
  std::snprintf(expected, sizeof expected, "%s %38s -- %-50s %s", "INF",
                "a-thread-name-wider-than-the-38-column-field", "{anonymous}::NamedFunctionThatLogs", "hello 42");
  EXPECT_EQ(first.substr(20), expected);
  // The first Operation of a loop runs with sequence byte 01.
  std::string lambdaName = second.substr(20 + 4 + 38 + 1 + 3, 50);
  // Compilers spell the name of a lambda differently, so its 50-column field is copied from the
  // line itself, at offset 20 + 4 + 38 + 1 + 3 = 66. The rest of the head is still compared
  // exactly.
  std::snprintf(expected, sizeof expected, "%s %38s %.2hhX %s %s", "WAR", "lp", static_cast<unsigned char>(1),
                lambdaName.c_str(), "in a loop");
  EXPECT_EQ(second.substr(20), expected);
}

TEST_F(LogToFile, LevelsFilterAndCategoriesStayApart) {
  L::SetLevel(L::kWarning, 0);
  TLOG.Info("not written");
  TLOG.Warning("written");
  // The fixture's writer is registered for category 0 only, so even an error in category 7 must
  // stay out of its file.
  L::Logger(__PRETTY_FUNCTION__, 7).Error("other category");
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WAR "), std::string::npos);
  EXPECT_NE(lines[0].find("written"), std::string::npos);
}

TEST_F(LogToFile, LongMessageIsCutAtTheLineLimit) {
  const std::string msg(20000, 'm');
  TLOG.Info("%s", msg.c_str());
  const std::string text = ReadFile(path);
  // The limit covers the whole line with its head: 16382 characters and the line end, which is
  // kept even when the text is cut.
  ASSERT_EQ(text.size(), 16383u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(writer->Size(), 16383);
}

TEST_F(LogToFile, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  const std::string name = "a.txt\n20991231.235959.999 ERR forged\x1b[31m\r\t\x7f";
  TLOG.Warning("pushed path refused: '%s'", name.c_str());
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  // Line feed, carriage return and tab get their short escapes, and other control characters
  // become \x and two hex digits. The forged stamp therefore stays inside the first line.
  EXPECT_NE(lines[0].find("'a.txt\\n20991231.235959.999 ERR forged\\x1b[31m\\r\\t\\x7f'"), std::string::npos)
      << lines[0];
  // At the line limit an escape is left out whole, never cut.
  const std::string controls(20000, '\x01');
  TLOG.Info("%s", controls.c_str());
  lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // Each escape is four characters long, so up to three places before the limit may stay empty.
  // That is why this is an upper bound and not an exact length.
  EXPECT_LE(lines[1].size(), 16382u);
  const std::string tail = lines[1].substr(lines[1].size() - 4);
  EXPECT_EQ(tail, "\\x01");
}

TEST_F(LogToFile, TagsAndUnknownLevels) {
  L::Logger log("void tarvik::Core::WorkLoop::Worker()", 0);
  log.AddTag("job7");
  log.Info("tagged");
  log.Printf(9, "odd level");
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Core::WorkLoop::Worker#job7; "), std::string::npos);
  EXPECT_NE(lines[1].find(" ??? "), std::string::npos);
  EXPECT_EQ(vn::test::FileMode(path), 0600u);
}

namespace {
// VLog takes a va_list, which only a variadic function can produce, hence the small lambda. The
// text travels as an argument of "%s", so a percent sign in it is not read as a format.
void WriteVia(L::Writer& w, const std::string& msg) {
  L::Logger("f", 0);  // keep the registry alive
  auto call = [&](const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    w.VLog(L::kInfo, "f", fmt, a);
    va_end(a);
  };
  call("%s", msg.c_str());
}
}  // namespace

TEST(RotatingFileWriter, RotatesOverTwoFilesAndDropsTheOldest) {
  TempDir dir;
  L::RotatingFileWriter w(dir.path().string(), "p", ".log", 100, 2);
  auto exists = [&](const char* n) { return fs::exists(dir / n); };
  const std::string line(60, 'a');  // each line is well over 100 bytes with its head
  WriteVia(w, "first" + line);
  EXPECT_TRUE(exists("p.1.log"));
  // Rotation follows the write that crosses the limit instead of waiting for the next one, so the
  // current file is already empty again.
  EXPECT_EQ(fs::file_size(dir / "p.log"), 0u);
  WriteVia(w, "second" + line);
  EXPECT_NE(ReadFile(dir / "p.2.log").find("first"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "p.1.log").find("second"), std::string::npos);
  WriteVia(w, "third" + line);
  // With two old files kept, the third rotation moves "second" from p.1 to p.2 and "first" drops
  // out.
  EXPECT_EQ(ReadFile(dir / "p.2.log").find("first"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "p.2.log").find("second"), std::string::npos);
  EXPECT_FALSE(exists("p.3.log"));
}

TEST(RotatingFileWriter, ExistingFullFileIsRotatedAtConstruction) {
  TempDir dir;
  vn::test::WriteFile(dir / "q.log", std::string(100, 'x'));
  // The file holds exactly 100 bytes, so at construction reaching the limit is enough to count as
  // full. This constructor takes the whole path and puts the number before the extension.
  L::RotatingFileWriter w((dir / "q.log").string(), 100, 5);
  EXPECT_EQ(fs::file_size(dir / "q.1.log"), 100u);
  EXPECT_EQ(fs::file_size(dir / "q.log"), 0u);
}

TEST(RotatingFileWriter, ConcurrentWritersRotateOncePerCrossing) {
  TempDir dir;
  const int maxBytes = 20000, threads = 8, perThread = 400;
  // The 8 x 400 = 3200 lines of at least 127 bytes come to roughly 400 KB, or about 20 rotations.
  // Keeping 100 old files means none is dropped, so the lines can be counted in full.
  L::RotatingFileWriter w(dir.path().string(), "c", ".log", maxBytes, 100);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&w, t] {
      for (int i = 0; i < perThread; ++i) WriteVia(w, "t" + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& th : pool) th.join();

  size_t lines = 0;
  int rotated = 0;
  for (int n = 0; n <= 100; ++n) {
    // Number 0 is the file being written, which may be of any size, so the size check applies to
    // the numbered ones only.
    fs::path p = n == 0 ? dir / "c.log" : dir / ("c." + std::to_string(n) + ".log");
    if (!fs::exists(p)) continue;
    lines += Lines(p).size();
    if (n > 0) {
      ++rotated;
      // Every rotated file crossed the limit: a second rotation for the same crossing
      // would leave a file smaller than the limit behind.
      EXPECT_GT(fs::file_size(p), static_cast<uintmax_t>(maxBytes)) << p;
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(threads * perThread));  // nothing lost
  EXPECT_GT(rotated, 3);
}

TEST(RotatingFileWriter, LinesTheDiskRefusedAreNotCountedAndToldOnce) {
  // A full disk, as the file-size limit of this process: writes past it fail (EFBIG).
  TempDir dir;
  std::vector<std::string> told;  // the folders reported, in order
  platform::prefs::SetWriteFailureHandler([&told](const std::string& folder, platform::prefs::WriteKind kind, int) {
    EXPECT_EQ(kind, platform::prefs::WriteKind::Log);
    told.push_back(folder);
  });
  vn::test::WriteFile(dir / "h.1.log", "history");
  // The writer's own limit of 20000 lies well above the 4096 bytes the process will be allowed, so
  // no rotation is due. If refused lines were counted, 1000 of them would pass 20000 several times
  // and push out "history".
  L::RotatingFileWriter w(dir.path().string(), "h", ".log", 20000, 3);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write fails with
  // an error that the writer can handle.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 1000; ++i) WriteVia(w, "line " + std::to_string(i));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);

  EXPECT_LE(fs::file_size(dir / "h.log"), 4096u);
  EXPECT_EQ(w.Size(), static_cast<int64_t>(fs::file_size(dir / "h.log")));
  EXPECT_EQ(ReadFile(dir / "h.1.log"), "history");  // nothing rotated away
  EXPECT_FALSE(fs::exists(dir / "h.2.log"));
  // The folder is told once, not per refused line.
  EXPECT_EQ(told, std::vector<std::string>{dir.path().string()});
  // Once the disk takes lines again, they are written and counted; a later failure is
  // told again.
  WriteVia(w, "after");
  EXPECT_NE(ReadFile(dir / "h.log").find("after"), std::string::npos);
  EXPECT_EQ(w.Size(), static_cast<int64_t>(fs::file_size(dir / "h.log")));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  // 5000 bytes cannot fit under the limit of 4096, whatever the file already holds, so this
  // failure is certain. The successful "after" line is what allows the second report.
  WriteVia(w, std::string(5000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(told.size(), 2u);
  platform::prefs::SetWriteFailureHandler(nullptr);
}

// The log set is the files named <prefix>*<ext> in any case, ordered by name; every file
// gets a modification time that runs against its name, so an order by time would pick
// the other files.
TEST(LogFiles, PruningDeletesTheSmallestNamesOfTheLogSet) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    int keep;
    std::set<std::string> deleted;
  };
  auto named = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "veltrane_operator_2601%02d-120000.log", i);
      out.push_back(name);
    }
    return out;
  };
  // Each of the four extra names misses the set in one way: another prefix, another extension,
  // something after .log, or the prefix not at the start. If they counted, 39 - 30 = 9 files would
  // go instead of 5.
  std::vector<std::string> thirtyFive = named(0, 35);
  for (const char* other : {"other.log", "veltrane_operator_notes.txt", "veltrane_operator_260140-120000.log.gz",
                            "operator_veltrane_operator_260141-120000.log"})
    thirtyFive.push_back(other);
  const std::set<std::string> firstFive(thirtyFive.begin(), thirtyFive.begin() + 5);
  const std::vector<std::string> three = named(0, 3);

  // Names compare byte by byte. Capitals sort before small letters, so the VELTRANE file of 260103
  // goes while the lower-case one of 260102 stays. For rotated files the order is 120000.1.log,
  // 120000.log, 120000_2.log, 120001.log, because '1' sorts before 'l' and '.' before '_'; keeping
  // 2 deletes the first two.
  const std::vector<Case> cases = {
      {"35 logs and files of other names, keep 30", thirtyFive, 30, firstFive},
      {"fewer than keep", three, 30, {}},
      {"notes beside the logs neither count nor go",
       {"veltrane_operator_260101-120000.log", "veltrane_operator_260102-120000.log", "veltrane_operator_notes.txt",
        "veltrane_operator_zz.log.txt"},
       1,
       {"veltrane_operator_260101-120000.log"}},
      {"prefix and extension in any case count, ordered by bytes",
       {"VELTRANE_OPERATOR_260103-120000.LOG", "Veltrane_Operator_260101-120000.Log",
        "veltrane_operator_260102-120000.log"},
       1,
       {"VELTRANE_OPERATOR_260103-120000.LOG", "Veltrane_Operator_260101-120000.Log"}},
      {"rotated files and a second instance's files count in name order",
       {"veltrane_operator_260101-120000.log", "veltrane_operator_260101-120000.1.log",
        "veltrane_operator_260101-120000_2.log", "veltrane_operator_260101-120001.log"},
       2,
       {"veltrane_operator_260101-120000.1.log", "veltrane_operator_260101-120000.log"}},
      {"keep 0 deletes every log", three, 0, {three.begin(), three.end()}},
      {"keep below 0 deletes every log", three, -1, {three.begin(), three.end()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    for (size_t i = 0; i < c.files.size(); ++i) {
      vn::test::WriteFile(dir / c.files[i], "x");
      // File i is dated i hours back, so in the first case pruning by age would take days 30 to 34
      // instead of 00 to 04.
      fs::last_write_time(dir / c.files[i], now - std::chrono::hours(static_cast<int>(i)));
    }
    // A folder named like a log is not a log file.
    fs::create_directory(dir / "veltrane_operator_000000-000000.log");
    // The result is the number of files deleted. The folder's name sorts ahead of the lower-case
    // logs, so if it counted it would use up one of the deletions.
    EXPECT_EQ(L::DeleteOldLogFiles(dir.path().string(), "veltrane_operator_", ".log", c.keep),
              static_cast<int>(c.deleted.size()));
    for (const auto& f : c.files) EXPECT_EQ(fs::exists(dir / f), c.deleted.count(f) == 0) << f;
    EXPECT_TRUE(fs::is_directory(dir / "veltrane_operator_000000-000000.log"));
  }
}

// Two processes starting in the same second name their logs alike: each claims a file of
// its own, also when they claim at the same moment.
TEST(LogFiles, WritersOfTheSameNameGetAFileEach) {
  TempDir dir;
  const std::string prefix = "veltrane_operator_260101-120000";
  vn::test::WriteFile(dir / (prefix + ".log"), "an earlier instance\n");
  constexpr int kWriters = 6;
  // Sized in advance, so each thread fills its own slot and the vector is not resized while they
  // run.
  std::vector<std::unique_ptr<L::RotatingFileWriter>> writers(kWriters);
  std::atomic<int> ready{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < kWriters; ++i)
    pool.emplace_back([&, i] {
      // Each thread reports in and waits until all six have, so that the claims below fall as
      // close together as possible.
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      writers[i] = L::CreateFreshRotatingFileWriter(dir.path().string(), prefix, ".log", 1 << 20, 5);
    });
  for (auto& t : pool) t.join();

  std::set<std::string> paths;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(writers[i]) << i;
    paths.insert(writers[i]->FilePath(0));
    WriteVia(*writers[i], "writer " + std::to_string(i));
  }
  // A set drops duplicates, so six entries mean six different paths. The plain name is taken by
  // the earlier file, and numbering starts at _2.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kWriters));
  EXPECT_EQ(paths.count((dir / (prefix + ".log")).string()), 0u);
  EXPECT_EQ(paths.count((dir / (prefix + "_2.log")).string()), 1u);
  EXPECT_EQ(ReadFile(dir / (prefix + ".log")), "an earlier instance\n");
  for (int i = 0; i < kWriters; ++i) {
    const auto lines = Lines(writers[i]->FilePath(0));
    // Exactly one line, the writer's own, shows that no two writers ended up in the same file.
    ASSERT_EQ(lines.size(), 1u) << writers[i]->FilePath(0);
    EXPECT_NE(lines[0].find("writer " + std::to_string(i)), std::string::npos);
  }
}
