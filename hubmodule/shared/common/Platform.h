#pragma once
// Questions about this machine and program, answered from Linux facilities:
// /etc/os-release, /etc/machine-id, the host name, utmp, /proc. Cached answers keep
// their first value for the life of the process.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvik::Platform {

bool IsRoot();
std::string GetProductVersion();   // "<short version>.<build>", "0" when either is missing
std::string GetOSName();           // "Linux"
std::string GetArch();             // "x64" on x86-64
int GetOSKind();                   // 2: Linux (0 Windows, 1 macOS, 3 Android)
std::string GetOSVersion();        // VERSION_ID of os-release; "10.0" when unreadable
std::string GetOSMarketingName();  // PRETTY_NAME of os-release; "unsupported" when unreadable
std::string GetSystemHID();        // machine-id as an upper-case UUID; "" when unreadable
std::string GetHostname();         // "localhost" (not cached) when none is found
std::string GetUserAgent();
std::string GetConsoleUser();      // "root" when nobody is logged in at the console
// The user of the console; stores the process id holding the other end of a local TCP
// connection in pid (-1 when none is found).
std::string GetSocketOwner(int socket, pid_t& pid);
// Starts the executable, without a shell, as the user owning the given process (needs
// root to switch to another user). Does not wait for it.
bool LaunchSiblingProcess(pid_t pid, const std::string& executable, const std::vector<std::string>& args);
bool IsTCPListenEnabled();
bool IsQuicEnabled();
std::string GetHomeDir();                     // "/tmp" when unknown
std::string EnsureDir(const std::string& path);  // creates missing folders; returns the path
std::string GetAppSupportDir(bool system);
std::string GetLogsDir(bool system);

}  // namespace tarvik::Platform
