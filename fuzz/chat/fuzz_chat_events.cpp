// Feeds events of the chat server to the chat session's handlers: the first line of the
// input names the event, the rest is its JSON payload. The hub and the connection are
// fakes (the connection counts as open), so the records, histories and requests the
// handlers build are all exercised.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "chat/SessionImpl.h"
#include "deps/socketio/sio_json.h"
#include "tests/support/TempDir.h"

using kelmark::vn2::chat::Session;

namespace {

Session::Impl& FuzzSession() {
  static vn::test::TempDir home;
  static Session::Impl* session = [] {
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    Session::Impl::Hooks h;
    h.hub_login = [](const std::string&, bool) { return true; };
    h.hub_close = [] {};
    h.hub_connect = [](const std::string&, const std::string&, const std::string&) { return true; };
    h.hub_disconnect_all = [] { return true; };
    h.subscribe_hub_events = [](kelmark::vn2::hubmodule::HubEventHandler) { return 1; };
    h.unsubscribe = [](int) {};
    h.emit = [](const std::string&, const sio::message::ptr&) {};
    h.open = [] { return true; };
    auto* s = new Session::Impl(h);
    s->Login("token", "42", "7", "5", "99", false);
    return s;
  }();
  return *session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& session = FuzzSession();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return 0;
  auto payload = sio::parse_json(std::string_view(text).substr(eol + 1));
  if (!payload) return 0;
  std::string event = text.substr(0, eol);
  const bool quick = !event.empty() && event.back() == '!';
  if (quick) event.pop_back();
  session.SetQuick(quick);
  session.Dispatch(session.CurrentContext(), event, payload);
  return 0;
}
