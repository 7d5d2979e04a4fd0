#pragma once
// Facts about this Linux machine and user, read from the files and calls Linux offers.
// Plain functions without caching or logging; callers add both. Safe from any thread.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysinfo {

// Key/value pairs of an os-release file (quotes removed), empty when unreadable.
std::map<std::string, std::string> ReadOsRelease(const std::filesystem::path& path = "/etc/os-release");

// The 32 hexadecimal digits of a machine-id file as an upper-case UUID
// (8-4-4-4-12), or nothing when the file does not hold such an id.
std::optional<std::string> ReadMachineIdAsUuid(const std::filesystem::path& path = "/etc/machine-id");

// The host name (gethostname), or nothing.
std::optional<std::string> HostName();

// $HOME, else the password database's home of the effective user; empty when neither.
std::string HomeDir();

// Application-support and logs folders (not created here):
//   user:    $XDG_DATA_HOME/VN2 (~/.local/share/VN2), $XDG_STATE_HOME/VN2/logs (~/.local/state/VN2/logs)
//   system:  /var/lib/VN2, /var/log/VN2
// An absolute $VN_LOG_DIR is the logs folder in both scopes (a local run keeps a program
// running as root from writing into the machine's shared folder).
std::filesystem::path AppSupportDir(bool system);
std::filesystem::path LogsDir(bool system);

// The user logged in on the local display or console (utmp), or nothing.
std::optional<std::string> ConsoleUser();

// The other end of a connected local TCP socket is looked up in the kernel's socket
// diagnostics (netlink), else in /proc/net/tcp{,6}.
// The process holding the other end (its socket then found in /proc/<pid>/fd); -1 when
// none is found.
pid_t TcpPeerProcess(int socket);

// The user owning the other end; 0 for the kernel's own sockets; nothing when the other
// end is not found.
std::optional<uid_t> TcpPeerUid(int socket);

// The effective user and group ids of a process (/proc/<pid>/status), or nothing.
std::optional<std::pair<uid_t, gid_t>> ProcessOwner(pid_t pid);

// The machine's architecture as the hub reports it: "x64" on x86-64, else uname's machine.
std::string Arch();

}  // namespace platform::sysinfo
