#include "hubmodule/hub/Connections.h"

#include <vector>

namespace kelmark::vn2::hubmodule {

Connections& Connections::instance() {
  static Connections c;
  return c;
}
Connections::Connections() : impl_(new Impl) {}
Connections::~Connections() { delete impl_; }
Connections::Impl& Connections::impl() { return *impl_; }

bool Connections::get_channel(const std::string&, std::string&, std::string&) { return false; }
bool Connections::get_group(const std::string&, std::string&) { return false; }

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
