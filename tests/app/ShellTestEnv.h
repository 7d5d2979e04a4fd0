#pragma once
// Set-up of the toolbar and view-settings tests: the common shell environment, recording
// services, a shell of the test's own with the services' user defaults, and a computer "n1" of user "u1" with monitors of given indexes (id = 10 +
// position, so ids and indexes differ).
#include <memory>
#include <vector>

#include "app/AppDelegate.h"
#include "app/Model.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/FakeShellServices.h"
#include "tests/support/TestShell.h"

namespace vn::test {

class ShellTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    services = std::make_shared<FakeShellServices>();
    shell.make(collaborators({.userDefaults = services->defaults}));
    services->installInto(app().services());
  }
  void TearDown() override {
    shell.reset();
    services.reset();
    AppTest::TearDown();
  }

  AppDelegate& app() { return *shell; }
  AppDelegateState& st() { return app().st(); }

  std::shared_ptr<Node> AddComputer(const std::string& user, const std::string& node, std::vector<int64_t> indexes,
                                    std::optional<std::string> name = "Desk", std::optional<std::string> system = "Linux 6") {
    auto n = app().uiModel().addUserWithId(user)->addNodeWithId(node);
    n->nodeName = std::move(name);
    n->systemVersion = std::move(system);
    for (size_t i = 0; i < indexes.size(); ++i) {
      auto m = n->addMonitorWithId(10 + static_cast<int64_t>(i));
      m->index = indexes[i];
      m->width = 1920;
      m->height = 1080;
    }
    return n;
  }
  void Select(const std::string& user, const std::string& node, std::set<int64_t> monitors) {
    st().currentUser = user;
    st().currentNode = node;
    st().currentMonitors = std::move(monitors);
  }

  std::shared_ptr<FakeShellServices> services;
  TestShell shell;
};

}  // namespace vn::test
