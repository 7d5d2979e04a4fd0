// A second program on the settings store: "set <key> <text>" or "get <key>".
#include <cstdio>
#include <cstring>

#include "hubmodule/shared/common/Config.h"

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "set") == 0) {
    tarvik::Config::SetString(argv[2], argv[3], false);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "get") == 0) {
    std::printf("%s", tarvik::Config::GetString(argv[2], "<none>", false).c_str());
    return 0;
  }
  return 2;
}
