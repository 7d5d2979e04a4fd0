#pragma once
// Typed settings: every key of the settings store (Config.h) that the program reads or
// writes, with its kind and the scope it lives in. A key's default is the value the bundle's
// defaults file ("settings_defaults.json") gives it, else the kind's empty value ("", 0, no
// items): no caller names a default of its own.
//
// Scopes: Scope::User keys are always kept in the current user's scope; Scope::Process keys
// in the machine-wide scope when the process runs as root, else in the user's. Thread-safe,
// as the store is.
#include <string>
#include <vector>

namespace tarvik::Settings {

enum class Scope { User, Process };

template <typename T>
struct Key {
  const char* name;
  Scope scope;
};
using TextKey = Key<std::string>;
using IntKey = Key<int>;
using ListKey = Key<std::vector<std::string>>;

// The store's scope flag for a scope: true (machine-wide) for Scope::Process when running as root.
bool AnyUser(Scope scope);

// The value stored in the key's scope; else (absent, or stored as another kind) its default.
std::string Get(const TextKey& key);
int Get(const IntKey& key);
std::vector<std::string> Get(const ListKey& key);
// The same in the scope given by the store's flag, for the few readers that look at one
// scope on purpose (the launch flow's own choice of server, a login error left by root).
std::string GetIn(const TextKey& key, bool anyUser);
int GetIn(const IntKey& key, bool anyUser);

// Whether the key's scope (or the defaults file) holds a value.
bool Has(const TextKey& key);
bool HasIn(const TextKey& key, bool anyUser);

void Set(const TextKey& key, const std::string& value);
void Set(const IntKey& key, int value);

// The defaults file's value of the key, else the kind's empty value.
std::string Default(const TextKey& key);
int Default(const IntKey& key);

// ---- the keys ----
// Servers of the service.
inline constexpr TextKey kServerHost{"server_host", Scope::Process};      // hub and chat server
inline constexpr ListKey kAllowedServers{"allowed_servers", Scope::Process};  // hosts a link may name
inline constexpr TextKey kWebHost{"web_host", Scope::User};               // the terms' web pages
inline constexpr TextKey kChatPort{"chat_port", Scope::Process};
inline constexpr TextKey kChatUrl{"chat_url", Scope::Process};
inline constexpr TextKey kHubPort{"hub_port", Scope::Process};
inline constexpr TextKey kHubUrl{"hub_url", Scope::Process};
// The CA file trusted besides the system's store, by every TLS client of the program.
inline constexpr TextKey kTlsCaFile{"tls_ca_file", Scope::Process};
// Self-update.
inline constexpr TextKey kUpdateFeedUrl{"update_feed_url", Scope::Process};
inline constexpr ListKey kUpdateExtraKeys{"update_extra_keys", Scope::Process};
// Quick connect.
inline constexpr TextKey kQcBackendHost{"qc_backend_host", Scope::Process};
inline constexpr IntKey kQcBackendPort{"qc_backend_port", Scope::Process};
inline constexpr IntKey kQcClientId{"qc_client_id", Scope::Process};
inline constexpr TextKey kQcOperatorToken{"qc_operator_token", Scope::Process};  // moved to the secret store
inline constexpr TextKey kQcLinkDomain{"qc_link_domain", Scope::Process};
inline constexpr TextKey kQcHelpHost{"qc_help_host", Scope::Process};
inline constexpr TextKey kQcWebHost{"qc_web_host", Scope::Process};
// Session state written by the hub and the chat session.
inline constexpr TextKey kLoginError{"login_error", Scope::Process};
inline constexpr TextKey kNodeId{"node_id", Scope::Process};
// Peer-to-peer channels.
inline constexpr TextKey kStunAddr{"stun_addr", Scope::Process};  // "host:port"
inline constexpr TextKey kEipdHost{"eipd_host", Scope::Process};  // "" uses the STUN host
inline constexpr TextKey kP2pPort{"p2p_port", Scope::Process};
inline constexpr TextKey kMappings{"mappings", Scope::Process};
inline constexpr IntKey kAllowExternalMappings{"allow_external_mappings", Scope::Process};
inline constexpr IntKey kForceTunnel{"force_tunnel", Scope::Process};
inline constexpr IntKey kForceUdp{"force_udp", Scope::Process};
// Port mapping (read through the port mapper's environment, user scope).
inline constexpr IntKey kUpnpFlags{"upnp_flags", Scope::User};
inline constexpr IntKey kUpnpRechecks{"upnp_rechecks", Scope::User};
inline constexpr IntKey kUpnpLeaseTime{"upnp_lease_time", Scope::User};  // seconds
inline constexpr TextKey kUpnpStatus{"upnp_status", Scope::User};
// Proxy of the TCP connector (JSON texts).
inline constexpr TextKey kProxySettings{"proxy_settings", Scope::User};
inline constexpr TextKey kProxyAuth{"proxy_auth", Scope::User};
// Device ids.
inline constexpr IntKey kIdUsbSuffix{"id_usb_suffix", Scope::User};
// Codec quality.
inline constexpr IntKey kAutoAdjustQuality{"auto_adjust_quality", Scope::Process};  // 0 or 1
inline constexpr IntKey kQualityMinLevel{"quality_min_level", Scope::User};
inline constexpr IntKey kQualityMaxLevel{"quality_max_level", Scope::User};
// The application's log.
inline constexpr IntKey kGuiLogLevel{"gui_log_level", Scope::User};
inline constexpr IntKey kGuiLogStderr{"gui_log_stderr", Scope::User};
inline constexpr IntKey kGuiLogLast{"gui_log_last", Scope::User};  // log files kept

}  // namespace tarvik::Settings
