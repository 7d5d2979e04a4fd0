#pragma once
// The commands of the view-setting entries (arrangement, scaling, frame rate, interface
// effects, resolution, Ctrl-Alt-Del, administrator rights, the chat entry) and the decision
// that enables, checks and retitles an entry; the outside services they talk to; the
// length-limiting text validator. The entries themselves are made, handled and validated by
// the view-settings presenter (app/shell/ViewSettingsPresenter.h).
//
// Threads: the main thread only. Ownership: each shell owns its ShellServices (made over
// its hub module and chat session, AppDelegate::services()) and hands them to its areas;
// tests replace members. The user defaults are the shell's own (AppDelegate::defaults()).
#include <QValidator>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/ShellModes.h"
#include "app/shell/ViewCommand.h"
#include "rdc/protocol/StreamSettings.h"

class QAction;
class Node;
namespace kelmark::vn2::hubmodule {
class HubModule;
}
namespace kelmark::vn2::chat {
class Session;
}

namespace vn::app {

// The property of the toolbar's administrator-rights button that says whether a click
// requests the rights (the value "requestAdminRights") or does nothing.
inline constexpr const char* kActionProperty = "vnAction";

// The QAction property holding the node id an administrator-rights entry stands for.
inline constexpr const char* kNodeIdProperty = "vnNodeId";
// The QAction property holding the message id a chat-view entry stands for.
inline constexpr const char* kMessageIdProperty = "vnMessageId";

using StreamSettings = kelmark::rdc::protocol::StreamSettings;

// Stream settings to the viewer session of a channel group; absent fields stay as they are,
// null monitors leave the monitor choice as it is.
class StreamSettingsSink {
 public:
  virtual ~StreamSettingsSink() = default;
  virtual void update(const std::string& groupId, const StreamSettings& settings,
                      const std::set<int32_t>* monitors) = 0;
};

// The chat session's administrator-rights states and online nodes.
class AdminRightsSource {
 public:
  virtual ~AdminRightsSource() = default;
  // 0 when the session does not know the node.
  virtual int32_t rootStatus(const std::string& nodeId) = 0;
  virtual std::set<std::string> onlineNodes(const std::string& userId) = 0;
  // Sent by the session only while the node's state is 1.
  virtual void sendRootRequest(const std::string& nodeId) = 0;
};

// Over the hub module's broker and the chat session the functions return when called (the
// shell is handed both after it is made).
using HubModuleRef = std::function<kelmark::vn2::hubmodule::HubModule&()>;
using ChatSessionRef = std::function<kelmark::vn2::chat::Session&()>;
std::shared_ptr<StreamSettingsSink> CreateHubStreamSettings(HubModuleRef hub);
std::shared_ptr<AdminRightsSource> CreateChatSessionAdminRights(ChatSessionRef session);

// Everything the shell's selection, menus, view settings and permission strip ask of the
// hub module and the chat session, in one holder per shell. The shell's defaults call its
// own broker, node directory and session; tests replace members.
struct ShellServices {
  std::shared_ptr<StreamSettingsSink> stream;
  std::shared_ptr<AdminRightsSource> rights;
  // The session's view and control permissions of a node; false when the session does not
  // know the node (the flags stay as given then).
  std::function<bool(const std::string& nodeId, bool& view, bool& control)> nodePermissions;
  // The node directory's function list of a node ("win", "root", ...).
  std::function<bool(const std::string& nodeId, const std::string& function)> nodeHasFunction;
  // Whether a chat-view menu entry stands for a message of our own (deletable); by default
  // the entry's kMessageIdProperty looked up in the shown customer's chat.
  std::function<bool(QAction*)> isOwnMessageEntry;

  // The services over a hub module and a chat session; isOwnMessageEntry is left to the
  // shell (it knows the chat shown).
  static ShellServices Over(HubModuleRef hub, ChatSessionRef session);
};

// Frames a second of a frame-rate mode: high gives 30, low 5, medium (or any other value) 10.
uint8_t FrameRateFor(FrameRateMode frameRateMode);

// What an administrator-rights entry or button shows for a state; states other than 1 to
// 3 change neither image nor text and are disabled.
struct AdminRightsLook {
  bool enabled = false;
  std::optional<std::string> image, textKey;
};
AdminRightsLook ValidateAdminRights(int32_t state, bool online);

// The inputs of menu validation, read from the shell at validation time.
struct MenuValidationInput {
  FrameRateMode frameRateMode = FrameRateMode::High;
  DisplayScalingMode displayScalingMode = DisplayScalingMode::FitInside;
  DisplayArrangeMode displayArrangeMode = DisplayArrangeMode::SingleView;
  bool disableUIEffects = false;
  bool canSendCtrlAltDel = false;
  bool statusRCVisible = false;
  bool chatButtonOn = false;
  size_t selectedComputerMonitors = 0;  // 0 when no computer is selected
  bool deletableMessage = false;        // the entry's chat item exists and is our own
  AdminRightsLook adminRights;          // for "requestAdminRights"
};
struct MenuValidation {
  bool enabled = true;
  std::optional<bool> checked;         // unset: the state is left as it is
  std::optional<std::string> textKey;  // Localizer key of a new text
  std::optional<std::string> image;    // image name of a new icon
};
MenuValidation ValidateMenuAction(ViewCommand command, const MenuValidationInput& in);

// The monitor set after an arrange-mode change; selectAll: the computer's monitors are
// all selected (and sent to its sessions) by the selection.
struct ArrangeModeChange {
  std::set<int64_t> monitors;
  bool selectAll = false;
};
// keepOne: the monitor single view keeps (the lowest index of the selection's monitors).
ArrangeModeChange DecideArrangeMode(DisplayArrangeMode oldMode, DisplayArrangeMode newMode,
                                    const std::set<int64_t>& monitors, bool computerKnown,
                                    std::optional<int64_t> keepOne);

// The ids of the set ordered by their monitors' ascending index (then id); ids the node
// does not know come last. Used where a set has no order of its own.
std::vector<int64_t> MonitorsByIndex(const Node* node, const std::set<int64_t>& ids);

// A validator accepting texts of at most maxLen UTF-16 code units; a negative maxLen
// accepts every text. A rejected edit leaves the field's previous text.
class VNMaxLenFormatter : public QValidator {
 public:
  explicit VNMaxLenFormatter(int32_t maxLen = 0, QObject* parent = nullptr) : QValidator(parent), maxLen_(maxLen) {}
  int32_t maxLen() const { return maxLen_; }
  void setMaxLen(int32_t n) { maxLen_ = n; }
  static bool IsPartialStringValid(const QString& text, int32_t maxLen);
  State validate(QString& input, int& pos) const override;

 private:
  int32_t maxLen_;
};

}  // namespace vn::app
