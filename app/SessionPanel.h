#pragma once
// The decisions of the session state panel that need no widget: which page an application
// status selects, what the error page shows for an error code, how the chat status turns
// into a status or an error, the message counter, and the coalescing of reload requests.
// The window applies them.
//
// Threads: the main thread only (Localizer lookups and the reload timer).
#include <QSizeF>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vn::app {

// Pages of the panel, by objectName.
inline constexpr const char* kPageLoading = "Loading";
inline constexpr const char* kPageReady = "Ready";
inline constexpr const char* kPageError = "Error";

// The page that setStatus selects for an application status; nullptr keeps the page.
const char* PageForStatus(const std::string& status);

enum class ErrorAction { None, RetryConnect, OpenAccountAndQuit, CheckForUpdates, CopyToClipboard };

struct ErrorPage {
  QString title;
  QString message;
  ErrorAction action = ErrorAction::None;
  QString buttonTitle;                  // empty when the button is hidden
  bool backgroundUpdateCheck = false;   // protocol and build mismatches ask for one at once
};

// The result codes that have a text of their own (the session's error page and the
// placeholders of remote screens both show them): the string key of the text (title line,
// then message) and the button of the session's error page. Codes without a page action
// reach only the placeholders; the error page shows its generic text for them.
struct ErrorCodeText {
  const char* textKey;
  std::optional<ErrorAction> pageAction;
};
// The code's entry (exact match), nullptr for other codes.
const ErrorCodeText* FindErrorCodeText(const std::string& code);
// The entry's text with the application's name filled in.
QString ErrorCodeTextOf(const ErrorCodeText& entry);

// The error page for a code, its texts looked up through Localizer (exact code match;
// an unknown code gets the generic text with "{error}" filled in).
ErrorPage ErrorPageFor(const std::string& code);

// Title is the first line (without its terminator); message is the rest, trimmed. Line
// terminators: LF, CR, CR LF, U+0085, U+2028, U+2029.
std::pair<QString, QString> SplitTitleAndMessage(const QString& text);

// The error overlay's pane: min(414, slot width - 40) wide, never negative; at least 229 high.
QSizeF OverlaySize(double slotWidth, double fittingHeight);

// "IDS_CHAT_MSG_COUNT_1" for one message, "…_99P" for 100 or more, else "…_N" with the count.
QString MessageCountText(long long count);

// What the status step does for a chat status and the stored login error.
struct StatusStep {
  std::optional<std::string> status;  // the application status to set
  std::optional<std::string> error;   // error code shown by the case itself
  bool quickReady = false;            // quick mode: the customer's chat is ready
  bool away = false;                  // placeholders show "away" (and, in quick mode, completion)
  std::optional<std::string> loginError;  // the stored login error, shown last
};
StatusStep DecideStatusStep(const std::string& chatStatus, const std::string& loginError, bool quickMode);

// Coalesces reload requests: every request restarts a 30 ms one-shot timer and ORs its
// flags into the pending ones; when the timer fires the step runs once with the union.
class ReloadCoalescer {
 public:
  explicit ReloadCoalescer(std::function<void(int32_t flags)> step, int intervalMs = 30);
  void reloadData(int32_t flags);
  bool pending() const { return timer_.isActive(); }

 private:
  std::function<void(int32_t)> step_;
  QTimer timer_;
  int32_t flags_ = 0;
};

}  // namespace vn::app
