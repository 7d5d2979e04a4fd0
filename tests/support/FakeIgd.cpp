/*
 * Plays two kinds of gateway for tests of port-mapping code: a UPnP one, found by multicast search
 * and driven by SOAP over HTTP, and a NAT-PMP one that answers UDP packets. On the UPnP side one
 * thread points searchers to the HTTP port, and a second one serves the description or parses an
 * action and has its reply built from the scripted state. The NAT-PMP side does all of this in a
 * single loop. Tests may change the script while the threads serve, because setters and answers
 * take the same mutex. The loops poll with a short time-out so that the destructors can stop and
 * join them.
 */
#include "tests/support/FakeIgd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vn::test {

namespace {

// Has to equal the WANIPConnection serviceType in the description ServeHttp sends; Success uses it
// as the namespace of its responses.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Waits up to 100 ms for the socket to become readable; false on time-out.
bool Readable(int fd) {
  // The time-out bounds how long a serving loop takes to notice stop_. An error from poll also
  // counts as not readable, and the loops simply try again.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 100) > 0;
}

// Finds the first exact "<name>" by plain text search, so a tag with attributes or a prefix is not
// matched and entities stay encoded. In "<a>xy</a>" the opening tag ends at 3 and the closing one
// starts at 5, which gives the two characters "xy". An absent and an empty element both give "".
std::string Element(const std::string& xml, const std::string& name) {
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const size_t a = xml.find(open);
  if (a == std::string::npos) return "";
  const size_t b = xml.find(close, a + open.size());
  if (b == std::string::npos) return "";
  return xml.substr(a + open.size(), b - a - open.size());
}

// Compares names without regard to case and wants the colon right behind the name, so "ST" does
// not match a line starting with "STX:". Spaces before the value are dropped, those after it stay;
// a missing header gives "".
std::string Header(const std::string& head, const std::string& name) {
  size_t pos = 0;
  while (pos < head.size()) {
    const size_t end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    // The last line may lack its line end; it has been examined by now, so the search can stop.
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return "";
}

std::string Envelope(const std::string& body) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         body + "</s:Body></s:Envelope>\r\n";
}

// Builds only the SOAP body; the HTTP status that must go with it is set by the fault lambda in
// Answer.
std::string Fault(int code) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>scripted</errorDescription></UPnPError></detail></s:Fault>");
}

std::string Success(const std::string& action, const std::string& inner) {
  return Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + inner + "</u:" + action + "Response>");
}

}  // namespace

// The order matters: the threads use both descriptors until they are joined, so closing comes
// last. After a failed Start the threads are not joinable, but a socket already opened is still
// closed here.
FakeIgd::~FakeIgd() {
  stop_ = true;
  if (ssdpThread_.joinable()) ssdpThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
  if (ssdp_ >= 0) ::close(ssdp_);
  if (http_ >= 0) ::close(http_);
}

