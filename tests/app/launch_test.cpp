// Launch links: grammar, parameter checks, the processing paths and the start-up order.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegateState.h"
#include "app/LaunchFlow.h"
#include "app/LaunchUrl.h"
#include "tests/support/ShellRecorders.h"
#include "tests/support/TempDir.h"

using namespace vn::app;
using vn::test::RecordingTarget;

namespace {

// Checks launch links from the text up to the start-up sequence. The first tests call the parsing
// functions directly; the later ones run ProcessLaunchUrl and RunLaunchSources against recorders
// that turn calls into strings, so comparing the lists fixes the order and the arguments together.
// AppDelegateState carries the token, client and last link from one call to the next, and several
// cases depend on what an earlier link left there. The last test reads a real extended attribute
// from a temporary file.
TEST(LaunchUrl, QueryOfEachForm) {
  // The host of a builds link, port included, is appended as the last "server" parameter. Since
  // the first occurrence of a name wins, a "server" already in the query takes precedence over
  // that host. No value means the text is no launch link.
  struct Case {
    const char* text;
    std::optional<std::string> query;
  } cases[] = {
      {"veltrane://?token=T&request_id=7", "?token=T&request_id=7"},
      {"veltrane://token=T&request_id=7", "token=T&request_id=7"},
      {"token=T&client_id=1", "token=T&client_id=1"},
      {"https://h.example:8443/builds/?token=T&request_id=1", "?token=T&request_id=1&server=h.example:8443"},
      {"https://h.example/builds", std::nullopt},         // no query
      {"https://h.example/dl/?token=T", std::nullopt},    // no "/builds"
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchQuery(c.text), c.query) << c.text;
}

// A missing parameter and an empty one both read as an empty string, so "?other=1" and
// "?request_id=" look alike to the caller, and later checks have to treat empty as not given.
TEST(LaunchUrl, ParameterExtraction) {
  struct Case {
    const char* query;
    const char* name;
    const char* value;
  } cases[] = {
      {"?token=abc&request_id=7", "token", "abc"},
      {"server=s.example&token=T", "server", "s.example"},     // at the start of the query
      {"token=a#b&x=1", "token", "a#b"},                       // "#" stays at the start
      {"?x=1&token=a#b", "token", "a"},                        // ... but ends a delimited value
      {"?xtoken=1&token=2", "token", "2"},                     // whole names only
      {"?token=1&token=2", "token", "1"},                      // first occurrence wins
      {"?server=mine&server=theirs", "server", "mine"},
      {"?token=a%2Bb+c", "token", "a+b+c"},                    // "+" stays, %2B decodes
      {"?token=%zz%4", "token", "%zz%4"},                      // bad escapes kept
      {"?request_id=", "request_id", ""},
      {"?other=1", "token", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetUrlParam(c.query, c.name), c.value) << c.query;
}

// Leading blanks, a sign and zeros are accepted and reading stops at the first other character, so
// " 12abc" gives 12. Text without digits has no value, and a number outside 32 bits is rejected
// instead of clamped: 2147483647 passes, 2147483648 does not.
TEST(LaunchUrl, DecimalReading) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"12", 12},          {"0012", 12}, {" 12abc", 12}, {"-4", -4}, {"+3", 3},
      {"abc", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483648", INT32_MIN},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.value) << c.text;
}

// The client id must be positive, and the request id must be present but may be 0. The node id may
// be missing or empty, otherwise it must not be negative. A server, if given, needs a plain host,
// and a port after the colon must be there and not be 0.
TEST(LaunchUrl, ChecksAndModes) {
  auto params = [](const std::string& q) { return LaunchParams::FromQuery(q); };
  // Has no client id on purpose: the row with an empty extra shows that a token and a request id
  // alone are not enough.
  const std::string base = "?token=T&request_id=7";
  struct Case {
    std::string extra;
    bool valid;
  } cases[] = {
      {"&client_id=12", true},         {"&client_id=012&client_nid=", true},
      {"&client_id=12&client_nid=0", true},
      {"&client_id=0", false},         {"&client_id=-4", false},  {"&client_id=abc", false},
      {"", false},                     {"&client_id=12&client_nid=-1", false},
      {"&client_id=12&client_nid=x", false}, {"&client_id=3000000000", false},
      {"&client_id=12&server=h.example:443", true}, {"&client_id=12&server=[::1]:8", true},
      {"&client_id=12&server=h/evil", false}, {"&client_id=12&server=h:0", false},
      {"&client_id=12&server=h:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(params(base + c.extra).sessionFieldsValid(), c.valid) << c.extra;
  EXPECT_FALSE(params("?token=T&client_id=1").sessionFieldsValid());  // no request id
  EXPECT_TRUE(params("?token=T&request_id=0&client_id=1").sessionFieldsValid());

  // Quick mode wants the exact text "1". "01" is refused although it would read as the number 1.
  for (auto [q, quick] : {std::pair{"quick=1", true}, {"quick=true", false}, {"quick=01", false}, {"quick=", false}})
    EXPECT_EQ(params(std::string("?") + q).quickMode(), quick) << q;
  // Demo mode goes by the number instead: 2 switches it on, while 0, an empty value and a word
  // leave it off.
  for (auto [d, demo] : {std::pair{"demo=0", false}, {"demo=2", true}, {"demo=", false}, {"demo=yes", false}})
    EXPECT_EQ(params(std::string("?") + d).demoMode(), demo) << d;
}

// Parameter reading stops at the first token, but masking has to cover later ones too, or a second
// token in the same link would reach the log. The value ends at "&" or "#", and the name must
// match whole, so "mytoken" stays readable.
TEST(LaunchUrl, TokenMaskedInLogs) {
  EXPECT_EQ(MaskToken("veltrane://?token=S3cr&client_id=1"), "veltrane://?token=***&client_id=1");
  EXPECT_EQ(MaskToken("veltrane://token=S3cr"), "veltrane://token=***");
  EXPECT_EQ(MaskToken("token=a&x=1&token=b#f"), "token=***&x=1&token=***#f");
  EXPECT_EQ(MaskToken("?mytoken=visible"), "?mytoken=visible");
}

// The attribute may hold a bare token or a ready query. "T" gets the "token=" name put before it,
// while a text that already has the name is just placed behind the scheme.
TEST(LaunchUrl, AttributeUrl) {
  EXPECT_EQ(AttributeLaunchUrl("T"), "veltrane://?token=T");
  EXPECT_EQ(AttributeLaunchUrl("token=T&request_id=1"), "veltrane://?token=T&request_id=1");
}

TEST(LaunchUrl, AllowedServers) {
  // The last two entries are degenerate. If "*." were taken as an empty suffix or "" as a name
  // that fits, refused rows such as "[::2]" and the empty server would pass.
  const std::vector<std::string> allowed = {"*.veltrane.net", "localhost", "[::1]", "10.1.2.3", "*.", ""};
  struct Case {
    const char* server;
    bool allowed;
  } cases[] = {
      {"connect.veltrane.net", true},        {"CONNECT.Veltrane.NET.", true},  {"veltrane.net:443", true},
      {"a.b.veltrane.net:8443", true},       {"localhost:4443", true},         {"[::1]:9", true},
      {"10.1.2.3", true},                    {"evilveltrane.net", false},      {"veltrane.net.evil.example", false},
      {"127.0.0.2:4443", false},             {"localhost.evil.example", false}, {"[::2]", false},
      {"10.1.2.30", false},                  {"", false},                      {"veltrane.net/x", false},
      {"a%2eveltrane.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedServer(c.server, allowed), c.allowed) << c.server;
  // An empty list refuses every server; it does not mean that there is no restriction. A lone "*"
  // in the next check is no wildcard for everything either.
  EXPECT_FALSE(IsAllowedServer("connect.veltrane.net", {}));
  EXPECT_FALSE(IsAllowedServer("x.example", {"*"}));
}

using Calls = std::vector<std::string>;

// With a connection, token and client pick the path: both unchanged only connects the node, the
// same token with client 13 instead of 12 tries a relogin, and another token starts anew. A
// refused relogin falls back to a full start. Selecting and the second reload follow only when the
// link names a node.
TEST(LaunchFlow, ProcessingPaths) {
  struct Case {
    const char* name;
    const char* url;
    bool connected;
    std::string token, clientId;
    bool reloginOk;
    bool result;
    Calls calls;
  } cases[] = {
      {"start", "veltrane://?token=T&request_id=7&client_id=12&client_nid=3", false, "", "", true, true,
       {"reload", "startup T 7 12 3", "select 12 3", "reload"}},
      {"start without node", "veltrane://?token=T&request_id=7&client_id=12", false, "", "", true, true,
       {"reload", "startup T 7 12 "}},
      {"quick link", "veltrane://server=q.example&token=T&client_id=5&request_id=0&quick=1", false, "", "", true,
       true, {"reset", "storeServer q.example", "startup T 0 5  quick"}},
      {"node again", "veltrane://?token=T&request_id=7&client_id=12&client_nid=3", true, "T", "12", true, true,
       {"reload", "front", "connectNode 7 12 3", "select 12 3", "reload"}},
      {"relogin", "veltrane://?token=T&request_id=8&client_id=13&client_nid=4", true, "T", "12", true, true,
       {"reload", "relogin 8 13 4", "front", "select 13 4", "reload"}},
      {"relogin refused", "veltrane://?token=T&request_id=8&client_id=13&client_nid=4", true, "T", "12", false, true,
       {"reload", "relogin 8 13 4", "startup T 8 13 4", "select 13 4", "reload"}},
      {"other token", "veltrane://?token=U&request_id=8&client_id=12", true, "T", "12", true, true,
       {"reload", "startup U 8 12 "}},
      {"no token", "veltrane://?request_id=8&client_id=12", false, "", "", true, false, {"error invalid_param"}},
      {"bad client", "veltrane://?token=T&request_id=8&client_id=0", false, "", "", true, false,
       {"error invalid_param"}},
      {"bad quick client", "veltrane://?token=T&request_id=8&client_id=x&quick=1", false, "", "", true, false,
       {"error invalid_param"}},
      {"builds link refused", "https://h/nothing?token=T", false, "", "", true, false, {}},
      {"server not allowed", "veltrane://?server=127.0.0.2:4443&token=T&request_id=7&client_id=12", false, "", "",
       true, false, {"error server_not_allowed:127.0.0.2:4443"}},
      // The first "server" wins over the host of a builds link of the service's own domain.
      {"builds link naming another server", "https://b.example/builds?server=evil.test&token=T&request_id=7&client_id=1",
       false, "", "", true, false, {"error server_not_allowed:evil.test"}},
      {"builds link of another host", "https://evil.test/builds?token=T&request_id=7&client_id=1", false, "", "", true,
       false, {"error server_not_allowed:evil.test"}},
      {"quick link not allowed", "veltrane://server=evil.test&token=T&client_id=5&request_id=0&quick=1", false, "", "",
       true, false, {"error server_not_allowed:evil.test"}},
  };
  for (const auto& c : cases) {
    AppDelegateState state;
    state.token = c.token;
    state.clientId = c.clientId;
    state.quickConnectState = vn::app::QuickConnectState::CustomerConnected;
    RecordingTarget target;
    target.connected = c.connected;
    target.reloginOk = c.reloginOk;
    EXPECT_EQ(ProcessLaunchUrl(state, target, c.url), c.result) << c.name;
    EXPECT_EQ(target.calls, c.calls) << c.name;
    // The state is new in each row, so even a refused link is remembered here. Once a link has
    // been accepted, a refused one must not replace it, which SessionStateAfterProcessing checks.
    EXPECT_EQ(state.lastUsedUrl, c.url) << c.name;
  }
}

TEST(LaunchFlow, SessionStateAfterProcessing) {
  AppDelegateState state;
  // Starts from a connected quick session so that the None expected below proves the reset by an
  // ordinary link.
  state.quickConnectState = vn::app::QuickConnectState::CustomerConnected;
  RecordingTarget target;
  ASSERT_TRUE(ProcessLaunchUrl(state, target, "veltrane://?token=T&request_id=7&client_id=012&demo=2"));
  EXPECT_EQ(state.token, "T");
  // The client id is kept as the text of the link: "012" is valid as a number but is not shortened
  // to "12".
  EXPECT_EQ(state.clientId, "012");
  EXPECT_TRUE(state.demoMode);
  EXPECT_FALSE(state.quickMode);
  EXPECT_EQ(state.quickConnectState, vn::app::QuickConnectState::None);

  // A failing start reports NO and shows nothing itself.
  target.calls.clear();
  target.startupOk = false;
  EXPECT_FALSE(ProcessLaunchUrl(state, target, "veltrane://?token=U&request_id=7&client_id=1"));
  EXPECT_EQ(target.calls, (Calls{"reload", "startup U 7 1 "}));

  // A refused link leaves token and client alone.
  state = AppDelegateState{};
  // Old values are set first so that a refusal can be told from a store: the link carries token U
  // with client -4, and the fields have to be checked before either value is taken over.
  state.token = "T";
  state.clientId = "12";
  EXPECT_FALSE(ProcessLaunchUrl(state, target, "veltrane://?token=U&request_id=7&client_id=-4"));
  EXPECT_EQ(state.token, "T");
  EXPECT_EQ(state.clientId, "12");

  // Once a link passed, a refused one (a bad field, a server not allowed, a bad quick link)
  // neither becomes the link replayed after a sleep, on retry or on relaunch, nor changes
  // the mode or the model.
  state = AppDelegateState{};
  // The same target was told to fail its start above; without this the good link would not pass
  // and there would be nothing for the refused ones to leave alone.
  target.startupOk = true;
  const std::string good = "veltrane://?token=T&request_id=7&client_id=12";
  ASSERT_TRUE(ProcessLaunchUrl(state, target, good));
  for (const char* refused : {"veltrane://?token=T&request_id=7&client_id=-4",
                              "veltrane://?server=evil.test&token=T&request_id=7&client_id=12",
                              "veltrane://?token=X&quick=1"}) {
    // Drops the calls of the previous link, so the count of "reset" below belongs to this one.
    target.calls.clear();
    EXPECT_FALSE(ProcessLaunchUrl(state, target, refused)) << refused;
    EXPECT_EQ(state.lastUsedUrl, good) << refused;
    // Matters most for the third link, which asks for quick mode but names no client: the mode may
    // change only after the checks have passed.
    EXPECT_FALSE(state.quickMode) << refused;
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "reset"), 0) << refused;
  }
}

// A logout is expected only when an accepted link replaces a stored server with a different one.
// With nothing stored, the new host is saved without a logout, and the same host changes nothing.
// The first row is refused for its missing request id, the second because "a%20b" decodes to a
// host with a blank.
TEST(LaunchFlow, ServerSwitchOnlyForAcceptedLinks) {
  struct Case {
    const char* name;
    std::string stored;
    const char* url;
    std::string storedAfter;
    bool loggedOut;
  } cases[] = {
      {"refused link", "old.example", "veltrane://?token=T&server=new.example&client_id=1", "old.example", false},
      {"bad server", "old.example", "veltrane://?token=T&request_id=1&client_id=1&server=a%20b", "old.example", false},
      {"same server", "old.example", "veltrane://?token=T&request_id=1&client_id=1&server=old.example",
       "old.example", false},
      {"first server", "", "veltrane://?token=T&request_id=1&client_id=1&server=new.example", "new.example", false},
      {"switch", "old.example", "veltrane://?token=T&request_id=1&client_id=1&server=new.example", "new.example",
       true},
      {"builds host", "old.example", "https://b.example:444/builds/?token=T&request_id=1&client_id=2",
       "b.example:444", true},
      {"server not allowed", "old.example", "veltrane://?token=T&request_id=1&client_id=1&server=new.test",
       "old.example", false},
  };
  for (const auto& c : cases) {
    AppDelegateState state;
    RecordingTarget target;
    // This field plays the stored setting: it holds the old host before the call and is read again
    // afterwards. For the builds link the port belongs to the value, giving "b.example:444".
    target.serverHost = c.stored;
    ProcessLaunchUrl(state, target, c.url);
    EXPECT_EQ(target.serverHost, c.storedAfter) << c.name;
    bool loggedOut = std::find(target.calls.begin(), target.calls.end(), "logout") != target.calls.end();
    EXPECT_EQ(loggedOut, c.loggedOut) << c.name;
  }
}

TEST(LaunchFlow, NoLogLineCarriesTheToken) {
  AppDelegateState state;
  RecordingTarget target;
  ProcessLaunchUrl(state, target, "https://b.example/builds/?token=S3cretT0k&request_id=1&client_id=2");
  ProcessLaunchUrl(state, target, "veltrane://token=S3cretT0k&request_id=1&client_id=2");
  // Fixes the number of lines first, since the loop would also pass on an empty log. The two links
  // cover a token after "?" and one directly behind the scheme.
  ASSERT_EQ(target.logs.size(), 4u);
  for (const auto& line : target.logs) EXPECT_EQ(line.find("S3cretT0k"), std::string::npos) << line;
}

// Stands in for the program's launch sources: it answers from its fields and notes calls in order.
// bundleToken and loginError answer without leaving an entry, so the expected lists do not show
// when they are asked.
class RecordingSources : public LaunchSources {
 public:
  // Must be the same state that RunLaunchSources gets, because processUrl writes the last link
  // into it; the recorder does not own it.
  AppDelegateState& state;
  std::vector<std::string> calls;
  std::optional<std::string> relaunch, token;
  std::string error;
  bool accept = false;
  explicit RecordingSources(AppDelegateState& s) : state(s) {}

  void logDebug(const std::string&) override {}
  void logSystem(const std::string& line) override { calls.push_back("syslog " + line); }
  void quit() override { calls.push_back("quit"); }
  bool processUrl(const std::string& url) override {
    // Remembers the link even when accept is false, as ProcessLaunchUrl does with a new state.
    // After a refused argument "L" the state is therefore no longer without a link when the later
    // sources are tried.
    state.lastUsedUrl = url;
    calls.push_back("process " + url);
    return accept;
  }
  // Hands the link out once: the exchange leaves the field empty, so a second call would get
  // nothing.
  std::optional<std::string> takeRelaunchUrl() override {
    calls.push_back("takeRelaunch");
    return std::exchange(relaunch, std::nullopt);
  }
  void startQuickConnect() override { calls.push_back("quick"); }
  std::optional<std::string> bundleToken() override { return token; }
  std::string loginError() override { return error; }
  void showError(const std::string& code) override { calls.push_back("error " + code); }
};

// An accepted source ends the search: with "L" accepted the relaunch link is not even taken, and
// "install" quits before anything else although a relaunch link "r" is waiting. A refused argument
// lets the search go on.
TEST(LaunchFlow, StartUpSourceOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> relaunch, token;
    std::string preset, error;
    bool accept;
    LaunchSource source;
    Calls calls;
  } cases[] = {
      {"install", {"install", "x"}, "r", {}, "", "", true, LaunchSource::Quit, {"quit"}},
      {"argument", {"L"}, {}, {}, "", "", true, LaunchSource::Argument, {"process L"}},
      {"relaunch", {}, "R", {}, "", "", true, LaunchSource::Relaunch, {"takeRelaunch", "process R"}},
      {"quick", {}, {}, "T", "", "", true, LaunchSource::QuickConnect,
       {"takeRelaunch", "syslog Starting Quick mode", "quick"}},
      {"refused argument, bundle", {"L"}, {}, "T", "", "", false, LaunchSource::None,
       {"process L", "takeRelaunch", "process veltrane://?token=T"}},
      {"url seen before", {}, {}, {}, "earlier", "hub/offline", false, LaunchSource::LoginError,
       {"takeRelaunch", "error hub/offline"}},
      {"nothing", {}, {}, {}, "earlier", "", false, LaunchSource::None, {"takeRelaunch"}},
  };
  for (auto& c : cases) {
    AppDelegateState state;
    state.lastUsedUrl = c.preset;
    RecordingSources sources(state);
    sources.relaunch = c.relaunch;
    sources.token = c.token;
    sources.error = c.error;
    sources.accept = c.accept;
    EXPECT_EQ(RunLaunchSources(state, sources, c.args), c.source) << c.name;
    EXPECT_EQ(sources.calls, c.calls) << c.name;
  }
}

TEST(LaunchFlow, InstanceAttribute) {
  vn::test::TempDir dir;
  const std::string file = (dir / "veltrane-operator").string();
  // The temporary stream is closed at the end of the statement, so the file exists on disk, still
  // without the attribute, for the next check.
  std::ofstream(file) << "binary";
  EXPECT_EQ(ReadInstanceAttribute(file), std::nullopt);
  const std::string token = "token=T&request_id=1";
  // The value is written by its size, without a terminating zero, and has to come back the same.
  // Not every file system supports user attributes, so a failure here skips the rest of the test.
  if (setxattr(file.c_str(), "user.com.apple.application-instance", token.data(), token.size(), 0) != 0)
    GTEST_SKIP() << "the file system refuses user. attributes";
  EXPECT_EQ(ReadInstanceAttribute(file), token);
  std::string big(5000, 'x');
  // 5000 bytes is more than the reader accepts, and it must report no value instead of a cut one.
  // Some file systems refuse to store that much; the token from before would then still be there,
  // so the check runs only after a successful write.
  if (setxattr(file.c_str(), "user.com.apple.application-instance", big.data(), big.size(), 0) == 0) {
    EXPECT_EQ(ReadInstanceAttribute(file), std::nullopt);
  }
  EXPECT_FALSE(ExecutablePath().empty());
}

}  // namespace
