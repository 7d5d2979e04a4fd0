#pragma once
// The quick-connect backend's request chain as a pure state machine: what the client does
// with each reply, given what it holds. The connection side (chat/Backend.cpp) applies the
// returned step: it writes the settings, sends the next request and reports the status.
// Pure functions; the caller guards the state (any thread).
#include <cstdint>
#include <optional>
#include <string>

#include "deps/socketio/sio_message.h"

namespace kelmark::vn2::chat {

struct BackendState {
  std::string token;       // the operator token; empty before an account exists
  std::string link;        // the customer link last received
  int32_t client_id = 0;   // the client account id; 0 when none
  bool fresh_account = false;  // this run obtained the token; cleared once the company exists
  bool no_user = false;        // the backend does not know the token; cleared at the next close
};

struct BackendStep {
  std::string send;                        // the next request to send; empty for none
  int status = -1;                         // -1 nothing to report; 0 failure; 1 link ready
  std::string code;                        // the failure's code
  std::optional<std::string> save_token;   // a value for the stored operator token
  bool save_client_id = false;             // store state.client_id as "qc_client_id"
};

// The result code of a reply: its "_e" text, an integer's decimal text, else empty.
std::string BackendResultCode(const sio::message::ptr& reply);

// Applies one reply of event (one of "hello", "create_company", "create_client",
// "refresh_token"; others do nothing). stored_client_id: the setting "qc_client_id", read
// when a known account says hello.
BackendStep BackendApplyReply(BackendState& state, const std::string& event, const sio::message::ptr& reply,
                              int32_t stored_client_id);

// The request object of event (without "_" and "_t"), from the state.
sio::message::ptr BackendRequest(const BackendState& state, const std::string& event);

}  // namespace kelmark::vn2::chat
