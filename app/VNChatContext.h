#pragma once
// What a chat's rows read beyond their own record: VNChatUserInfo, the record of a chat
// participant, and VNChatContext, the session's modes and the participants' records as
// the UI model that made the chat keeps them.
//
// Threads: VNChatContext's methods may be called on any thread (the chat rows on the main
// thread, the timeline on the session bridge's). VNChatUserInfo's fields are written by
// the model under its lock and read on the main thread. Ownership: the model owns its
// records and hands out shared pointers; a timeline and its rows refer to their model
// without owning it (see VNChat).
#include <QImage>

#include <memory>
#include <string>

class VNChatUserInfo {
 public:
  VNChatUserInfo(std::string userId, std::string name, std::string company, bool parent)
      : userId(std::move(userId)), name(std::move(name)), company(std::move(company)), parent(parent) {}

  // "Yellow", "Orange", "Red", "Violet", "Blue", "Teal", "Green", "Gray" by the id's
  // integer value modulo 8 (a negative value by its magnitude).
  static std::string colorForUserId(const std::string& userId);

  std::string userId, name, company;
  QImage avatar, logo;  // null until downloaded
  bool parent = false;
};

class VNChatContext {
 public:
  virtual ~VNChatContext() = default;
  // How the session's rows read: a quick-connect session's texts, a demo session's.
  virtual bool quickMode() const = 0;
  virtual bool demoMode() const = 0;
  // The record of that user; null when there is none.
  virtual std::shared_ptr<VNChatUserInfo> userInfo(const std::string& userId) = 0;
};
