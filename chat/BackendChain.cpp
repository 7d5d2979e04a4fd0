/*
 * Decides the quick-connect exchange without touching network or storage: BackendApplyReply takes
 * one reply, updates the state and returns what the caller is to store, send or report, and
 * BackendRequest builds the request for an event from the same state. A new account goes through
 * hello, hello again with the token received, create_company and create_client; a known one
 * through hello, then refresh_token or, without a client id, create_client.
 */
#include "chat/BackendChain.h"

#include "chat/ChatRecords.h"
#include "hubmodule/hub/Protocol.h"

namespace kelmark::vn2::chat {

// The result code in "_e" as text, an integer 5 becoming "5"; empty when the member is missing or
// of another type.
std::string BackendResultCode(const sio::message::ptr& reply) {
  const auto& m = MapOf(reply);
  if (IsText(m, "_e")) return TextOf(m, "_e");
  if (IsInt(m, "_e")) return std::to_string(IntOf(m, "_e"));
  return std::string();
}

namespace {

BackendStep Fail(std::string code) {
  BackendStep s;
  // Must equal Backend::kFailure, as the 1 set further down must equal kLinkReady: OnReply passes
  // the number on unchanged.
  s.status = 0;
  s.code = std::move(code);
  return s;
}

BackendStep Send(const char* event) {
  BackendStep s;
  s.send = event;
  return s;
}

}  // namespace

BackendStep BackendApplyReply(BackendState& state, const std::string& event, const sio::message::ptr& reply,
                              int32_t stored_client_id) {
  const auto& m = MapOf(reply);
  const std::string code = BackendResultCode(reply);
  const bool error = hubmodule::is_error(code);
  if (event == "hello") {
    if (code == "backend/no_user") {
      // Forget the token in memory only: the close that follows starts anonymously.
      state.token.clear();
      state.no_user = true;
      return {};
    }
    if (error) return Fail(code);
    const std::string token = TextOf(m, "token");
    if (state.token.empty() && !token.empty()) {
      state.token = token;
      state.fresh_account = true;
      BackendStep s = Send("hello");
      s.save_token = token;
      return s;
    }
    if (!state.token.empty() && token.empty()) {
      if (state.fresh_account) return Send("create_company");
      state.client_id = stored_client_id;
      return Send(state.client_id != 0 ? "refresh_token" : "create_client");
    }
    // Left over: a token on both sides or on neither.
    return Fail("bad_state");
  }
  if (event == "create_company") {
    if (error) {
      // Gives up the half-made account in memory and, through the empty save_token, in the store,
      // so the next hello is anonymous.
      state.token.clear();
      BackendStep s = Fail(code);
      s.save_token = std::string();
      return s;
    }
    state.fresh_account = false;
    return Send("create_client");
  }
  if (event == "create_client") {
    if (error) return Fail(code);
    const sio::message::ptr* info = Member(m, "info");
    if (!info || (*info)->get_flag() != sio::message::flag_object) return Fail("no_info");
    const auto& i = (*info)->get_map();
    const int32_t user_id = Int32Of(i, "user_id");
    const std::string link = TextOf(i, "link");
    // An id of 0 stands for no client, as in the hello branch, so it is not stored as one.
    if (user_id == 0 || link.empty()) return Fail("no_info");
    state.client_id = user_id;
    state.link = link;
    BackendStep s;
    s.status = 1;
    s.save_client_id = true;
    return s;
  }
  if (event == "refresh_token") {
    if (error) return Fail(code);
    const std::string link = TextOf(m, "link");
    // Without a new link the earlier one stays and nothing is reported.
    if (link.empty()) return {};
    state.link = link;
    BackendStep s;
    s.status = 1;
    return s;
  }
  return {};
}

sio::message::ptr BackendRequest(const BackendState& state, const std::string& event) {
  auto o = std::make_shared<sio::object_message>();
  if (event == "hello") {
    o->insert("ver", sio::int_message::create(1));
    o->insert("auth", state.token.empty() ? std::string("anonymous") : state.token);
  } else if (event == "create_company") {
    o->insert("name", std::string());
  } else if (event == "refresh_token") {
    o->insert("client_id", sio::int_message::create(state.client_id));
  }
  return o;
}

}  // namespace kelmark::vn2::chat
