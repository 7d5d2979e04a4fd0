#pragma once
// The rows of a chat timeline, one class per kind: messages of clients, operators and the
// demo bot, permission guidance, permission grants, remote-control and administrator-
// rights requests with their answers, connection notices, session markers, day
// separators, the greeting and a spacer. Each row keeps the fields of its record and
// computes, on every read, the texts and images its cell shows (from Localizer keys, its
// context's session modes and user records, and what the chat session knows of users and
// nodes), its clipboard text and its own record.
//
// Threads: made and read on the main thread; rows hold no views. Ownership: shared by the
// timeline and the chat view; a row refers to its context without owning it.
#include <QImage>
#include <QString>
#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/VNRichText.h"

class VNChatContext;
class VNChatUserInfo;

// Times in the user's locale and time zone: short time, short date.
std::string VNTimeText(uint64_t timestamp);
std::string VNDateText(uint64_t timestamp);
// An image of the program's resources by name (null when there is none).
QImage VNImageNamed(const std::string& name);
// The integer value of a text as a leading decimal number (white space, sign, digits;
// clamped to 32 bits; 0 when there is none).
int32_t VNIntValue(const std::string& text);

class VNChatItem {
 public:
  virtual ~VNChatItem() = default;
  // The id the timeline compares with a record's "msg_id"; none for rows without one.
  virtual std::optional<std::string> itemId() const { return std::nullopt; }
  // Clipboard texts; none for rows that offer nothing.
  virtual std::optional<std::string> textForClipboard() const { return std::nullopt; }
  virtual std::optional<std::string> messageBody() const { return std::nullopt; }
  // The row as a chat record; none for rows that have no record form.
  virtual std::optional<Json::Value> json() const { return std::nullopt; }
  virtual std::optional<std::string> jsonKind() const { return std::nullopt; }

  // What the row reads of the model that made its timeline, set by the timeline. Without one
  // (or once that model went) the row reads as a plain session with no user records.
  std::weak_ptr<VNChatContext> context;

 protected:
  bool quickMode() const;
  bool demoMode() const;
  std::shared_ptr<VNChatUserInfo> userInfo(const std::string& userId) const;
};

using VNChatItemPtr = std::shared_ptr<VNChatItem>;

// ---- Information rows ----

class VNChatItemInfo : public VNChatItem {
 public:
  VNChatItemInfo(std::string msgId, std::string message, uint64_t timestamp);
  std::optional<std::string> itemId() const override { return msgId; }

  // The row's text; none where a request has no text (demo mode type 2, unknown types).
  virtual std::optional<std::string> info() const;
  // "<info> • <time>" (a no-break space after the bullet); "" when there is no info.
  std::string displayedInfo() const;
  // "<INFO> <time>: <info>"; none when there is no info.
  std::optional<std::string> textForClipboard() const override;
  std::optional<std::string> messageBody() const override { return info(); }
  // The row concerns this computer (requests, root requests, connection notices).
  virtual bool local() const { return false; }

  std::string msgId;
  std::string message;
  uint64_t timestamp = 0;
};

class VNChatItemSessionStatus : public VNChatItemInfo {
 public:
  using VNChatItemInfo::VNChatItemInfo;
  std::optional<std::string> info() const override;
  int32_t endReason = 0;  // 0 ended, 1 denied, 2 revoked
};

class VNChatItemRequest : public VNChatItemInfo {
 public:
  VNChatItemRequest(std::string msgId, std::string reqId, std::string author, uint64_t timestamp, std::string node,
                    int32_t type);
  std::optional<std::string> info() const override;
  bool local() const override;
  std::optional<Json::Value> json() const override;
  std::optional<std::string> jsonKind() const override;

  std::string author;
  int32_t type = 0;  // 0 request, 1 granted, 2 denied
  std::string reqId;  // the requesting operator's user id
  std::string node;
};

class VNChatItemPermit : public VNChatItemInfo {
 public:
  VNChatItemPermit(std::string msgId, std::string author, uint64_t timestamp, std::string node, std::string permit);
  std::optional<std::string> info() const override;
  std::optional<Json::Value> json() const override;
  std::optional<std::string> jsonKind() const override { return "permit"; }

  std::string author;
  std::string permit;  // "view" or another permission kind
  std::string node;
};

class VNChatItemConnection : public VNChatItemInfo {
 public:
  VNChatItemConnection(std::string msgId, std::string message, std::string node, std::string peer, uint64_t timestamp);
  std::optional<std::string> info() const override;
  bool local() const override;

  std::string node;  // the client's node
  std::string peer;  // the operator's node
};

class VNChatItemRootRequest : public VNChatItemInfo {
 public:
  VNChatItemRootRequest(std::string msgId, std::string client, std::string author, uint64_t timestamp, std::string node,
                        int32_t type);
  std::optional<std::string> info() const override;
  bool local() const override;
  std::optional<Json::Value> json() const override;
  std::optional<std::string> jsonKind() const override;

  std::string author;
  int32_t type = 0;
  std::string node;
  std::string client;
};

// ---- Message rows ----

