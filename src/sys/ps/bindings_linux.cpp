// The listening addresses of a process on Linux: the TCP tables of the process's own network
// namespace (/proc/PID/net/tcp and tcp6, or for a snapshot a netlink sock_diag dump in that
// namespace) joined with the socket inodes of its descriptors (/proc/PID/fd). Sockets of another
// user's process are not visible without the privilege to read its descriptors: such a process
// has no bindings.
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/fmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "sys/ps/bindings.h"
#include "sys/ps/bindings_linux.h"
#include "sys/ps/proc_net_linux.h"

namespace ks::sys::ps {

namespace {

tableStatus tcp4Status;
tableStatus tcp6Status;

// The inode of the socket that the descriptor link (at, path) names, added to out; false when the
// link cannot be read (no such descriptor, or no right to read it).
bool addSocketInode(int at, const char* path, std::vector<uint64_t>& out) {
  char target[64];
  const ssize_t len = ::readlinkat(at, path, target, sizeof target - 1);
  if (len <= 0) return false;
  uint64_t inode = 0;
  if (parseInodeLink(std::string_view(target, static_cast<size_t>(len)), "socket", &inode)) out.push_back(inode);
  return true;
}

bool raised(const tethra::Context* stop) { return stop && stop->Done(); }

// The inodes of the sockets among the descriptors of pid in its descriptor directory (at, path),
// sorted, without repeats; none when it cannot be read, or when stop (may be null) is raised
// before all are read (looked at every 256 descriptors and every batch of the listing: a process
// may hold a million).
//
// The kernel gives the directory's size as the number of open descriptors (since 6.2; 0 before).
// When descriptors 0 to that number less one are all there, they are every descriptor, and the
// directory is not listed (listing it costs more than reading all of its links): a server's
// descriptors are mostly dense. At the first one missing, the listing gives the rest.
std::vector<uint64_t> socketInodes(int at, const char* path, uint32_t pid, const tethra::Context* stop) {
  std::vector<uint64_t> out;
  struct stat st {};
  int dense = 0;
  if (::fstatat(at, path, &st, 0) == 0 && st.st_size > 0) {
    char link[PATH_MAX];
    const size_t dirLen = std::strlen(path);
    if (dirLen + 2 + std::numeric_limits<int>::digits10 < sizeof link) {
      char* name = std::copy_n(path, dirLen, link);
      *name++ = '/';
      for (; dense < st.st_size; ++dense) {
        if (dense % 256 == 0 && raised(stop)) return {};
        *std::to_chars(name, link + sizeof link - 1, dense).ptr = 0;
        if (!addSocketInode(at, link, out)) break;
      }
    }
  }
  const bool allRead = dense > 0 && dense == st.st_size;
  const int fd = allRead ? -1 : ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!allRead && fd < 0) log::Debugf("cannot list /proc/%d/fd: %s", pid, std::strerror(errno));
  if (fd >= 0) {
    alignas(dirent64) char entries[8192];
    for (;;) {
      if (raised(stop)) {
        ::close(fd);
        return {};
      }
      const ssize_t n = ::getdents64(fd, entries, sizeof entries);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(entries + off);
        off += e->d_reclen;
        if (e->d_name[0] == '.') continue;
        // Those read above are not read again.
        if (std::atoi(e->d_name) < dense) continue;
        // Relative to the open directory: no walk of the whole path for each link.
        addSocketInode(fd, e->d_name, out);
      }
    }
    ::close(fd);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The rows of pid's table of the family, or none (warned about as the table's status says).
std::optional<std::vector<ProcNetTcpRow>> readRows(uint32_t pid, Family family) {
  const std::string path = core::Sprintf("/proc/%d/net/%s", pid, family == Family::kIPv4 ? "tcp" : "tcp6");
  tableStatus& status = family == Family::kIPv4 ? tcp4Status : tcp6Status;
  std::ifstream in(path);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    // A missing tcp6 table is a host without IPv6, not a failure.
    if (err == ENOENT && family == Family::kIPv6) return std::nullopt;
    if (status.Note(static_cast<uint32_t>(err))) log::Warnf("reading %s failed %v", path, err);
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  status.Note(0);
  return parseProcNetTcp(text.str());
}

void readTable(std::vector<std::string>& out, uint32_t pid, const std::vector<uint64_t>& inodes, Family family,
               const std::string& name) {
  auto parsed = readRows(pid, family);
  if (!parsed) return;
  std::vector<TcpRow> rows;
  for (const ProcNetTcpRow& r : *parsed) {
    const bool own = std::binary_search(inodes.begin(), inodes.end(), r.inode);
    rows.push_back({r.listening ? kTcpStateListen : 0, own ? pid : 0, r.local, r.port});
  }
  appendListening(out, rows, pid, family, name);
}

// A listening socket of a snapshot.
struct Socket {
  Family family;
  tethra::IP local;
  uint16_t port;
};
using SocketsByInode = std::unordered_map<uint64_t, Socket>;

// The network namespace (its inode) of the ns/net link at (at, path), read from the link's text
// (which costs less than opening the namespace); 0 when it cannot be told.
uint64_t netns(int at, const char* path) {
  char target[64];
  const ssize_t len = ::readlinkat(at, path, target, sizeof target);
  uint64_t inode = 0;
  if (len <= 0 || !parseInodeLink(std::string_view(target, static_cast<size_t>(len)), "net", &inode)) return 0;
  return inode;
}

// The listening TCP sockets of the family in this program's network namespace, by netlink
// sock_diag; false when the dump failed.
bool dumpListening(int af, SocketsByInode& out) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = static_cast<uint8_t>(af);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return false;
  }
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return true;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        ::close(fd);
        return false;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), m->id.idiag_src, 16);
      const Family family = m->idiag_family == AF_INET ? Family::kIPv4 : Family::kIPv6;
      const tethra::IP ip = family == Family::kIPv4 ? tethra::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3])
                                                    : tethra::IP::V6(bytes);
      out[m->idiag_inode] = Socket{family, ip, ntohs(m->id.idiag_sport)};
    }
  }
  ::close(fd);
  return false;
}

