/*
 * Sends log messages as JSON records by HTTPS PUT from a work loop, so the thread that logs does
 * not wait for the network. VLog formats the text, joins it with the process-wide identity and
 * posts a job; Send makes the transfer on the loop. The identity sits behind a shared lock, and a
 * record carries its state at the time of the VLog call. Destruction first raises a flag that
 * makes transfers give up, then ends the loop.
 */
#include "hubmodule/shared/common/CloudLog.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

#include "deps/utf8/Utf8.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Platform.h"

namespace tarvik::Core::Logging {

namespace {

constexpr size_t kMessageBuffer = 16384;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// params is a cached query string made from nodeName, nodeId and hid, so a log call copies it
// without escaping anything. A change to one of these needs Rebuild under the exclusive lock;
// serverHost is handed out separately and does not.
struct Identity {
  std::shared_mutex lock;
  std::string nodeId;
  std::string nodeName = Platform::GetHostname();
  std::string hid = MD5Hex(Platform::GetSystemHID());
  std::string serverHost = Settings::Get(Settings::kServerHost);
  std::string params;

  Identity() { Rebuild(); }

  static std::string Escape(const std::string& value) {
    char* e = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
  }
  // With the exclusive lock held.
  void Rebuild() {
    // Empty values are left out together with their separator: name "pc 1", no node id and hid
    // "ab" give "node_name=pc%201&hid=ab".
    std::string p;
    auto add = [&](const char* name, const std::string& value) {
      if (value.empty()) return;
      if (!p.empty()) p += "&";
      p += std::string(name) + "=" + Escape(value);
    };
    add("node_name", nodeName);
    add("node_id", nodeId);
    add("hid", hid);
    params = p;
  }
};

// The first call builds the object, and simultaneous first calls wait for that one construction.
// Since it is not deleted, a log call during static destruction still finds it.
Identity& TheIdentity() {
  static Identity* identity = new Identity();  // kept until exit
  return *identity;
}

// A JSON string: quotes, backslashes and control characters escaped; bytes that are not
// valid UTF-8 become U+FFFD, so the record always parses.
void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", b);
            out += esc;
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    const size_t len = vn::utf8::Decode(std::string_view(text).substr(i)).length;
    // Only one byte is skipped, so decoding resumes at the very next one: 0xff followed by "a"
    // gives one replacement character and then "a".
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  out += '"';
}

// Trusts the CA file of the setting "tls_ca_file" besides the system's store.
CURLcode AddConfiguredCA(CURL*, void* sslctx, void*) {
  const std::string file = Settings::Get(Settings::kTlsCaFile);
  if (!file.empty()) SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslctx), file.c_str(), nullptr);
  return CURLE_OK;
}

// A nonzero result makes curl end the transfer with an error. The pointer must be that of an
// atomic<bool>, since the cast cannot check it.
int AbortWhenStopping(void* stopping, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stopping)->load() ? 1 : 0;
}

// Reporting the full size tells curl the data was consumed; a smaller number would fail the
// transfer. Without this callback curl would write the answer to stdout.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

const char* CloudLevelText(int level) {
  switch (level) {
    case kError: return "error";
    case kWarning: return "warning";
    case kInfo: return "info";
    case kDebug: return "debug";
    case kVerbose: return "verbose";
    default: return "";
  }
}

void SetNodeId(const std::string& nodeId) {
  Identity& id = TheIdentity();
  std::unique_lock<std::shared_mutex> lock(id.lock);
  if (id.nodeId == nodeId) return;
  id.nodeId = nodeId;
  id.Rebuild();
}

void SetNodeName(const std::string& nodeName) {
  Identity& id = TheIdentity();
  std::unique_lock<std::shared_mutex> lock(id.lock);
  if (id.nodeName == nodeName) return;
  id.nodeName = nodeName;
  id.Rebuild();
}

void SetServerHost(const std::string& host) {
  Identity& id = TheIdentity();
  std::unique_lock<std::shared_mutex> lock(id.lock);
  // params does not contain the host, so no Rebuild is needed.
  id.serverHost = host;
}

void GetLogIdentity(std::string& params, std::string& host) {
  Identity& id = TheIdentity();
  std::shared_lock<std::shared_mutex> lock(id.lock);
  params = id.params;
  host = id.serverHost;
}

CloudWriter::CloudWriter(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& service)
    : CloudWriter(url, user, password, service, Limits{}) {}

