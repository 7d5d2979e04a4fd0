// The chat state without a connection: server events go in, the records change, and the
// effects that come out (sends, UI updates, hub calls) are checked in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/ChatState.h"
#include "deps/socketio/sio_json.h"

using namespace kelmark::vn2::chat;

namespace {

// A short text per effect: its kind and what identifies it.
struct Describe {
  std::string operator()(const effects::Send& e) const {
    return std::string(e.via == effects::Send::Via::Open ? "send " : "send-kept ") + e.event;
  }
  std::string operator()(const effects::Resend& e) const { return "resend " + TextOf(MapOf(e.piece), "msg"); }
  std::string operator()(const effects::SetStatus& e) const {
    return "status " + e.client_id + " " + e.status + (e.unlessAway ? " unless-away" : "");
  }
  std::string operator()(const effects::AddUserInfo& e) const { return "user " + e.chat_client_id + " " + e.user_id; }
  std::string operator()(const effects::ResetChatModel&) const { return "reset"; }
  std::string operator()(const effects::DeleteChatMessage& e) const { return "delete " + e.message_id; }
  std::string operator()(const effects::RefreshChat& e) const { return "refresh " + e.client_id; }
  std::string operator()(const effects::AddChatMessage& e) const { return "message " + e.client_id; }
  std::string operator()(const effects::SetChatHistory& e) const {
    return "history " + e.client_id + " " + e.status + " " + std::to_string(e.records.size());
  }
  std::string operator()(const effects::HubConnect& e) const {
    return "connect " + e.request_id + " " + e.user_id + " " + e.node_id;
  }
  std::string operator()(const effects::HubClose&) const { return "hub-close"; }
  std::string operator()(const effects::HubDisconnectAll&) const { return "hub-disconnect-all"; }
  std::string operator()(const effects::Logout&) const { return "logout"; }
  std::string operator()(const effects::EndSession&) const { return "end-session"; }
  std::string operator()(const effects::LoginError& e) const { return "login-error " + e.code; }
};

std::vector<std::string> Described(const Effects& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) out.push_back(std::visit(Describe{}, e));
  return out;
}

template <class Event>
Effects Feed(ChatState& state, const ChatState::LoginContext& ctx, const std::string& json) {
  return state.Handle(ctx, Event{}, sio::parse_json(json));
}

const effects::Send* SendOf(const Effects& effects, const std::string& event) {
  for (const auto& e : effects)
    if (const auto* s = std::get_if<effects::Send>(&e); s && s->event == event) return s;
  return nullptr;
}

// An operator's login to client 7 for node 70, with request id "0" (a demo request).
struct OperatorLogin {
  ChatState state;
  ChatState::LoginContext ctx{"7", "0", "70", "5"};
  OperatorLogin() {
    state.request_id = "0";
    state.client_id = "7";
    state.client_node_id = "70";
    state.own_node_id = "5";
  }
};

}  // namespace

TEST(ChatState, HelloTakesTheUserAndAsksForClientInfoAndHistory) {
  OperatorLogin l;
  auto fx = Feed<events::Hello>(l.state, l.ctx, R"({"user_id":3,"company_name":"A &amp; B"})");
  EXPECT_EQ(Described(fx), (std::vector<std::string>{"connect 3 7 70", "user 7 3", "send get_client_info",
                                                      "send get_history", "status 7 ready"}));
  EXPECT_EQ(l.state.own_user_id, "3");
  EXPECT_EQ(l.state.request_id, "3");  // a demo request takes the user's id
  ASSERT_EQ(l.state.pending.count("70"), 1u);
  EXPECT_EQ(std::get<effects::AddUserInfo>(fx[1]).company, "A & B");
  EXPECT_EQ(TextOf(SendOf(fx, "get_history")->object->get_map(), "client_id"), "");  // an id, not a text
  EXPECT_EQ(IdText(SendOf(fx, "get_history")->object->get_map(), "client_id"), "7");

  // Another user on the same login resets the chat model; in quick mode no history is asked.
  l.state.quick = true;
  fx = Feed<events::Hello>(l.state, l.ctx, R"({"user_id":4})");
  EXPECT_EQ(Described(fx), (std::vector<std::string>{"reset", "user 7 4", "send get_client_info"}));

  // A refused hello ends the login and changes nothing.
  fx = Feed<events::Hello>(l.state, l.ctx, R"({"_e":"auth/bad_token","user_id":9})");
  EXPECT_EQ(Described(fx), (std::vector<std::string>{"logout", "hub-close", "login-error auth/bad_token",
                                                      "status 7 cant_chat"}));
  EXPECT_EQ(l.state.own_user_id, "4");
}

