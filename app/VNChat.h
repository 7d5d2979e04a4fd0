#pragma once
// The chat timeline of one client: the rows the chat view shows, built from the chat
// message records the chat session delivers (a history, single new or changed records,
// deletions), with day separators, replacement by message id and session markers. Its
// rows read the session's modes and the participants' records from the timeline's context,
// the UI model that made it.
//
// Threads: the timeline, the greeting and the day rule on the main thread only; status,
// isReqDenied and firstMsgId may be set and read on any thread (the session bridge uses
// status on the chat session's network thread). Ownership: chats are shared by the model
// and the views; a chat and its rows refer to their context without owning it (the model
// owns its chats), so a row that outlives its model reads as a plain session with no
// participant records.
#include <json/value.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/VNChatContext.h"
#include "app/VNChatItems.h"

// A text read and written whole under a lock.
class VNLockedText {
 public:
  std::string get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void set(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class VNChat {
 public:
  explicit VNChat(std::weak_ptr<VNChatContext> context = {}) : context_(std::move(context)) {}

  // Makes the row of one record and adds it, or puts it in the place of the row with the
  // same id. Null for records that make no row (missing or mistyped keys, unreadable
  // payloads, other operators' connection notices).
  VNChatItemPtr updateMessageFromJson(const Json::Value& record);
  // Feeds the records oldest first; session markers only reset isReqDenied in quick mode.
  // A value that is not an array is ignored.
  void setHistory(const Json::Value& records);
  void clearMessages();
  // Removes the first message row with that id; other rows are never removed.
  void deleteMessage(const std::string& msgId);
  // The rows without the session markers.
  std::vector<VNChatItemPtr> messages() const;
  std::vector<VNChatItemPtr> timeline() const { return timeline_ ? *timeline_ : std::vector<VNChatItemPtr>{}; }
  std::shared_ptr<VNChatItemMessage> message(const std::string& msgId) const;
  void addMessage(VNChatItemPtr item);
  // The welcome message, never part of the timeline.
  std::shared_ptr<VNChatItemMessage> greeting();
  // There is no history file: with an empty timeline the greeting's record is fed, which
  // makes no row.
  void loadHistoryFromFile(const std::string& path);
  void saveHistory() {}
  void updateUser(const std::shared_ptr<VNChatUserInfo>&) {}

  std::string status() const { return status_.get(); }
  void setStatus(std::string status) { status_.set(std::move(status)); }
  bool isReqDenied() const { return reqDenied_; }
  void setIsReqDenied(bool on) { reqDenied_ = on; }
  int64_t firstMsgId() const { return firstMsgId_; }
  void setFirstMsgId(int64_t id) { firstMsgId_ = id; }

  // The current time (Unix seconds) for the greeting and restart separators; tests replace it.
  static void setClock(std::function<int64_t()> now);

 private:
  VNChatItemPtr makeItem(const Json::Value& record, const std::string& msgId, const std::string& author,
                         uint64_t ts, const std::string& kind, const std::optional<std::string>& nid);
  bool quickMode() const;

  std::weak_ptr<VNChatContext> context_;
  std::optional<std::vector<VNChatItemPtr>> timeline_;
  std::shared_ptr<VNChatItemMessage> greeting_;
  int lastYear_ = 0, lastMonth_ = 0, lastDay_ = 0;
  VNLockedText status_;
  std::atomic<bool> reqDenied_{false};
  std::atomic<int64_t> firstMsgId_{0};
};
