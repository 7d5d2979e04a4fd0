/*
 * Checks the settings store and its typed keys, the JSON files behind them, the system information
 * readers and the platform helpers, using real files, sockets and processes. Many store tests
 * write by one route and read by another (Config, a separate Store object, the raw file or the
 * probe program), so a value held only in memory does not pass as saved. Tests that go through
 * Config share one folder, chosen by VN_CONFIG_HOME before the test bodies run, and what one test
 * stores there stays for the next. Tests of damaged files and failing disks open their own Store
 * on a folder of their own.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Platform.h"
#include "hubmodule/shared/common/Settings.h"
#include "platform/prefs/JsonText.h"
#include "platform/prefs/PrefsStore.h"
#include "platform/prefs/WriteFailures.h"
#include "platform/sysinfo/SysInfo.h"
#include "tests/support/FullDisk.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
namespace C = tarvik::Config;

namespace {

// The settings store of this test program lives in its own folder, chosen before the
// store is first used.
const vn::test::TempDir& ConfigHome() {
  // Created on the first call, so the initialiser of g_homeSet can use it while globals are still
  // being set up. Later calls return the same folder.
  static vn::test::TempDir dir;
  return dir;
}
// Only the side effect of this initialiser matters. It runs with the program's other globals,
// ahead of the test bodies, and the final argument 1 replaces a value inherited from the shell.
const bool g_homeSet = [] {
  ::setenv("VN_CONFIG_HOME", ConfigHome().path().c_str(), 1);
  return true;
}();

// Returns what the command printed to its standard output, read in blocks until fread gives 0. A
// failed popen gives an empty text and the exit status is dropped, so callers that need the status
// use std::system instead.
std::string RunCmd(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

// The second Store writes to the same folder and settings name that Config reads, which lets the
// test place JSON types of its choice under each key.
TEST(Config, ValueConversions) {
  // Values as another process would have stored them, with their own types.
  platform::prefs::Store other(platform::prefs::UserFolder(), "com.veltrane.operator");
  other.Set("t_text42", "42");
  other.Set("t_textabc", "abc");
  other.Set("t_real", 2.5);
  other.Set("t_whole_real", 3.0);
  other.Set("t_true", true);
  other.Set("t_int", 7);
  // The cast to 64 bits must come before the shift. The result, 1099511627776, does not fit a
  // 32-bit int, so GetInt has to answer with the fallback.
  other.Set("t_big", Json::Value(Json::Int64(1) << 40));

  struct IntCase {
    const char* key;
    int expected;
  } ints[] = {
      {"t_text42", 42}, {"t_textabc", 0}, {"t_real", -1}, {"t_whole_real", 3},
      {"t_true", 1},    {"t_int", 7},     {"t_big", -1},  {"t_absent", -1},
  };
  // The fallback -1 tells a refused value from one converted to 0: "abc" is a text and gives 0,
  // while 2.5 is not whole and gives -1. A whole real such as 3.0 is accepted as 3.
  for (const auto& c : ints) EXPECT_EQ(C::GetInt(c.key, -1, false), c.expected) << c.key;

  EXPECT_DOUBLE_EQ(C::GetDouble("t_real", 0, false), 2.5);
  EXPECT_DOUBLE_EQ(C::GetDouble("t_text42", 0, false), 42.0);
  EXPECT_DOUBLE_EQ(C::GetDouble("t_true", 0, false), 1.0);
  EXPECT_DOUBLE_EQ(C::GetDouble("t_absent", -4, false), -4.0);
  EXPECT_EQ(C::GetString("t_int", "def", false), "def");  // a number is not a text
  EXPECT_EQ(C::GetString("t_textabc", "def", false), "abc");
  EXPECT_TRUE(C::Has("t_true", false));
  EXPECT_FALSE(C::Has("t_absent", false));
}

// Each refused text breaks UTF-8 in its own way: a lead byte with nothing after it, a byte that
// UTF-8 does not use, an encoded surrogate (U+D800) and a two-byte form of '/', which fits in one.
// The last text has valid two-byte and four-byte characters and must come through unchanged.
TEST(Config, TextsThatAreNotUtf8StoreNothing) {
  C::SetString("latin1_value", "caf\xe9", false);
  C::SetString("bad_key_\xff", "x", false);
  C::SetString("surrogate", "\xed\xa0\x80", false);
  C::SetString("overlong", "\xc0\xaf", false);
  C::SetString("utf8_text", "caf\xc3\xa9 \xf0\x9f\x99\x82", false);
  platform::prefs::Store fresh(platform::prefs::UserFolder(), "com.veltrane.operator");  // reads the file
  for (const char* key : {"latin1_value", "bad_key_\xff", "surrogate", "overlong"}) {
    EXPECT_FALSE(C::Has(key, false)) << key;
    // Has looks through Config and fresh looks at what was saved, so a bad text may be neither
    // remembered nor written.
    EXPECT_FALSE(fresh.Get(key).has_value()) << key;
  }
  EXPECT_EQ(C::GetString("latin1_value", "def", false), "def");
  const auto text = fresh.Get("utf8_text");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->asString(), "caf\xc3\xa9 \xf0\x9f\x99\x82");
}

TEST(Config, DefaultsComeFromTheBundle) {
  EXPECT_TRUE(C::Has("upnp_flags", false));
  // The fallback passed here is 0, so 255 can only come from the defaults. Has also counts a key
  // that has just a default.
  EXPECT_EQ(C::GetInt("upnp_flags", 0, false), 255);
  EXPECT_EQ(C::GetString("chat_url", "", false), "/chat/socket.io/");
  EXPECT_EQ(C::GetInt("quality_max_level", 0, true), 100);
  C::SetInt("upnp_rechecks", 5, false);  // a stored value wins over the default
  EXPECT_EQ(C::GetInt("upnp_rechecks", 0, false), 5);
}

// The typed keys: the defaults the callers rely on come from the defaults file (a value
// stored as another kind falls back to it too), and each key is written to and read from
// the scope it names (Process: machine-wide exactly when running as root).
TEST(Settings, KeysReadTheirDefaultsAndKeepTheirScope) {
  namespace S = tarvik::Settings;
  const bool root = tarvik::Platform::IsRoot();
  struct TextCase {
    S::TextKey key;
    S::Scope scope;
    const char* def;
  };
  for (const auto& c : {TextCase{S::kServerHost, S::Scope::Process, "connect.veltrane.net"},
                        TextCase{S::kChatPort, S::Scope::Process, "443"},
                        TextCase{S::kHubPort, S::Scope::Process, "443"},
                        TextCase{S::kHubUrl, S::Scope::Process, "/internal/hub/"},
                        TextCase{S::kP2pPort, S::Scope::Process, "5000"},
                        TextCase{S::kStunAddr, S::Scope::Process, "stun.veltrane.net:3478"},
                        TextCase{S::kTlsCaFile, S::Scope::Process, ""},
                        TextCase{S::kWebHost, S::Scope::User, "www.veltrane.net"},
                        TextCase{S::kLoginError, S::Scope::Process, ""}}) {
    SCOPED_TRACE(c.key.name);
    EXPECT_EQ(c.key.scope, c.scope);
    // Worked out here from the table and the user id rather than taken from S::AnyUser, so that
    // the next line can check that function against it.
    const bool anyUser = c.scope == S::Scope::Process && root;
    EXPECT_EQ(S::AnyUser(c.key.scope), anyUser);
    // Must come before the writes below, since a stored text would hide the default.
    EXPECT_EQ(S::Get(c.key), c.def);
    C::SetInt(c.key.name, 8443, anyUser);  // not a text: the default still counts
    EXPECT_EQ(S::Get(c.key), c.def);
    S::Set(c.key, "set.example");
    EXPECT_EQ(C::GetString(c.key.name, "", anyUser), "set.example");
    EXPECT_EQ(S::Get(c.key), "set.example");
    // The other scope keeps its own value.
    C::SetString(c.key.name, "other.example", !anyUser);
    EXPECT_EQ(S::Get(c.key), "set.example");
  }
  struct IntCase {
    S::IntKey key;
    S::Scope scope;
    int def;
  };
  for (const auto& c : {IntCase{S::kQcBackendPort, S::Scope::Process, 443},
                        IntCase{S::kGuiLogLevel, S::Scope::User, 3},
                        IntCase{S::kGuiLogLast, S::Scope::User, 30},
                        IntCase{S::kAutoAdjustQuality, S::Scope::Process, 1},
                        IntCase{S::kQualityMinLevel, S::Scope::User, 10},
                        IntCase{S::kUpnpLeaseTime, S::Scope::User, 3600},
                        IntCase{S::kQcClientId, S::Scope::Process, 0}}) {
    SCOPED_TRACE(c.key.name);
    EXPECT_EQ(c.key.scope, c.scope);
    const bool anyUser = c.scope == S::Scope::Process && root;
    EXPECT_EQ(S::Get(c.key), c.def);
    EXPECT_EQ(S::Default(c.key), c.def);
    // 77 differs from each default in the table, so reading it back proves that the stored value
    // was used.
    S::Set(c.key, 77);
    EXPECT_EQ(C::GetInt(c.key.name, 0, anyUser), 77);
    EXPECT_EQ(S::Get(c.key), 77);
  }
}

TEST(Config, ScopesAreSeparateAndPrivate) {
  C::SetString("scoped", "user", false);
  C::SetString("scoped", "machine", true);
  C::SetDouble("ratio", 0.25, false);
  EXPECT_EQ(C::GetString("scoped", "", false), "user");
  EXPECT_EQ(C::GetString("scoped", "", true), "machine");
  EXPECT_DOUBLE_EQ(C::GetDouble("ratio", 0, false), 0.25);
  EXPECT_FALSE(C::Has("ratio", true));

  // Both scopes live under VN_CONFIG_HOME: the user file directly in it, the machine-wide one in
  // its "system" subfolder. The modes checked below leave access to the owner alone.
  const fs::path user = ConfigHome().path() / "com.veltrane.operator.json";
  const fs::path machine = ConfigHome().path() / "system" / "com.veltrane.operator.json";
  EXPECT_EQ(vn::test::FileMode(user), 0600u);
  EXPECT_EQ(vn::test::FileMode(machine), 0600u);
  EXPECT_EQ(vn::test::FileMode(machine.parent_path()), 0700u);
}

TEST(Config, TwoInstancesInTwoFoldersKeepApart) {
  vn::test::TempDir second;
  C::SetString("node_id", "first-node", false);
  const std::string probe = CONFIG_PROBE;
  // The assignment in front of the command changes the variable for the probe only; this process
  // keeps its own folder.
  const std::string other = "VN_CONFIG_HOME=" + second.path().string() + " " + probe;
  const std::string same = "VN_CONFIG_HOME=" + ConfigHome().path().string() + " " + probe;

  EXPECT_EQ(RunCmd(other + " get node_id"), "<none>");
  ASSERT_EQ(std::system((other + " set node_id second-node").c_str()), 0);
  EXPECT_EQ(RunCmd(other + " get node_id"), "second-node");
  EXPECT_EQ(C::GetString("node_id", "", false), "first-node");

  // A write by another process on the same folder is seen at the next read, and keys
  // it did not touch survive its write.
  C::SetString("p2p_port", "5001", false);
  // The probe starts after p2p_port was saved. It has to merge its one key into the file as it
  // stands, and this process has to notice the change instead of answering from what it read
  // earlier.
  ASSERT_EQ(std::system((same + " set node_id changed").c_str()), 0);
  EXPECT_EQ(C::GetString("node_id", "", false), "changed");
  EXPECT_EQ(C::GetString("p2p_port", "", false), "5001");
}

TEST(Config, UnwritableFolderKeepsNothingOnDisk) {
  vn::test::TempDir dir;
  fs::path file = dir / "blocker";
  vn::test::WriteFile(file, "x");
  platform::prefs::Store s(file / "sub", "d");  // parent is a file: cannot be created
  EXPECT_FALSE(s.Set("k", 1));
}

// A settings folder on a full disk: the new value is not saved, the file keeps the earlier
// settings and no temporary file stays behind; the folder is told once, and again only
// after a write there succeeded.
TEST(Config, FullDiskKeepsTheEarlierSettingsAndIsToldOnce) {
  vn::test::TempDir dir;
  const fs::path folder = dir / "settings";
  vn::test::FullDisk disk(folder);
  // The steps run inside Run, and a non-empty text coming back becomes the skip message at the end
  // of the test. An ASSERT in the lambda leaves only the lambda.
  const std::string skip = disk.Run([&] {
    std::vector<std::string> told;
    platform::prefs::SetWriteFailureHandler([&told](const std::string& f, platform::prefs::WriteKind kind, int error) {
      EXPECT_EQ(kind, platform::prefs::WriteKind::Settings);
      EXPECT_EQ(error, ENOSPC);
      told.push_back(f);
    });
    platform::prefs::Store store(folder, "d");
    ASSERT_TRUE(store.Set("kept", 1));
    // Taken while there is still room, as the reference for comparing the file byte for byte after
    // the two failed writes.
    const std::string before = vn::test::ReadFile(folder / "d.json");
    disk.Fill();
    EXPECT_FALSE(store.Set("new", 2));
    EXPECT_FALSE(store.Set("new", 3));
    EXPECT_EQ(vn::test::ReadFile(folder / "d.json"), before);
    EXPECT_FALSE(fs::exists(folder / "d.json.tmp"));
    EXPECT_EQ(store.Get("new").value_or(0).asInt(), 3);  // this process still sees its choice
    // Two writes failed, yet one report was made, and it names the folder rather than the file.
    EXPECT_EQ(told, std::vector<std::string>{folder.string()});

    disk.Free();
    // This success arms the report again, so the failed write of 5 below brings the count to 2.
    EXPECT_TRUE(store.Set("new", 4));
    EXPECT_NE(vn::test::ReadFile(folder / "d.json").find("\"new\" : 4"), std::string::npos);
    disk.Fill();
    EXPECT_FALSE(store.Set("new", 5));
    EXPECT_EQ(told.size(), 2u);
    // The handler refers to told, which ends with this lambda, so it has to be taken off here.
    platform::prefs::SetWriteFailureHandler(nullptr);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A JSON text nested deeper than the parser's own limit, yet only about 2 KB long.
std::string DeeplyNested(int levels) {
  // Three levels give {"a":[[[]]]}. With 1001 levels the text is 5 + 2002 + 1 = 2008 bytes long.
  return "{\"a\":" + std::string(size_t(levels), '[') + std::string(size_t(levels), ']') + "}";
}

// The files beside `file` that hold a damaged copy of it.
std::vector<fs::path> KeptCopies(const fs::path& file) {
  // rfind with start 0 tests for a prefix: for d.json it is "d.json.damaged-". The order of a
  // directory listing is unspecified, so callers use index 0 only after checking that there is
  // exactly one copy.
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST(Config, DamagedFileIsKeptAsideAndNeverThrows) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"syntax error", "{\"kept\": 1,, \"other\": 2}"},
      {"nested past the parser's limit", DeeplyNested(1001)},
      {"not an object", "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vn::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path file = dir / "d.json";
    vn::test::WriteFile(file, c.text);
    ::chmod(file.c_str(), 0644);

    platform::prefs::Store store(dir.path(), "d");
    // The first case does contain "kept": 1 ahead of its error. Nothing is salvaged from a text
    // that fails to parse.
    EXPECT_FALSE(store.Get("kept").has_value());
    auto kept = KeptCopies(file);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(vn::test::ReadFile(kept[0]), c.text);
    // The file was given mode 0644 above, so 0600 shows that the copy was closed to other users.
    EXPECT_EQ(vn::test::FileMode(kept[0]), 0600u);

    // The store starts from the defaults; the damaged copy stays as it was.
    EXPECT_TRUE(store.Set("new", 1));
    EXPECT_EQ(store.Get("new").value_or(0).asInt(), 1);
    EXPECT_EQ(vn::test::ReadFile(kept[0]), c.text);
    // A folder that existed keeps its mode.
    EXPECT_EQ(vn::test::FileMode(dir.path()), 0755u);
  }
}

TEST(Config, DamagedFileFoundByAWriteIsKeptToo) {
  vn::test::TempDir dir;
  const fs::path file = dir / "d.json";
  vn::test::WriteFile(file, "{\"a\": 1,");
  platform::prefs::Store store(dir.path(), "d");
  // No read comes first here, so the write itself meets the cut-off text. It must set the file
  // aside before saving, and still succeed.
  EXPECT_TRUE(store.Set("b", 2));
  ASSERT_EQ(KeptCopies(file).size(), 1u);
  EXPECT_EQ(vn::test::ReadFile(KeptCopies(file)[0]), "{\"a\": 1,");
  // A second damage on the same second gets a name of its own.
  vn::test::WriteFile(file, "oops");
  platform::prefs::Store again(dir.path(), "d");
  EXPECT_FALSE(again.Get("b").has_value());
  EXPECT_EQ(KeptCopies(file).size(), 2u);
}

TEST(Config, JsonTextsNeverThrow) {
  Json::Value out;
  std::string why;
  EXPECT_FALSE(platform::prefs::ParseJsonObject(DeeplyNested(5000), out, &why));
  EXPECT_FALSE(why.empty());
  // After a failure the output is an empty object, not null or half filled, so a caller can go on
  // with it.
  EXPECT_TRUE(out.isObject() && out.empty());
  EXPECT_TRUE(platform::prefs::ParseJsonObject(DeeplyNested(100), out));
}

TEST(SysInfo, OsReleaseAndMachineId) {
  vn::test::TempDir dir;
  vn::test::WriteFile(dir / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n# c\nID=debian\n");
  auto rel = platform::sysinfo::ReadOsRelease(dir / "os-release");
  EXPECT_EQ(rel["PRETTY_NAME"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(rel["VERSION_ID"], "12");
  EXPECT_EQ(rel["ID"], "debian");

  vn::test::WriteFile(dir / "machine-id", "0123456789abcdef0123456789abcdef\n");
  // The line end is dropped, and the 32 hex digits are put in upper case and grouped 8-4-4-4-12.
  EXPECT_EQ(platform::sysinfo::ReadMachineIdAsUuid(dir / "machine-id").value_or(""),
            "01234567-89AB-CDEF-0123-456789ABCDEF");
  vn::test::WriteFile(dir / "bad-id", "xyz\n");
  EXPECT_FALSE(platform::sysinfo::ReadMachineIdAsUuid(dir / "bad-id"));
}

TEST(Platform, FoldersAndAnswers) {
  vn::test::TempDir dir;
  // Data and state folders point to the same place, which is why the logs folder turns up inside
  // the VN2 folder of the first check. Nothing else here creates them, so the calls do.
  vn::test::ScopedEnv data("XDG_DATA_HOME", dir.path().string());
  vn::test::ScopedEnv state("XDG_STATE_HOME", dir.path().string());
  EXPECT_EQ(tarvik::Platform::GetAppSupportDir(false), (dir / "VN2").string());
  EXPECT_TRUE(fs::is_directory(dir / "VN2"));
  EXPECT_EQ(tarvik::Platform::GetLogsDir(false), (dir / "VN2" / "logs").string());
  EXPECT_TRUE(fs::is_directory(dir / "VN2" / "logs"));
  {
    // VN_LOG_DIR is used as it stands, with no VN2 or logs added, and it wins for both values of
    // the flag.
    vn::test::ScopedEnv logs("VN_LOG_DIR", (dir / "run-logs").string());
    EXPECT_EQ(tarvik::Platform::GetLogsDir(true), (dir / "run-logs").string());
    EXPECT_EQ(tarvik::Platform::GetLogsDir(false), (dir / "run-logs").string());
  }

  EXPECT_EQ(tarvik::Platform::GetProductVersion().find('.') != std::string::npos, true);
  EXPECT_EQ(tarvik::Platform::GetOSName(), "Linux");
  EXPECT_FALSE(tarvik::Platform::GetHostname().empty());
  EXPECT_EQ(tarvik::Platform::GetUserAgent().rfind("Tarvik/", 0), 0u);
}

TEST(Platform, SocketOwnerFindsThePeerProcess) {
  // A local TCP connection inside this process: the owner of the other end is us.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0, so the kernel picks a free one. getsockname then reads it back into a for
  // the connect below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, so connect can return before accept
  // is called and one thread is enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int server = ::accept(listener, nullptr, nullptr);
  pid_t pid = 0;
  tarvik::Platform::GetSocketOwner(server, pid);
  EXPECT_EQ(pid, ::getpid());
  ::close(client);
  ::close(server);
  ::close(listener);
}

TEST(Platform, SiblingProcessRunsWithoutAShell) {
  vn::test::TempDir dir;
  // A shell would split this name at the semicolon and run a second command that creates "x".
  const fs::path marker = dir / "a;touch x";
  ASSERT_TRUE(tarvik::Platform::LaunchSiblingProcess(::getpid(), "/usr/bin/touch", {marker.string()}));
  // The launch does not wait for the program, so the file is polled for up to 200 x 10 ms, about 2
  // seconds.
  for (int i = 0; i < 200 && !fs::exists(marker); ++i) ::usleep(10000);
  EXPECT_TRUE(fs::exists(marker));  // the argument reached the program as one word
  EXPECT_FALSE(fs::exists(dir / "x"));
  // Collects children that have already ended, without blocking for others.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // This number is above the highest process id Linux hands out (4194304), so there is no process
  // to be a sibling of.
  EXPECT_FALSE(tarvik::Platform::LaunchSiblingProcess(999999999, "/bin/true", {}));
}
