/*
 * Answers questions about the machine, its users and its processes from system files, environment
 * variables and kernel interfaces. The largest part finds who is at the other end of a local TCP
 * connection: TcpPeerRow asks the kernel's socket diagnostics first and searches the /proc tables
 * if that gives nothing. TcpPeerUid takes the owner from the row it finds, while TcpPeerProcess
 * takes the socket inode and looks for a process holding it. Most lookups report failure as an
 * empty result, but some fall back to a fixed value.
 */
#include "platform/sysinfo/SysInfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform::sysinfo {
namespace fs = std::filesystem;

// Splits at the first '=', so a value may contain more of them. One pair of matching quotes is
// removed: VERSION_ID="1.2" gives 1.2. Escapes inside the value stay as written, and a repeated
// key keeps its last value.
std::map<std::string, std::string> ReadOsRelease(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // The size check keeps a value that is a lone quote from being taken as both its opening and
    // its closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[key] = value;
  }
  return out;
}

// Accepts exactly 32 hex digits and groups them 8-4-4-4-12 in upper case:
// 0123456789abcdef0123456789abcdef becomes 01234567-89AB-CDEF-0123-456789ABCDEF.
std::optional<std::string> ReadMachineIdAsUuid(const fs::path& path) {
  std::ifstream in(path);
  std::string id;
  if (!(in >> id) || id.size() != 32) return std::nullopt;
  for (char& c : id) {
    // The cast to unsigned char is needed because isxdigit is undefined for negative values, which
    // a plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::optional<std::string> HostName() {
  char buf[256] = {};
  // The last byte is left out of the size, so the zeroed buffer stays terminated even if a long
  // name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

// HOME wins when it is not empty; otherwise the password entry of the effective user is used. An
// empty result means that neither gave a folder, and callers must handle it.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return {};
}

// Ignores a relative path in the variable, since it would depend on the current folder. Without a
// home folder the result lies under /tmp.
static fs::path XdgDir(const char* var, const char* fallbackUnderHome) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return fs::path(v);
  std::string home = HomeDir();
  if (home.empty()) home = "/tmp";
  return fs::path(home) / fallbackUnderHome;
}

fs::path AppSupportDir(bool system) {
  if (system) return "/var/lib/VN2";
  return XdgDir("XDG_DATA_HOME", ".local/share") / "VN2";
}

// An absolute VN_LOG_DIR overrides both scopes and is used as it stands, with nothing appended.
fs::path LogsDir(bool system) {
  if (const char* v = std::getenv("VN_LOG_DIR"); v && v[0] == '/') return fs::path(v);
  if (system) return "/var/log/VN2";
  return XdgDir("XDG_STATE_HOME", ".local/state") / "VN2" / "logs";
}

// The first login on a display or text console wins and ends the search. Failing that, the first
// user of any other session is returned, such as a remote login on pts/0.
std::optional<std::string> ConsoleUser() {
  // utmpx is not thread-safe; serialise its iteration.
  static std::mutex m;
  std::lock_guard<std::mutex> lock(m);
  std::optional<std::string> found, anyUser;
  ::setutxent();
  while (utmpx* u = ::getutxent()) {
    if (u->ut_type != USER_PROCESS || u->ut_user[0] == '\0') continue;
    // utmpx text fields need not end in a zero when full, so the length is bounded by the field
    // size.
    std::string user(u->ut_user, strnlen(u->ut_user, sizeof u->ut_user));
    std::string line(u->ut_line, strnlen(u->ut_line, sizeof u->ut_line));
    // A graphical session records its display (":0"); a text console records "tty<n>".
    if (!line.empty() && (line[0] == ':' || line.rfind("tty", 0) == 0)) {
      found = user;
      break;
    }
    if (!anyUser) anyUser = user;
  }
  ::endutxent();
  return found ? found : anyUser;
}

namespace {

// One row of /proc/net/tcp or tcp6: addresses as the kernel prints them.
struct TcpRow {
  std::string local, remote;
  int state = 0;
  unsigned long inode = 0;
  long uid = -1;
};

// The columns are split at white space, and a row that does not reach the inode is skipped. A
// table that cannot be opened gives no rows.
std::vector<TcpRow> ReadTcpTable(const char* path) {
  std::vector<TcpRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, remote, st, txrx, tr, retr, uid, timeout;
    TcpRow r;
    if (!(ls >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> r.inode)) continue;
    r.local = local;
    r.remote = remote;
    // The state column is hexadecimal, so "0A" is 10, whereas the uid column is decimal.
    r.state = static_cast<int>(std::strtol(st.c_str(), nullptr, 16));
    r.uid = std::strtol(uid.c_str(), nullptr, 10);
    rows.push_back(r);
  }
  return rows;
}

// The kernel's text of an address and port: host-order words of the address in hex, then ":PORT".
std::string KernelAddressText(const sockaddr_storage& ss) {
  char out[64];
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(s->sin_addr.s_addr), ntohs(s->sin_port));
    return out;
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    uint32_t w[4];
    std::memcpy(w, &s->sin6_addr, 16);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(s->sin6_port));
    return out;
  }
  return {};
}

