/*
 * Turns picture URLs into bytes, on a worker thread or, for Download, on the caller's. Fetch puts
 * a job in the queue; Run takes it, downloads the two pictures one after the other and hands them
 * to the callback. DownloadOne walks the redirect chain itself: for each hop it parses the URL,
 * resolves the host, asks PictureAllowed and then lets Request make one curl transfer held to the
 * addresses just checked. mutex_ guards the queue and the busy flag, while stop_ is also read by
 * the curl callbacks, so destroying the fetcher ends a running transfer.
 */
#include "chat/PictureFetcher.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "chat/PicturePolicy.h"
#include "chat/Session.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace kelmark::vn2::chat {
namespace {

// What the curl callbacks of one request work on. stop is null for a download without a worker, so
// it is tested before it is read.
struct Transfer {
  std::string body;
  size_t max = 0;
  bool tooLarge = false;
  const std::atomic<bool>* stop = nullptr;
};

// Appends a block, refusing the transfer once it passes the cap: libcurl checks its own
// size limit only against a length the server states.
size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Checked before appending, so the body stays within max: with max 100 and 90 bytes held, a
  // block of 10 fits and one of 11 aborts.
  if ((t->stop && *t->stop) || t->body.size() + n > t->max) {
    // A stop aborts here too, but must not be logged as a size problem.
    t->tooLarge = !(t->stop && *t->stop);
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

// libcurl calls this also while no data arrives, so a stop reaches a stalled transfer; a nonzero
// result aborts it.
int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop && *t->stop ? 1 : 0;
}

// Adds the extra CA file to the store that already holds the system's authorities.
CURLcode AddCaFile(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (file && !file->empty()) {
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslctx), file->c_str(), nullptr) != 1)
      TLOG.Warning("can't load CA file '%s'", file->c_str());
  }
  // A file that did not load does not end the transfer: it goes on with the system's authorities
  // alone.
  return CURLE_OK;
}

std::string CaFile(const PictureFetcher::Options& o) {
  if (!o.extraCaFile.empty()) return o.extraCaFile;
  return tarvik::Settings::Get(tarvik::Settings::kTlsCaFile);
}

using Addresses = std::vector<PictureAddress>;

