#include "hubmodule/hub/Connections.h"

#include "hubmodule/hub/Protocol.h"

#include <mutex>
#include <vector>

namespace kelmark::vn2::hubmodule {

namespace {
std::mutex g_records_mutex;
Connections::Impl::Records& records() {
  static Connections::Impl::Records r;
  return r;
}
}  // namespace

Connections& Connections::instance() {
  static Connections c;
  return c;
}
Connections::Connections() : impl_(new Impl) {}
Connections::~Connections() { delete impl_; }
Connections::Impl& Connections::impl() { return *impl_; }

bool Connections::get_channel(const std::string&, std::string&, std::string&) { return false; }
bool Connections::get_group(const std::string& group_id, std::string& node_id) {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  auto it = records().groups.find(group_id);
  if (it == records().groups.end()) return false;
  node_id = it->second;
  return true;
}

bool Connections::find_channels(const std::string& node_id, std::set<std::string>& types) {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  auto it = records().channels.find(node_id);
  if (it == records().channels.end()) return false;
  types.insert(it->second.begin(), it->second.end());
  return true;
}

std::string Connections::port() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  return records().port;
}

bool Connections::has_quic_listener() {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  return records().quic;
}

void Connections::Impl::set_records(Records r) {
  std::lock_guard<std::mutex> lock(g_records_mutex);
  records() = std::move(r);
}

bool Connections::Impl::disconnect_all() {
  std::map<std::string, std::string> groups;
  {
    std::lock_guard<std::mutex> lock(g_records_mutex);
    groups = records().groups;
  }
  bool all = true;
  for (const auto& [group, node] : groups) {
    all = Protocol::instance().disconnect(group, false) && all;
    std::lock_guard<std::mutex> lock(g_records_mutex);
    records().groups.erase(group);
  }
  return all;
}

bool Connections::Impl::setup(std::string&) { return false; }
void Connections::Impl::close_all() {}
bool Connections::Impl::accept_channel(const std::string&, const std::string&, const std::string&) { return false; }
bool Connections::Impl::connect_tcp(const std::string&, const std::string&, const std::string&,
                                    const std::vector<std::string>&, const std::string&) {
  return false;
}
bool Connections::Impl::connect_quic(const std::string&, const std::string&, const std::string&,
                                     const std::vector<std::string>&, const std::string&) {
  return false;
}
bool Connections::Impl::start_udp(const std::string&, const std::string&, const std::string&) { return false; }
bool Connections::Impl::connect_udp(const std::string&, const std::string&) { return false; }
bool Connections::Impl::use(const std::string&, const std::string&, const std::string&, const Json::Value&) {
  return false;
}
bool Connections::Impl::stop_channel(const std::string&, bool) { return false; }
bool Connections::Impl::probe_tcp(const std::string&, const std::string&, const std::string&) { return false; }
bool Connections::Impl::probe_quic(const std::string&, const std::string&, const std::string&) { return false; }

}  // namespace kelmark::vn2::hubmodule
