/*
 * Rules behind a chat list, kept apart from its widgets: building the rows, caching their heights,
 * cutting outgoing text, following mouse selection and deciding what the commands act on. Items
 * are told apart by their runtime type, and that test drives the cell choice, selectability and
 * deletion alike. Measuring, hit testing and selectability come in as callbacks, so nothing here
 * touches a view. Two objects carry state between calls: the height cache, tied to one width at a
 * time, and the selection gesture, whose press must come before its drags.
 */
#include "app/views/VNChatViewLogic.h"

#include <algorithm>
#include <cmath>

namespace {

// Matches derived types as well, and gives false for a null item, so callers need no null check
// first.
template <class T>
bool Is(const VNChatItem* item) {
  return dynamic_cast<const T*>(item) != nullptr;
}

// What a row shows, as far as its height depends on it.
std::string Signature(const VNChatItem& item) {
  std::string s = item.textForClipboard().value_or("");
  // The marker makes an expanded instruction differ from the same one collapsed, so toggling it
  // forces a new measurement although the text is unchanged.
  if (auto* i = dynamic_cast<const VNChatItemInstruction*>(&item); i && i->isExpanded()) s += "\x01";
  return s;
}

// Items that have a body to copy (information rows and messages).
bool HasBody(const VNChatItem* item) { return Is<VNChatItemInfo>(item) || Is<VNChatItemMessage>(item); }

}  // namespace

std::vector<VNChatItemPtr> VNChatRows(const std::vector<VNChatItemPtr>& messages) {
  std::vector<VNChatItemPtr> rows;
  rows.reserve(messages.size() + 1);
  rows.push_back(std::make_shared<VNChatItemSpacer>());
  rows.insert(rows.end(), messages.begin(), messages.end());
  return rows;
}

// The first match wins, so a type derived from another one tested here must come before its base.
std::string VNChatCellIdentifier(const VNChatItem* item) {
  if (!item) return {};
  if (Is<VNChatItemSpacer>(item)) return "ChatSpacer";
  if (Is<VNChatItemGreeting>(item)) return "ChatGreeting";
  if (Is<VNChatItemInfo>(item)) return "ChatInfo";  // requests, permits, connections, session markers
  if (Is<VNChatItemInstruction>(item)) return "ChatInstruction";
  if (Is<VNChatItemMessage>(item)) return "ChatMessage";  // bot messages too
  if (Is<VNChatItemDate>(item)) return "ChatDate";
  return {};
}

bool VNChatShouldSelect(const VNChatItem* item) {
  return item && !Is<VNChatItemSpacer>(item) && !Is<VNChatItemGreeting>(item);
}

bool VNChatIsDeletable(const VNChatItem* item) {
  auto* m = dynamic_cast<const VNChatItemMessage*>(item);
  return m && m->isMyMessage() && !Is<VNChatItemBotMessage>(item) && !Is<VNChatItemInstruction>(item);
}

// ---- Heights ----

void VNChatRowHeights::clear() {
  entries_.clear();
  valid_ = false;
  // Zero differs from any positive width, so the next height() call at such a width sets valid_
  // and caching starts again.
  width_ = 0;
}

double VNChatRowHeights::height(const VNChatItemPtr& item, double width, const Measure& measure) {
  // Heights hold for one width only, so a change of width drops them all.
  if (width != static_cast<double>(width_)) {
    entries_.clear();
    valid_ = true;
    width_ = width > 0 ? static_cast<uint64_t>(width) : 0;
  }
  if (!item) return 0;
  const std::optional<std::string> id = item->itemId();
  if (id) {
    auto it = entries_.find(*id);
    // An entry counts only if it still points to this very item and its signature is unchanged; an
    // expired pointer locks to null and never matches.
    if (it != entries_.end()) {
      // The same id may now name another item (replaced) or an edited one: measure again.
      if (it->second.item.lock() == item && it->second.text == Signature(*item)) return it->second.height;
      entries_.erase(it);
    }
  }
  const double h = measure(item, width);
  // A negative result means there was nothing to measure. It counts as 0 and is not cached, so the
  // next call measures again.
  if (h < 0) return 0;
  if (id && valid_) entries_[*id] = Entry{static_cast<float>(h), item, Signature(*item)};
  return h;
}

// With 500 visible, spacing 2 and three rows of 100, total is 306 and the result 193. The result
// never falls below 0.1.
double VNChatFreeSpace(const std::vector<VNChatItemPtr>& messages, double width, double visibleHeight,
                       double spacing, VNChatRowHeights& heights, const VNChatRowHeights::Measure& measure) {
  double total = 0;
  for (const auto& item : messages) {
    total += spacing + heights.height(item, width, measure);
    // Once the rows overflow, the minimum is certain, so later rows need no measuring.
    if (total > visibleHeight) break;
  }
  return std::max(visibleHeight - total - 1, static_cast<double>(0.1f));
}

// ---- Sending ----

VNChatOutgoing VNChatCutMessage(const QString& input) {
  QString text = input.trimmed();
  text.replace(QChar(0x2028), QChar('\n'));
  text.replace(QChar(0x2029), QChar('\r'));
  VNChatOutgoing out;
  const int length = static_cast<int>(text.size());
  // Never end a piece between the two halves of a surrogate pair.
  auto wholeEnd = [&](int end) {
    if (end > 0 && end < length && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate()) return end - 1;
    return end;
  };
  // The send limit also respects surrogate pairs: a pair straddling it goes whole into rest.
  const int limit = wholeEnd(std::min(length, kVNChatSendUnits));
  int start = 0;
  while (start < limit) {
    // With pieces of 4096, a pair at units 4095 and 4096 ends the first piece at 4095, and the
    // next piece starts with that pair.
    int end = wholeEnd(std::min(limit, start + kVNChatPieceUnits));
    if (end <= start) end = std::min(limit, start + 2);  // cannot happen with pieces of 4096
    out.pieces.push_back(text.mid(start, end - start).toStdString());
    start = end;
  }
  out.rest = text.mid(limit);
  return out;
}

