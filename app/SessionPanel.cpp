/*
 * Maps statuses, error codes and counts to what the session panel shows, and merges reload
 * requests. A chat status goes through DecideStatusStep, whose result is an application status for
 * PageForStatus, an error code for ErrorPageFor, or neither. ErrorPageFor takes its text from the
 * shared code table or from its own cases, then splits it into title and message. These functions
 * keep no state apart from the constant table; ReloadCoalescer holds the pending flags and relies
 * on a running Qt event loop.
 */
#include "app/SessionPanel.h"

#include "app/LaunchFlow.h"
#include "app/Localizer.h"

#include <algorithm>
#include <map>

namespace vn::app {

const char* PageForStatus(const std::string& status) {
  if (status == "logging" || status == "connecting") return kPageLoading;
  if (status == "connected" || status == "idle") return kPageReady;
  if (status == "error") return kPageError;
  return nullptr;
}

// A slot 500 wide gives 414, one of 300 gives 260, and one of 30 gives 0 instead of -10. A fitting
// height of 150 gives 229, and 200 gives 240.
QSizeF OverlaySize(double slotWidth, double fittingHeight) {
  return {std::max(0.0, std::min(414.0, slotWidth - 40)), std::max(229.0, fittingHeight + 40)};
}

// Only the first terminator splits; later ones stay inside the message. "A\r\nB\nC" gives "A" and
// "B\nC", and a text that starts with a terminator has an empty title.
std::pair<QString, QString> SplitTitleAndMessage(const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (c == u'\n' || c == u'\r' || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029)) {
      qsizetype rest = i + 1;
      if (c == u'\r' && rest < text.size() && text[rest] == u'\n') ++rest;
      return {text.left(i), text.mid(rest).trimmed()};
    }
  }
  return {text, QString()};
}

// A::None and nullopt differ: None makes the error page show this text without a button, while
// nullopt sends the page to its generic text. The returned pointer stays valid because the table
// is static and constant.
const ErrorCodeText* FindErrorCodeText(const std::string& code) {
  using A = ErrorAction;
  // Built on first use, kept for the life of the process (main thread only).
  static const std::map<std::string, ErrorCodeText, std::less<>> kTable = {
      {"hub/node_offline", {"IDS_ERROR_OP_CLIENT_OFFLINE", A::None}},
      {"hub/connect_error", {"IDS_ERROR_OP_CLIENT_CONNECT", A::None}},
      {"hub/permission_denied", {"IDS_ERROR_OP_PERM_DENIED", A::None}},
      {"invalid_param", {"IDS_ERROR_OP_INVALID_PARAM", A::OpenAccountAndQuit}},
      {"no_token", {"IDS_ERROR_OP_INVALID_PARAM", A::OpenAccountAndQuit}},
      {"chat/protocol_unknown", {"IDS_ERROR_OP_WRONG_PROTO", A::CheckForUpdates}},
      {"hub/protocol_unknown", {"IDS_ERROR_OP_WRONG_PROTO", A::CheckForUpdates}},
      {"hub/build_outdated", {"IDS_ERROR_OP_WRONG_PROTO", A::CheckForUpdates}},
      {"capture_timeout", {"IDS_ERROR_OP_CAPTURE_TIMEOUT", std::nullopt}},
      {"capture_failed", {"IDS_ERROR_OP_CAPTURE_FAILED", std::nullopt}},
  };
  auto it = kTable.find(code);
  return it == kTable.end() ? nullptr : &it->second;
}

QString ErrorCodeTextOf(const ErrorCodeText& entry) { return Localizer::textWithAppName(entry.textKey); }

