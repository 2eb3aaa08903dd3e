// The raw socket calls on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tethra/socket.h"
#include "tethra/socket_addr.h"

namespace ks::tethra::sock {

using detail::FromSockaddr;
using detail::ToSockaddr;

namespace {

int Fd(Handle h) { return static_cast<int>(h); }

}  // namespace

std::string ErrorText(int code) {
  char buf[256];
  // The GNU form returns the text, possibly not in buf.
  return strerror_r(code, buf, sizeof buf);
}

// EINTR belongs here because a call cut short by a signal has moved no data, so the answer is the
// same as for a full or empty buffer: try again later.
bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
// A connect interrupted by a signal is not abandoned; the kernel goes on with it. So EINTR is
// handled like EINPROGRESS: Wait for writing, then ask ConnectResult.
bool InProgress(int code) { return code == EINPROGRESS || code == EINTR; }

int Open(const IP& ip, Handle* out) {
  // Both flags go in with the creation, so no other thread can fork and exec in between and pass
  // the descriptor on to a child.
  int fd = ::socket(ip.is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // TCP_NODELAY sends small writes at once instead of holding them back for an acknowledgement.
  // The result is ignored, since the socket also works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *out = static_cast<Handle>(fd);
  return 0;
}

int Connect(Handle h, const Endpoint& to) {
  sockaddr_storage ss;
  auto len = static_cast<socklen_t>(ToSockaddr(to, &ss));
  if (::connect(Fd(h), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  return errno;
}

int ConnectResult(Handle h) {
  int err = 0;
  socklen_t len = sizeof err;
  // Reading SO_ERROR clears it, so the failure of a connect can be fetched only once.
  if (::getsockopt(Fd(h), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int LocalEndpoint(Handle h, Endpoint* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getsockname(Fd(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out) ? 0 : EAFNOSUPPORT;
}

int PeerEndpoint(Handle h, Endpoint* out) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(Fd(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return errno;
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out) ? 0 : EAFNOSUPPORT;
}

long Recv(Handle h, void* buf, size_t n, int* err) {
  ssize_t r = ::recv(Fd(h), buf, n, 0);
  if (r < 0) *err = errno;
  return static_cast<long>(r);
}

long Send(Handle h, const void* buf, size_t n, int* err) {
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
  // default end the process; with it the call fails with EPIPE.
  ssize_t r = ::send(Fd(h), buf, n, MSG_NOSIGNAL);
  if (r < 0) *err = errno;
  return static_cast<long>(r);
}

WaitResult Wait(Handle h, bool forWrite, Handle wakeRead, int timeoutMs, int* err) {
  pollfd fds[2] = {};
  fds[0].fd = Fd(h);
  fds[0].events = forWrite ? POLLOUT : POLLIN;
  fds[1].fd = Fd(wakeRead);
  fds[1].events = POLLIN;
  int r = ::poll(fds, 2, timeoutMs);
  if (r < 0) {
    if (errno == EINTR) return WaitResult::kTimeout;  // the caller re-checks its deadline
    *err = errno;
    return WaitResult::kError;
  }
  // The waker is tested first, so a wake-up wins when the socket is ready too. poll also reports
  // POLLERR and POLLHUP unasked; on the socket they end as kReady, and the next Recv or Send shows
  // the cause.
  if (fds[1].revents != 0) return WaitResult::kWoken;
  if (r == 0) return WaitResult::kTimeout;
  return WaitResult::kReady;
}

int NewWaker(Handle* readEnd, Handle* writeEnd) {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
  *readEnd = static_cast<Handle>(p[0]);
  *writeEnd = static_cast<Handle>(p[1]);
  return 0;
}

void Wake(Handle writeEnd) {
  char c = 1;
  ssize_t r = ::write(Fd(writeEnd), &c, 1);
  (void)r;  // a full pipe is signalled already
}

void CloseWaker(Handle readEnd, Handle writeEnd) {
  ::close(Fd(readEnd));
  ::close(Fd(writeEnd));
}

int SetKeepAlive(Handle h, core::Duration period) {
  int one = 1;
  if (::setsockopt(Fd(h), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) return errno;
  // Whole seconds, rounded up: the option takes no fraction.
  auto secs = static_cast<int>((period.count() + 999'999'999) / 1'000'000'000);
  // A period of 1.5 s has become 2 here. Zero would give 0, which the options reject, so 1 is the
  // least.
  if (secs < 1) secs = 1;
  if (::setsockopt(Fd(h), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0) return errno;
  if (::setsockopt(Fd(h), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) return errno;
  return 0;
}

int SetLinger(Handle h, int seconds) {
  // The first field switches lingering on, so 0 seconds does not mean off: close then discards
  // unsent data and resets the connection.
  linger l{1, seconds};
  if (::setsockopt(Fd(h), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return errno;
  return 0;
}

void Shutdown(Handle h) { ::shutdown(Fd(h), SHUT_RDWR); }
void Close(Handle h) { ::close(Fd(h)); }

int Listen(const Endpoint& at, int backlog, Handle* out) {
  Handle h;
  if (int err = Open(at.ip, &h)) return err;
  // SO_REUSEADDR lets a restarted server bind its port again while old connections on it are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(Fd(h), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  auto len = static_cast<socklen_t>(ToSockaddr(at, &ss));
  if (::bind(Fd(h), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(Fd(h), backlog) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(Fd(h));
    return err;
  }
  *out = h;
  return 0;
}

int Accept(Handle listener, Handle* out) {
  int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return errno;
  *out = static_cast<Handle>(fd);
  return 0;
}

int Resolve(const std::string& host, std::vector<IP>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With a fixed socket type getaddrinfo does not list the same address again for datagram and raw
  // sockets.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Endpoint e;
    if (FromSockaddr(ai->ai_addr, &e)) out->push_back(e.ip);
  }
  ::freeaddrinfo(res);
  // Records that are neither IPv4 nor IPv6 were skipped, so a successful lookup can still yield
  // nothing. Addresses are appended, so *out must be empty on entry for this test to hold.
  return out->empty() ? EAI_NONAME : 0;
}

std::string ResolveErrorText(int code) {
  if (code == EAI_NONAME) return "no such host";
  // The cause is in errno rather than in the code, so this has to run on the thread that called
  // Resolve, before another call changes errno.
  if (code == EAI_SYSTEM) return ErrorText(errno);
  return gai_strerror(code);
}

}  // namespace ks::tethra::sock