bool FakeIgd::Start() {
  in_addr local{};
  if (::inet_pton(AF_INET, address_.c_str(), &local) != 1) return false;

  http_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname then writes it back into the
  // same structure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = local;
  socklen_t len = sizeof a;
  if (http_ < 0 || ::bind(http_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(http_, 16) != 0 ||
      ::getsockname(http_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  httpPort_ = ntohs(a.sin_port);

  ssdp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(1900);
  // Bound to any address because on Linux a socket bound to the unicast address would not receive
  // datagrams sent to the multicast group. The membership below chooses the interface through the
  // local address.
  s.sin_addr.s_addr = htonl(INADDR_ANY);
  ip_mreq m{};
  ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
  m.imr_interface = local;
  if (ssdp_ < 0 || ::bind(ssdp_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
      ::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
    return false;

  // Started last, when the descriptors and httpPort_ have their final values; the threads read
  // these without the mutex.
  ssdpThread_ = std::thread([this] { ServeSsdp(); });
  httpThread_ = std::thread([this] { ServeHttp(); });
  return true;
}

void FakeIgd::SetExternalAddress(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  external_ = text;
}

// Replaces whatever is left of an earlier script instead of adding to it.
void FakeIgd::ScriptAddPortMapping(std::deque<int> codes) {
  std::lock_guard<std::mutex> lock(mutex_);
  addCodes_ = std::move(codes);
}

void FakeIgd::SetEndlessList(bool endless) {
  std::lock_guard<std::mutex> lock(mutex_);
  endless_ = endless;
}

void FakeIgd::SetEntry(uint16_t externalPort, Entry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[externalPort] = std::move(entry);
}

std::map<uint16_t, FakeIgd::Entry> FakeIgd::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

// Returns copies in order of arrival, including requests that were answered with a fault.
std::vector<FakeIgd::Request> FakeIgd::Requests(const std::string& action) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.action == action) out.push_back(r);
  return out;
}

void FakeIgd::ServeSsdp() {
  while (!stop_) {
    if (!Readable(ssdp_)) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string msg(buf, static_cast<size_t>(n));
    // True only when the datagram starts with M-SEARCH, so NOTIFY messages on the same group are
    // ignored.
    if (msg.rfind("M-SEARCH", 0) != 0) continue;
    // The search target is echoed whatever it is, so a search for any device or service type finds
    // this gateway.
    std::string st = Header(msg, "ST");
    if (st.empty()) st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    const std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                              "\r\nUSN: uuid:00000000-0000-0000-0000-000000000001::" + st +
                              "\r\nEXT:\r\nSERVER: Linux/6 UPnP/1.1 scripted/1.0\r\nLOCATION: http://" + address_ +
                              ":" + std::to_string(httpPort_) + "/rootDesc.xml\r\n\r\n";
    ::sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Handles one connection at a time, from accept to close, so a slow client delays the next one.
void FakeIgd::ServeHttp() {
  while (!stop_) {
    if (!Readable(http_)) continue;
    const int c = ::accept(http_, nullptr, nullptr);
    if (c < 0) continue;
    std::string in;
    size_t headEnd = std::string::npos;
    size_t want = 0;
    // Reads until the head and the announced body are complete. A closed connection or two seconds
    // of silence also ends the loop, and the request is then answered from what has arrived.
    for (;;) {
      // The 4 is the blank line's "\r\n\r\n": with headEnd at 100 and a Content-Length of 250,
      // reading stops at 354 bytes.
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // The length is read once, when the head is first complete. Without the header the
      // conversion of "" gives 0, so no body is awaited.
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos)
        want = std::strtoul(Header(in.substr(0, headEnd + 2), "Content-Length").c_str(), nullptr, 10);
    }
    std::string body, type = "text/xml; charset=\"utf-8\"";
    int status = 200;
    // The path is not looked at: every GET gets the device description, every other request is
    // taken as a SOAP action.
    if (in.rfind("GET ", 0) == 0) {
      body =
          "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
          "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
          "</deviceType><friendlyName>scripted gateway</friendlyName><UDN>uuid:00000000-0000-0000-0000-000000000001"
          "</UDN><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>"
          "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
          "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
          "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
          "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
          "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
          "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>"
          "/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
          "</device></deviceList></device></root>\r\n";
    } else {
      std::string action = Header(in.substr(0, headEnd == std::string::npos ? in.size() : headEnd + 2), "SOAPAction");
      const size_t hash = action.find('#');
      // A header ending in "#AddPortMapping" and a quote becomes AddPortMapping once the loop
      // below strips the quote. Without a '#' the action is "", which Answer records and refuses.
      action = hash == std::string::npos ? "" : action.substr(hash + 1);
      while (!action.empty() && (action.back() == '"' || action.back() == ' ')) action.pop_back();
      const std::string xml = headEnd == std::string::npos ? "" : in.substr(headEnd + 4);
      std::map<std::string, std::string> args;
      for (const char* name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort",
                               "NewInternalClient", "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration",
                               "NewPortMappingIndex"}) {
        // An argument sent empty is kept as "", one not sent is left out of the map, so tests can
        // tell the two apart.
        if (xml.find(std::string("<") + name + ">") != std::string::npos) args[name] = Element(xml, name);
      }
      body = Answer(action, args, status);
    }
    const std::string out = std::string("HTTP/1.1 ") + (status == 200 ? "200 OK" : "500 Internal Server Error") +
                            "\r\nContent-Type: " + type + "\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nServer: Linux/6 UPnP/1.1 scripted/1.0\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < out.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone away into an error instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

// Holds the mutex throughout, so recording the request, using up a scripted code and changing the
// entries appear as one step to the test thread.
std::string FakeIgd::Answer(const std::string& action, const std::map<std::string, std::string>& args, int& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back({action, args});
  // Sets the HTTP status along with the body; success paths leave the 200 that ServeHttp passed
  // in.
  auto fault = [&](int code) {
    status = 500;
    return Fault(code);
  };
  auto arg = [&](const char* name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
  };
  if (action == "GetStatusInfo")
    return Success(action,
                   "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                   "</NewLastConnectionError><NewUptime>100</NewUptime>");
  if (action == "GetExternalIPAddress") {
    if (external_.empty()) return fault(501);
    return Success(action, "<NewExternalIPAddress>" + external_ + "</NewExternalIPAddress>");
  }
  if (action == "AddPortMapping") {
    // Each request uses up one code, even a 0. With {718, 0} the first mapping fails with 718, the
    // second succeeds, and so do later ones.
    int code = 0;
    if (!addCodes_.empty()) {
      code = addCodes_.front();
      addCodes_.pop_front();
    }
    if (code != 0) return fault(code);
    // The leading "0" makes a missing or empty argument parse as 0 instead of throwing; "8080"
    // becomes "08080", still 8080 in decimal.
    const uint16_t ext = static_cast<uint16_t>(std::stoi("0" + arg("NewExternalPort")));
    // The external port alone is the key, so a new mapping replaces an old one on that port
    // whatever its client or protocol; a conflict is answered only when scripted.
    entries_[ext] = {arg("NewInternalClient"), static_cast<uint16_t>(std::stoi("0" + arg("NewInternalPort"))),
                     arg("NewLeaseDuration")};
    return Success(action, "");
  }
  if (action == "GetGenericPortMappingEntry") {
    const int index = std::stoi("0" + arg("NewPortMappingIndex"));
    // In endless mode each index makes up its own port, for example 20005 for index 5, so a client
    // has to limit its listing itself.
    uint16_t ext = static_cast<uint16_t>(20000 + index);
    Entry e{"10.0.0.9", 1, "0"};
    if (!endless_) {
      // The index is a position in ascending order of external port. With entries 80 and 443,
      // index 1 gives 443 and index 2 gives 713, which ends a client's listing.
      if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return fault(713);
      auto it = entries_.begin();
      std::advance(it, index);
      ext = it->first;
      e = it->second;
    }
    return Success(action, "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(ext) +
                               "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" +
                               std::to_string(e.port) + "</NewInternalPort><NewInternalClient>" + e.client +
                               "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>d"
                               "</NewPortMappingDescription><NewLeaseDuration>" +
                               e.lease + "</NewLeaseDuration>");
  }
  if (action == "GetSpecificPortMappingEntry") {
    auto it = entries_.find(static_cast<uint16_t>(std::stoi("0" + arg("NewExternalPort"))));
    if (it == entries_.end()) return fault(714);
    return Success(action, "<NewInternalPort>" + std::to_string(it->second.port) + "</NewInternalPort><NewInternalClient>" +
                               it->second.client + "</NewInternalClient><NewEnabled>1</NewEnabled>"
                               "<NewPortMappingDescription>d</NewPortMappingDescription><NewLeaseDuration>" +
                               it->second.lease + "</NewLeaseDuration>");
  }
  if (action == "DeletePortMapping") {
    if (entries_.erase(static_cast<uint16_t>(std::stoi("0" + arg("NewExternalPort")))) == 0) return fault(714);
    return Success(action, "");
  }
  // Reached by an action not handled above, including the empty one.
  return fault(401);
}

// ------------------------------------------------------------------------------- NAT-PMP

FakeNatPmp::~FakeNatPmp() {
  // Stop, join, then close, since Serve uses the socket until it returns.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

bool FakeNatPmp::Start() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5351);
  if (socket_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1 ||
      ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void FakeNatPmp::SetPublicAddress(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  public_ = a.s_addr;
}
void FakeNatPmp::SetResultCode(uint16_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = code;
}
void FakeNatPmp::SetPrivatePort(int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  privatePort_ = port;
}
void FakeNatPmp::SetMaxLifetime(uint32_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxLifetime_ = seconds;
}
void FakeNatPmp::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}
uint32_t FakeNatPmp::LastAskedLifetime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAsked_;
}

void FakeNatPmp::Serve() {
  // NAT-PMP fields are big-endian; put16 writes 5351 (0x14E7) as the bytes 0x14, 0xE7.
  auto put16 = [](uint8_t* p, uint16_t v) { p[0] = v >> 8; p[1] = v & 0xFF; };
  auto put32 = [](uint8_t* p, uint32_t v) { p[0] = v >> 24; p[1] = (v >> 16) & 0xFF; p[2] = (v >> 8) & 0xFF; p[3] = v & 0xFF; };
  auto get16 = [](const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); };
  while (!stop_) {
    if (!Readable(socket_)) continue;
    uint8_t in[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(socket_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Drops packets too short for a version and an opcode, and those whose version is not 0.
    if (n < 2 || in[0] != 0) continue;
    // Counted before the silent check, so a test can count a client's retries to a gateway that
    // does not answer.
    ++requests_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) continue;
    uint8_t out[16] = {};
    size_t size = 0;
    // A reply carries the request's opcode plus 128: 129 answers opcode 1.
    out[1] = static_cast<uint8_t>(128 + in[1]);
    put16(out + 2, result_);
    put32(out + 4, 1000);  // seconds since the mapping table was started
    if (in[1] == 0) {
      std::memcpy(out + 8, &public_, 4);  // already in network order
      size = 12;
    } else if ((in[1] == 1 || in[1] == 2) && n >= 12) {
      // A mapping request has the private port at byte 4, the public port at 6 and the lifetime at
      // 8, hence the minimum of 12 bytes.
      const uint16_t priv = get16(in + 4), pub = get16(in + 6);
      const uint32_t life = static_cast<uint32_t>(in[8]) << 24 | in[9] << 16 | in[10] << 8 | in[11];
      // Keeps the value asked for, before the limit below is applied.
      lastAsked_ = life;
      put16(out + 8, privatePort_ >= 0 ? static_cast<uint16_t>(privatePort_) : priv);
      put16(out + 10, pub);
      // Asked for 7200 with a limit of 3600, it grants 3600; a request for 0, which deletes a
      // mapping, stays 0.
      put32(out + 12, life < maxLifetime_ ? life : maxLifetime_);
      size = 16;
    } else {
      continue;
    }
    ::sendto(socket_, out, size, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace vn::test
