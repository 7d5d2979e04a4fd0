/*
 * Records what is called on the UI bridge and keeps the chat status per client, so tests can check
 * both the calls and the resulting state. Calls go through Record, which wakes waiting tests; the
 * wait functions re-run a condition until it holds or time runs out. One mutex guards the state,
 * and each accessor takes it and returns a copy.
 */
#include "tests/support/FakeUiBridge.h"

#include <chrono>

namespace vn::test {

using kelmark::vn2::chat::ChatStatusIndex;

// Takes the mutex itself, so callers must have released it first; it is not recursive.
void FakeUiBridge::Record(Call call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

int FakeUiBridge::GetChatStatus(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown client gets an empty status entry here, whereas Status only looks it up.
  return ChatStatusIndex(status_[client_id]);
}

void FakeUiBridge::SetChatStatus(const std::string& client_id, const std::string& status) {
  {
    // The status is stored before the call is recorded, so a test that sees the call also sees its
    // status.
    std::lock_guard<std::mutex> lock(mutex_);
    status_[client_id] = status;
    history_[client_id].push_back(status);
  }
  Record({"SetChatStatus", {client_id, status}, {}});
}

void FakeUiBridge::ResetChatModel() { Record({"ResetChatModel", {}, {}}); }

void FakeUiBridge::SetChatHistory(const std::string& client_id, const std::string& status,
                                  const Json::Value& history) {
  // A history that is not an array leaves the status alone, but the call is still recorded.
  if (history.isArray()) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_[client_id] = status;
    history_[client_id].push_back(status);
  }
  Record({"SetChatHistory", {client_id, status}, history});
}

void FakeUiBridge::AddChatMessage(const std::string& client_id, const Json::Value& record) {
  Record({"AddChatMessage", {client_id}, record});
}

void FakeUiBridge::DeleteChatMessage(const std::string& client_id, const std::string& message_id) {
  Record({"DeleteChatMessage", {client_id, message_id}, {}});
}

void FakeUiBridge::RefreshChat(const std::string& client_id) { Record({"RefreshChat", {client_id}, {}}); }

void FakeUiBridge::AddUserInfo(const std::string& peer_id, const std::string& user_id, const std::string& name,
                               const std::string& avatar_url, const std::string& company_name,
                               const std::string& company_logo_url, bool parent) {
  Record({"AddUserInfo", {peer_id, user_id, name, avatar_url, company_name, company_logo_url, parent ? "1" : "0"}, {}});
}

std::string FakeUiBridge::Status(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = status_.find(client_id);
  return it == status_.end() ? std::string() : it->second;
}

std::vector<std::string> FakeUiBridge::StatusHistory(const std::string& client_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = history_.find(client_id);
  return it == history_.end() ? std::vector<std::string>() : it->second;
}

std::vector<FakeUiBridge::Call> FakeUiBridge::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<FakeUiBridge::Call> FakeUiBridge::Calls(const std::string& name) {
  std::vector<Call> out;
  // Works on the copy from the other overload, which does the locking.
  for (auto& c : Calls())
    if (c.name == name) out.push_back(c);
  return out;
}

// The current statuses stay; only calls and status history are forgotten.
void FakeUiBridge::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
  history_.clear();
}

bool FakeUiBridge::WaitFor(const std::function<bool()>& predicate, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The predicate runs unlocked because it usually calls Status or Calls, which take the mutex.
    lock.unlock();
    if (predicate()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last check for a change that came just before the deadline.
      return predicate();
    }
    // A change between the check and this wait would go unnoticed, so each wait lasts at most 50
    // ms.
    changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

bool FakeUiBridge::WaitForStatus(const std::string& client_id, const std::string& status, int ms) {
  return WaitFor([&] { return Status(client_id) == status; }, ms);
}

bool FakeUiBridge::WaitForCall(const std::string& name, size_t count, int ms) {
  return WaitFor([&] { return Calls(name).size() >= count; }, ms);
}

}  // namespace vn::test