// The cases run from exact to loose: table entry with a page action, "hub/offline", the
// kServerNotAllowed prefix whose remainder is the server name, then the generic text.
// "capture_timeout" is in the table but has no page action, so it ends in the generic case with a
// copy button.
ErrorPage ErrorPageFor(const std::string& code) {
  ErrorPage page;
  QString text;
  std::string button;
  const ErrorCodeText* entry = FindErrorCodeText(code);
  if (entry && entry->pageAction) {
    text = ErrorCodeTextOf(*entry);
    page.action = *entry->pageAction;
    if (page.action == ErrorAction::OpenAccountAndQuit) button = "IDS_BUTTON_OPEN_ACCOUNT";
    if (page.action == ErrorAction::CheckForUpdates) {
      button = "IDS_BUTTON_CHECK_UPDATES";
      page.backgroundUpdateCheck = true;
    }
  } else if (code == "hub/offline") {
    text = Localizer::text("IDS_ERROR_OP_OFFLINE");
    button = "IDS_BUTTON_RETRY";
    page.action = ErrorAction::RetryConnect;
  } else if (code.rfind(kServerNotAllowed, 0) == 0) {
    // A link that named a server outside "allowed_servers": the page names that server.
    text = QString::fromStdString(VNReplace(Localizer::localizedStringForKey("IDS_ERROR_OP_SERVER_NOT_ALLOWED"),
                                            "{server}", code.substr(kServerNotAllowed.size())));
    button = "IDS_BUTTON_OPEN_ACCOUNT";
    page.action = ErrorAction::OpenAccountAndQuit;
  } else {
    text = QString::fromStdString(
        VNReplace(Localizer::localizedStringForKey("IDS_ERROR_OP_GENERIC"), "{error}", code));
    button = "IDS_BUTTON_COPY_TO_CB";
    page.action = ErrorAction::CopyToClipboard;
  }
  // The split follows the filling of placeholders, so it works on the finished text.
  std::tie(page.title, page.message) = SplitTitleAndMessage(text);
  if (!button.empty()) page.buttonTitle = Localizer::text(button);
  return page;
}

// 99 is the last count shown as a number; 0 also takes the "_N" text.
QString MessageCountText(long long count) {
  if (count == 1) return Localizer::text("IDS_CHAT_MSG_COUNT_1");
  if (count >= 100) return Localizer::text("IDS_CHAT_MSG_COUNT_99P");
  return QString::fromStdString(VNFormatInt(Localizer::localizedStringForKey("IDS_CHAT_MSG_COUNT_N"), count));
}

// The login error travels beside the status: "offline" with a login error sets both error and
// loginError to it, and without one falls back to "hub/offline", the retry page. "connecting" in
// quick mode sets no status, which leaves the page as it is. An unlisted status is itself taken as
// the error code.
StatusStep DecideStatusStep(const std::string& chatStatus, const std::string& loginError, bool quickMode) {
  StatusStep step;
  if (chatStatus == "connecting") {
    if (!quickMode) step.status = "logging";
  } else if (chatStatus == "ready" || chatStatus == "rc") {
    step.status = "idle";
    step.quickReady = quickMode;
  } else if (chatStatus == "away") {
    step.away = true;
    step.status = "idle";
  } else if (chatStatus == "offline") {
    step.error = loginError.empty() ? std::string("hub/offline") : loginError;
  } else if (!chatStatus.empty()) {
    step.error = chatStatus;
  }
  if (!loginError.empty()) step.loginError = loginError;
  return step;
}

ReloadCoalescer::ReloadCoalescer(std::function<void(int32_t)> step, int intervalMs) : step_(std::move(step)) {
  timer_.setSingleShot(true);
  timer_.setInterval(intervalMs);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    // The flags are cleared before the step runs, so a reloadData call made from within the step
    // starts a new round and keeps its flags.
    int32_t flags = std::exchange(flags_, 0);
    step_(flags);
  });
}

void ReloadCoalescer::reloadData(int32_t flags) {
  // Requests with 1 and then 4 inside the interval give one step with 5, a full interval after the
  // second. Requests that keep arriving faster than the interval keep postponing the step.
  if (timer_.isActive()) flags |= flags_;
  flags_ = flags;
  timer_.start();
}

}  // namespace vn::app
