/*
 * Implements the helpers on top of pthread, the POSIX clocks, OpenSSL and the CPUID instruction.
 * The thread-name functions share one thread-local buffer, which SetThreadName writes and
 * GetThreadLabel fills on demand. Random and MakeRandomBytes draw from RandomBytes, which aborts
 * when the generator fails, while Base64 and MD5 report failure to their caller. GetHypervisorName
 * passes the real CPUID instruction to HypervisorNameFrom, which does the matching.
 */
#include "hubmodule/shared/common/Core/Tools_core.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tarvik::Core {

namespace {
// Empty until the thread is named or first asks for its label; being thread-local, it needs no
// lock.
thread_local char t_threadName[128];
}

// Null and empty names both abort, because an empty buffer is how GetThreadLabel recognises a
// thread without a name.
void SetThreadName(const char* name) {
  const size_t len = name ? std::strlen(name) : 0;
  if (!(len > 0)) {
    std::fprintf(stderr, "Assertion failed: len > 0\n");
    std::abort();
  }
  std::memset(t_threadName, 0, sizeof t_threadName);
  std::strncpy(t_threadName, name, sizeof t_threadName - 1);
  // pthread_setname_np refuses a name over 15 characters instead of cutting it, so the cut is made
  // here: "capture-worker-12" becomes "capture-worker-".
  char osName[16] = {};
  std::strncpy(osName, name, sizeof osName - 1);
  pthread_setname_np(pthread_self(), osName);
}

std::string GetThreadLabel() {
  if (t_threadName[0] == '\0') {
    char osName[64] = {};
    if (pthread_getname_np(pthread_self(), osName, sizeof osName) == 0 && osName[0] != '\0')
      std::snprintf(t_threadName, sizeof t_threadName, "%s", osName);
    else
      std::snprintf(t_threadName, sizeof t_threadName, "tid:%ld", static_cast<long>(::syscall(SYS_gettid)));
  }
  return t_threadName;
}

int64_t GetTimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t GetMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void Sleep(int64_t seconds) {
  if (seconds <= 0) return;
  const uint64_t until = GetMonotonicMs() + static_cast<uint64_t>(seconds) * 1000;
  // The clock is read again after each slice, so oversleeping does not add up; with 40 ms left the
  // last slice is 40 ms.
  for (uint64_t now = GetMonotonicMs(); now < until; now = GetMonotonicMs()) {
    const uint64_t slice = std::min<uint64_t>(100, until - now);
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

void RandomBytes(void* buffer, size_t length) {
  // An empty vector's data() may be null, so a zero length from MakeRandomBytes ends here.
  if (length == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(length)) != 1) {
    // The generator cannot fail once seeded by the kernel; a failure here means the
    // process cannot produce unguessable bytes at all.
    std::fprintf(stderr, "RAND_bytes failed\n");
    std::abort();
  }
}

int Random() {
  unsigned int v = 0;
  RandomBytes(&v, sizeof v);
  return static_cast<int>(v & 0x7fffffffu);  // the range of rand(): 0 .. RAND_MAX
}

std::vector<uint8_t> MakeRandomBytes(size_t length) {
  std::vector<uint8_t> v(length);
  RandomBytes(v.data(), length);
  return v;
}

bool Base64Encode(const std::vector<uint8_t>& bytes, std::string& out) {
  if (bytes.empty()) return false;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return false;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  // The filter holds back an incomplete group of three bytes until the flush: of 4 bytes, the last
  // comes out only then, padded, making 8 characters.
  bool ok = BIO_write(chain, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()) &&
            BIO_flush(chain) == 1;
  char* data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  // The memory belongs to the BIO, so it is copied before the chain is freed.
  if (ok && len > 0) out.assign(data, static_cast<size_t>(len));
  BIO_free_all(chain);
  return ok && len > 0;
}

bool Base64Decode(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty()) return false;
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!b64 || !mem) {
    BIO_free(b64);
    BIO_free(mem);
    return false;
  }
  // Without this flag the filter expects text broken into lines.
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  std::vector<uint8_t> buf(text.size());  // decoded data is never longer than the text
  int n = BIO_read(chain, buf.data(), static_cast<int>(buf.size()));
  BIO_free_all(chain);
  if (n <= 0) return false;
  buf.resize(static_cast<size_t>(n));
  // Replaced only here, so a failure leaves out as it was.
  out = std::move(buf);
  return true;
}

