#include "chat/PictureFetcher.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Platform.h"

namespace kelmark::vn2::chat {
namespace {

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
  if ((t->stop && *t->stop) || t->body.size() + n > t->max) {
    t->tooLarge = !(t->stop && *t->stop);
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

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
  return CURLE_OK;
}

std::string CaFile(const PictureFetcher::Options& o) {
  if (!o.extraCaFile.empty()) return o.extraCaFile;
  return tarvik::Config::GetString("tls_ca_file", "", tarvik::Platform::IsRoot());
}

std::string DownloadOne(const std::string& url, const PictureFetcher::Options& o, const std::atomic<bool>* stop) {
  if (url.empty()) return {};
  static const bool global = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)global;
  CURL* curl = curl_easy_init();
  if (!curl) return {};
  Transfer t;
  t.max = o.maxBytes;
  t.stop = stop;
  std::string ca = CaFile(o);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, o.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, o.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.totalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(o.maxBytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || status < 200 || status >= 300) {
    // The URL may carry a user's token: log only the failure.
    TLOG.Warning("picture download failed: %s (status %ld%s)", curl_easy_strerror(rc), status,
                 t.tooLarge ? ", too large" : "");
    return {};
  }
  return std::move(t.body);
}

class Fetcher final : public PictureFetcher {
 public:
  Fetcher(Options o, Done done) : options_(std::move(o)), done_(std::move(done)) {
    thread_ = std::thread([this] { Run(); });
  }

  ~Fetcher() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void Fetch(const std::string& userId, const std::string& avatarUrl, const std::string& logoUrl) override {
    {
      std::lock_guard lock(mutex_);
      bool replaced = false;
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
        busy_ = true;
      }
      std::string avatar = DownloadOne(job.avatarUrl, options_, &stop_);
      std::string logo = DownloadOne(job.logoUrl, options_, &stop_);
      if (!stop_ && done_) done_(job.userId, avatar, logo);
      {
        std::lock_guard lock(mutex_);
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
  return DownloadOne(url, options, nullptr);
}

}  // namespace kelmark::vn2::chat
