#pragma once
// Turning a launch link into a chat session, and the order in which start-up tries its
// launch sources. The decisions live here; what they do to the chat session, the hub,
// the settings and the windows goes through LaunchTarget, which the shell implements
// and tests replace with a recorder.
//
// Threads: the main thread only. Ownership: the caller keeps state and target alive for
// the call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct AppDelegateState;

namespace vn::app {

class LaunchTarget {
 public:
  virtual ~LaunchTarget() = default;
  virtual void logDebug(const std::string& line) = 0;
  // "server_host" as stored in the user's scope ("" when unset).
  virtual std::string storedServerHost() = 0;
  // The setting "allowed_servers": the hosts a link may name (see IsAllowedServer).
  virtual std::vector<std::string> allowedServers() = 0;
  // Writes "server_host" (machine-wide when running as root) and tells the logging.
  virtual void storeServerHost(const std::string& host) = 0;
  // Chat session logout, then the hub connection closed.
  virtual void logoutAndCloseHub() = 0;
  virtual void showError(const std::string& code) = 0;
  // Empties the UI model and drops every remote-desktop placeholder.
  virtual void resetForQuickMode() = 0;
  virtual void reloadLayout() = 0;
  virtual bool sessionConnected() = 0;
  virtual bool connectNode(const std::string& requestId, const std::string& clientId, const std::string& clientNid) = 0;
  virtual bool relogin(const std::string& requestId, const std::string& clientId, const std::string& clientNid,
                       bool quick) = 0;
  virtual bool startup(const std::string& token, const std::string& requestId, const std::string& clientId,
                       const std::string& clientNid, bool quick) = 0;
  // The application and its main window to the front, activated.
  virtual void bringToFront() = 0;
  // Selects the client's node with all its monitors.
  virtual void selectClient(const std::string& clientId, const std::string& clientNid) = 0;
};

// Processes a launch text; true when a session was started, switched to another client or
// asked for the client's node again. Every parameter is checked before anything of the
// session, its mode or the stored server changes; a refused link shows "invalid_param" (a
// builds link without query or path is refused silently). A link naming a server outside
// "allowed_servers" shows "server_not_allowed:" followed by that server, and changes nothing.
// The text becomes lastUsedUrl, unless it is refused once a link has passed: the last link
// that passed stays the one replayed.
bool ProcessLaunchUrl(AppDelegateState& state, LaunchTarget& target, const std::string& text);

// The error code of a link refused for its server; ErrorPageFor names the server.
inline constexpr std::string_view kServerNotAllowed = "server_not_allowed:";
std::string ServerNotAllowedError(const std::string& server);

// The sources start-up tries, in order, until one applies.
class LaunchSources {
 public:
  virtual ~LaunchSources() = default;
  virtual void logDebug(const std::string& line) = 0;
  virtual void logSystem(const std::string& line) = 0;
  virtual void quit() = 0;
  virtual bool processUrl(const std::string& url) = 0;
  // Takes the relaunch link out of the user defaults (removed before it is used).
  virtual std::optional<std::string> takeRelaunchUrl() = 0;
  virtual void startQuickConnect() = 0;
  // The token in the executable's attribute, if any.
  virtual std::optional<std::string> bundleToken() = 0;
  // "login_error", machine-wide when present there, else the user's.
  virtual std::string loginError() = 0;
  virtual void showError(const std::string& code) = 0;
};

enum class LaunchSource { Quit, Argument, Relaunch, QuickConnect, BundleToken, LoginError, None };

// args are the program's arguments after its own path. lastUsedUrl is read from state
// after each attempt (processing a link sets it).
LaunchSource RunLaunchSources(const AppDelegateState& state, LaunchSources& sources,
                              const std::vector<std::string>& args);

// Copies the program's arguments (argv[0] included), then overwrites the bytes of every
// argument after the program's path in place: /proc/<pid>/cmdline is readable by every
// user, and a launch link carries a login token. Call first thing in main.
std::vector<std::string> TakeArguments(int argc, char** argv);

// The launch token kept in the extended attribute "user.com.apple.application-instance"
// of the file at path (the symbolic link itself is not followed); nothing when it is
// absent, unreadable, empty or larger than 4 KiB.
std::optional<std::string> ReadInstanceAttribute(const std::string& path);
// The resolved path of the running executable ("" when it cannot be read).
std::string ExecutablePath();

}  // namespace vn::app
