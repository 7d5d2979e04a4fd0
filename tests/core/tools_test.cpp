/*
 * Checks the small core helpers one by one: thread labels, Base64, MD5, random bytes, clocks,
 * error text and hypervisor detection. The label tests run in threads of their own, because a
 * label belongs to its thread and is remembered there. The hypervisor test feeds the detection a
 * fake CPUID function, steered through globals that have to be set before the call.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "hubmodule/shared/common/Core/Tools_core.h"

using namespace tarvik::Core;

TEST(ThreadLabel, NameIsKeptWholeForLogsAndCutForTheSystem) {
  std::thread([] {
    // 200 characters exceed both limits: the label keeps 127, while Linux allows a thread name of
    // 16 bytes with its terminator, so 15 remain.
    const std::string longName(200, 'n');
    SetThreadName(longName);
    EXPECT_EQ(GetThreadLabel(), std::string(127, 'n'));
    char os[64] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    EXPECT_EQ(std::string(os), std::string(15, 'n'));
    SetThreadName("x");
    EXPECT_EQ(GetThreadLabel(), "x");
  }).join();
}

TEST(ThreadLabel, UnnamedThreadUsesItsSystemName) {
  std::thread([] {
    // Sets the system name directly, past SetThreadName, so the label has to come from the system.
    pthread_setname_np(pthread_self(), "sysname");
    EXPECT_EQ(GetThreadLabel(), "sysname");
    // Remembered on first use.
    pthread_setname_np(pthread_self(), "other");
    EXPECT_EQ(GetThreadLabel(), "sysname");
  }).join();
}

TEST(ThreadLabel, EmptyNameIsABrokenInvariant) {
  EXPECT_DEATH(SetThreadName(""), "len > 0");
}

TEST(Base64, RoundTripsAndReportsEmptyInput) {
  std::string text = "unchanged";
  // Empty input gives false and leaves the output string as it was.
  EXPECT_FALSE(Base64Encode({}, text));
  EXPECT_EQ(text, "unchanged");

  // One, two and three bytes give two, one and no padding signs; the last case covers several
  // groups.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'u', 's', 'e', 'r', ':', 'p', 'a', 's', 's'}, "dXNlcjpwYXNz"},
  };
  for (const auto& c : cases) {
    std::string enc;
    ASSERT_TRUE(Base64Encode(c.bytes, enc));
    EXPECT_EQ(enc, c.text);
    std::vector<uint8_t> dec;
    ASSERT_TRUE(Base64Decode(c.text, dec));
    EXPECT_EQ(dec, c.bytes) << c.text;
  }
  // Long input: no line breaks inside.
  std::vector<uint8_t> big(1000, 0xAB);
  std::string enc;
  ASSERT_TRUE(Base64Encode(big, enc));
  EXPECT_EQ(enc.find('\n'), std::string::npos);
  std::vector<uint8_t> dec;
  ASSERT_TRUE(Base64Decode(enc, dec));
  EXPECT_EQ(dec, big);

  EXPECT_FALSE(Base64Decode("", dec));
}

TEST(MD5, HexDigests) {
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Random, BytesDifferBetweenCallsAndStayInRange) {
  auto a = MakeRandomBytes(16), b = MakeRandomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);  // 2^-128 chance of a false failure
  EXPECT_TRUE(MakeRandomBytes(0).empty());
  for (int i = 0; i < 100; ++i) EXPECT_GE(Random(), 0);
}

TEST(Clocks, SleepFollowsTheMonotonicClock) {
  const uint64_t start = GetMonotonicMs();
  Sleep(1);
  // Sleep takes seconds, so one of them is at least 1000 on the millisecond clock.
  EXPECT_GE(GetMonotonicMs() - start, 1000u);
  // A count of milliseconds since 1970; the same time in seconds would be far below this bound.
  EXPECT_GT(GetTimeMs(), 1600000000000LL);
}

TEST(ErrorText, KnownErrno) { EXPECT_EQ(GetErrorText(ECONNRESET), std::strerror(ECONNRESET)); }

namespace {
// A scripted CPUID: the signature for leaf 0x40000000 and the hypervisor bit of leaf 1.
const char* g_signature = "";
// Globals, because the fake is passed as a plain function pointer and cannot carry state.
uint32_t g_maxLeaf = 0;
bool g_hypervisorBit = false;
void FakeCpuid(uint32_t leaf, uint32_t, uint32_t regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0x40000000) {
    // Zero-filled, so a shorter signature such as the nine letters of "KVMKVMKVM" ends in three
    // zero bytes.
    char sig[12] = {};
    std::memcpy(sig, g_signature, std::min<size_t>(12, std::strlen(g_signature)));
    regs[0] = g_maxLeaf;
    // The registers are in the order EAX, EBX, ECX, EDX; the twelve signature bytes fill the last
    // three, four bytes each.
    std::memcpy(&regs[1], sig, 4);
    std::memcpy(&regs[2], sig + 4, 4);
    std::memcpy(&regs[3], sig + 8, 4);
  } else if (leaf == 1) {
    // The hypervisor bit is bit 31 of ECX.
    regs[2] = g_hypervisorBit ? 0x80000000u : 0;
  }
}
}  // namespace

TEST(Hypervisor, NameBySignature) {
  struct Case {
    const char* signature;
    bool bit;
    const char* name;
  } cases[] = {
      {"VMwareVMware", true, "Vmware"}, {"Microsoft HV", true, "HyperV"}, {"KVMKVMKVM", true, "Kvm"},
      {"TCGTCGTCGTCG", true, "Qemu"},   {"something", true, "Unknown"},   {"", false, "Real"},
  };
  for (const auto& c : cases) {
    g_signature = c.signature;
    g_hypervisorBit = c.bit;
    g_maxLeaf = 0x40000001;
    EXPECT_EQ(detail::HypervisorNameFrom(&FakeCpuid), c.name) << c.signature;
  }
  // On the real processor the answer depends on the machine, so just its presence is checked.
  EXPECT_FALSE(GetHypervisorName().empty());
}
