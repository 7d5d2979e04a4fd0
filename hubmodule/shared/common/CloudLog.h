#pragma once
// A log writer that sends each message as a JSON record by HTTPS PUT to a logging service,
// and the process-wide log identity those records carry.
//
// CloudWriter::VLog runs on the logging thread: it builds the record and queues it on the
// writer's own work loop ("workloop", five threads), which sends it; records may arrive out
// of order, and a failed request is dropped without a word (a log line about it would come
// back here as another record). The writer owns its loop; destroying it drops queued
// records and aborts requests in flight.
//
// The identity functions may be called from any thread.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"

namespace tarvik::Core::Logging {

// "error", "warning", "info", "debug", "verbose"; "" for any other level.
const char* CloudLevelText(int level);

class CloudWriter : public Writer {
 public:
  struct Limits {
    int connectTimeoutMs = 10000;
    int totalTimeoutMs = 30000;
    int maxRedirects = 5;
    size_t maxQueued = 1000;  // records waiting beyond this are dropped and counted
  };

  // Only https URLs are sent to (also after redirects); the server's certificate is
  // verified against the system's store and the CA file of the setting "tls_ca_file".
  CloudWriter(const std::string& url, const std::string& user, const std::string& password,
              const std::string& service);
  CloudWriter(const std::string& url, const std::string& user, const std::string& password,
              const std::string& service, const Limits& limits);
  ~CloudWriter() override;

  void VLog(int level, const std::string& name, const char* format, va_list args) override;

  // The JSON text of one record (compact, one line), as VLog sends it.
  static std::string MakeRecord(const std::string& time, int level, const std::string& service,
                                const std::string& id, const std::string& message, const std::string& params,
                                const std::string& host);
  uint64_t Dropped() const { return dropped_.load(); }
  // Records whose request has ended, answered or not (redirects it followed included).
  uint64_t Settled() const { return settled_.load(); }

 private:
  void Send(const std::string& url, const std::string& body, const std::string& credentials);

  std::string url_, user_, password_, service_;
  std::shared_mutex lock_;
  WorkLoop::Ptr workloop_;
  Limits limits_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> settled_{0};
};

void SetNodeId(const std::string& nodeId);
void SetNodeName(const std::string& nodeName);
void SetServerHost(const std::string& host);
// The "node_name", "node_id" and "hid" query pairs of the identity, and the server host.
void GetLogIdentity(std::string& params, std::string& host);

}  // namespace tarvik::Core::Logging