// As dumpListening for both families, in the network namespace of the ns/net link at (at,
// nsPath): on a thread of its own that enters the namespace (which needs the privilege to), so
// that the calling thread stays where it is; false when that cannot be done (no thread either).
bool dumpListeningIn(int at, const char* nsPath, SocketsByInode& out) {
  const int nsFd = ::openat(at, nsPath, O_RDONLY | O_CLOEXEC);
  if (nsFd < 0) return false;
  bool ok = false;
  auto [t, err] = core::TrySpawn([&] {
    if (::setns(nsFd, CLONE_NEWNET) != 0) return;
    ok = dumpListening(AF_INET, out) && dumpListening(AF_INET6, out);
  });
  if (!err) t.join();
  ::close(nsFd);
  return ok;
}

}  // namespace

struct ListeningSockets::Impl {
  explicit Impl(tethra::ContextPtr s) : stop(std::move(s)) {}
  const tethra::ContextPtr stop;
  const uint64_t ownNetns = netns(AT_FDCWD, "/proc/self/ns/net");
  std::map<uint64_t, SocketsByInode> byNetns;  // read when first needed

  // The sockets of the namespace of pid, whose ns/net link is at (at, nsPath), read once per
  // namespace: a netlink dump there, or pid's own tables when that failed.
  const SocketsByInode& of(uint32_t pid, int at, const char* nsPath) {
    const uint64_t ns = netns(at, nsPath);
    if (auto it = byNetns.find(ns); ns != 0 && it != byNetns.end()) return it->second;
    SocketsByInode sockets;
    const bool dumped = ns != 0 && (ns == ownNetns ? dumpListening(AF_INET, sockets) && dumpListening(AF_INET6, sockets)
                                                   : dumpListeningIn(at, nsPath, sockets));
    if (!dumped) {
      sockets.clear();
      for (Family family : {Family::kIPv4, Family::kIPv6}) {
        auto rows = readRows(pid, family);
        if (!rows) continue;
        for (const ProcNetTcpRow& r : *rows) {
          if (r.listening) sockets[r.inode] = Socket{family, r.local, r.port};
        }
      }
      // A process whose namespace cannot be told shares its reading with no other.
      if (ns == 0) return scratch = std::move(sockets);
    }
    return byNetns[ns] = std::move(sockets);
  }
  SocketsByInode scratch;

  // The bindings of pid, whose /proc directory is (at, dir), dir ending in "/" or empty (at
  // itself): its descriptors are listed in dir + "fd", its namespace's link is dir + "ns/net".
  Bindings listening(uint32_t pid, int at, const std::string& dir, const std::string& name, int families) {
    if ((families & (kFamilyIPv4 | kFamilyIPv6)) == 0) return {};
    const std::vector<uint64_t> inodes = socketInodes(at, (dir + "fd").c_str(), pid, stop.get());
    if (inodes.empty()) return {};
    const SocketsByInode& sockets = of(pid, at, (dir + "ns/net").c_str());
    std::vector<std::string> texts;
    for (Family family : {Family::kIPv4, Family::kIPv6}) {
      if (!(families & (family == Family::kIPv4 ? kFamilyIPv4 : kFamilyIPv6))) continue;
      std::vector<TcpRow> rows;
      for (uint64_t inode : inodes) {
        auto it = sockets.find(inode);
        if (it != sockets.end() && it->second.family == family) {
          rows.push_back({kTcpStateListen, pid, it->second.local, it->second.port});
        }
      }
      appendListening(texts, rows, pid, family, name);
    }
    return newSortedBindings(texts, "");
  }
};

ListeningSockets::ListeningSockets(tethra::ContextPtr stop) : impl_(std::make_unique<Impl>(std::move(stop))) {}
ListeningSockets::~ListeningSockets() = default;

Bindings ListeningSockets::Of(uint32_t pid, const std::string& name, int families) {
  return impl_->listening(pid, AT_FDCWD, core::Sprintf("/proc/%d/", pid), name, families);
}

Bindings ListeningAt(ListeningSockets& sockets, int procDir, uint32_t pid, const std::string& name, int families) {
  return sockets.impl().listening(pid, procDir, "", name, families);
}

Bindings GetProcessBindings(uint32_t pid, const std::string& name, int families) {
  std::vector<std::string> texts;
  if ((families & (kFamilyIPv4 | kFamilyIPv6)) == 0) return {};
  const std::vector<uint64_t> inodes = socketInodes(AT_FDCWD, core::Sprintf("/proc/%d/fd", pid).c_str(), pid, nullptr);
  if (!inodes.empty()) {
    if (families & kFamilyIPv4) readTable(texts, pid, inodes, Family::kIPv4, name);
    if (families & kFamilyIPv6) readTable(texts, pid, inodes, Family::kIPv6, name);
  }
  return newSortedBindings(texts, "");
}

}  // namespace ks::sys::ps
