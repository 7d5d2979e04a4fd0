#pragma once
// The events the chat server sends, one type each: the session listens for every name of
// ChatEvent and hands the event to one handler per type (see Core/NamedVariant.h), so an
// event added here and not handled does not compile. The payload stays the event's message.
#include <string_view>
#include <variant>

#include "hubmodule/shared/common/Core/NamedVariant.h"

namespace kelmark::vn2::chat::events {

struct Hello { static constexpr std::string_view kName = "hello"; };
struct ClientInfo { static constexpr std::string_view kName = "get_client_info"; };
struct History { static constexpr std::string_view kName = "get_history"; };
struct NodeChanged { static constexpr std::string_view kName = "node_changed"; };
struct NodesInfo { static constexpr std::string_view kName = "get_nodes_info"; };
struct OperatorJoined { static constexpr std::string_view kName = "operator_has_joined"; };
struct NewMessage { static constexpr std::string_view kName = "new_msg"; };
struct DeleteMessageResult { static constexpr std::string_view kName = "delete_msg"; };
struct MessagesDeleted { static constexpr std::string_view kName = "msg_deleted"; };
struct RemoteRequest { static constexpr std::string_view kName = "remote_request"; };
struct RemoteRequestChoice { static constexpr std::string_view kName = "remote_request_choice"; };
struct SessionStatus { static constexpr std::string_view kName = "session_status"; };
struct StatusChanged { static constexpr std::string_view kName = "status_changed"; };
struct UserWasDeleted { static constexpr std::string_view kName = "user_was_deleted"; };
struct Disconnect { static constexpr std::string_view kName = "disconnect"; };

}  // namespace kelmark::vn2::chat::events

namespace kelmark::vn2::chat {

using ChatEvent =
    std::variant<events::Hello, events::ClientInfo, events::History, events::NodeChanged, events::NodesInfo,
                 events::OperatorJoined, events::NewMessage, events::DeleteMessageResult, events::MessagesDeleted,
                 events::RemoteRequest, events::RemoteRequestChoice, events::SessionStatus, events::StatusChanged,
                 events::UserWasDeleted, events::Disconnect>;
static_assert(tarvik::Core::NamesAreUnique<ChatEvent>());

}  // namespace kelmark::vn2::chat
