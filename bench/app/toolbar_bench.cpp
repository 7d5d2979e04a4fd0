// A main-window resize step with the toolbar fitting itself (monitor switches, rights
// button, selector) against the same resize step of a window without that work.
#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QToolBar>

#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/views/Selector.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/WindowBehaviourPresenter.h"
#include "bench/BenchRatio.h"
#include "chat/Session.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Services.h"

namespace {

// The shell the fitting window uses, made by main() as the program makes it.
AppDelegate* g_shell = nullptr;

struct Window {
  std::unique_ptr<QMainWindow> w = std::make_unique<QMainWindow>();
  QToolBar* bar = new QToolBar;
  explicit Window(bool fitting) {
    w->setCentralWidget(new QWidget);
    w->addToolBar(bar);
    if (fitting) {
      auto& app = *g_shell;
      app.workspace().useWindow(w.get());
      app.workspacePresenter().buildToolbarItems(bar);
      auto node = app.uiModel().addUserWithId("u1")->addNodeWithId("n1");
      node->nodeName = "Desk";
      node->systemVersion = "Linux 6";
      for (int i = 0; i < 3; ++i) node->addMonitorWithId(i)->index = i;
      auto& s = app.st();
      s.currentUser = "u1";
      s.currentNode = "n1";
      s.currentMonitors = {0};
      auto* sel = new vn::app::VNCustomMenuButtonViewController(node.get(), s.currentMonitors);
      app.toolbar().switchNodePlaceholderView()->layout()->addWidget(sel->currentView());
      app.windowBehaviour().install(w.get());
    } else {
      for (int i = 0; i < 7; ++i) bar->addWidget(new QWidget);
    }
    w->resize(1000, 600);
    w->show();
  }
};

// Alternates between a wide and a narrow width, so the switches collapse and come back.
void Resize(benchmark::State& state, bool fitting) {
  Window win(fitting);
  int i = 0;
  for (auto _ : state) {
    win.w->resize(++i % 2 ? 560 : 1400, 600);
    QApplication::processEvents();
  }
}

void BM_ResizeWithToolbarFitting(benchmark::State& state) { Resize(state, true); }
void BM_ResizePlainToolbar(benchmark::State& state) { Resize(state, false); }
BENCHMARK(BM_ResizeWithToolbarFitting);
BENCHMARK(BM_ResizePlainToolbar);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  Localizer::setPreferredLanguages({"en"});
  // The hub module and the chat session a shell is handed, made as main() makes them (a
  // computer added to the model asks the session about it).
  namespace hub = kelmark::vn2::hubmodule;
  hub::HubModule hubModule(hub::Services::CreateSystem());
  kelmark::vn2::chat::Session chatSession(hubModule);
  AppDelegate shell({.hubModule = &hubModule, .chatSession = &chatSession, .model = std::make_shared<Model>()});
  g_shell = &shell;
  return vn::bench::RunWithRatios(argc, argv, {{"BM_ResizeWithToolbarFitting", "BM_ResizePlainToolbar"}});
}