// The addresses a host name or literal resolves to; none when it does not resolve.
Addresses Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the list would repeat an address for stream, datagram and raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  Addresses out;
  for (const addrinfo* p = list; p; p = p->ai_next) {
    PictureAddress a;
    if (PictureAddress::FromSockAddr(p->ai_addr, a) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

PictureServer ServerOf(const PictureFetcher::Options& o) {
  ChatServerSetting configured;
  if (o.serverHost.empty() || o.serverPort.empty()) configured = ConfiguredChatServer();
  PictureServer server;
  server.host = o.serverHost.empty() ? configured.host : o.serverHost;
  const std::string port = o.serverPort.empty() ? configured.port : o.serverPort;
  int value = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be a number: "443x" leaves the port 0, which no parsed target has, so the
  // exception for the server's own addresses cannot apply.
  if (r.ec == std::errc() && r.ptr == port.data() + port.size()) server.port = value;
  return server;
}

// Opens a socket only for an address that was checked: whatever curl would connect to
// otherwise (another lookup's answer, a proxy) is refused.
curl_socket_t OpenChecked(void* user, curlsocktype purpose, curl_sockaddr* address) {
  const auto* checked = static_cast<const Addresses*>(user);
  PictureAddress a;
  if (purpose != CURLSOCKTYPE_IPCXN || !PictureAddress::FromSockAddr(&address->addr, a) ||
      std::find(checked->begin(), checked->end(), a) == checked->end()) {
    TLOG.Warning("picture download: connection to an unchecked address refused");
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Hop {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string location;  // the absolute target of a redirect
};

// One request to a checked target, held to its checked addresses.
Hop Request(const std::string& url, const PictureTarget& target, const Addresses& addresses,
            const PictureFetcher::Options& o, long timeoutMs, const std::string& ca, Transfer& t) {
  Hop hop;
  CURL* curl = curl_easy_init();
  if (!curl) {
    hop.rc = CURLE_FAILED_INIT;
    return hop;
  }
  curl_slist* resolve = nullptr;
  PictureAddress literal;
  // A literal address needs no lookup. For a name the entry answers curl's lookup in advance: host
  // h, port 443, an IPv4 address A and an IPv6 address B give "h:443:A,[B]".
  if (!PictureAddress::Parse(target.host, literal)) {
    std::string entry = target.host + ":" + std::to_string(target.port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
      const std::string text = addresses[i].ToString();
      entry += (i ? "," : "") + (addresses[i].IsV4() ? text : "[" + text + "]");
    }
    resolve = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, target.scheme.c_str());
  // Redirects come back to DownloadOne, which checks the new target before anything connects to
  // it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty string also switches off proxies named in the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenChecked);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &addresses);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca);
  // The connect limit must not outlast what is left in total: 10000 ms allowed with 4000 ms left
  // gives 4000.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(o.connectTimeoutMs, timeoutMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this curl would not call Progress.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  hop.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &hop.status);
  char* location = nullptr;
  // curl gives the target already made absolute against the current URL. The text belongs to the
  // handle, so it is copied before the cleanup.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);
  return hop;
}

bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

std::string DownloadOne(const std::string& url, const PictureFetcher::Options& o, const std::atomic<bool>* stop) {
  if (url.empty()) return {};
  static const bool global = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)global;
  // One deadline for the whole chain, lookups included: if the first hop took 12 of 30 seconds,
  // the next gets 18.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.totalTimeoutMs);
  const std::string ca = CaFile(o);
  PictureServer server = ServerOf(o);
  bool serverResolved = false;
  std::string current = url;
  for (long redirects = 0;; ++redirects) {
    // The URL may carry a user's token: log lines name the host at most.
    const auto target = ParsePictureUrl(current);
    if (!target) {
      TLOG.Warning("%s", "picture download refused: not an http or https URL");
      return {};
    }
    const Addresses addresses = Resolve(target->host);
    // The server's own addresses matter just for the exception in PictureAllowed, so they are
    // looked up at the first address that is not public, and at most once per download.
    if (!serverResolved && !std::all_of(addresses.begin(), addresses.end(), IsPublicAddress)) {
      server.addresses = Resolve(server.host);
      serverResolved = true;
    }
    if (!PictureAllowed(*target, addresses, server)) {
      TLOG.Warning("picture download from '%s' refused: %s", target->host.c_str(),
                   addresses.empty() ? "no address" : "not https, or not a public address");
      return {};
    }
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || (stop && *stop)) return {};
    // Fresh for each hop, so the body of a redirect neither counts towards the cap nor ends up in
    // the picture.
    Transfer t;
    t.max = o.maxBytes;
    t.stop = stop;
    const Hop hop = Request(current, *target, addresses, o, left, ca, t);
    if (hop.rc == CURLE_OK && IsRedirect(hop.status) && !hop.location.empty()) {
      // With maxRedirects 5 the fifth redirect is still followed (redirects is 4 then) and the
      // sixth gives up.
      if (redirects >= o.maxRedirects) {
        TLOG.Warning("picture download failed: more than %ld redirects", o.maxRedirects);
        return {};
      }
      current = hop.location;
      continue;
    }
    // A redirect status without a target also ends here, and a partly received body is dropped.
    if (hop.rc != CURLE_OK || hop.status < 200 || hop.status >= 300) {
      TLOG.Warning("picture download failed: %s (status %ld%s)", curl_easy_strerror(hop.rc), hop.status,
                   t.tooLarge ? ", too large" : "");
      return {};
    }
    return std::move(t.body);
  }
}

class Fetcher final : public PictureFetcher {
 public:
  Fetcher(Options o, Done done) : options_(std::move(o)), done_(std::move(done)) {
    thread_ = std::thread([this] { Run(); });
  }

  // Jobs still queued are dropped without a callback. The callback must not destroy the fetcher,
  // as the join would then wait for its own thread.
  ~Fetcher() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Fetch(const std::string& userId, const std::string& avatarUrlGiven, const std::string& logoUrlGiven) override {
    // The server's URLs may be as long as its messages: one longer than any picture's address
    // needs is not queued (the user gets no picture).
    const auto usable = [](const std::string& url) { return url.size() <= kMaxUrlBytes ? url : std::string(); };
    // A URL of 4096 bytes passes, one of 4097 becomes empty. The job is queued all the same, so
    // the callback still runs for the user.
    const std::string avatarUrl = usable(avatarUrlGiven), logoUrl = usable(logoUrlGiven);
    {
      std::lock_guard lock(mutex_);
      bool replaced = false;
      // A replaced job keeps its place in the queue. One already taken by Run is not found here,
      // so the user gets a second callback with the newer pictures.
      for (auto& job : queue_) {
        if (job.userId == userId) {
          job = {userId, avatarUrl, logoUrl};
          replaced = true;
        }
      }
      if (!replaced) queue_.push_back({userId, avatarUrl, logoUrl});
    }
    wake_.notify_all();
  }

  bool WaitIdle(int timeoutMs) override {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: Run removes a job before downloading it.
    return idle_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return queue_.empty() && !busy_; });
  }

 private:
  struct Job {
    std::string userId, avatarUrl, logoUrl;
  };

  void Run() {
    tarvik::Core::SetThreadName("chat:pictures");
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the removal, so WaitIdle cannot see an empty queue and an
        // idle worker in between.
        busy_ = true;
      }
      std::string avatar = DownloadOne(job.avatarUrl, options_, &stop_);
      std::string logo = DownloadOne(job.logoUrl, options_, &stop_);
      // Called without the lock, so the callback may call Fetch. After a stop the empty results
      // mean an aborted download, not a missing picture, and are not reported.
      if (!stop_ && done_) done_(job.userId, avatar, logo);
      {
        std::lock_guard lock(mutex_);
        // Cleared after the callback, so once WaitIdle returns true the callback has finished too.
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  Options options_;
  Done done_;
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PictureFetcher> PictureFetcher::Create(Options options, Done done) {
  return std::make_unique<Fetcher>(std::move(options), std::move(done));
}

std::string PictureFetcher::Download(const std::string& url, const Options& options) {
  // No stop flag here: the time-outs and the size cap are what bound the call.
  return DownloadOne(url, options, nullptr);
}

}  // namespace kelmark::vn2::chat
