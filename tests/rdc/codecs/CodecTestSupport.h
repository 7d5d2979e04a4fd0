#pragma once
// Helpers of the codec tests: synthetic BGRA images, picture comparison, running the
// reference command-line tools, and IVF wrapping of VP8/VP9 frames.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/SyntheticDesktop.h"

namespace vn::test::codecs {

// Peak signal-to-noise ratio (dB) of the blue, green and red bytes of two BGRA images of the
// same size; 99 when identical.
double Psnr(const Bytes& a, const Bytes& b, int width, int height);
// The same over the top-left width × height pixels of an image `stride` pixels wide.
double PsnrCropped(const Bytes& full, int stride, const Bytes& cropped, int width, int height);

struct ToolResult {
  int status = -1;     // exit status, -1 when it could not run
  std::string output;  // standard output and standard error
};
// Runs a shell command line.
ToolResult RunTool(const std::string& command);
// Whether a program of that name is on the PATH.
bool HaveTool(const char* name);

Bytes ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);
// The RGB bytes of a BGRA image, as in a PPM file.
Bytes BgraToRgb(const Bytes& bgra);

// An IVF file of the given frames ("VP80" or "VP90").
Bytes MakeIvf(const char* fourcc, int width, int height, const std::vector<Bytes>& frames);
// The frames of an IVF file; empty on a malformed file.
std::vector<Bytes> ReadIvf(const Bytes& file);

// The settings folder of this test program, set before the settings store is first used.
const std::filesystem::path& ConfigHome();

}  // namespace vn::test::codecs
