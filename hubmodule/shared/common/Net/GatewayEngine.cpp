/*
 * Finds a router's port-mapping service and talks to it, over UPnP through miniupnpc or over
 * NAT-PMP through libnatpmp. Each Create fills in the address texts, probes the router and returns
 * an engine only if it reported a usable external address; from then on the engine's requests work
 * while valid is set and are refused once it is cleared. StopSignal carries two levels of stop,
 * one that ends searches and one that ends later NAT-PMP waits too, each as a flag plus a
 * descriptor that a blocked wait can watch. The clock turns lease lengths into expiry times.
 */
#include "hubmodule/shared/common/Net/GatewayEngine.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

// The calls below follow miniupnpc 2.2.4: five-argument UPNP_GetValidIGD answering 0..3.
// Later releases take seven arguments and number the answers otherwise.
#if !defined(MINIUPNPC_API_VERSION) || MINIUPNPC_API_VERSION != 17
#error "miniupnpc API version 17 (release 2.2.4) is required: UPNP_GetValidIGD's arguments and answers differ in others"
#endif

namespace tarvik::Net::NATT {

namespace {

class SystemClockImpl : public Clock {
 public:
  time_t Now() override { return ::time(nullptr); }
  bool WaitUntil(Core::Semaphore::Handle wake, time_t until) override {
    const time_t now = Now();
    // A time already reached returns at once; without this check a negative difference would
    // become a huge unsigned wait. With now at 100 and until at 105 the wait is 5000 ms.
    if (until <= now) return false;
    return Core::Semaphore::TimedWait(wake, static_cast<uint64_t>(until - now) * 1000);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

// Both descriptors start with counter 0 and so are not readable until signalled. A failed eventfd
// leaves -1, which Signal, the destructor and the waits below check for.
StopSignal::StopSignal()
    : searchFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (searchFd_ >= 0) ::close(searchFd_);
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Signal(int fd) {
  // Never read: the counter stays above 0, so the descriptor stays readable for every wait.
  const uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void StopSignal::EndSearches() {
  // The exchange lets only the first caller write, and the flag is set before the descriptor
  // becomes readable, so a woken waiter finds the flag set.
  if (!searchesEnded_.exchange(true)) Signal(searchFd_);
}

void StopSignal::Raise() {
  EndSearches();
  if (!raised_.exchange(true)) Signal(fd_);
}

std::string ToDotted(uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = networkOrder;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool ParseDotted(const std::string& text, uint32_t& networkOrder) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  networkOrder = a.s_addr;
  return true;
}

bool IsUsableExternalAddress(uint32_t networkOrder) {
  const uint32_t h = ntohl(networkOrder);
  if (h == 0 || h == 0xFFFFFFFFu) return false;  // unspecified, broadcast
  if ((h >> 24) == 127) return false;             // loopback
  if ((h >> 16) == 0xA9FE) return false;          // link-local 169.254/16
  if ((h >> 28) == 0xE) return false;             // multicast 224/4
  return true;
}

namespace {

// Parses a reported external address; logs and refuses one that must not reach peers.
bool AcceptExternalAddress(const char* text, uint32_t& out) {
  uint32_t a = 0;
  if (!ParseDotted(text, a) || !IsUsableExternalAddress(a)) {
    TLOG.Warning("#upnp invalid external IP address = `%s`", text);
    return false;
  }
  out = a;
  return true;
}

// ---------------------------------------------------------------------------------- UPnP

// The library's SSDP search blocks for up to 2 s per device type it asks for (8 s when
// nothing answers) and cannot be interrupted. With a stop signal it runs on a thread of its
// own that the caller leaves behind once the signal is raised: that thread touches only the
// search's own record and frees what it found when nobody waits for it any more. Sets
// `stopped` when the search was left behind.
UPNPDev* SearchDevices(const std::string& multicastIf, const std::shared_ptr<StopSignal>& stop, int& error,
                       bool& stopped) {
  stopped = false;
  auto blocking = [&] { return upnpDiscover(2000, multicastIf.c_str(), nullptr, 0, 0, 2, &error); };
  // Without a descriptor to watch, the search cannot be left behind, so it runs to its end on the
  // calling thread.
  if (!stop || stop->SearchFd() < 0) return blocking();
  // Shared by the caller and the search thread, so whichever lets go last destroys it and closes
  // the descriptor. The mutex guards all but done, which is fixed at construction.
  struct Search {
    std::mutex mutex;
    UPNPDev* devices = nullptr;
    int error = 0;
    bool finished = false;
    bool left = false;
    const int done = ::eventfd(0, EFD_CLOEXEC);
    ~Search() {
      if (done >= 0) ::close(done);
    }
  };
  auto search = std::make_shared<Search>();
  if (search->done < 0) return blocking();
  // The captures are copies because the caller's frame, with its error variable and string
  // reference, may be gone before the library returns.
  std::thread([search, multicastIf] {
    Core::SetThreadName("natt:ssdp");
    int e = 0;
    UPNPDev* found = upnpDiscover(2000, multicastIf.c_str(), nullptr, 0, 0, 2, &e);
    std::lock_guard<std::mutex> lock(search->mutex);
    search->finished = true;
    // Under the lock the list gets exactly one owner: this thread frees it if the caller has left,
    // else hands it over and signals done.
    if (search->left) {
      freeUPNPDevlist(found);
      return;
    }
    search->devices = found;
    search->error = e;
    const uint64_t one = 1;
    (void)!::write(search->done, &one, sizeof one);
  }).detach();
  pollfd fds[2] = {{search->done, POLLIN, 0}, {stop->SearchFd(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(search->mutex);
  // Both events may have happened by now. A finished search is still thrown away once the searches
  // have ended, so no engine is built from it during a stop.
  if (search->finished && !stop->SearchesEnded()) {
    error = search->error;
    return std::exchange(search->devices, nullptr);
  }
  search->left = true;
  // If the thread has finished, it stored its list before left was set and will not look again, so
  // the list is freed here; if it is still searching, devices is null and the thread frees its
  // own.
  if (search->devices != nullptr) freeUPNPDevlist(std::exchange(search->devices, nullptr));
  stopped = true;
  return nullptr;
}

// Keeps the control URL and service type that Discover found, to which the later requests are
// addressed. No connection stays open between calls, so Close merely clears valid; the URL strings
// live until the destructor.
class UpnpEngine : public GatewayEngine {
 public:
  UpnpEngine(std::shared_ptr<StopSignal> stop, std::shared_ptr<Clock> clock)
      : stop_(std::move(stop)), clock_(std::move(clock)) {
    std::memset(&urls_, 0, sizeof urls_);
    std::memset(&data_, 0, sizeof data_);
  }
  ~UpnpEngine() override {
    if (haveUrls_) FreeUPNPUrls(&urls_);
  }

  const char* Name() const override { return "upnp"; }
  void Close() override { valid = false; }

  bool Discover(const std::string& multicastIf);
  bool CheckStatus() override;
  bool UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                     time_t& expiry) override;
  void ListMappings() override;
  bool RemoveMapping(uint16_t localPort, uint16_t externalPort) override;

 private:
  const char* Control() const { return urls_.controlURL; }
  const char* Service() const { return data_.first.servicetype; }

  const std::shared_ptr<StopSignal> stop_;  // may be empty: nothing ends the search early
  std::shared_ptr<Clock> clock_;
  UPNPUrls urls_;
  IGDdatas data_;
  bool haveUrls_ = false;
};

// Searches, picks a gateway from the answers and asks it for its external address; that last
// answer decides. On success external_ip and valid are set and urls_ is kept; on failure urls_ is
// released again.
bool UpnpEngine::Discover(const std::string& multicastIf) {
  TLOG.Debug("#upnp discover device using upnp library itself");
  TLOG.Debug("#upnp multicastif = %s", multicastIf.c_str());
  int error = 0;
  bool stopped = false;
  UPNPDev* devices = SearchDevices(multicastIf, stop_, error, stopped);
  if (stopped) {
    TLOG.Debug("#upnp device search given up: the port mapper stops");
    return false;
  }
  if (devices == nullptr) {
    TLOG.Debug("#upnp No IGD UPnP Device found on the network (error=%d)", error);
    return false;
  }
  TLOG.Debug("#upnp List of UPNP devices found on the network:");
  for (UPNPDev* d = devices; d != nullptr; d = d->pNext)
    TLOG.Debug("#upnp device:\n\t desc: %s\n\t st: %s", d->descURL, d->st);

  bool ok = false;
  // Only logged: mappings lead to local_ip_text, the address the engine was created for.
  char lanAddress[64] = "unset";
  const int igd = UPNP_GetValidIGD(devices, &urls_, &data_, lanAddress, sizeof lanAddress);
  if (igd == 0) {
    TLOG.Debug("#upnp No valid UPNP Internet Gateway Device found.");
  } else if (igd == -1) {
    TLOG.Debug("#upnp UPNP lib internal error (%d)", error);
  } else {
    // From here urls_ owns strings from the library. Even a device the library doubts, answers 2
    // and 3, is tried, because the external address request below shows whether it is of use.
    haveUrls_ = true;
    const char* url = urls_.controlURL != nullptr ? urls_.controlURL : "";
    switch (igd) {
      case 1: TLOG.Debug("#upnp Found valid IGD : %s", url); break;
      case 2: TLOG.Debug("#upnp Found a (not connected?) IGD : %s", url); break;
      case 3: TLOG.Debug("#upnp UPnP device found. Is it an IGD ? : %s", url); break;
      default: TLOG.Debug("#upnp Found device (igd ?) : %s", url); break;
    }
    TLOG.Debug("#upnp Local LAN ip address : %s", lanAddress);
    char externalText[64] = {};
    const int r = urls_.controlURL != nullptr ? UPNP_GetExternalIPAddress(Control(), Service(), externalText)
                                              : UPNPCOMMAND_INVALID_ARGS;
    if (r != 0) {
      TLOG.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", r);
    } else {
      TLOG.Debug("#upnp External IP Address = `%s`", externalText);
      if (AcceptExternalAddress(externalText, external_ip)) {
        valid = true;
        ok = true;
      }
    }
    if (!ok) {
      TLOG.Debug("#upnp free urls struct");
      FreeUPNPUrls(&urls_);
      // Zeroed and unmarked so the destructor does not free the same strings twice.
      std::memset(&urls_, 0, sizeof urls_);
      haveUrls_ = false;
    }
  }
  TLOG.Debug("#upnp free devlist");
  freeUPNPDevlist(devices);
  return ok;
}

// A changed external address counts as a failure even though the router answers. Gateway then
// marks itself Lost, and since its fast check fails the same way, a new search can bring an engine
// with the new address.
bool UpnpEngine::CheckStatus() {
  if (!valid) return false;
  char externalText[64] = {};
  const int r = UPNP_GetExternalIPAddress(Control(), Service(), externalText);
  if (r != 0) {
    TLOG.Debug("#upnp GetExternalIPAddress failed. (errorcode=%d)", r);
    return false;
  }
  TLOG.Debug("#upnp External IP Address = `%s`", externalText);
  uint32_t a = 0;
  return ParseDotted(externalText, a) && a == external_ip;
}

// Asks for a TCP mapping up to four times, adjusting the request to the error code. externalPort
// is both input and result: 0 asks for the same number as localPort, and the caller must use the
// value left after success. expiry is written on success, with 0 for a mapping made without a
// lease or with lease 0. For example, with lease 600, a first answer of 725 and then a success,
// the second request carries no lease and expiry is 0.
bool UpnpEngine::UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                               time_t& expiry) {
  if (!valid) return false;
  if (lease < 0) lease = 3600;
  const std::string leaseText = std::to_string(lease);
  bool sendLease = true;
  if (externalPort == 0) externalPort = localPort;
  char localText[8];
  std::snprintf(localText, sizeof localText, "%hu", localPort);

  constexpr int kRequests = 4;
  int code = 0;
  for (int request = 1; request <= kRequests; ++request) {
    char externalText[8];
    std::snprintf(externalText, sizeof externalText, "%hu", externalPort);
    const char* leaseArg = sendLease ? leaseText.c_str() : nullptr;
    const char* leaseLog = sendLease ? leaseText.c_str() : "(none)";
    // Taken before the request, so the time spent waiting for the answer makes expiry early rather
    // than late.
    const time_t requestTime = clock_->Now();
    code = UPNP_AddPortMapping(Control(), Service(), externalText, localText, local_ip_text.c_str(),
                               description.c_str(), "TCP", nullptr, leaseArg);
    if (code == 0) {
      TLOG.Debug("#upnp addr: %s, port: %s->%s:%s, lease: %s: successfully mapped", local_ip_text.c_str(), externalText,
                 localText, "TCP", leaseLog);
      expiry = (sendLease && lease != 0) ? requestTime + lease : 0;
      return true;
    }
    TLOG.Error("#upnp addr: %s, port: %s->%s:%s, lease: %s: failed %d: %s", local_ip_text.c_str(), externalText,
               localText, "TCP", leaseLog, code, strupnperror(code));
    if (code == 718 || code == 501) {
      // The port moves into 10000 to 49999: a random 123456 leaves 3456, which gives port 13456.
      // The lease choice carries over to the next request.
      externalPort = static_cast<uint16_t>(Core::Random() % 40000 + 10000);
      char next[8];
      std::snprintf(next, sizeof next, "%hu", externalPort);
      TLOG.Error("#upnp we've got [probably mapping] error (%s). next random port: %s", strupnperror(code), next);
    } else if (code == 725 && sendLease && request < kRequests) {
      TLOG.Error("#upnp try to resend request without lease time");
      sendLease = false;
    }
  }
  TLOG.Error("#upnp failed with code %d (%s) after %d retries", code, strupnperror(code), kRequests + 1);
  return false;
}

void UpnpEngine::ListMappings() {
  if (!valid) return;
  TLOG.Debug("#upnp Gateway '%s' list of mappings:", gateway_ip_text.c_str());
  TLOG.Debug("#upnp i protocol exPort->inAddr:inPort description remoteHost leaseTime");
  // The router's first error ends the list, which is how an index past the last mapping shows; the
  // cap stops a router that answers every index.
  for (int i = 0; i < kMaxListedMappings; ++i) {
    // The library is not told the buffer sizes, so making an array smaller risks an overrun.
    char index[8], extPort[16] = {}, intClient[64] = {}, intPort[16] = {}, protocol[8] = {}, desc[96] = {},
                   enabled[8] = {}, remoteHost[72] = {}, duration[24] = {};
    std::snprintf(index, sizeof index, "%d", i);
    const int r = UPNP_GetGenericPortMappingEntry(Control(), Service(), index, extPort, intClient, intPort, protocol,
                                                  desc, enabled, remoteHost, duration);
    if (r != 0) {
      TLOG.Debug("#upnp GetGenericPortMappingEntry() returned %d (%s)", r, strupnperror(r));
      return;
    }
    TLOG.Debug("#upnp %2d %s %5s->%s:%-5s '%s' '%s' %s", i, protocol, extPort, intClient, intPort, desc, remoteHost,
               duration);
  }
  TLOG.Debug("#upnp listed the first %d mappings; the rest is not asked for", kMaxListedMappings);
}

// Looks the mapping up before deleting it, because the delete request names just the external port
// and protocol, not the client. Returns true only when the router confirmed the deletion.
bool UpnpEngine::RemoveMapping(uint16_t localPort, uint16_t externalPort) {
  if (!valid) return false;
  char externalText[8];
  std::snprintf(externalText, sizeof externalText, "%hu", externalPort);
  char intClient[64] = {}, intPort[16] = {}, desc[96] = {}, enabled[8] = {}, duration[24] = {};
  int r = UPNP_GetSpecificPortMappingEntry(Control(), Service(), externalText, "TCP", nullptr, intClient, intPort,
                                           desc, enabled, duration);
  if (r != 0) {
    TLOG.Debug("#upnp GetSpecificPortMappingEntry(%s) returned %d (%s): nothing to delete", externalText, r,
               strupnperror(r));
    return false;
  }
  // Some gateways delete any client's mapping: touch only one that still leads to us.
  char ours[8];
  std::snprintf(ours, sizeof ours, "%hu", localPort);
  if (local_ip_text != intClient || std::strcmp(ours, intPort) != 0) {
    TLOG.Warning("#upnp port %s now leads to %s:%s, not to us: left alone", externalText, intClient, intPort);
    return false;
  }
  r = UPNP_DeletePortMapping(Control(), Service(), externalText, "TCP", nullptr);
  if (r != 0) {
    TLOG.Warning("#upnp DeletePortMapping(%s) failed %d: %s", externalText, r, strupnperror(r));
    return false;
  }
  TLOG.Debug("#upnp deleted permanent mapping %s->%s:%s", externalText, intClient, intPort);
  return true;
}

// ------------------------------------------------------------------------------- NAT-PMP

class NatPmpEngine : public GatewayEngine {
 public:
  NatPmpEngine(std::shared_ptr<StopSignal> stop, std::shared_ptr<Clock> clock)
      : stop_(std::move(stop)), clock_(std::move(clock)) {
    std::memset(&handle_, 0, sizeof handle_);
  }
  ~NatPmpEngine() override { CloseHandle(); }

  const char* Name() const override { return "natpmp"; }
  // Unlike the UPnP engine, this one holds a socket between calls. Clearing valid keeps later
  // requests off the closed handle.
  void Close() override {
    CloseHandle();
    valid = false;
  }

  bool Probe(uint32_t gateway);
  bool CheckStatus() override;
  bool UpdateMapping(const std::string& description, uint16_t localPort, uint16_t& externalPort, int lease,
                     time_t& expiry) override;
  // NAT-PMP has no request for listing mappings.
  void ListMappings() override {}
  // A request for the local port with lifetime 0 deletes its mapping.
  bool RemoveMapping(uint16_t localPort, uint16_t externalPort) override;

 private:
  void CloseHandle() {
    // The flag guards the close: a zeroed handle_ holds descriptor 0, which is not ours, and a
    // second close could hit a descriptor reused elsewhere.
    if (open_) closenatpmp(&handle_);
    open_ = false;
  }
  // Waits for the answer to the pending request over the library's retransmission
  // schedule; false without an answer (or once the stop signal is raised, or the searches
  // ended while `probing`), else true with the library's result code.
  bool Wait(natpmpresp_t& response, int& result, bool probing = false);
  // A TCP mapping request and its good answer (lifetime 0 deletes); false otherwise, logged.
  bool MappingRequest(uint16_t localPort, uint16_t externalPort, uint32_t lifetime, natpmpresp_t& response);
  // Public address request and answer; the address of a good answer goes to `address`.
  bool AskPublicAddress(uint32_t& address, bool probing = false);

  const std::shared_ptr<StopSignal> stop_;  // may be empty: nothing ends a wait early
  std::shared_ptr<Clock> clock_;
  natpmp_t handle_;
  bool open_ = false;
};

bool NatPmpEngine::Wait(natpmpresp_t& response, int& result, bool probing) {
  // A probe gives up as soon as searches end, while other requests go on until Raise, so an engine
  // in use can still remove its mappings in between.
  const int stopFd = !stop_ ? -1 : probing ? stop_->SearchFd() : stop_->Fd();
  for (;;) {
    if (stop_ && (probing ? stop_->SearchesEnded() : stop_->Raised())) {
      TLOG.Debug("#upnp NAT-PMP request to '%s' given up: the port mapper stops", gateway_ip_text.c_str());
      return false;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(handle_.s, &set);
    if (stopFd >= 0) FD_SET(stopFd, &set);
    timeval timeout{};
    getnatpmprequesttimeout(&handle_, &timeout);
    if (timeout.tv_sec < 0) timeout = {0, 0};
    const int n = ::select(std::max(handle_.s, stopFd) + 1, &set, nullptr, nullptr, &timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!FD_ISSET(handle_.s, &set)) continue;  // the stop signal: said at the top
    result = readnatpmpresponseorretry(&handle_, &response);
    // NATPMP_TRYAGAIN means the read gave no final answer, so the wait goes on; other codes,
    // errors included, go back to the caller.
    if (result != NATPMP_TRYAGAIN) return true;
  }
}

bool NatPmpEngine::AskPublicAddress(uint32_t& address, bool probing) {
  const int sent = sendpublicaddressrequest(&handle_);
  if (sent != 2) {
    TLOG.Error("#upnp sendpublicaddressrequest() failed: %d", sent);
    return false;
  }
  natpmpresp_t response{};
  int result = 0;
  if (!Wait(response, result, probing)) {
    TLOG.Warning("#upnp Gateway '%s' is not responding to NAT-PMP requests", gateway_ip_text.c_str());
    return false;
  }
  if (result != 0) {
    TLOG.Warning("#upnp Gateway '%s' failed on NAT-PMP public address request with: %d (%s)", gateway_ip_text.c_str(),
                 result, strnatpmperr(result));
    return false;
  }
  address = response.pnu.publicaddress.addr.s_addr;
  return true;
}

bool NatPmpEngine::Probe(uint32_t gateway) {
  TLOG.Debug("#upnp Probing NAT-PMP of '%s'...", gateway_ip_text.c_str());
  // The 1 makes the library use the given gateway rather than look up the default route, which may
  // belong to another interface.
  const int r = initnatpmp(&handle_, 1, gateway);
  if (r != 0) {
    TLOG.Error("#upnp initnatpmp() failed: %d", r);
    return false;
  }
  open_ = true;
  uint32_t address = 0;
  // The address goes through text to share the check and warning with UPnP; the true marks a
  // probe, so the end of the searches cuts the wait short.
  if (!AskPublicAddress(address, true) || !AcceptExternalAddress(ToDotted(address).c_str(), external_ip)) {
    CloseHandle();
    return false;
  }
  valid = true;
  return true;
}

bool NatPmpEngine::CheckStatus() {
  if (!valid) return false;
  uint32_t address = 0;
  if (!AskPublicAddress(address)) return false;
  if (address != external_ip) {
    TLOG.Warning("#upnp Gateway '%s' now reports public address %s (was %s)", gateway_ip_text.c_str(),
                 ToDotted(address).c_str(), ToDotted(external_ip).c_str());
    return false;
  }
  return true;
}

// Sends one request and takes over what the router grants, which may be another external port and
// a shorter lifetime. The description goes unused, as the protocol has no field for it. On success
// the caller must use the returned externalPort.
bool NatPmpEngine::UpdateMapping(const std::string&, uint16_t localPort, uint16_t& externalPort, int lease,
                                 time_t& expiry) {
  if (!valid) return false;
  const time_t start = clock_->Now();
  if (externalPort == 0) externalPort = localPort;
  // Unlike with UPnP, 0 also becomes an hour, because lifetime 0 would delete the mapping.
  const uint32_t lifetime = lease > 0 ? static_cast<uint32_t>(lease) : 3600;
  natpmpresp_t response{};
  if (!MappingRequest(localPort, externalPort, lifetime, response)) return false;
  const auto& m = response.pnu.newportmapping;
  if (m.privateport != localPort) {
    TLOG.Error("#upnp router added mapping to port we were not asking for: %hu (asked %hu)", m.privateport, localPort);
    return false;
  }
  // The gateway may grant less than asked: the mapping lapses by the shorter one. A lifetime
  // of 0 is the answer to a deletion: nothing is mapped.
  const uint32_t granted = m.lifetime < lifetime ? m.lifetime : lifetime;
  if (granted == 0) {
    TLOG.Error("#upnp router granted no lifetime to the mapping of port %hu", localPort);
    return false;
  }
  externalPort = m.mappedpublicport;
  expiry = start + granted;
  return true;
}

bool NatPmpEngine::MappingRequest(uint16_t localPort, uint16_t externalPort, uint32_t lifetime,
                                  natpmpresp_t& response) {
  const int sent = sendnewportmappingrequest(&handle_, NATPMP_PROTOCOL_TCP, localPort, externalPort, lifetime);
  if (sent != 12) {
    TLOG.Error("#upnp sendnewportmappingrequest() failed: %d: %s", sent, strnatpmperr(sent));
    return false;
  }
  // Preset so the log has a defined code when Wait gives up before reading an answer.
  int result = NATPMP_TRYAGAIN;
  if (!Wait(response, result) || result != 0) {
    TLOG.Error("#upnp GetNATPMPResponse() failed: %d: %s", result, strnatpmperr(result));
    return false;
  }
  return true;
}

// The protocol deletes by local port, with external port and lifetime both 0, so the external port
// passed in is ignored. valid is tested first because a closed handle must not be used.
bool NatPmpEngine::RemoveMapping(uint16_t localPort, uint16_t) {
  natpmpresp_t response{};
  return valid && MappingRequest(localPort, 0, 0, response);
}

}  // namespace

// The address texts must be set before Discover, which takes the local one as its search
// interface. On failure the null result tells Gateway::TryProtocol that nothing was found, and the
// unused engine is destroyed.
GatewayEngine::Ptr GatewayEngine_upnp::Create(uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop,
                                              std::shared_ptr<Clock> clock) {
  auto engine = std::make_shared<UpnpEngine>(std::move(stop), std::move(clock));
  engine->local_ip_text = ToDotted(local);
  engine->gateway_ip_text = ToDotted(gateway);
  if (!engine->Discover(engine->local_ip_text)) return nullptr;
  return engine;
}

// The texts come first here too, since Probe names the gateway in its log lines; the request
// itself uses the numeric address.
GatewayEngine::Ptr GatewayEngine_natpmp::Create(uint32_t gateway, uint32_t local, std::shared_ptr<StopSignal> stop,
                                                std::shared_ptr<Clock> clock) {
  auto engine = std::make_shared<NatPmpEngine>(std::move(stop), std::move(clock));
  engine->local_ip_text = ToDotted(local);
  engine->gateway_ip_text = ToDotted(gateway);
  if (!engine->Probe(gateway)) return nullptr;
  return engine;
}

}  // namespace tarvik::Net::NATT
