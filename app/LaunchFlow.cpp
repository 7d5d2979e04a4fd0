#include "app/LaunchFlow.h"

#include "app/AppDelegateState.h"
#include "app/LaunchUrl.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vn::app {

namespace {
constexpr const char* kInvalidParam = "invalid_param";
}

std::string ServerNotAllowedError(const std::string& server) { return std::string(kServerNotAllowed) + server; }

bool ProcessLaunchUrl(AppDelegateState& state, LaunchTarget& target, const std::string& text) {
  state.lastUsedUrl = text;
  // A refused link is not the session's: the link of the session running (replayed after a
  // sleep, on retry and on an update's relaunch) stays the one to replay. Before any link
  // passed, the refused one stays, so that start-up shows its error.
  auto refuse = [&](const char* error) {
    if (error) target.showError(error);
    if (!state.acceptedUrl.empty()) state.lastUsedUrl = state.acceptedUrl;
    return false;
  };
  // The token is a login secret: logs get the link with its value masked.
  target.logDebug("urlparam: " + MaskToken(text));
  auto rewritten = RewriteBuildsLink(text);
  if (!rewritten) return refuse(nullptr);
  target.logDebug("urlparam (modified): " + MaskToken(*rewritten));
  auto query = LaunchQuery(text);
  const LaunchParams p = LaunchParams::FromQuery(*query);

  if (p.token.empty()) return refuse(kInvalidParam);
  // The login token, hardware id and this computer's name go to the server the link names:
  // only one of the service's own servers may be named. Checked before anything of the
  // session changes (an invalid server text is refused below as an invalid link).
  if (IsValidServer(p.server) && !IsAllowedServer(p.server, target.allowedServers())) {
    target.logDebug("urlparam: refused, server not allowed: " + p.server);
    const std::string error = ServerNotAllowedError(p.server);
    return refuse(error.c_str());
  }
  if (!p.sessionFieldsValid()) return refuse(kInvalidParam);
  state.acceptedUrl = text;
  state.quickMode = p.quickMode();
  if (state.quickMode) target.resetForQuickMode();

  // Only a link that passed every check may move the login to another server.
  if (!p.server.empty()) {
    std::string stored = target.storedServerHost();
    if (stored != p.server) {
      target.storeServerHost(p.server);
      if (!stored.empty()) target.logoutAndCloseHub();
    }
  }

  if (!state.quickMode) {
    state.quickConnectState = vn::app::QuickConnectState::None;
    target.reloadLayout();
  }

  if (target.sessionConnected() && p.token == state.token) {
    if (!state.clientId.empty() && state.clientId == p.clientId) {
      target.bringToFront();
      target.connectNode(p.requestId, p.clientId, p.clientNid);
      target.selectClient(p.clientId, p.clientNid);
      target.reloadLayout();
      return true;
    }
    state.clientId = p.clientId;
    if (target.relogin(p.requestId, p.clientId, p.clientNid, state.quickMode)) {
      target.bringToFront();
      target.selectClient(p.clientId, p.clientNid);
      target.reloadLayout();
      return true;
    }
  }

  state.clientId = p.clientId;
  state.token = p.token;
  state.demoMode = p.demoMode();
  if (!target.startup(p.token, p.requestId, p.clientId, p.clientNid, state.quickMode)) return false;
  if (!p.clientId.empty() && !p.clientNid.empty()) {
    target.selectClient(p.clientId, p.clientNid);
    target.reloadLayout();
  }
  return true;
}

LaunchSource RunLaunchSources(const AppDelegateState& state, LaunchSources& sources,
                              const std::vector<std::string>& args) {
  if (!args.empty()) {
    if (args.front() == "install") {
      sources.quit();
      return LaunchSource::Quit;
    }
    if (sources.processUrl(args.front())) return LaunchSource::Argument;
  }
  sources.logDebug("urlparam: no input parameters");
  if (auto relaunch = sources.takeRelaunchUrl(); relaunch && !relaunch->empty()) {
    if (sources.processUrl(*relaunch)) return LaunchSource::Relaunch;
  }
  if (state.lastUsedUrl.empty()) {
    sources.logSystem("Starting Quick mode");
    sources.startQuickConnect();
    return LaunchSource::QuickConnect;
  }
  if (auto token = sources.bundleToken()) {
    if (sources.processUrl(AttributeLaunchUrl(*token))) return LaunchSource::BundleToken;
  }
  std::string error = sources.loginError();
  if (!error.empty()) {
    sources.showError(error);
    return LaunchSource::LoginError;
  }
  return LaunchSource::None;
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i]; ++i) {
    args.emplace_back(argv[i]);
    if (i > 0) std::memset(argv[i], 0, args.back().size());
  }
  return args;
}

std::optional<std::string> ReadInstanceAttribute(const std::string& path) {
  constexpr const char* kName = "user.com.apple.application-instance";
  constexpr ssize_t kMax = 4096;
  std::string value(kMax, '\0');
  ssize_t n = lgetxattr(path.c_str(), kName, value.data(), value.size());
  if (n <= 0) return std::nullopt;  // absent, unreadable, larger than the buffer, or empty
  value.resize(static_cast<size_t>(n));
  return value;
}

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  if (!realpath("/proc/self/exe", buffer)) return {};
  return buffer;
}

}  // namespace vn::app