bool VNChatIsReconnecting(const std::string& clientId, const std::string& chatStatus) {
  return !clientId.empty() && (chatStatus == "offline" || chatStatus == "connecting");
}

// ---- Selection ----

std::set<int> VNChatSelection::press(double x, double y, bool ctrl, bool shift, const std::set<int>& current,
                                     const RowAt& rowAt) {
  startX_ = x;
  startY_ = y;
  const int row = rowAt(y);
  std::set<int> next;
  if (ctrl) {
    mode_ = kToggle;
    // The base is the selection before the press, because drag() toggles the pressed row itself.
    base_ = current;
    next = current;
    if (row != -1 && !next.erase(row)) next.insert(row);
  } else if (shift) {
    mode_ = kExtend;
    next = current;
    if (row != -1) next.insert(row);
    base_ = next;
  } else {
    mode_ = kPlain;
    base_.clear();
  }
  return next;
}

std::set<int> VNChatSelection::drag(double x, double y, int rowCount, const RowAt& rowAt,
                                    const Selectable& selectable) const {
  // A plain press that moves less than 3 in both directions still counts as a click, and the base
  // is empty in this mode.
  if (mode_ == kPlain && std::fabs(x - startX_) < 3 && std::fabs(y - startY_) < 3) return base_;
  int first = rowAt(std::min(startY_, y));
  int last = rowAt(std::max(startY_, y));
  if (first == -1) first = 0;
  if (last == -1) last = rowCount - 1;
  // Each drag starts over from the base, so rows the pointer has left return to their earlier
  // state. With base {2, 3}, a ctrl drag over rows 3 and 4 gives {2, 4}.
  std::set<int> next = base_;
  for (int row = first; row <= last; ++row) {
    if (!selectable(row)) continue;
    if (mode_ == kToggle && next.count(row)) next.erase(row);
    else next.insert(row);
  }
  return next;
}

std::set<int> VNChatSelectAll(int rowCount, const VNChatSelection::Selectable& selectable) {
  std::set<int> rows;
  for (int row = 1; row < rowCount; ++row)
    if (selectable(row)) rows.insert(row);
  return rows;
}

// ---- Commands ----

std::vector<int> VNChatTargets(int clickedRow, const std::set<int>& selected) {
  // A click inside the selection acts on all of it, in ascending row order; a click outside acts
  // on that row alone.
  if (clickedRow == -1 || selected.count(clickedRow)) return {selected.begin(), selected.end()};
  return {clickedRow};
}

std::string VNChatCopyText(const std::vector<VNChatItemPtr>& targets) {
  std::string out;
  // Every text ends with a newline, the last one included, unlike the joined bodies below.
  for (const auto& item : targets)
    if (item)
      if (auto text = item->textForClipboard()) out += *text + "\n";
  return out;
}

std::optional<std::string> VNChatCopyBodies(const std::vector<VNChatItemPtr>& targets) {
  // Stays unset when no item has a body, which differs from a body that is empty.
  std::optional<std::string> out;
  for (const auto& item : targets) {
    if (!item) continue;
    auto body = item->messageBody();
    if (!body) continue;
    out = out ? *out + "\n" + *body : *body;
  }
  return out;
}

std::vector<std::string> VNChatDeletableIds(const std::vector<VNChatItemPtr>& targets) {
  std::vector<std::string> ids;
  for (const auto& item : targets)
    if (VNChatIsDeletable(item.get())) ids.push_back(*item->itemId());
  return ids;
}

VNChatCommandState VNChatValidate(const VNChatItem* clicked, bool clickedOutsideSelection,
                                  const std::vector<VNChatItemPtr>& selected) {
  VNChatCommandState s;
  if (clickedOutsideSelection) {
    s.copyText = HasBody(clicked);
    s.remove = VNChatIsDeletable(clicked);
    s.myCount = s.remove ? 1 : 0;
    return s;
  }
  // One item with a body is enough to enable copying, while a single message that can't be deleted
  // blocks removal for the whole selection.
  for (const auto& item : selected) s.copyText = s.copyText || HasBody(item.get());
  int own = 0;
  bool allDeletable = true;
  for (const auto& item : selected) {
    // Two own messages plus a date row still give remove with myCount 2.
    if (!Is<VNChatItemMessage>(item.get())) continue;  // only messages answer "is it mine"
    if (!VNChatIsDeletable(item.get())) {
      allDeletable = false;
      break;
    }
    ++own;
  }
  s.remove = allDeletable && own > 0;
  s.myCount = allDeletable ? own : 0;
  return s;
}

std::pair<std::string, std::string> VNChatAlertTexts(const std::string& text) {
  if (text.empty()) return {};
  size_t end = text.find_first_of("\r\n");
  if (end == std::string::npos) return {text, ""};
  std::string first = text.substr(0, end);
  size_t next = end + 1;
  // A CR LF pair counts as one break: "Hi\r\nthere" gives "Hi" and "there".
  if (text[end] == '\r' && next < text.size() && text[next] == '\n') ++next;
  std::string rest = QString::fromStdString(text.substr(next)).trimmed().toStdString();
  return {first, rest};
}
