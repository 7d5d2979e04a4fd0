#pragma once
// Recording stand-ins for what the shell's toolbar and view settings reach outside: the
// stream settings sent to viewer sessions, the chat session's administrator-rights states
// and online nodes, and a remote window's owner counting the keys it is asked to send.
// Install() puts them, with user defaults in a file of the test, into ShellServices and
// restores the previous services when the guard goes.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ViewSettings.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/support/TempDir.h"

namespace vn::test {

struct StreamMessage {
  std::string group;
  int frameRate, encoding, quality, effects, resolution;
  std::optional<std::set<int32_t>> monitors;
  bool operator==(const StreamMessage&) const = default;
};

class RecordingStreamSettings final : public vn::app::StreamSettingsSink {
 public:
  void update(const std::string& g, int fr, int enc, int q, int fx, int res, const std::set<int32_t>* m) override {
    sent.push_back({g, fr, enc, q, fx, res, m ? std::optional<std::set<int32_t>>(*m) : std::nullopt});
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
  bool canSendCtrlAltDel = false;

  // Registers these services; the guard restores the earlier ones.
  static std::shared_ptr<FakeShellServices> Install() {
    auto fake = std::make_shared<FakeShellServices>();
    auto& s = vn::app::ShellServices::Current();
    auto saved = std::make_shared<vn::app::ShellServices>(s);
    s.stream = fake->stream;
    s.rights = fake->rights;
    s.defaults = fake->defaults;
    s.canSendCtrlAltDel = [f = fake.get()] { return f->canSendCtrlAltDel; };
    return std::shared_ptr<FakeShellServices>(fake.get(), [fake, saved](FakeShellServices*) {
      vn::app::ShellServices::Current() = *saved;
    });
  }
};

}  // namespace vn::test
