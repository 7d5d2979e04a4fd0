// The updater's parts below the shell: reading a signed feed, checking a package, the
// installation steps on a prefix and the HTTPS transfers. Every refusal leaves the
// installed version as it was: the same folders, the same current link, the same program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "hubmodule/shared/common/Config.h"
#include "platform/update/Download.h"
#include "platform/update/Install.h"
#include "platform/update/UpdateFeed.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/UpdateFixture.h"

namespace fs = std::filesystem;
namespace up = platform::update;
using namespace std::chrono_literals;

namespace {

// Stands in for the clock through kExpected, so the expiry cases give the same result on whatever
// day the tests run.
constexpr int64_t kNow = 1'900'000'000;

// A valid entry that the feed cases change one field at a time. It expires an hour after kNow, and
// its notes hold a line break and quotes, so JSON escaping has to survive signing and reading
// back.
up::FeedEntry SampleEntry() {
  up::FeedEntry e;
  e.version = "1.2.3";
  e.size = 1234;
  e.sha256 = std::string(64, 'a');
  e.url = "https://updates.example/pkg/1.2.3.tar.gz";
  e.notes = "Line one\nLine \"two\"";
  e.platform = "linux-x86_64";
  e.channel = "stable";
  e.expires = kNow + 3600;
  return e;
}

// What the reading program accepts in these cases.
const up::FeedExpectation kExpected{"linux-x86_64", "stable", kNow};

// The names in a folder, and where its current link points: what a refusal must not change.
std::string Snapshot(const fs::path& prefix) {
  // Directory iteration has no fixed order; the set sorts the names so that two snapshots of the
  // same folder compare equal.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(prefix)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + " ";
  // With an error code, a missing link gives an empty target, and the text then ends in "-> ",
  // where the other overload would throw.
  std::error_code ec;
  return out + "-> " + fs::read_symlink(prefix / up::kCurrentLink, ec).string();
}

// Runs a step in a child process: as an unprivileged user when this one is root (so
// folder modes bind it), and with a limit on the size of files it writes (a disk that
// fills up), as asked.
up::StepResult InChild(const std::function<up::StepResult()>& step, bool unprivileged, rlim_t fileLimit = 0) {
  // The child's result comes back through this pipe as one byte, '1' or '0', followed by the error
  // text. Files the step writes are on the real disk, so the parent can inspect them afterwards.
  int fds[2];
  if (::pipe(fds) != 0) return {false, "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // If either call fails, the child leaves without writing, which the parent reports as no
    // answer.
    if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // Passing the limit normally kills a process with SIGXFSZ. With the signal ignored, the write
    // fails with an error instead, also in programs the step starts, since an ignored signal stays
    // ignored across exec.
    if (fileLimit) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit l{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &l);
    }
    const auto r = step();
    const std::string msg = std::string(r.ok ? "1" : "0") + r.error;
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is read to its end before waitpid, so a long message cannot fill it and leave both
  // processes waiting. The end is seen because the parent closed its own writing side above.
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (msg.empty()) return {false, "the child ended without an answer"};
  // For example, "0no program" becomes {false, "no program"}.
  return {msg[0] == '1', msg.substr(1)};
}

}  // namespace

// Left-out parts count as zero, so 1.0 equals 1.0.0, and parts compare as numbers, so 1.0.9 comes
// before 1.0.10. Comparing text would get the second one wrong.
TEST(UpdateVersion, ParsesAndOrders) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.0", "1.0.0", 0}, {"1.0.9", "1.0.10", -1}, {"2", "1.99.99", 1}, {"1.0.1", "1.0.1.0", 0},
               {"0.0.0.1", "0.0.0.0", 1}};
  for (const auto& c : cases) {
    auto a = up::Version::Parse(c.a), b = up::Version::Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->compare(*b), c.order) << c.a << " vs " << c.b;
    // Swapping the sides must turn the sign, so an order that holds one way round only is caught
    // too.
    EXPECT_EQ(b->compare(*a), -c.order) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"", "1.", ".1", "1..2", "1.2.3.4.5", "v1", "1.-2", "1.2a", "1234567890", "1 .2", "+1"})
    EXPECT_FALSE(up::Version::Parse(bad)) << "'" << bad << "'";
}

