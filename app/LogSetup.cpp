#include "app/LogSetup.h"

#include <ctime>
#include <memory>

#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"

namespace vn::app {

std::string SetupLogging() {
  namespace L = tarvik::Core::Logging;
  L::SetLevel(tarvik::Settings::Get(tarvik::Settings::kGuiLogLevel), 0);
  if (tarvik::Settings::Get(tarvik::Settings::kGuiLogStderr) != 0) L::AddWriter(L::StderrWriter(), 0);

  const std::string folder = tarvik::Platform::GetLogsDir(tarvik::Platform::IsRoot());
  const std::string base = "veltrane_operator_";
  const std::string ext = ".log";
  L::DeleteOldLogFiles(folder, base, ext, tarvik::Settings::Get(tarvik::Settings::kGuiLogLast));

  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  std::strftime(stamp, sizeof stamp, "%y%m%d-%H%M%S", &lt);
  // Registered until the process ends. A second instance started within the same second
  // gets a file of its own.
  static std::unique_ptr<L::RotatingFileWriter> writer;
  writer = L::CreateFreshRotatingFileWriter(folder, base + stamp, ext, 0xA00000, 5);
  // A folder that takes no file: the writer stays without one, as any unwritable log does.
  if (!writer) writer = L::CreateRotatingFileWriter(folder, base + stamp, ext, 0xA00000, 5);
  L::AddWriter(writer.get(), 0);
  return writer->FilePath(0);
}

}  // namespace vn::app
