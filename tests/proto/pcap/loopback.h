// Real TCP traffic on the loopback device for the capture tests: a listener on 127.0.0.1 or ::1
// and one short exchange with it (connect, a request, a response, both sides close).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace ks::pcap::testing {

struct LoopbackListener {
  int fd = -1;
  int family = AF_INET;
  uint16_t port = 0;

  // Listens on an ephemeral port of 127.0.0.1 (AF_INET) or ::1 (AF_INET6); false when the host
  // has no such address.
  bool Listen(int fam) {
    family = fam;
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_storage ss{};
    socklen_t len = Fill(&ss, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) return false;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return true;
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }

  // One connection: the client sends `request`, the server answers `response`, the client closes
  // first, then the server. Returns the client's port (0 on failure).
  uint16_t Exchange(const std::string& request, const std::string& response) const {
    int c = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len = Fill(&ss, port);
    if (connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) return close(c), 0;
    int s = accept(fd, nullptr, nullptr);
    std::string got(request.size(), '\0'), answer(response.size(), '\0');
    bool ok = write(c, request.data(), request.size()) == ssize_t(request.size()) &&
              recv(s, got.data(), got.size(), MSG_WAITALL) == ssize_t(got.size()) &&
              write(s, response.data(), response.size()) == ssize_t(response.size()) &&
              recv(c, answer.data(), answer.size(), MSG_WAITALL) == ssize_t(answer.size());
    sockaddr_storage local{};
    socklen_t llen = sizeof local;
    getsockname(c, reinterpret_cast<sockaddr*>(&local), &llen);
    close(c);
    char b;
    ok = ok && recv(s, &b, 1, 0) == 0;  // the client's FIN
    close(s);
    if (!ok || got != request || answer != response) return 0;
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }

 private:
  socklen_t Fill(sockaddr_storage* ss, uint16_t p) const {
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(p);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return sizeof *a;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(p);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
};

}  // namespace ks::pcap::testing
