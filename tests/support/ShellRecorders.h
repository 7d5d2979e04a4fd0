#pragma once
// Recording stand-ins for what the shell's launch links and remote-control answers drive:
// they keep every call, in order, and answer as scripted.
//
// Threads: the test's main thread.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/LaunchFlow.h"
#include "app/RequestBanner.h"

namespace vn::test {

// Records every call out of link processing, with scripted answers.
class RecordingTarget : public vn::app::LaunchTarget {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> logs;
  std::string serverHost;
  bool connected = false, reloginOk = true, startupOk = true;

  void logDebug(const std::string& line) override { logs.push_back(line); }
  std::vector<std::string> allowed = {"*.example"};
  std::string storedServerHost() override { return serverHost; }
  std::vector<std::string> allowedServers() override { return allowed; }
  void storeServerHost(const std::string& host) override {
    serverHost = host;
    calls.push_back("storeServer " + host);
  }
  void logoutAndCloseHub() override { calls.push_back("logout"); }
  void showError(const std::string& code) override { calls.push_back("error " + code); }
  void resetForQuickMode() override { calls.push_back("reset"); }
  void reloadLayout() override { calls.push_back("reload"); }
  bool sessionConnected() override { return connected; }
  bool connectNode(const std::string& r, const std::string& c, const std::string& n) override {
    calls.push_back("connectNode " + r + " " + c + " " + n);
    return true;
  }
  bool relogin(const std::string& r, const std::string& c, const std::string& n, bool q) override {
    calls.push_back("relogin " + r + " " + c + " " + n + (q ? " quick" : ""));
    return reloginOk;
  }
  bool startup(const std::string& t, const std::string& r, const std::string& c, const std::string& n,
               bool q) override {
    calls.push_back("startup " + t + " " + r + " " + c + " " + n + (q ? " quick" : ""));
    return startupOk;
  }
  void bringToFront() override { calls.push_back("front"); }
  void selectClient(const std::string& c, const std::string& n) override { calls.push_back("select " + c + " " + n); }
};


// Operators per remote-control state, scripted; grants, denials and disconnect_all recorded.
class RecordingAccess : public vn::app::AccessTarget {
 public:
  std::map<int32_t, std::set<std::string>> states;
  std::vector<std::string> calls;
  std::set<std::string> operatorsInState(int32_t state) override { return states[state]; }
  void grant(const std::string& id) override { calls.push_back("grant " + id); }
  void deny(const std::string& id) override { calls.push_back("deny " + id); }
  void disconnectAll() override { calls.push_back("disconnect_all"); }
};

}  // namespace vn::test
