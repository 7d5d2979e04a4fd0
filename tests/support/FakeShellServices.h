#pragma once
// Recording stand-ins for what the shell's toolbar and view settings reach outside: the
// stream settings sent to viewer sessions, the chat session's administrator-rights states
// and online nodes, and a remote window's owner counting the keys it is asked to send.
// installInto() puts them into a shell's ShellServices (AppDelegate::services(), or a
// test's own holder); `defaults`, user defaults in a file of the test, are for the test's
// shell.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/shell/ViewSettings.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/support/TempDir.h"

namespace vn::test {

struct StreamMessage {
  std::string group;
  vn::app::StreamSettings settings;
  std::optional<std::set<int32_t>> monitors;
  bool operator==(const StreamMessage&) const = default;
};

class RecordingStreamSettings final : public vn::app::StreamSettingsSink {
 public:
  void update(const std::string& g, const vn::app::StreamSettings& s, const std::set<int32_t>* m) override {
    sent.push_back({g, s, m ? std::optional<std::set<int32_t>>(*m) : std::nullopt});
  }
  std::vector<StreamMessage> sent;
};

class FakeAdminRights final : public vn::app::AdminRightsSource {
 public:
  int32_t rootStatus(const std::string& node) override {
    auto it = states.find(node);
    return it == states.end() ? 0 : it->second;
  }
  std::set<std::string> onlineNodes(const std::string& user) override {
    auto it = online.find(user);
    return it == online.end() ? std::set<std::string>{} : it->second;
  }
  void sendRootRequest(const std::string& node) override { requests.push_back(node); }

  std::map<std::string, int32_t> states;
  std::map<std::string, std::set<std::string>> online;
  std::vector<std::string> requests;
};

// Counts the Ctrl-Alt-Del presses a remote window sends (three key downs each).
class CountingRdcOwner final : public RDCWindowOwner {
 public:
  int GetMonitorId() override { return 0; }
  void GetMonitorSize(int32_t& w, int32_t& h) override { w = 1920, h = 1080; }
  void SendFileStream(int32_t, const SL::Clipboard_Lite::File::Ptr&, int) override {}
  void SendClipboardFiles(int32_t, const std::vector<SL::Clipboard_Lite::File::Ptr>&) override {}
  void OnWindowHidden(int) override {}
  void OnWindowClosed(int) override {}
  void SendKeyDown(uint32_t) override { ++keyDowns; }
  void SendKeyUp(uint32_t) override {}
  int ctrlAltDels() const { return keyDowns / 3; }
  int keyDowns = 0;
};

struct FakeShellServices {
  std::shared_ptr<RecordingStreamSettings> stream = std::make_shared<RecordingStreamSettings>();
  std::shared_ptr<FakeAdminRights> rights = std::make_shared<FakeAdminRights>();
  std::shared_ptr<TempDir> dir = std::make_shared<TempDir>();
  std::shared_ptr<platform::ui::UserDefaults> defaults =
      platform::ui::UserDefaults::Create((dir->path() / "defaults.ini").string());
  // The session's (view, control) permissions by node; nodes missing are unknown.
  std::map<std::string, std::pair<bool, bool>> permissions;
  // The node directory's (node, function) pairs.
  std::set<std::pair<std::string, std::string>> functions;
  // Lets Ctrl-Alt-Del go to the node (it lists "win" and "root").
  void allowCtrlAltDel(const std::string& node) { functions.insert({{node, "win"}, {node, "root"}}); }

  // Puts these services into the holder (they must outlive its use).
  void installInto(vn::app::ShellServices& s) {
    s.stream = stream;
    s.rights = rights;
    s.nodePermissions = [this](const std::string& n, bool& view, bool& control) {
      auto it = permissions.find(n);
      if (it == permissions.end()) return false;
      std::tie(view, control) = it->second;
      return true;
    };
    s.nodeHasFunction = [this](const std::string& n, const std::string& fn) { return functions.count({n, fn}) > 0; };
  }
};

}  // namespace vn::test
