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

QSizeF OverlaySize(double slotWidth, double fittingHeight) {
  return {std::max(0.0, std::min(414.0, slotWidth - 40)), std::max(229.0, fittingHeight + 40)};
}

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

ErrorPage ErrorPageFor(const std::string& code) {
  // Codes whose page has no button.
  static const std::map<std::string, std::string> kPlain = {
      {"hub/node_offline", "IDS_ERROR_OP_CLIENT_OFFLINE"},
      {"hub/connect_error", "IDS_ERROR_OP_CLIENT_CONNECT"},
      {"hub/permission_denied", "IDS_ERROR_OP_PERM_DENIED"},
  };
  ErrorPage page;
  std::string text;
  std::string button;
  if (auto it = kPlain.find(code); it != kPlain.end()) {
    text = Localizer::localizedStringForKey(it->second);
  } else if (code == "hub/offline") {
    text = Localizer::localizedStringForKey("IDS_ERROR_OP_OFFLINE");
    button = "IDS_BUTTON_RETRY";
    page.action = ErrorAction::RetryConnect;
  } else if (code.rfind(kServerNotAllowed, 0) == 0) {
    // A link that named a server outside "allowed_servers": the page names that server.
    text = VNReplace(Localizer::localizedStringForKey("IDS_ERROR_OP_SERVER_NOT_ALLOWED"), "{server}",
                     code.substr(kServerNotAllowed.size()));
    button = "IDS_BUTTON_OPEN_ACCOUNT";
    page.action = ErrorAction::OpenAccountAndQuit;
  } else if (code == "invalid_param" || code == "no_token") {
    text = Localizer::localizedStringForKey("IDS_ERROR_OP_INVALID_PARAM");
    button = "IDS_BUTTON_OPEN_ACCOUNT";
    page.action = ErrorAction::OpenAccountAndQuit;
  } else if (code == "chat/protocol_unknown" || code == "hub/protocol_unknown" || code == "hub/build_outdated") {
    text = Localizer::textWithAppName("IDS_ERROR_OP_WRONG_PROTO").toStdString();
    button = "IDS_BUTTON_CHECK_UPDATES";
    page.action = ErrorAction::CheckForUpdates;
    page.backgroundUpdateCheck = true;
  } else {
    text = VNReplace(Localizer::localizedStringForKey("IDS_ERROR_OP_GENERIC"), "{error}", code);
    button = "IDS_BUTTON_COPY_TO_CB";
    page.action = ErrorAction::CopyToClipboard;
  }
  std::tie(page.title, page.message) = SplitTitleAndMessage(QString::fromStdString(text));
  if (!button.empty()) page.buttonTitle = Localizer::text(button);
  return page;
}

QString MessageCountText(long long count) {
  if (count == 1) return Localizer::text("IDS_CHAT_MSG_COUNT_1");
  if (count >= 100) return Localizer::text("IDS_CHAT_MSG_COUNT_99P");
  return QString::fromStdString(VNFormatInt(Localizer::localizedStringForKey("IDS_CHAT_MSG_COUNT_N"), count));
}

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
    int32_t flags = std::exchange(flags_, 0);
    step_(flags);
  });
}

void ReloadCoalescer::reloadData(int32_t flags) {
  if (timer_.isActive()) flags |= flags_;
  flags_ = flags;
  timer_.start();
}

}  // namespace vn::app
