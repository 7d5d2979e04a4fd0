#pragma once
// Small process-wide helpers of the core library: thread names and labels, clocks,
// sleeping, random bytes, Base64 and MD5, errno texts and the hypervisor name.
// Every function may be called from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::Core {

// Names the calling thread. The full name (up to 127 characters) is kept for log lines;
// the operating system gets a copy cut to 15 characters. An empty name is a broken invariant.
void SetThreadName(const char* name);
inline void SetThreadName(const std::string& name) { SetThreadName(name.c_str()); }

// The calling thread's label for log lines: its name; for a thread never named, its
// operating-system name, else "tid:<id>" (remembered on first use).
std::string GetThreadLabel();

int64_t GetTimeMs();        // wall clock, milliseconds since 1970
uint64_t GetMonotonicMs();  // CLOCK_MONOTONIC, milliseconds

// Blocks until the monotonic clock has advanced by the given seconds (slices of <= 100 ms).
void Sleep(int64_t seconds);

// Random numbers from the TLS library's generator: peers see some of these bytes
// (STUN transaction ids), so they must not be guessable.
int Random();
void RandomBytes(void* buffer, size_t length);
std::vector<uint8_t> MakeRandomBytes(size_t length);

// Standard Base64 without line breaks. Encode: false (out untouched) for empty input or
// failure. Decode: true with exactly the decoded bytes when at least one byte was decoded.
bool Base64Encode(const std::vector<uint8_t>& bytes, std::string& out);
bool Base64Decode(const std::string& text, std::vector<uint8_t>& out);

bool MD5(const std::string& text, std::vector<uint8_t>& out);  // 16-byte digest
std::string MD5Hex(const std::string& text);                   // 32 lower-case hex digits, "" on failure

std::string GetErrorText(int err);  // strerror of an errno value

// Executes CPUID: eax is the leaf (in) and the result, ecx the subleaf (in).
uint32_t CPUID(uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx);
// "Vmware", "HyperV", "Kvm", ... by the CPUID hypervisor signature; "Unknown" under an
// unrecognised hypervisor; "Real" on bare metal.
std::string GetHypervisorName();

namespace detail {
// The hypervisor name from a CPUID function; lets tests play other machines.
using CpuidFn = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
std::string HypervisorNameFrom(CpuidFn cpuid);
}  // namespace detail

}  // namespace tarvik::Core