class VNChatItemMessage : public VNChatItem {
 public:
  VNChatItemMessage(std::string msgId, std::optional<std::string> client, std::optional<std::string> author,
                    uint64_t timestamp, std::optional<std::string> message, std::optional<std::string> nid);
  // Sets each given value (a timestamp of 0 counts as not given); a new message text
  // recomputes displayedMessage.
  void update(const std::optional<std::string>& client, const std::optional<std::string>& author, uint64_t timestamp,
              const std::optional<std::string>& message, const std::optional<std::string>& nid);

  std::optional<std::string> itemId() const override { return msgId; }
  virtual VNRichText displayMessage(const std::string& text) const;
  // An operator wrote it (author differs from client).
  bool isMyMessage() const { return author != client; }
  virtual QImage displayedAvatar() const;
  virtual std::string displayedName() const;
  std::string displayedTimestamp() const { return VNTimeText(timestamp); }
  // The node colour marker "ball1".."ball7" of a client's message; null for an operator's.
  virtual QImage overlayImage() const;
  virtual bool overlayIsHidden() const;
  // The name of the marker image ("" for none).
  virtual std::string overlayImageName() const;
  virtual std::string displayedAvatarName() const;  // the resource name when no avatar picture is known
  virtual VNRichText displayed() const { return displayedMessage; }

  std::optional<std::string> textForClipboard() const override;
  std::optional<std::string> messageBody() const override;
  std::optional<Json::Value> json() const override;
  std::optional<std::string> jsonKind() const override { return "msg"; }

  std::string msgId;
  std::string client;
  std::string author;
  uint64_t timestamp = 0;
  std::string message;
  std::optional<std::string> nid;
  VNRichText displayedMessage;

 protected:
  // Recomputes displayedMessage; subclasses call it once they are constructed.
  void render() { displayedMessage = displayMessage(message); }
};

class VNChatItemBotMessage : public VNChatItemMessage {
 public:
  VNChatItemBotMessage(std::string msgId, std::optional<std::string> client, std::optional<std::string> author,
                       uint64_t timestamp, std::optional<std::string> message, std::optional<std::string> nid);
  VNRichText displayMessage(const std::string& text) const override;
  QImage displayedAvatar() const override;
  std::string displayedAvatarName() const override { return "faceChatBot"; }
  std::string displayedName() const override;
  QImage overlayImage() const override { return {}; }
  std::string overlayImageName() const override { return {}; }
  bool overlayIsHidden() const override { return true; }
  std::optional<std::string> jsonKind() const override { return "bot"; }
};

class VNChatItemInstruction : public VNChatItemMessage {
 public:
  VNChatItemInstruction(std::string msgId, std::optional<std::string> client, std::optional<std::string> author,
                        uint64_t timestamp, std::optional<std::string> nid, std::string permissionType);

  bool isMonterreyOrOlder() const;
  std::string displayedInstructionCaption() const;
  std::string displayedInstructionCaptionTooltip() const;
  std::string displayedInstructionFirstStep() const;
  std::string displayedInstructionNextStep() const;
  std::string displayedInstructionLastStep() const;
  std::string displayedBotIconName() const { return view() ? "bot_red" : "bot_blue"; }
  std::string displayedPermissionIconName() const { return view() ? "screenrecording" : "accessibility"; }
  QImage displayedBotIcon() const { return VNImageNamed(displayedBotIconName()); }
  QImage displayedPermissionIcon() const { return VNImageNamed(displayedPermissionIconName()); }
  std::string displayedPermission() const;
  static std::string displayedAppName();
  std::string disclosureButtonImageName() const { return expanded ? "instruction_expand_up" : "instruction_expand_down"; }
  // The message with "{settings}" filled; one truncated line while collapsed.
  VNRichText displayed() const override;

  bool isExpanded() const { return expanded; }
  // Tells the observer (the cell) that displayed() and the disclosure image changed.
  void setExpanded(bool on);
  std::function<void()> onDisplayChanged;

  std::optional<std::string> textForClipboard() const override;
  std::optional<std::string> messageBody() const override;
  std::optional<Json::Value> json() const override;
  std::optional<std::string> jsonKind() const override { return "instruction"; }

  std::string permissionType;
  std::string preferenceURL;

 private:
  bool view() const { return permissionType == "view"; }
  bool expanded = false;
};

// ---- Other rows ----

class VNChatItemDate : public VNChatItem {
 public:
  explicit VNChatItemDate(uint64_t timestamp) : timestamp(timestamp) {}
  // The negated timestamp in decimal ("0" for 0).
  std::optional<std::string> itemId() const override;
  std::optional<std::string> displayedTimestamp() const;
  std::optional<std::string> textForClipboard() const override { return displayedTimestamp().value_or(""); }
  uint64_t timestamp = 0;
};

class VNChatItemGreeting : public VNChatItem {
 public:
  VNChatItemGreeting(std::shared_ptr<VNChatUserInfo> user, uint64_t timestamp) : user(std::move(user)), timestamp(timestamp) {}
  QImage displayedAvatar() const;
  std::string displayedName() const;
  std::string displayedDescription() const;
  std::string displayedTimestamp() const { return VNDateText(timestamp); }
  std::shared_ptr<VNChatUserInfo> user;
  uint64_t timestamp = 0;
};

class VNChatItemSpacer : public VNChatItem {};