TEST(UpdateFeed, SignedFeedReadsBackWithEveryField) {
  const auto key = vn::test::MakeSigningKey();
  // This key stands first in the list given to ReadFeed, so the reader has to go on to the second
  // one after the first does not match.
  const auto other = vn::test::MakeSigningKey();
  const auto entry = SampleEntry();
  const std::string feed = up::SignFeed(entry, key.privateKey);
  // Any trusted key may have signed it.
  const auto r = up::ReadFeed(feed, {other.publicKey, key.publicKey}, kExpected);
  ASSERT_EQ(r.error, up::FeedError::None) << up::FeedErrorText(r);
  EXPECT_EQ(r.entry->version, entry.version);
  EXPECT_EQ(r.entry->size, entry.size);
  EXPECT_EQ(r.entry->sha256, entry.sha256);
  EXPECT_EQ(r.entry->url, entry.url);
  EXPECT_EQ(r.entry->notes, entry.notes);
  EXPECT_EQ(r.entry->platform, entry.platform);
  EXPECT_EQ(r.entry->channel, entry.channel);
  EXPECT_EQ(r.entry->expires, entry.expires);
  EXPECT_EQ(up::DecodePublicKey(key.publicBase64), key.publicKey);
  EXPECT_FALSE(up::DecodePublicKey("c2hvcnQ="));
}

TEST(UpdateFeed, RefusesMalformedUnsignedAndTamperedFeeds) {
  const auto key = vn::test::MakeSigningKey();
  const auto stranger = vn::test::MakeSigningKey();
  const auto entry = SampleEntry();
  const std::string good = up::SignFeed(entry, key.privateKey);
  Json::Value parsed;
  std::istringstream in(good);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &parsed, nullptr));
  // Changes the JSON and keeps the old signature; a null value removes the field. The cases made
  // this way show which checks come before the signature's and which after it.
  auto with = [&](const char* field, Json::Value value) {
    Json::Value v = parsed;
    if (value.isNull()) v.removeMember(field);
    else v[field] = value;
    return Json::writeString(Json::StreamWriterBuilder(), v);
  };
  // Changes the entry and signs it again, so the signature holds and the changed field itself has
  // to be the reason for the refusal.
  auto resigned = [&](auto change) {
    up::FeedEntry e = entry;
    change(e);
    return up::SignFeed(e, key.privateKey);
  };
  // The expected errors fix the order of the checks. A field's form comes before the signature:
  // size as text gives BadField although the signature no longer fits. Platform and channel are
  // compared after it: a platform changed without signing again gives BadSignature, and
  // OtherPlatform is reported only for one that was signed.
  struct Case {
    std::string name, feed;
    up::FeedError error;
    std::string detail;
  } cases[] = {
      {"not json", "<html>oops</html>", up::FeedError::NotJson, ""},
      {"empty", "", up::FeedError::NotJson, ""},
      {"array", "[1,2]", up::FeedError::NotJson, ""},
      {"nested too deep", std::string(40, '[') + std::string(40, ']'), up::FeedError::NotJson, ""},
      {"trailing bytes", good + "{}", up::FeedError::NotJson, ""},
      {"too large", std::string(up::kMaxFeedBytes + 1, ' '), up::FeedError::TooLarge, ""},
      {"no version", with("version", Json::Value()), up::FeedError::MissingField, "version"},
      {"no size", with("size", Json::Value()), up::FeedError::MissingField, "size"},
      {"no signature", with("signature", Json::Value()), up::FeedError::MissingField, "signature"},
      {"size as text", with("size", "1234"), up::FeedError::BadField, "size"},
      {"negative size", with("size", -5), up::FeedError::BadField, "size"},
      {"fractional size", with("size", 12.5), up::FeedError::BadField, "size"},
      {"zero size", resigned([](auto& e) { e.size = 0; }), up::FeedError::BadField, "size"},
      {"huge size", resigned([](auto& e) { e.size = up::kMaxPackageBytes + 1; }), up::FeedError::BadField, "size"},
      {"bad version", resigned([](auto& e) { e.version = "1.2-beta"; }), up::FeedError::BadField, "version"},
      {"upper-case hash", resigned([](auto& e) { e.sha256 = std::string(64, 'A'); }), up::FeedError::BadField,
       "sha256"},
      {"short hash", resigned([](auto& e) { e.sha256 = std::string(63, 'a'); }), up::FeedError::BadField, "sha256"},
      {"plain http", resigned([](auto& e) { e.url = "http://updates.example/p"; }), up::FeedError::BadField, "url"},
      {"no host", resigned([](auto& e) { e.url = "https:///p"; }), up::FeedError::BadField, "url"},
      {"blank in url", resigned([](auto& e) { e.url = "https://a.example/p q"; }), up::FeedError::BadField, "url"},
      {"notes too long", resigned([](auto& e) { e.notes.assign(up::kMaxNotesBytes + 1, 'n'); }),
       up::FeedError::BadField, "notes"},
      {"notes not text", with("notes", 5), up::FeedError::BadField, "notes"},
      {"signature not base64 of 64 bytes", with("signature", "AAAA"), up::FeedError::BadField, "signature"},
      {"signed by a stranger", up::SignFeed(entry, stranger.privateKey), up::FeedError::BadSignature, ""},
      {"version raised after signing", with("version", "9.9.9"), up::FeedError::BadSignature, ""},
      {"url changed after signing", with("url", "https://evil.example/p"), up::FeedError::BadSignature, ""},
      {"notes changed after signing", with("notes", "other"), up::FeedError::BadSignature, ""},
      {"size changed after signing", with("size", 1235), up::FeedError::BadSignature, ""},
      // Whom the feed is for and until when: signed, and checked against this build.
      {"no platform", with("platform", Json::Value()), up::FeedError::MissingField, "platform"},
      {"no channel", with("channel", Json::Value()), up::FeedError::MissingField, "channel"},
      {"no expiry", with("expires", Json::Value()), up::FeedError::MissingField, "expires"},
      {"expiry as text", with("expires", "2030"), up::FeedError::BadField, "expires"},
      {"platform changed after signing", with("platform", "linux-aarch64"), up::FeedError::BadSignature, ""},
      {"channel changed after signing", with("channel", "beta"), up::FeedError::BadSignature, ""},
      {"expiry moved after signing", with("expires", Json::Int64(kNow + 999999)), up::FeedError::BadSignature, ""},
      {"signed for another platform", resigned([](auto& e) { e.platform = "linux-aarch64"; }),
       up::FeedError::OtherPlatform, "linux-aarch64"},
      {"signed for another channel", resigned([](auto& e) { e.channel = "beta"; }), up::FeedError::OtherChannel,
       "beta"},
      {"expired", resigned([](auto& e) { e.expires = kNow; }), up::FeedError::Expired, ""},
      {"platform with a line break", resigned([](auto& e) { e.platform = "linux\nx"; }), up::FeedError::BadField,
       "platform"},
  };
  // The expired case sets expires to exactly kNow, so a feed is already refused in the second it
  // names. A refused feed must also come back without an entry, so a caller cannot use fields that
  // failed a check.
  for (const auto& c : cases) {
    const auto r = up::ReadFeed(c.feed, {key.publicKey}, kExpected);
    EXPECT_EQ(r.error, c.error) << c.name << ": " << up::FeedErrorText(r);
    EXPECT_EQ(r.detail, c.detail) << c.name;
    EXPECT_FALSE(r.entry) << c.name;
    EXPECT_FALSE(up::FeedErrorText(r).empty());
  }
  // Without any key even the good feed is refused, and with an error of its own, not as a bad
  // signature.
  EXPECT_EQ(up::ReadFeed(good, {}, kExpected).error, up::FeedError::NoKey);
}