bool MD5(const std::string& text, std::vector<uint8_t>& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  // Sized first because the digest is written straight into it; after a later failure the contents
  // mean nothing.
  out.resize(16);
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == 16;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string MD5Hex(const std::string& text) {
  std::vector<uint8_t> d;
  if (!MD5(text, d)) return {};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

std::string GetErrorText(int err) {
  char buf[256] = {};
  // GNU strerror_r returns the text, which may or may not be our buffer.
  const char* t = strerror_r(err, buf, sizeof buf);
  return t ? std::string(t) : std::string();
}

namespace {
void HardwareCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
#else
  // With all registers zero no signature matches and the hypervisor bit is clear, so
  // HypervisorNameFrom answers "Real".
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
#endif
}
}  // namespace

uint32_t CPUID(uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx) {
  uint32_t r[4];
  HardwareCpuid(eax, ecx, r);
  eax = r[0];
  ebx = r[1];
  ecx = r[2];
  edx = r[3];
  return eax;
}

namespace detail {
std::string HypervisorNameFrom(CpuidFn cpuid) {
  static const struct {
    const char* signature;
    const char* name;
  } kTable[] = {
      {"VMwareVMware", "Vmware"}, {"Microsoft HV", "HyperV"}, {"KVMKVMKVM", "Kvm"},
      {"bhyve bhyve", "bhyve"},   {"lrpepyh vr", "Parallels"}, {"XenVMMXenVMM", "Xen"},
      {"TCGTCGTCGTCG", "Qemu"},   {"LKVMLKVMLKVM", "LKVM"},   {"OpenBSDVMM58", "OpenBSDVMM"},
      {"QNXQVMBSQG", "QNXHV"},
  };
  auto match = [&](uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) -> const char* {
    cpuid(leaf, subleaf, regs);
    // Twelve signature bytes from EBX, ECX and EDX, in that order, plus a zero that ends the
    // string for strstr. Searching for a part of it lets a 10-character entry match with other
    // characters around it.
    char sig[13] = {};
    std::memcpy(sig, &regs[1], 4);
    std::memcpy(sig + 4, &regs[2], 4);
    std::memcpy(sig + 8, &regs[3], 4);
    for (const auto& e : kTable)
      if (std::strstr(sig, e.signature)) return e.name;
    return nullptr;
  };
  uint32_t regs[4] = {};
  const uint32_t base = 0x40000000;
  const char* name = match(base, 0, regs);
  const uint32_t maxLeaf = regs[0];
  if (!name && static_cast<uint32_t>(maxLeaf - 0x100) <= 0xFF00) {
    for (uint32_t leaf = base + 0x100; !name && leaf <= base + maxLeaf; leaf += 0x100) {
      uint32_t prevEcx = regs[2];
      name = match(leaf, prevEcx, regs);
    }
  }
  std::string answer;
  if (name) {
    answer = name;
  } else {
    // Leaf 1 sets bit 31 of ECX when a hypervisor is present, which tells an unlisted hypervisor
    // from bare metal.
    cpuid(1, 0, regs);
    answer = (regs[2] & 0x80000000u) ? "Unknown" : "Real";
  }
  return answer.empty() ? "Real" : answer;
}
}  // namespace detail

std::string GetHypervisorName() { return detail::HypervisorNameFrom(&HardwareCpuid); }

}  // namespace tarvik::Core
