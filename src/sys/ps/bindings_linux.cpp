// The listening addresses of a process on Linux: the TCP tables of the process's own network
// namespace (/proc/PID/net/tcp and tcp6) joined with the socket inodes of its descriptors
// (/proc/PID/fd). Sockets of another user's process are not visible without the privilege to
// read its descriptors: such a process has no bindings.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/fmt.h"
#include "log/log.h"
#include "sys/ps/bindings.h"
#include "sys/ps/proc_net_linux.h"

namespace ks::sys::ps {

namespace {

tableStatus tcp4Status;
tableStatus tcp6Status;

// The inodes of the sockets among the process's descriptors.
std::set<uint64_t> socketInodes(uint32_t pid) {
  std::set<uint64_t> out;
  const std::string dir = core::Sprintf("/proc/%d/fd", pid);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    log::Debugf("cannot list %s: %s", dir, std::strerror(errno));
    return out;
  }
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + e->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    uint64_t inode = 0;
    if (parseSocketLink(target, &inode)) out.insert(inode);
  }
  closedir(d);
  return out;
}

void readTable(std::vector<std::string>& out, uint32_t pid, const std::set<uint64_t>& inodes, Family family,
               const std::string& name) {
  const std::string path = core::Sprintf("/proc/%d/net/%s", pid, family == Family::kIPv4 ? "tcp" : "tcp6");
  tableStatus& status = family == Family::kIPv4 ? tcp4Status : tcp6Status;
  std::ifstream in(path);
  if (!in) {
    const int err = errno != 0 ? errno : EIO;
    // A missing tcp6 table is a host without IPv6, not a failure.
    if (err == ENOENT && family == Family::kIPv6) return;
    if (status.Note(static_cast<uint32_t>(err))) log::Warnf("reading %s failed %v", path, err);
    return;
  }
  std::stringstream text;
  text << in.rdbuf();
  status.Note(0);
  std::vector<TcpRow> rows;
  for (const ProcNetTcpRow& r : parseProcNetTcp(text.str())) {
    rows.push_back({r.listening ? kTcpStateListen : 0, inodes.count(r.inode) != 0 ? pid : 0, r.local, r.port});
  }
  appendListening(out, rows, pid, family, name);
}

}  // namespace

Bindings GetProcessBindings(uint32_t pid, const std::string& name, int families) {
  std::vector<std::string> texts;
  if ((families & (kFamilyIPv4 | kFamilyIPv6)) == 0) return {};
  const std::set<uint64_t> inodes = socketInodes(pid);
  if (!inodes.empty()) {
    if (families & kFamilyIPv4) readTable(texts, pid, inodes, Family::kIPv4, name);
    if (families & kFamilyIPv6) readTable(texts, pid, inodes, Family::kIPv6, name);
  }
  return newSortedBindings(texts, "");
}

}  // namespace ks::sys::ps
