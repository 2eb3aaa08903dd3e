#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <fstream>

#include "listener.h"

int ListenLoopback(bool v6, bool wildcard, int port) {
  // Winsock must be started before the first socket call; the static runs this once and remembers
  // the outcome for later calls.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return -1;
  const DWORD on = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_storage ss{};
  int len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = wildcard ? in6addr_any : in6addr_loopback;
    a->sin6_port = htons(static_cast<u_short>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<u_short>(port));
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) return -1;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  return v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port) : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

bool HoldDescriptors(int n) {
  for (int i = 0; i < n; ++i) {
    // Running out of handles counts as failure only when not even one was made.
    if (CreateEventW(nullptr, TRUE, FALSE, nullptr) == nullptr) return i > 0;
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
  // The stream is closed by the end of its block, before the rename.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void SleepForever() {
  for (;;) Sleep(INFINITE);
}
