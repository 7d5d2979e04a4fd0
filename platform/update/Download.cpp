#include "platform/update/Download.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Tools_core.h"

namespace platform::update {
namespace {

struct Sink {
  std::string* body = nullptr;  // into memory
  FILE* file = nullptr;         // or into a file
  uint64_t max = 0;
  uint64_t written = 0;
  bool tooLarge = false;
  int writeErrno = 0;
  const FetchOptions* options = nullptr;
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (s->written + n > s->max) {
    s->tooLarge = true;
    return 0;  // aborts the transfer
  }
  if (s->file) {
    if (std::fwrite(data, 1, n, s->file) != n) {
      s->writeErrno = errno ? errno : EIO;
      return 0;
    }
  } else {
    s->body->append(data, n);
  }
  s->written += n;
  return n;
}

int Progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  const FetchOptions& o = *s->options;
  if (o.cancel && o.cancel->load()) return 1;
  if (o.progress) o.progress(static_cast<uint64_t>(now), total > 0 ? static_cast<uint64_t>(total) : s->max);
  return 0;
}

CURLcode AddCaFile(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (!file->empty()) SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslctx), file->c_str(), nullptr);
  return CURLE_OK;
}

// Host of an URL, for messages (the path may carry anything).
std::string HostOf(const std::string& url) {
  const size_t start = url.find("://");
  if (start == std::string::npos) return {};
  const size_t end = url.find_first_of("/?#", start + 3);
  return url.substr(start + 3, end == std::string::npos ? std::string::npos : end - start - 3);
}

FetchResult Run(const std::string& url, Sink& sink, const FetchOptions& o) {
  static const bool global = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)global;
  FetchResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "the network library could not be started";
    return r;
  }
  const std::string ca =
      o.caFile.empty() ? tarvik::Settings::Get(tarvik::Settings::kTlsCaFile) : o.caFile;
  sink.options = &o;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &ca);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, o.connectTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, o.lowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.totalTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  const std::string host = HostOf(url);
  r.httpStatus = status;
  if (rc == CURLE_OK) {
    r.ok = true;
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    r.cancelled = true;
    r.error = "the download was cancelled";
  } else if (sink.tooLarge) {
    r.error = "the answer of " + host + " is larger than expected";
  } else if (sink.writeErrno) {
    r.error = "the download could not be saved: " + tarvik::Core::GetErrorText(sink.writeErrno);
  } else if (rc == CURLE_HTTP_RETURNED_ERROR) {
    r.error = host + " answered with HTTP status " + std::to_string(status);
  } else if (rc == CURLE_OPERATION_TIMEDOUT && o.totalTimeoutMs > 0) {
    r.error = host + " did not answer in time";
  } else if (rc == CURLE_PARTIAL_FILE) {
    r.error = "the download from " + host + " ended early";
  } else {
    r.error = "the request to " + host + " failed: " + curl_easy_strerror(rc);
  }
  return r;
}

}  // namespace

FetchResult FetchBytes(const std::string& url, size_t maxBytes, const FetchOptions& options) {
  std::string body;
  Sink sink;
  sink.body = &body;
  sink.max = maxBytes;
  FetchResult r = Run(url, sink, options);
  if (r.ok) r.body = std::move(body);
  return r;
}

FetchResult DownloadToFile(const std::string& url, const std::filesystem::path& file, uint64_t expectedSize,
                           const FetchOptions& options) {
  FetchResult r;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) ::close(fd);
    r.error = "the download could not be saved: " + tarvik::Core::GetErrorText(errno);
    return r;
  }
  Sink sink;
  sink.file = f;
  sink.max = expectedSize;
  r = Run(url, sink, options);
  // Data still buffered reaches the disk here: a full disk shows at the latest now.
  if ((std::fflush(f) != 0 || ::fsync(fileno(f)) != 0) && r.ok) {
    r.ok = false;
    r.error = "the download could not be saved: " + tarvik::Core::GetErrorText(errno);
  }
  std::fclose(f);
  if (r.ok && sink.written != expectedSize) {
    r.ok = false;
    r.error = "the download ended early (" + std::to_string(sink.written) + " of " + std::to_string(expectedSize) +
              " bytes)";
  }
  if (!r.ok) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  }
  return r;
}

}  // namespace platform::update
