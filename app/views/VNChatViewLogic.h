#pragma once
// The decisions of the chat panel and the chat view that need no widget: rows and cell
// identifiers per item, the row-height cache and the spacer's free space, the message
// field's text cut into the pieces that are sent, the mouse selection gestures, the
// targets of the view's commands with their validation, and the clipboard texts.
//
// Threads: the main thread (the items are main-thread objects). Ownership: items are
// shared with the timeline; the cache keeps them only weakly.
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/VNChatItems.h"

// ---- Rows and cells ----

// Row 0 the spacer (a new one each time), then the chat's messages; the spacer alone
// without a chat.
std::vector<VNChatItemPtr> VNChatRows(const std::vector<VNChatItemPtr>& messages);
// "ChatSpacer", "ChatGreeting", "ChatInfo", "ChatInstruction", "ChatMessage", "ChatDate",
// or "" for an item that gets no cell.
std::string VNChatCellIdentifier(const VNChatItem* item);
// Every item but the spacer and the greeting (and none at all) may be selected.
bool VNChatShouldSelect(const VNChatItem* item);
// The operator's own message, neither a bot message nor an instruction.
bool VNChatIsDeletable(const VNChatItem* item);

// ---- Heights ----

// Row heights by message id, valid for one content width. An entry also remembers the
// item object and its text when measured, so a message replaced or edited under the same
// id is measured again.
class VNChatRowHeights {
 public:
  using Measure = std::function<double(const VNChatItemPtr&, double width)>;  // < 0: no cell
  // The item's height at width W (whole units); measuring when not cached.
  double height(const VNChatItemPtr& item, double width, const Measure& measure);
  size_t size() const { return entries_.size(); }
  uint64_t width() const { return width_; }
  void clear();

 private:
  struct Entry {
    float height = 0;
    std::weak_ptr<VNChatItem> item;
    std::string text;
  };
  std::map<std::string, Entry> entries_;
  uint64_t width_ = 0;
  bool valid_ = false;
};

// The spacer's height: visible height H minus the rows (each with the spacing) measured
// until they exceed H, minus 1; at least 0.1 (as single precision).
double VNChatFreeSpace(const std::vector<VNChatItemPtr>& messages, double width, double visibleHeight,
                       double spacing, VNChatRowHeights& heights, const VNChatRowHeights::Measure& measure);

// ---- Sending ----

struct VNChatOutgoing {
  std::vector<std::string> pieces;  // UTF-8, each at most 4096 UTF-16 units, whole characters
  QString rest;                     // text past 20480 units, kept in the field
};
constexpr int kVNChatPieceUnits = 4096;
constexpr int kVNChatSendUnits = 20480;
// Trims white space and line breaks at both ends, turns U+2028 into "\n" and U+2029 into
// "\r", and cuts the first 20480 units (whole characters) into pieces.
VNChatOutgoing VNChatCutMessage(const QString& text);
// Whether the panel says that the chat of a client is down and coming back (its status
// "offline" or "connecting"): the field takes no text meanwhile, and this says why.
bool VNChatIsReconnecting(const std::string& clientId, const std::string& chatStatus);

// ---- Selection gestures ----

// The view's mouse selection: a press clears, extends (Shift) or toggles (Ctrl) the
// selection; a drag of at least 3 px (plain mode) selects the selectable rows between the
// press and the pointer. Rows are found by y alone.
class VNChatSelection {
 public:
  enum Mode { kPlain = 0, kExtend = 1, kToggle = 2 };
  using RowAt = std::function<int(double y)>;        // -1 outside every row
  using Selectable = std::function<bool(int row)>;   // item present and accepted
  // Each returns the new selection.
  std::set<int> press(double x, double y, bool ctrl, bool shift, const std::set<int>& current, const RowAt& rowAt);
  std::set<int> drag(double x, double y, int rowCount, const RowAt& rowAt, const Selectable& selectable) const;
  Mode mode() const { return mode_; }

 private:
  double startX_ = 0, startY_ = 0;
  std::set<int> base_;
  Mode mode_ = kPlain;
};

// Select-all: rows 1 to the last selectable one; empty with fewer than two rows.
std::set<int> VNChatSelectAll(int rowCount, const VNChatSelection::Selectable& selectable);

// ---- Commands ----

// The rows a command acts on: the selection (ascending) when the clicked row is -1 or
// selected, else the clicked row alone.
std::vector<int> VNChatTargets(int clickedRow, const std::set<int>& selected);
// "Copy": each target's clipboard text followed by "\n"; "" when none has one.
std::string VNChatCopyText(const std::vector<VNChatItemPtr>& targets);
// "Copy Text": the bodies joined by "\n"; none when no target has a body.
std::optional<std::string> VNChatCopyBodies(const std::vector<VNChatItemPtr>& targets);
// The ids of the deletable targets, in order.
std::vector<std::string> VNChatDeletableIds(const std::vector<VNChatItemPtr>& targets);

struct VNChatCommandState {
  bool copyText = false;  // "Copy Text" enabled
  bool remove = false;    // Delete enabled
  int myCount = 0;        // own messages of "Delete My Message(s)"; 0 disables it
};
// Validation of the context menu's commands. clicked: the clicked row's item when the
// clicked row is not -1 and not selected, else null; selected: the selected rows' items.
VNChatCommandState VNChatValidate(const VNChatItem* clicked, bool clickedOutsideSelection,
                                  const std::vector<VNChatItemPtr>& selected);

// The delete alert's texts from the localized text: the first line, and the rest trimmed.
std::pair<std::string, std::string> VNChatAlertTexts(const std::string& text);