// Gives each test a fresh temporary folder with version 1.0.1 installed under opt. Package()
// builds new versions beside that prefix, not in it, so making a package never shows in a
// Snapshot. Tests then run an install step and compare the folder, the mark and the running
// program with what they were.
class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Traversable by the unprivileged user some cases run as.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    prefix = dir / "opt";
    fs::create_directories(prefix);
    vn::test::MakeStandInInstallation(prefix, "1.0.1");
    fs::permissions(prefix, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  // A package of a stand-in version (with extra bytes of padding when asked).
  up::FeedEntry Package(const std::string& version, const std::string& name, size_t padding = 0) {
    const fs::path src = dir / ("src-" + name);
    vn::test::MakeStandInVersion(src, version);
    if (padding) {
      std::string noise(padding, '\0');
      // Zeros would pack down to almost nothing. Taking bits 13 to 20 of a product makes
      // neighbouring bytes differ: the first three have the values 0, 187 and 119.
      for (size_t i = 0; i < padding; ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
      vn::test::WriteFile(src / "bin" / "data.bin", noise);
    }
    auto e = vn::test::PackFolder(src, dir / name, version, "https://u.example/" + name);
    // Others may read the package because InChild can run the installation as another user, who
    // would otherwise fail on opening it and not on the step under test.
    fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    return e;
  }
  std::string Marked() {
    std::string out;
    // A missing or unusable mark gives an empty text here, the same as one that names no version.
    // Every version is followed by a blank, hence the "1.0.1 " in the checks.
    for (const auto& v : up::MarkedVersions(prefix).value_or(std::vector<up::Version>{})) out += v.text() + " ";
    return out;
  }
  void ExpectUntouched(const std::string& before) {
    EXPECT_EQ(Snapshot(prefix), before);
    // Snapshot sees only the names at the top of the prefix, so the program is run as well to show
    // that the version's contents still work.
    EXPECT_EQ(vn::test::RunCurrent(prefix), "version 1.0.1");
  }
  vn::test::TempDir dir;
  fs::path prefix;
};

TEST_F(UpdateInstall, FindsThePrefixOnlyInAVersionFolderOfAnInstallation) {
  // The prefix is found from the program's own path, three levels up: prefix, version folder, bin,
  // program.
  EXPECT_EQ(up::InstallationPrefix(prefix / "1.0.1" / "bin" / "veltrane-operator"), prefix);
  EXPECT_EQ(up::CurrentVersion(prefix)->text(), "1.0.1");
  EXPECT_FALSE(up::InstallationPrefix(dir / "build" / "app" / "veltrane-operator"));
  EXPECT_FALSE(up::InstallationPrefix("/usr/bin/veltrane-operator"));
  EXPECT_FALSE(up::InstallationPrefix(prefix / "1.0.1" / "bin" / "other"));
  // The mark must name the version; a prefix without it is no installation of ours.
  vn::test::WriteFile(prefix / up::kMarkName, "version 1.0.2\n");
  // The mark now names 1.0.2 while the program lies in 1.0.1, so the path has the right shape but
  // the version is not vouched for.
  EXPECT_FALSE(up::InstallationPrefix(prefix / "1.0.1" / "bin" / "veltrane-operator"));
  fs::remove(prefix / up::kMarkName);
  EXPECT_FALSE(up::InstallationPrefix(prefix / "1.0.1" / "bin" / "veltrane-operator"));
  // Puts the mark back, so that the missing current link alone can cause the last refusal.
  vn::test::MakeStandInInstallation(prefix, "1.0.1");
  fs::remove(prefix / "current");
  EXPECT_FALSE(up::InstallationPrefix(prefix / "1.0.1" / "bin" / "veltrane-operator"));
}

TEST_F(UpdateInstall, InstallsSwitchesAndKeepsTheLastTwoVersions) {
  for (const char* v : {"1.0.2", "1.1.0", "2.0"}) {
    const auto e = Package(v, std::string("p-") + v);
    const auto r = up::InstallPackage(prefix, dir / (std::string("p-") + v), e);
    ASSERT_TRUE(r.ok) << v << ": " << r.error;
    EXPECT_EQ(vn::test::RunCurrent(prefix), std::string("version ") + v);
  }
  // The current one and the one before it; no staging folder, no temporary link; the mark
  // names what is there.
  EXPECT_EQ(Snapshot(prefix), ".veltrane-operator-installation 1.1.0 2.0 current -> 2.0");
  EXPECT_EQ(Marked(), "1.1.0 2.0 ");
}

TEST_F(UpdateInstall, PackageCheckHoldsSizeAndHash) {
  const auto e = Package("1.0.2", "p.tgz");
  EXPECT_TRUE(up::CheckPackage(dir / "p.tgz", e).ok);
  auto shorter = e, longer = e, otherHash = e;
  shorter.size -= 1;
  longer.size += 1;
  // Swapping between two hex digits makes the hash differ for certain while it keeps its form, so
  // the comparison has to refuse it.
  otherHash.sha256[0] = otherHash.sha256[0] == '0' ? '1' : '0';
  EXPECT_NE(up::CheckPackage(dir / "p.tgz", shorter).error.find("wrong size"), std::string::npos);
  EXPECT_NE(up::CheckPackage(dir / "p.tgz", longer).error.find("wrong size"), std::string::npos);
  EXPECT_NE(up::CheckPackage(dir / "p.tgz", otherHash).error.find("hash"), std::string::npos);
  // A file that is not there is a failed result, not an exception.
  EXPECT_FALSE(up::CheckPackage(dir / "missing", e).ok);
}

TEST_F(UpdateInstall, RefusalsLeaveTheInstalledVersionRunningAndUnchanged) {
  const std::string before = Snapshot(prefix);
  const auto good = Package("1.0.2", "good.tgz");
  // Signed and hashed, but not an archive; and an archive without the program.
  vn::test::WriteFile(dir / "garbage.tgz", std::string(4096, 'x'));
  // Size and hash are set to fit the garbage, so it passes the package check and the refusal has
  // to come from unpacking.
  auto garbage = good;
  garbage.size = 4096;
  garbage.sha256 = vn::test::Sha256OfFile(dir / "garbage.tgz");
  fs::create_directories(dir / "empty" / "doc");
  vn::test::WriteFile(dir / "empty" / "doc" / "readme", "no program here");
  const auto noProgram = vn::test::PackFolder(dir / "empty", dir / "noprog.tgz", "1.0.2", "https://u.example/x");
  auto wrongHash = good;
  wrongHash.sha256[5] = wrongHash.sha256[5] == 'f' ? 'e' : 'f';
  // The entry keeps the full size while the file on disk holds half of it.
  auto truncated = good;
  vn::test::WriteFile(dir / "half.tgz", vn::test::ReadFile(dir / "good.tgz").substr(0, good.size / 2));
  // Only the version in the entry changes; size and hash still fit good.tgz. 1.0 counts as 1.0.0
  // and so lies below the installed 1.0.1.
  auto equal = good, older = good;
  equal.version = "1.0.1";
  older.version = "1.0";
  struct Case {
    const char* name;
    fs::path package;
    up::FeedEntry entry;
    const char* error;
    // Cases that leave this out ask the real disk. The last case replaces it and reports twice the
    // package's size as free, which must still be too little, since the unpacked files need room
    // as well.
    up::FreeSpace free = up::FreeSpaceOf;
  } cases[] = {
      {"equal version", dir / "good.tgz", equal, "not newer"},
      {"older version", dir / "good.tgz", older, "not newer"},
      {"wrong hash", dir / "good.tgz", wrongHash, "hash"},
      {"truncated download", dir / "half.tgz", truncated, "wrong size"},
      {"not an archive", dir / "garbage.tgz", garbage, "could not be unpacked: gzip: stdin: not in gzip format"},
      {"no program inside", dir / "noprog.tgz", noProgram, "no program"},
      {"little free space", dir / "good.tgz", good, "free disk space",
       [size = good.size](const fs::path&) { return std::optional<uint64_t>(size * 2); }},
  };
  for (const auto& c : cases) {
    const auto r = up::InstallPackage(prefix, c.package, c.entry, c.free);
    EXPECT_FALSE(r.ok) << c.name;
    // The text is checked as well as the failure, because a case refused for some other reason
    // would prove nothing about the check it is named after.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    ExpectUntouched(before);
    EXPECT_EQ(Marked(), "1.0.1 ") << c.name;
  }
}

// Only a prefix scripts/install made and marked is changed, and only what its mark names.
TEST_F(UpdateInstall, AnUnmarkedPrefixOrAFolderOfTheUsersIsRefusedUntouched) {
  const auto good = Package("1.0.2", "good.tgz");
  // The folder has the name the new version needs, but the mark names only 1.0.1, so it counts as
  // the user's and must be neither replaced nor removed.
  fs::create_directories(prefix / "1.0.2");
  vn::test::WriteFile(prefix / "1.0.2" / "thesis.txt", "the user's");
  std::string before = Snapshot(prefix);
  auto r = up::InstallPackage(prefix, dir / "good.tgz", good);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("was not installed by this program"), std::string::npos) << r.error;
  ExpectUntouched(before);
  // The snapshot would look the same if the folder had been emptied or refilled, so the file
  // inside is read too.
  EXPECT_EQ(vn::test::ReadFile(prefix / "1.0.2" / "thesis.txt"), "the user's");
  EXPECT_EQ(Marked(), "1.0.1 ");

  fs::remove_all(prefix / "1.0.2");
  fs::remove(prefix / up::kMarkName);
  // Taken again, because the test itself has just removed the folder and the mark.
  before = Snapshot(prefix);
  r = up::InstallPackage(prefix, dir / "good.tgz", good);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("carries no mark"), std::string::npos) << r.error;
  ExpectUntouched(before);
  // A mark that is a link to a file elsewhere is no mark.
  vn::test::WriteFile(dir / "elsewhere", "version 1.0.1\n");
  fs::create_symlink(dir / "elsewhere", prefix / up::kMarkName);
  // The file behind the link holds a proper version line, so being a link is the one thing that
  // rules it out.
  EXPECT_FALSE(up::MarkedVersions(prefix));
}

