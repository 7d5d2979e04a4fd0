#pragma once
// A recording session-to-UI bridge: keeps a chat status text per client id (as the UI
// model would: an unknown client reads 0 and gets an empty status) and records every call
// in order, with a way to wait for one.
//
// Threads: every method may be called from any thread; waits block the caller.
#include <json/value.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chat/UiBridge.h"

namespace vn::test {

class FakeUiBridge : public kelmark::vn2::chat::UiBridge {
 public:
  struct Call {
    std::string name;               // the bridge call, e.g. "SetChatStatus"
    std::vector<std::string> args;  // texts as passed; flags as "1"/"0"
    Json::Value json;               // history or record, where the call has one
  };

  int GetChatStatus(const std::string& client_id) override;
  void SetChatStatus(const std::string& client_id, const std::string& status) override;
  void ResetChatModel() override;
  void SetChatHistory(const std::string& client_id, const std::string& status, const Json::Value& history) override;
  void AddChatMessage(const std::string& client_id, const Json::Value& record) override;
  void DeleteChatMessage(const std::string& client_id, const std::string& message_id) override;
  void RefreshChat(const std::string& client_id) override;
  void AddUserInfo(const std::string& peer_id, const std::string& user_id, const std::string& name,
                   const std::string& avatar_url, const std::string& company_name,
                   const std::string& company_logo_url, bool parent) override;

  // The stored status text of a client ("" when none).
  std::string Status(const std::string& client_id);
  // Every status text set for the client, in order.
  std::vector<std::string> StatusHistory(const std::string& client_id);
  std::vector<Call> Calls();
  std::vector<Call> Calls(const std::string& name);
  void Clear();
  // Waits (up to ms) until the predicate holds; re-checked after every call.
  bool WaitFor(const std::function<bool()>& predicate, int ms = 20000);
  bool WaitForStatus(const std::string& client_id, const std::string& status, int ms = 20000);
  bool WaitForCall(const std::string& name, size_t count = 1, int ms = 20000);

 private:
  void Record(Call call);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> status_;
  std::map<std::string, std::vector<std::string>> history_;
  std::vector<Call> calls_;
};

}  // namespace vn::test
