#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "listener.h"

int ListenLoopback(bool v6, bool wildcard, int port) {
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Keeps a wildcard IPv6 socket from taking IPv4 connections as well.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) return -1;
  // With port 0 the system chooses at bind, so the real number has to be read back.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool HoldDescriptors(int n) {
  // Room for the sockets and the ready file beside them.
  constexpr rlim_t kSpare = 64;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(n) + kSpare;
  if (lim.rlim_cur < want) {
    rlimit raised{want, std::max(lim.rlim_max, want)};
    // Beyond the hard limit only with the privilege to raise it: else as far as the hard limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      raised = {lim.rlim_max, lim.rlim_max};
      setrlimit(RLIMIT_NOFILE, &raised);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  // For n = 16000 want is 16064; if the limit stays at 4096, n becomes 4032.
  if (lim.rlim_cur < want) n = lim.rlim_cur > kSpare ? static_cast<int>(lim.rlim_cur - kSpare) : 0;
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts at 1 because the open above is the first descriptor; a failing dup ends the loop early.
  for (int i = 1; i < n && dup(fd) >= 0; ++i) {
  }
  return true;
}

bool WriteReady(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void SleepForever() {
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}