// A package may hold regular files, folders and links inside itself; their modes are
// fixed whatever the archive and the umask say.
TEST_F(UpdateInstall, PackageContentsAreHeldToFilesFoldersAndLinksInsideWithFixedModes) {
  if (!vn::test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  fs::create_directories(dir / "outside");
  vn::test::WriteFile(dir / "outside" / "veltrane-operator", "#!/bin/sh\necho version outside\n");
  // The program outside can be run by anyone, so if an installation followed the link to it,
  // RunCurrent would answer "version outside" and not the version from before.
  fs::permissions(dir / "outside" / "veltrane-operator", fs::perms::all);
  // Members: (name, kind, mode, link target). Every package has a runnable program unless
  // its bin is a link.
  const std::string program = "('bin', 'dir', 0o777, ''), ('bin/veltrane-operator', 'file', 0o6777, ''),";
  // Creating a device node takes root, so for other users tar fails before the contents are looked
  // at, and the expected text differs. The target ../../x, read from share, climbs past the
  // version folder into the prefix, while ../bin/veltrane-operator stays inside it.
  struct Case {
    const char* name;
    std::string members;
    const char* error;  // nullptr: installs
  } cases[] = {
      {"fifo", program + "('share/pipe', 'fifo', 0o644, '')", "neither a file, a folder nor a link"},
      {"character device", program + "('share/null', 'chr', 0o666, '')",
       ::geteuid() == 0 ? "neither a file, a folder nor a link" : "could not be unpacked"},
      {"bin a link out", "('bin', 'sym', 0o777, '" + (dir / "outside").string() + "')", "leaves its folder"},
      {"link up and out", program + "('share', 'dir', 0o755, ''), ('share/up', 'sym', 0o777, '../../x')",
       "leaves its folder"},
      {"links inside, open modes", program +
           "('share', 'dir', 0o777, ''), ('share/notes', 'file', 0o666, ''), ('share/prog', 'sym', 0o777, "
           "'../bin/veltrane-operator'), ('share/here', 'sym', 0o777, '.')",
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets a version above 1.0.1, from 1.0.2 to 1.0.6, so none is refused as not newer.
    // Just the last one installs.
    const std::string version = "1.0." + std::to_string(2 + n++);
    const fs::path archive = dir / (version + ".tgz");
    // Writing the members by hand lets the archive hold a pipe or a device without creating one on
    // this machine. Regular files get a small script that prints the version; the other kinds have
    // no data.
    const std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "kinds = {'dir': tarfile.DIRTYPE, 'file': tarfile.REGTYPE, 'sym': tarfile.SYMTYPE, 'fifo': tarfile.FIFOTYPE,"
        " 'chr': tarfile.CHRTYPE}\n"
        "for name, kind, mode, target in [" + c.members + "]:\n"
        "  i = tarfile.TarInfo(name); i.type = kinds[kind]; i.mode = mode; i.linkname = target\n"
        "  data = b'#!/bin/sh\\necho version " + version + "\\n' if kind == 'file' else b''\n"
        "  if kind == 'chr': i.devmajor, i.devminor = 1, 3\n"
        "  i.size = len(data)\n"
        "  t.addfile(i, io.BytesIO(data))\n"
        "t.close()\n";
    vn::test::WriteFile(dir / "make.py", script);
    ASSERT_EQ(std::system(("python3 '" + (dir / "make.py").string() + "' '" + archive.string() + "'").c_str()), 0);
    up::FeedEntry e;
    e.version = version;
    e.size = fs::file_size(archive);
    e.sha256 = vn::test::Sha256OfFile(archive);
    e.url = "https://u.example/p";
    const std::string before = Snapshot(prefix);
    const std::string running = vn::test::RunCurrent(prefix);
    // With umask 0 the archive's open modes would be kept as they are.
    const auto r = InChild(
        [&] {
          ::umask(0);
          // The umask belongs to a whole process, so it is changed in the child, and the test
          // process keeps its own.
          return up::InstallPackage(prefix, archive, e);
        },
        false);
    if (c.error) {
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
      EXPECT_EQ(Snapshot(prefix), before) << c.name;
      EXPECT_EQ(vn::test::RunCurrent(prefix), running) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(vn::test::RunCurrent(prefix), "version " + version);
    auto mode = [&](const char* rel) {
      // The status is that of the path itself, without following a link. The mask keeps the set-id
      // bits along with the nine permission bits, so a leftover set-user bit would make the
      // comparison with 0755 fail.
      return static_cast<int>(fs::symlink_status(prefix / version / rel).permissions() & fs::perms::mask);
    };
    EXPECT_EQ(mode("bin"), 0755);
    EXPECT_EQ(mode("share"), 0755);
    EXPECT_EQ(mode("bin/veltrane-operator"), 0755);  // no set-id bits, not writable by others
    EXPECT_EQ(mode("share/notes"), 0644);
    EXPECT_TRUE(fs::is_symlink(prefix / version / "share" / "prog"));
  }
}

TEST_F(UpdateInstall, AFullDiskOrAnUnwritableFolderLeavesNothingBehind) {
  const std::string before = Snapshot(prefix);
  // One MiB of padding makes bin/data.bin sixteen times larger than the 64 KiB a file may reach in
  // the child below.
  const auto big = Package("1.0.2", "big.tgz", 1 << 20);
  // The disk fills up while unpacking: files stop growing at 64 KiB.
  auto r = InChild([&] { return up::InstallPackage(prefix, dir / "big.tgz", big); }, false, 64 * 1024);
  EXPECT_FALSE(r.ok);
  // tar's own words say why, not a guess.
  EXPECT_NE(r.error.find("could not be unpacked: "), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("bin/data.bin: Wrote only"), std::string::npos) << r.error;
  // Snapshot lists names that start with a dot too, so a staging folder left behind by the failed
  // unpacking would show here.
  ExpectUntouched(before);
  // The prefix cannot be written by the user installing.
  fs::permissions(prefix, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // Root may write whatever a folder's mode says, so the child gives up root for this step;
  // otherwise the installation would succeed.
  r = InChild([&] { return up::InstallPackage(prefix, dir / "big.tgz", big); }, true);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("cannot be written"), std::string::npos) << r.error;
  ExpectUntouched(before);
  // Once writable again, the same package installs.
  fs::permissions(prefix, fs::perms::owner_write, fs::perm_options::add);
  // Neither failure may leave anything that stands in the way of a later attempt with the same
  // file.
  r = up::InstallPackage(prefix, dir / "big.tgz", big);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(vn::test::RunCurrent(prefix), "version 1.0.2");
}

TEST_F(UpdateInstall, PruneKeepsCurrentAndItsPredecessorAndDropsLeftovers) {
  // With 1.0.1 current, its predecessor is 1.0.0. So 0.9 goes for being too old, and 1.0.3 goes
  // although it is newer than the current one.
  for (const char* v : {"0.9", "1.0.0", "1.0.3"}) vn::test::MakeStandInVersion(prefix / v, v);
  vn::test::WriteFile(prefix / up::kMarkName, "version 0.9\nversion 1.0.0\nversion 1.0.1\nversion 1.0.3\n");
  // What an interrupted installation leaves: a half-filled staging folder and, on the next line, a
  // partial download. Both carry a version in their names, unlike .staging-area and
  // .download-notes below.
  fs::create_directories(prefix / ".staging-1.0.3" / "bin");
  vn::test::WriteFile(up::DownloadPath(prefix, "1.0.3"), "half a package");
  // Not versions this program installed, nor its leftovers: the user's, kept.
  fs::create_directories(prefix / "notes");
  // A single number also parses as a version, as "2" does in the version test, so the name alone
  // must not decide that a folder may be removed.
  fs::create_directories(prefix / "2024");
  vn::test::MakeStandInVersion(prefix / "0.8", "0.8");
  vn::test::MakeStandInVersion(prefix / "0.9.0", "0.9.0");  // the same number as the marked 0.9, not its name
  vn::test::WriteFile(prefix / ".download-notes", "mine");
  vn::test::WriteFile(prefix / ".staging-area", "mine");
  up::PruneVersions(prefix);
  EXPECT_EQ(Snapshot(prefix),
            ".download-notes .staging-area .veltrane-operator-installation 0.8 0.9.0 1.0.0 1.0.1 2024 current notes -> 1.0.1");
  // The mark is rewritten along with the folders: the removed 0.9 and 1.0.3 are no longer named,
  // so folders of those names made later would not count as installed.
  EXPECT_EQ(Marked(), "1.0.0 1.0.1 ");
  // Without the mark nothing is removed at all.
  vn::test::MakeStandInVersion(prefix / "0.9", "0.9");
  // The 0.9 folder is back, so there would be something to remove if the missing mark did not
  // prevent it.
  fs::remove(prefix / up::kMarkName);
  const std::string before = Snapshot(prefix);
  up::PruneVersions(prefix);
  EXPECT_EQ(Snapshot(prefix), before);
}

// ---- HTTPS transfers against a real TLS server ------------------------------------------

class UpdateDownload : public ::testing::Test {
 protected:
  // One certificate authority serves the whole suite. It has to exist before the first SetUp,
  // which writes its root certificate and issues the server's.
  static void SetUpTestSuite() { ca = new vn::test::TestCA(); }
  void SetUp() override {
    if (!vn::test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    fs::create_directories(dir / "www");
    vn::test::WriteFile(dir / "root.pem", ca->Root().cert);
    options.caFile = (dir / "root.pem").string();
    body.resize(200 * 1024);
    // Seven times the index repeats every 256 bytes; the second term adds one for each block of
    // 512, so byte 0 is 0 and byte 512 is 1. A block that is lost or doubled therefore shows in
    // the comparison.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 9));
    vn::test::WriteFile(dir / "www" / "pkg", body);
    port = Start(ca->Leaf("localhost"), server, "trusted");
  }
  int Start(const vn::test::Issued& leaf, vn::test::Child& child, const std::string& tag) {
    // The server sends the intermediate certificate after its own, because the client's CA file
    // holds only the root and could not link the two otherwise.
    vn::test::WriteFile(dir / (tag + ".crt"), leaf.cert + ca->Intermediate().cert);
    vn::test::WriteFile(dir / (tag + ".key"), leaf.key);
    const auto out = dir / (tag + ".out");
    const int port = vn::test::StartPrintingPort(
        child, {"/usr/bin/python3", VN_UPDATE_SERVER, (dir / (tag + ".crt")).string(), (dir / (tag + ".key")).string(),
                (dir / "www").string()},
        out.string());
    // ADD_FAILURE is used because the ASSERT macros return without a value, which does not compile
    // in a function returning int. The test goes on with port 0.
    if (!port) ADD_FAILURE() << "the stand-in did not start: " << vn::test::ReadFile(out);
    return port;
  }
  std::string Url(const std::string& path, int p = 0) {
    // Port 0 means the server started in SetUp. The host name has to be localhost, the name its
    // certificate was issued for.
    return "https://localhost:" + std::to_string(p ? p : port) + path;
  }
  static vn::test::TestCA* ca;
  vn::test::TempDir dir;
  vn::test::Child server;
  up::FetchOptions options;
  std::string body;
  int port = 0;
};
vn::test::TestCA* UpdateDownload::ca = nullptr;

TEST_F(UpdateDownload, FetchesVerifiedAndBounded) {
  // The limit equals the body's length, which must still pass; one byte less, further down, must
  // not.
  auto r = up::FetchBytes(Url("/redirect/pkg"), body.size(), options);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, body);
  r = up::FetchBytes(Url("/files/pkg"), body.size() - 1, options);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("larger than expected"), std::string::npos) << r.error;
  r = up::FetchBytes(Url("/files/none"), 1000, options);
  EXPECT_NE(r.error.find("HTTP status 404"), std::string::npos) << r.error;
  // Plain http, also behind a redirect, is never fetched.
  EXPECT_FALSE(up::FetchBytes("http://localhost:" + std::to_string(port) + "/files/pkg", 1 << 20, options).ok);
  EXPECT_FALSE(up::FetchBytes(Url("/plain/pkg"), 1 << 20, options).ok);
  // A server this program does not trust (the system's store and the CA file decide).
  vn::test::Child impostor;
  // The certificate names localhost correctly, so the missing trust, not the name, has to be what
  // ends this transfer.
  const int other = Start(vn::test::TestCA::SelfSigned("localhost"), impostor, "impostor");
  r = up::FetchBytes(Url("/files/pkg", other), 1 << 20, options);
  EXPECT_FALSE(r.ok);
  auto noCa = options;
  // No file exists at this path. The server that was accepted above must now be refused, which
  // shows that its trust came from the CA file.
  noCa.caFile = (dir / "nothing.pem").string();
  EXPECT_FALSE(up::FetchBytes(Url("/files/pkg"), 1 << 20, noCa).ok);
  // A server that trickles its answer (never slow enough for the low-speed bound) is given
  // up at the whole transfer's bound.
  auto bounded = options;
  // The limit covers the whole transfer, so bytes that keep arriving do not extend it past 700 ms.
  bounded.totalTimeoutMs = 700;
  r = up::FetchBytes(Url("/slow/pkg"), 1 << 20, bounded);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("did not answer in time"), std::string::npos) << r.error;
}

TEST_F(UpdateDownload, DownloadIsHeldToItsSizeAndRemovedWhenItFails) {
  const fs::path file = dir / "pkg.part";
  uint64_t lastDone = 0;
  auto withProgress = options;
  // The amount done may never fall, and the total must be the size the caller expects. The
  // callback checks against the full body, so the cases with other sizes below use the plain
  // options.
  withProgress.progress = [&](uint64_t done, uint64_t total) {
    EXPECT_GE(done, lastDone);
    EXPECT_EQ(total, body.size());
    lastDone = done;
  };
  auto r = up::DownloadToFile(Url("/files/pkg"), file, body.size(), withProgress);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(vn::test::ReadFile(file), body);
  EXPECT_EQ(lastDone, body.size());
  // Only the owner may read or write the downloaded file.
  EXPECT_EQ(vn::test::FileMode(file), 0600u);

  struct Case {
    const char* name;
    std::string path;
    uint64_t size;
    const char* error;
  } cases[] = {
      {"truncated", "/truncated/pkg", body.size(), "ended early"},
      {"longer than signed", "/files/pkg", body.size() - 10, "larger than expected"},
      {"shorter than signed", "/files/pkg", body.size() + 10, "ended early"},
  };
  for (const auto& c : cases) {
    // In the first case the file of the successful download is still there, so a failing transfer
    // must also leave nothing of an earlier one at the same path.
    r = up::DownloadToFile(Url(c.path), file, c.size, options);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
  // A disk that fills up: the write fails and the partial file goes.
  const auto full = InChild(
      [&] {
        // InChild passes back just a flag and a text, so the download's result is reduced to those
        // two.
        const auto d = up::DownloadToFile(Url("/files/pkg"), file, body.size(), options);
        return up::StepResult{d.ok, d.error};
      },
      false, 16 * 1024);
  // The body is 200 KiB and a file may reach 16 KiB in the child, so writing fails well before the
  // transfer is over.
  EXPECT_FALSE(full.ok);
  EXPECT_NE(full.error.find("could not be saved"), std::string::npos) << full.error;
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(UpdateDownload, CancelEndsTheTransferAndRemovesTheFile) {
  std::atomic<bool> cancel{false};
  auto o = options;
  o.cancel = &cancel;
  // Atomic because the progress callback writes it while the canceller thread reads it.
  std::atomic<uint64_t> seen{0};
  o.progress = [&](uint64_t done, uint64_t) { seen = done; };
  std::thread canceller([&] {
    // Waits until 2048 bytes have arrived, so the cancel meets a transfer under way and not one
    // still connecting. After at most 3000 rounds of 10 ms, about half a minute, it cancels
    // anyway, so the join below cannot wait forever.
    for (int i = 0; i < 3000 && seen.load() < 2048; ++i) std::this_thread::sleep_for(10ms);
    cancel = true;
  });
  const auto r = up::DownloadToFile(Url("/slow/pkg"), dir / "slow.part", body.size(), o);
  canceller.join();
  EXPECT_FALSE(r.ok);
  // A cancelled transfer is told apart from a failed one, although ok is false for both.
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(fs::exists(dir / "slow.part"));
}
