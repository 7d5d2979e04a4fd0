/*
 * Measures the error between pictures, runs shell commands for the reference tools, and packs
 * coded frames into IVF files and reads them back. The IVF writer and reader both work in
 * little-endian byte order through the small helpers here. Static initialisation also points
 * VN_CONFIG_HOME at a temporary folder, before main runs.
 */
#include "tests/rdc/codecs/CodecTestSupport.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tests/support/TempDir.h"

namespace vn::test::codecs {

// The two images step differently: with stride 8 and width 4, pixel x=1, y=2 is at byte 68 of full
// and at byte 36 of cropped. Alpha is left out of the sum.
double PsnrCropped(const Bytes& full, int stride, const Bytes& cropped, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* a = &full[(static_cast<size_t>(y) * stride + x) * 4];
      const unsigned char* b = &cropped[(static_cast<size_t>(y) * width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const double d = static_cast<double>(a[c]) - b[c];
        sum += d * d;
      }
    }
  }
  // Identical images would divide by zero below. For scale, an error of 1 in every byte gives an
  // mse of 1, about 48 dB.
  if (sum == 0) return 99;
  const double mse = sum / (3.0 * width * height);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

double Psnr(const Bytes& a, const Bytes& b, int width, int height) { return PsnrCropped(a, width, b, width, height); }

ToolResult RunTool(const std::string& command) {
  ToolResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal has no exit status and reports -1 too.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveTool(const char* name) { return RunTool(std::string("command -v ") + name).status == 0; }

Bytes ReadBytes(const std::filesystem::path& path) {
  const std::string text = vn::test::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes) {
  vn::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

Bytes BgraToRgb(const Bytes& bgra) {
  Bytes rgb;
  rgb.reserve(bgra.size() / 4 * 3);
  // A trailing partial pixel is dropped.
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    rgb.push_back(bgra[i + 2]);
    rgb.push_back(bgra[i + 1]);
    rgb.push_back(bgra[i]);
  }
  return rgb;
}

namespace {
void Put16(Bytes& out, unsigned v) {
  out.push_back(v & 0xff);
  out.push_back((v >> 8) & 0xff);
}
void Put32(Bytes& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
uint32_t Get32(const Bytes& in, size_t at) {
  // The top byte is widened to unsigned first, since 0x80 or more shifted by 24 would not fit an
  // int.
  return in[at] | in[at + 1] << 8 | in[at + 2] << 16 | static_cast<uint32_t>(in[at + 3]) << 24;
}
}  // namespace

// The fields up to the loop add up to the 32 bytes announced as header length. Each frame then
// gets 12 bytes: its size and a 64-bit timestamp, here the frame index, written as two halves.
Bytes MakeIvf(const char* fourcc, int width, int height, const std::vector<Bytes>& frames) {
  Bytes out = {'D', 'K', 'I', 'F'};
  Put16(out, 0);
  Put16(out, 32);
  out.insert(out.end(), fourcc, fourcc + 4);
  Put16(out, width);
  Put16(out, height);
  Put32(out, 30);  // time base 1/30
  Put32(out, 1);
  Put32(out, static_cast<uint32_t>(frames.size()));
  Put32(out, 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    Put32(out, static_cast<uint32_t>(frames[i].size()));
    Put32(out, static_cast<uint32_t>(i));
    Put32(out, 0);
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  }
  return out;
}

std::vector<Bytes> ReadIvf(const Bytes& file) {
  std::vector<Bytes> frames;
  if (file.size() < 32 || std::memcmp(file.data(), "DKIF", 4) != 0) return frames;
  // Frames start where the header says it ends, not at a fixed 32.
  size_t at = file[6] | file[7] << 8;
  while (at + 12 <= file.size()) {
    const uint32_t size = Get32(file, at);
    at += 12;
    // The loop condition keeps this subtraction from wrapping. A frame longer than the rest of the
    // file also discards the frames already read.
    if (size > file.size() - at) return {};
    frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  return frames;
}

const std::filesystem::path& ConfigHome() {
  // Created on the first call, so it is ready even for the static initialiser below.
  static vn::test::TempDir dir;
  return dir.path();
}

namespace {
const bool g_configHomeSet = [] {
  ::setenv("VN_CONFIG_HOME", ConfigHome().c_str(), 1);
  return true;
}();
}  // namespace

}  // namespace vn::test::codecs
