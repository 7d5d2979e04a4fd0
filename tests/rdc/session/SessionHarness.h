/*
 * The constructor launches a session whose option factories hand it front ends and a clipboard
 * that the harness keeps too, so a test can inspect what the session drives. A test then calls
 * Connect, usually ListMonitors to get its front ends, sends host messages and waits on the
 * recorded results. Session callbacks store into members under one mutex, and the accessors return
 * copies taken under it.
 */
#pragma once
// A viewer session launched against the scripted host, with recording front ends and a
// fake clipboard manager.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "rdc/connection/RDCConnection.h"
#include "tests/rdc/session/FakeFrontend.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/rdc_host_fixture.h"

namespace vn::test {

struct MonitorEvent {
  int32_t id;
  bool windowOpen;
  uint32_t code;
};

class SessionHarness {
 public:
  // receivedRoot: where received files go (empty: a folder of the harness's own).
  explicit SessionHarness(uint64_t watchdogMs = 60000, RDCClientBackend::Options::PushLimits pushLimits = {},
                          std::filesystem::path receivedRoot = {}) {
    if (receivedRoot.empty()) receivedRoot = dir / "rdc";
    std::filesystem::create_directories(receivedRoot);
    RDCClientBackend::Options o;
    o.makeFrontend = [this](int id, std::shared_ptr<RDCClientBackend> backend) {
      auto fe = std::make_shared<FakeFrontend>(id, std::move(backend), gate);
      std::lock_guard<std::mutex> l(lock);
      // A later front end with the same id replaces the entry, so Find returns the newest.
      frontends[id] = fe;
      return fe;
    };
    o.makeClipboard = [this](const RDCClipboardCallbacks& cb) {
      clipboard->callbacks = cb;
      return clipboard;
    };
    o.watchdogMs = watchdogMs;
    o.receivedFilesRoot = receivedRoot.string();
    o.pushLimits = pushLimits;
    // Pacing delays are recorded instead of slept, so a test compares a list such as {28, 28, 28}
    // and measures no time.
    o.sleepMs = [this](int ms) {
      std::lock_guard<std::mutex> l(lock);
      sleeps.push_back(ms);
    };
    session = CreateRDCClientBackend(o);
    session->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10,
                    [this](const SL::Screen_Capture::Monitor& m, bool windowOpen, uint32_t code) {
                      std::lock_guard<std::mutex> l(lock);
                      events.push_back({m.Id, windowOpen, code});
                    },
                    [this] {
                      std::lock_guard<std::mutex> l(lock);
                      ++disconnects;
                    });
  }

  ~SessionHarness() {
    // Opened first so that a callback held in Gate::Pass can return while the session closes.
    gate->Open();
    session->Close();
    for (auto& [id, fe] : Frontends()) fe->Release();
  }

  // Kept out of the constructor so that a test can act on a session without a transport.
  void Connect() { session->AddTransport(host.ViewerTransport(), 10); }
  // Where the session keeps a pushed transfer's files.
  std::filesystem::path Received(int32_t stream) const { return session->ReceivedFolder(stream); }

  // Sends the monitor list and waits until every listed monitor has had its change.
  void ListMonitors(const std::vector<hostmsg::MonitorRecord>& records) {
    host.Send(hostmsg::Monitors(records));
    for (auto& r : records) {
      // Each record has its own three seconds, so two absent monitors take about six. Running out
      // is not reported; the caller's own checks have to notice it.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < deadline) {
        auto fe = Find(r.id);
        // The short wait lets the loop look the id up again. A change logged by an earlier call
        // satisfies it at once.
        if (fe && fe->log.WaitFor([](FrontendLog& l) { return !l.monitors.empty(); }, 10)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  std::shared_ptr<FakeFrontend> Find(int id) {
    std::lock_guard<std::mutex> l(lock);
    auto it = frontends.find(id);
    return it == frontends.end() ? nullptr : it->second;
  }
  std::map<int, std::shared_ptr<FakeFrontend>> Frontends() {
    std::lock_guard<std::mutex> l(lock);
    return frontends;
  }
  std::vector<MonitorEvent> Events() {
    std::lock_guard<std::mutex> l(lock);
    return events;
  }
  int Disconnects() {
    std::lock_guard<std::mutex> l(lock);
    return disconnects;
  }
  std::vector<int> Sleeps() {
    std::lock_guard<std::mutex> l(lock);
    return sleeps;
  }

  // Declared before session and so destroyed after it, which keeps the folder until the harness
  // has dropped its session.
  TempDir dir;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  RdcHostFixture host;
  RDCClientBackendPtr session;

 private:
  // Guards the members below. It is not held during calls into the session, whose callbacks take
  // it too.
  std::mutex lock;
  std::map<int, std::shared_ptr<FakeFrontend>> frontends;
  std::vector<MonitorEvent> events;
  std::vector<int> sleeps;
  int disconnects = 0;
};

}  // namespace vn::test