// An address's bytes and port (network order) as the socket diagnostics carry them.
bool DiagAddress(const sockaddr_storage& ss, __be32 (&address)[4], __be16* port) {
  // IPv4 fills only the first of the four words. The rest must be zero because DiagPeerRow
  // compares all sixteen bytes.
  std::memset(address, 0, sizeof address);
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(address, &s->sin_addr, sizeof s->sin_addr);
    *port = s->sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    std::memcpy(address, &s->sin6_addr, sizeof s->sin6_addr);
    *port = s->sin6_port;
    return true;
  }
  return false;
}

// The other end's owner and socket inode from the kernel's socket diagnostics: one lookup
// of that socket, where reading /proc/net/tcp walks the machine's whole connection table
// (milliseconds per call on a large one). Nothing when the interface is not there (a
// kernel without it, a sandbox) or has no such socket: the caller then reads the table.
std::optional<TcpRow> DiagPeerRow(const sockaddr_storage& local, const sockaddr_storage& peer) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up the one socket described by the addresses and ports
  // instead of listing many.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(peer.ss_family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = 1u << TCP_ESTABLISHED;
  // The other end's socket as it sees itself: our peer address is its source.
  inet_diag_sockid& id = request.body.id;
  if (local.ss_family != peer.ss_family || !DiagAddress(peer, id.idiag_src, &id.idiag_sport) ||
      !DiagAddress(local, id.idiag_dst, &id.idiag_dport))
    return std::nullopt;
  // No cookie is known for the other socket, and this value tells the kernel not to compare one.
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  const timeval wait{1, 0};  // the kernel answers at once; never hang on a sandbox's stand-in
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<TcpRow> row;
  alignas(nlmsghdr) char reply[8192];
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(reply);
    // The length is checked before the message is read. A refusal arrives as another message type,
    // fails this test and leaves row empty.
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // Only that very connection: a lookup may also match a listening socket on the port.
      if (m->idiag_state == TCP_ESTABLISHED && m->id.idiag_sport == id.idiag_sport &&
          m->id.idiag_dport == id.idiag_dport &&
          std::memcmp(m->id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
          std::memcmp(m->id.idiag_dst, id.idiag_dst, sizeof id.idiag_dst) == 0) {
        // Only state, inode and owner are filled in; local and remote stay empty in a row found
        // this way.
        TcpRow r;
        r.state = m->idiag_state;
        r.inode = m->idiag_inode;
        r.uid = static_cast<long>(m->idiag_uid);
        row = r;
      }
    }
  }
  ::close(fd);
  return row;
}

// The kernel's row of the other end of a connected local TCP socket.
std::optional<TcpRow> TcpPeerRow(int socket) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return std::nullopt;
  if (auto row = DiagPeerRow(local, peer)) return row;
  const std::string localText = KernelAddressText(local), peerText = KernelAddressText(peer);
  // A family other than IPv4 or IPv6 has no text form, and empty texts must not be used for
  // matching.
  if (localText.empty()) return std::nullopt;
  constexpr int kEstablished = 1;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const TcpRow& r : ReadTcpTable(table)) {
      // The addresses are crossed: what we call the peer is the local address in the other end's
      // row. Without this the search would find our own socket.
      if (r.state == kEstablished && r.local == peerText && r.remote == localText) return r;
    }
  }
  return std::nullopt;
}

}  // namespace

// A negative uid is the row's unset value and gives no result; uid 0 is a valid answer.
std::optional<uid_t> TcpPeerUid(int socket) {
  auto row = TcpPeerRow(socket);
  if (!row || row->uid < 0) return std::nullopt;
  return static_cast<uid_t>(row->uid);
}

// Compares each process's descriptor links with "socket:[inode]", for example "socket:[4711]". If
// several processes share the socket, the first one met is returned. A process whose fd folder
// cannot be opened is passed over, so -1 may also mean missing permission.
pid_t TcpPeerProcess(int socket) {
  auto row = TcpPeerRow(socket);
  // Inode 0 means that no open file stands behind the socket, so there is no process to look for.
  if (!row || !row->inode) return -1;
  const unsigned long inode = row->inode;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec).string() == want) return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

// Takes the second number of the Uid: and Gid: lines, the effective id: "Uid: 1000 0 0 0" gives 0.
// Both lines must be found, so a process that has gone gives nothing.
std::optional<std::pair<uid_t, gid_t>> ProcessOwner(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    unsigned long real = 0, effective = 0;
    ls >> key >> real >> effective;
    // Lines without two numbers after the key, such as the name, fail to parse and are skipped.
    if (!ls) continue;
    if (key == "Uid:") uid = static_cast<uid_t>(effective);
    if (key == "Gid:") gid = static_cast<gid_t>(effective);
  }
  if (!uid || !gid) return std::nullopt;
  return std::make_pair(*uid, *gid);
}

// Both common names of 64-bit x86 become "x64", which is also the answer when uname fails. Other
// names, such as aarch64, pass through unchanged.
std::string Arch() {
  utsname u{};
  if (::uname(&u) != 0) return "x64";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "x64";
  return m;
}

}  // namespace platform::sysinfo
