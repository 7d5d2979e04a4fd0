/*
 * Drives one router record through its life: a search asks the configured protocols in turn for an
 * engine, and SetEngine puts the first one found to use and resets the record. A failed health
 * check then turns an Ok record Lost, or Dead when re-checks are off, and re-checks either bring a
 * Lost one back or end it as Dead. These steps share state, next_check and attempts, which have to
 * change together.
 */
#include "hubmodule/shared/common/Net/Gateway.h"

#include <arpa/inet.h>

#include <algorithm>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"

namespace tarvik::Net::NATT {

Environment Environment::System() {
  Environment env;
  env.clock = SystemClock();
  env.getInt = [](const char* key, int def) { return Config::GetInt(key, def, false); };
  env.getString = [](const char* key) { return Config::GetString(key, "", false); };
  env.setString = [](const char* key, const std::string& value) { Config::SetString(key, value, false); };
  env.createUpnp = [](uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop) {
    return GatewayEngine_upnp::Create(gateway, local, std::move(stop));
  };
  env.createNatPmp = [](uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop) {
    return GatewayEngine_natpmp::Create(gateway, local, std::move(stop));
  };
  return env;
}

bool GatewayKey::operator<(const GatewayKey& o) const {
  const uint32_t a = ntohl(local), b = ntohl(o.local);
  if (a != b) return a < b;
  return ntohl(gateway) < ntohl(o.gateway);
}

const char* Gateway::StatusText(int state) {
  switch (state) {
    case Queued: return "?";
    case NotFound: return "X";
    case Ok: return "OK";
    case Lost: return "lost";
    case Dead: return "dead";
    case Removed: return "-";
    default: return "";
  }
}

// Keeps a pointer to the environment, not a copy, so env must outlive the record.
Gateway::Gateway(const Environment& env, uint32_t localAddress, uint32_t gatewayAddress)
    : local_address(localAddress), gateway_address(gatewayAddress), env_(&env) {}

Gateway::~Gateway() {
  // A moved-from record has a null engine, so moving records about does not close the engine.
  if (engine) engine->Close();
}

std::string Gateway::ToString() {
  if (!text.empty()) return text;
  // The placeholder is returned without being cached, so the real text is built once both
  // addresses are known.
  if (local_address == 0 || gateway_address == 0) return "???";
  text = ToDotted(gateway_address) + " (local IP: " + ToDotted(local_address) + ")";
  return text;
}

bool Gateway::Search() {
  const int flags = env_->getInt(Settings::kUpnpFlags.name, Settings::Default(Settings::kUpnpFlags));
  TLOG.Debug("#upnp flags 0x%02x", flags);
  // UPnP first; NAT-PMP only when UPnP was skipped or not found.
  return TryProtocol((flags & 1) != 0, "UPnP", env_->createUpnp) ||
         TryProtocol((flags & 2) != 0, "NAT-PMP", env_->createNatPmp);
}

bool Gateway::TryProtocol(bool wanted, const char* protocol, const Environment::CreateEngine& create) {
  const std::string name = ToString();
  // Asked anew for each protocol: a stop that cuts the UPnP probe short also keeps NAT-PMP from
  // starting.
  if (env_->stop && env_->stop->SearchesEnded()) return false;  // no new gateway is wanted
  if (!wanted) {
    TLOG.Debug("#upnp skip searching for %s device for gateway %s", protocol, name.c_str());
    return false;
  }
  TLOG.Debug("#upnp try to find %s device for gateway %s", protocol, name.c_str());
  if (auto e = create(gateway_address, local_address, env_->stop)) {
    TLOG.Debug("#upnp found %s device for gateway %s", protocol, name.c_str());
    SetEngine(std::move(e));
    return true;
  }
  TLOG.Debug("#upnp NO %s device for gateway %s", protocol, name.c_str());
  return false;
}

void Gateway::SetEngine(GatewayEngine::Ptr newEngine) {
  // Closed explicitly because the pointer is shared: another holder could otherwise go on using
  // the old engine.
  if (engine) engine->Close();
  engine = std::move(newEngine);
  state = Ok;
  external_address = engine ? engine->external_ip : 0;
  restart = true;
  next_check = 0;
  attempts = 0;
}

bool Gateway::CheckStatus() {
  if (!engine) return false;
  if (engine->CheckStatus()) return true;
  // Only a failure in state Ok changes the record; one already Lost or Dead keeps its timer and
  // count.
  if (state == Ok) {
    state = Lost;
    attempts = 0;
    if (env_->getInt(Settings::kUpnpRechecks.name, Settings::Default(Settings::kUpnpRechecks)) != 0) {
      next_check = env_->clock->Now() + 1;
    } else {
      TLOG.Debug("#upnp recheck disabled");
      next_check = 0;
      state = Dead;
    }
  }
  return false;
}

bool Gateway::Recheck() {
  ++attempts;
  const std::string name = ToString();
  TLOG.Debug("#upnp attempt %d to re-check previously found gateway %s", attempts, name.c_str());
  if (engine) {
    TLOG.Debug("#upnp trying fast check");
    if (engine->CheckStatus()) {
      TLOG.Debug("#upnp gateway %s is responding again", name.c_str());
      state = Ok;
      restart = true;
      next_check = 0;
      attempts = 0;
      return true;
    }
  }
  if (Search()) return true;
  const int n = attempts;
  if (n < env_->getInt(Settings::kUpnpRechecks.name, Settings::Default(Settings::kUpnpRechecks))) {
    // Attempt 1 waits 2 s, attempt 3 waits 8 s and attempt 5 waits 32 s; from attempt 6 on it is
    // 60 s, which also keeps the shift small.
    const time_t delay = n >= 6 ? 60 : std::min<time_t>(time_t{1} << n, 60);
    next_check = env_->clock->Now() + delay;
  } else {
    TLOG.Debug("#upnp failed after %d attempts", n);
    next_check = 0;
    state = Dead;
  }
  return false;
}

void Gateway::ListMappings() {
  if (engine && state == Ok) engine->ListMappings();
}

}  // namespace tarvik::Net::NATT