CloudWriter::CloudWriter(const std::string& url, const std::string& user, const std::string& password,
                         const std::string& service, const Limits& limits)
    : url_(url), user_(user), password_(password), service_(service), limits_(limits) {
  // Must come before the loop starts, because its jobs use curl.
  GlobalInit();
  workloop_ = WorkLoop::Create("workloop");
  workloop_->Start(5);
}

CloudWriter::~CloudWriter() {
  stopping_ = true;  // requests in flight give up at their next progress call
  WorkLoop::Ptr loop;
  {
    // Emptying workloop_ under the lock makes VLog return early. Terminate runs after the lock is
    // released, so it does not block those who need lock_. The loop has to end before the members
    // go, because its jobs use this object through a plain pointer.
    std::unique_lock<std::shared_mutex> lock(lock_);
    loop.swap(workloop_);
  }
  if (loop) loop->Terminate(true);
}

std::string CloudWriter::MakeRecord(const std::string& time, int level, const std::string& service,
                                    const std::string& id, const std::string& message, const std::string& params,
                                    const std::string& host) {
  std::string json = "{";
  auto field = [&](const char* name, const std::string& value) {
    // Size 1 means only the opening brace is there, so the first field gets no comma.
    if (json.size() > 1) json += ",";
    AppendJsonString(json, name);
    json += ":";
    AppendJsonString(json, value);
  };
  field("time_local", time);
  field("level", CloudLevelText(level));
  field("service", service);
  field("id", id);
  field("message", message);
  field("params", params);
  field("h", host);
  json += "}";
  return json;
}

void CloudWriter::VLog(int level, const std::string& name, const char* format, va_list args) {
  try {
    std::string url, user, password, service;
    WorkLoop::Ptr loop;
    {
      // The settings and the loop pointer are copied together; the local pointer keeps the loop
      // object alive for the rest of the call without the lock.
      std::unique_lock<std::shared_mutex> lock(lock_);
      url = url_, user = user_, password = password_, service = service_;
      loop = workloop_;
    }
    if (!loop) return;
    // Checked before any formatting, so a dropped message costs little. The check and the Post are
    // separate steps, so simultaneous callers can exceed the limit slightly.
    if (loop->GetQueuedCount() >= limits_.maxQueued) {
      ++dropped_;
      return;
    }
    // Taken now and not in the job, so a record that waits in the queue keeps the time it was
    // logged.
    const std::string time = LogTimestamp();
    const std::string pair = user + ":" + password;
    std::string credentials;
    Base64Encode(std::vector<uint8_t>(pair.begin(), pair.end()), credentials);
    std::vector<char> buf(kMessageBuffer);
    const int n = std::vsnprintf(buf.data(), buf.size() - 1, format, args);
    std::string message;
    // n is the length the whole text would have had, so it must be capped: vsnprintf was given
    // 16383 bytes and stores at most 16382 plus the terminator, and a 20000-byte message is cut to
    // 16382. A character split by the cut becomes U+FFFD in MakeRecord. A formatting error
    // (negative n) sends an empty message.
    if (n > 0) message.assign(buf.data(), std::min<size_t>(static_cast<size_t>(n), buf.size() - 2));
    std::string params, host;
    GetLogIdentity(params, host);
    std::string body = MakeRecord(time, level, service, name, message, params, host);
    loop->Post([this, url = std::move(url), body = std::move(body), credentials = std::move(credentials)] {
      Send(url, body, credentials);
      // Send reports no result, so failed and skipped transfers count as settled too.
      ++settled_;
    });
  } catch (const std::exception&) {
    std::fputs("Core::Logging::VPrintf(): exception in printf()\n", stderr);
  }
}

void CloudWriter::Send(const std::string& url, const std::string& body, const std::string& credentials) {
  // Jobs that start during teardown return here without connecting.
  if (stopping_) return;
  CURL* curl = curl_easy_init();
  if (!curl) return;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Basic " + credentials).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits both the first URL and redirects to https, so a redirect to plain http ends the
  // transfer with an error.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(limits_.maxRedirects));
  // POSTFIELDS below would make this a POST; this replaces the method name and keeps the body.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  // curl keeps only the pointer, so body must live until the transfer ends; the job that calls
  // Send owns it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, AddConfiguredCA);
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.totalTimeoutMs));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);  // the progress call only checks for teardown
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopping);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stopping_);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // A failed transfer is not retried. An HTTP error status also counts as CURLE_OK here, because
  // curl is not told to fail on it.
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);  // the service's answer is not used
  }
  // The handle refers to the header list during the transfer, so it is freed only now, whether the
  // transfer succeeded or not.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace tarvik::Core::Logging