TEST(ChatState, HistoryAsksForUnknownNodesAndResendsWhatWasNotEchoed) {
  OperatorLogin l;
  l.state.own_user_id = "3";
  l.state.nodes["71"].name = "known";
  auto piece = std::make_shared<sio::object_message>();
  piece->insert("msg", std::string("unechoed"));
  l.state.queue.push_back(piece);
  // Newest first, as the server sends it: the stop before the start makes the chat away.
  auto fx = Feed<events::History>(l.state, l.ctx, R"({"client_id":7,"messages":[
      {"type":"session_stop","client_id":7},
      {"type":"instruction","msg":"{\"nid\":71}"},
      {"type":"instruction","msg":"{\"nid\":72}"},
      {"type":"ra_request","msg":"{\"req_id\":\"r\",\"nid\":73}"},
      {"type":"permit","msg":"{\"nid\":null}"},
      {"type":"msg","author_id":7,"nid":74,"msg":"hi"}]})");
  EXPECT_EQ(Described(fx), (std::vector<std::string>{"send get_nodes_info", "history 7 away 6", "resend unechoed"}));
  std::vector<std::string> asked;
  for (const auto& n : MapOf(SendOf(fx, "get_nodes_info")->object).at("nodes")->get_vector())
    asked.push_back(std::to_string(n->get_int()));
  EXPECT_EQ(asked, (std::vector<std::string>{"72", "73"}));
  EXPECT_EQ(l.state.nodes.at("74").owner, "7");  // the client's own messages name its nodes

  // An echo of the queued piece takes it off the queue.
  Feed<events::NewMessage>(l.state, l.ctx, R"({"client_id":7,"type":"msg","msg":"unechoed"})");
  EXPECT_TRUE(l.state.queue.empty());
  // A failed history sends nothing but the queue again (empty now).
  EXPECT_TRUE(Feed<events::History>(l.state, l.ctx, R"({"_e":"error"})").empty());
}

// In quick mode a node coming online is acted on by the operator's state on it.
TEST(ChatState, QuickNodeOnlineFollowsTheOperatorsState) {
  struct Case {
    const char* state;  // the operator's state on the node, as the server spells it
    std::vector<std::string> effects;
  };
  const Case cases[] = {
      {"allowed", {"connect 9 7 70", "status 7 ready"}},
      {"rc", {"connect 9 7 70", "status 7 rc"}},
      {"no_access", {"end-session"}},
      {"", {"send-kept remote_request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    OperatorLogin l;
    l.state.quick = true;
    l.state.request_id = "9";
    if (*c.state) l.state.nodes["70"].operator_states["9"] = RcStateOf(c.state);
    Effects fx;
    l.state.OnNodeInfo(sio::parse_json(R"({"nid":70,"status":"online","name":"pc"})"), sio::parse_json("{}"), fx);
    EXPECT_EQ(Described(fx), c.effects);
    if (!*c.state) {
      EXPECT_EQ(l.state.nodes.at("70").operator_states.at("9"), kPending);
    }
  }
}

TEST(ChatState, SessionEndOfTheLoginsClientClearsAndDisconnects) {
  OperatorLogin l;
  l.state.pending["70"] = {"0", "7", "70"};
  l.state.queue.push_back(std::make_shared<sio::object_message>());
  EXPECT_TRUE(Feed<events::SessionStatus>(l.state, l.ctx, R"({"client_id":8,"status":"end"})").empty());
  EXPECT_EQ(l.state.pending.size(), 1u);
  auto fx = Feed<events::SessionStatus>(l.state, l.ctx, R"({"client_id":7,"status":"end"})");
  EXPECT_EQ(Described(fx), (std::vector<std::string>{"status 7 away", "hub-disconnect-all"}));
  EXPECT_TRUE(l.state.pending.empty());
  EXPECT_TRUE(l.state.queue.empty());
  EXPECT_EQ(Described(Feed<events::Disconnect>(l.state, l.ctx, "{}")),
            (std::vector<std::string>{"logout", "hub-close"}));
}

// A chat server that names ever more nodes, users and operators fills no more than a bound;
// the own node and what is known already still take their news.
TEST(ChatState, WhatTheServerNamesIsBounded) {
  OperatorLogin l;
  Effects fx;
  for (size_t i = 0; i < ChatState::kMaxNodes + 50; ++i)
    l.state.OnNodeInfo(sio::parse_json(R"({"nid":)" + std::to_string(1000 + i) + R"(,"status":"online","name":"n"})"),
                       sio::parse_json("{}"), fx);
  EXPECT_EQ(l.state.nodes.size(), ChatState::kMaxNodes);
  l.state.OnNodeInfo(sio::parse_json(R"({"nid":1000,"status":"offline"})"), sio::parse_json("{}"), fx);
  EXPECT_FALSE(l.state.nodes.at("1000").online);
  fx = Feed<events::RemoteRequest>(l.state, l.ctx, R"({"func":"root"})");  // the own node, 5
  EXPECT_EQ(l.state.nodes.count("5"), 1u);

  std::string statuses = "{";
  for (size_t i = 0; i < ChatState::kMaxNodeOperators + 20; ++i)
    statuses += (i ? "," : "") + ("\"" + std::to_string(i) + "\":\"allowed\"");
  l.state.ApplyOperatorStatuses("7", "1000", sio::parse_json(statuses + "}"), fx);
  EXPECT_EQ(l.state.nodes.at("1000").operator_states.size(), ChatState::kMaxNodeOperators);

  fx.clear();
  for (size_t i = 0; i < ChatState::kMaxUsers + 10; ++i)
    l.state.AddUserInfoFromMessage("7", "", "", sio::parse_json(R"({"user_id":)" + std::to_string(i) + "}"), fx);
  EXPECT_EQ(l.state.users.size(), ChatState::kMaxUsers);
  // A user left out is not shown (its pictures are not fetched) either.
  EXPECT_EQ(fx.size(), ChatState::kMaxUsers);
}
