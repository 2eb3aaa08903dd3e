// The raw socket calls on Windows (Winsock 2). Waits use select, which, unlike WSAPoll on older
// releases, reports a failed connect (through the exception set). The wake-up pair is a connected
// pair of loopback sockets.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>

#include "tethra/socket.h"
#include "tethra/socket_addr.h"

namespace ks::tethra::sock {

using detail::FromSockaddr;
using detail::ToSockaddr;

namespace {

SOCKET S(Handle h) { return static_cast<SOCKET>(h); }

// Winsock has to be started before a socket is made or a name is looked up, so Open, NewWaker and
// Resolve call this first. call_once makes a second thread wait until the start-up has finished. A
// failed start is not reported here; the Winsock call that follows fails instead.
void Startup() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : WSAGetLastError();
}

}  // namespace

std::string ErrorText(int code) {
  char buf[512];
  // IGNORE_INSERTS leaves placeholders such as %1 in a system text alone, as no arguments are
  // passed for them. The trailing line break and full stop are cut afterwards so that the text
  // fits into a longer message.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ' || buf[n - 1] == '.')) --n;
  if (n == 0) return "winsock error " + std::to_string(code);
  return std::string(buf, n);
}

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
// Winsock reports a non-blocking connect that has begun as WSAEWOULDBLOCK. The same code thus
// means "try later" after Send and "under way" after Connect, and the caller has to pick the test
// that fits its call.
bool InProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

int Open(const IP& ip, Handle* out) {
  Startup();
  SOCKET s = WSASocketW(ip.is4() ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // SetNonBlocking has already fetched the error code, so closing the socket cannot disturb it.
  if (int err = SetNonBlocking(s)) {
    closesocket(s);
    return err;
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *out = static_cast<Handle>(s);
  return 0;
}

int Connect(Handle h, const Endpoint& to) {
  sockaddr_storage ss;
  int len = ToSockaddr(to, &ss);
  if (connect(S(h), reinterpret_cast<sockaddr*>(&ss), len) == 0) return 0;
  return WSAGetLastError();
}

int ConnectResult(Handle h) {
  int err = 0;
  int len = sizeof err;
  if (getsockopt(S(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
  return err;
}

int LocalEndpoint(Handle h, Endpoint* out) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (getsockname(S(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return WSAGetLastError();
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out) ? 0 : WSAEAFNOSUPPORT;
}

int PeerEndpoint(Handle h, Endpoint* out) {
  sockaddr_storage ss;
  int len = sizeof ss;
  if (getpeername(S(h), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return WSAGetLastError();
  return FromSockaddr(reinterpret_cast<sockaddr*>(&ss), out) ? 0 : WSAEAFNOSUPPORT;
}

long Recv(Handle h, void* buf, size_t n, int* err) {
  // recv takes an int length, so a larger size_t is capped at 1 GiB instead of being cut off to a
  // wrong or negative value. A short count is normal on a stream.
  int want = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  int r = recv(S(h), static_cast<char*>(buf), want, 0);
  if (r == SOCKET_ERROR) {
    *err = WSAGetLastError();
    // A reset or an aborted connection after shutdown reads as the end of the stream elsewhere.
    return -1;
  }
  return r;
}

long Send(Handle h, const void* buf, size_t n, int* err) {
  // The cap means that a 3 GiB buffer needs at least three calls; the caller goes on from the
  // count returned.
  int want = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  int r = send(S(h), static_cast<const char*>(buf), want, 0);
  if (r == SOCKET_ERROR) {
    *err = WSAGetLastError();
    return -1;
  }
  return r;
}

WaitResult Wait(Handle h, bool forWrite, Handle wakeRead, int timeoutMs, int* err) {
  fd_set rd, wr, ex;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  FD_ZERO(&ex);
  if (forWrite) {
    FD_SET(S(h), &wr);
  } else {
    FD_SET(S(h), &rd);
  }
  // select shows a failed connect in the exception set and not in the write set. Without this
  // entry a refused connection would look like one still in progress until the time-out.
  FD_SET(S(h), &ex);
  FD_SET(S(wakeRead), &rd);
  timeval tv{};
  timeval* ptv = nullptr;
  // A null pointer means no limit, so ptv stays null for -1. Otherwise the time is split: 2500 ms
  // gives 2 s and 500000 us.
  if (timeoutMs >= 0) {
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ptv = &tv;
  }
  // Winsock ignores the first argument. select leaves only the ready sockets in the sets, which is
  // why they are filled anew on each call.
  int r = select(0, &rd, &wr, &ex, ptv);
  if (r == SOCKET_ERROR) {
    *err = WSAGetLastError();
    return WaitResult::kError;
  }
  // The waker comes before the socket, so a wake-up is not hidden by data that arrived at the same
  // moment.
  if (FD_ISSET(S(wakeRead), &rd)) return WaitResult::kWoken;
  if (r == 0) return WaitResult::kTimeout;
  return WaitResult::kReady;
}

int NewWaker(Handle* readEnd, Handle* writeEnd) {
  Startup();
  // Winsock's select accepts only sockets, so a pipe could not be waited on. This listener exists
  // just long enough to join the two ends.
  SOCKET lst = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (lst == INVALID_SOCKET) return WSAGetLastError();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  SOCKET w = INVALID_SOCKET, r = INVALID_SOCKET;
  int err = 0;
  // The port in a is still 0, so bind picks a free one and getsockname writes it back into a,
  // where the connect below finds it.
  if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
      getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = WSAGetLastError();
  } else {
    w = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // Both sockets still block here. The connect completes as soon as the connection is in the
    // listener's queue, before accept is called, so one thread can make both ends.
    if (w == INVALID_SOCKET || connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      err = WSAGetLastError();
    } else {
      r = accept(lst, nullptr, nullptr);
      if (r == INVALID_SOCKET) err = WSAGetLastError();
    }
  }
  // Closing the listener does not affect the accepted connection. err was read before this because
  // closesocket can change the last error.
  closesocket(lst);
  if (err != 0) {
    if (w != INVALID_SOCKET) closesocket(w);
    if (r != INVALID_SOCKET) closesocket(r);
    return err;
  }
  // Only the write end is switched, so that Wake cannot stall on a full buffer. The read end is
  // only watched by select, not read.
  SetNonBlocking(w);
  *readEnd = static_cast<Handle>(r);
  *writeEnd = static_cast<Handle>(w);
  return 0;
}

void Wake(Handle writeEnd) {
  char c = 1;
  send(S(writeEnd), &c, 1, 0);  // a full buffer is signalled already
}

void CloseWaker(Handle readEnd, Handle writeEnd) {
  closesocket(S(readEnd));
  closesocket(S(writeEnd));
}

int SetKeepAlive(Handle h, core::Duration period) {
  auto ms = static_cast<ULONG>((period.count() + 999'999) / 1'000'000);
  // Milliseconds here, also rounded up: 1.5 ms becomes 2, and a zero period becomes 1.
  if (ms < 1) ms = 1;
  // The fields are the switch, the idle time and the probe interval.
  tcp_keepalive ka{1, ms, ms};
  DWORD ret = 0;
  if (WSAIoctl(S(h), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &ret, nullptr, nullptr) != 0)
    return WSAGetLastError();
  return 0;
}

int SetLinger(Handle h, int seconds) {
  // The field has 16 bits. Without the cap, 70000 seconds would wrap round to 4464.
  linger l{1, static_cast<u_short>(seconds > 65535 ? 65535 : seconds)};
  if (setsockopt(S(h), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0)
    return WSAGetLastError();
  return 0;
}

void Shutdown(Handle h) { shutdown(S(h), SD_BOTH); }
void Close(Handle h) { closesocket(S(h)); }

int Listen(const Endpoint& at, int backlog, Handle* out) {
  Handle h;
  if (int err = Open(at.ip, &h)) return err;
  sockaddr_storage ss;
  int len = ToSockaddr(at, &ss);
  // SO_REUSEADDR is left unset on purpose of its meaning here: on Windows it would let a second
  // socket bind a port that is in use.
  if (bind(S(h), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(S(h), backlog) != 0) {
    int err = WSAGetLastError();
    closesocket(S(h));
    return err;
  }
  *out = h;
  return 0;
}

int Accept(Handle listener, Handle* out) {
  SOCKET s = accept(S(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return WSAGetLastError();
  // accept has no flag against inheritance, so it is switched off on the new handle.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (int err = SetNonBlocking(s)) {
    closesocket(s);
    return err;
  }
  *out = static_cast<Handle>(s);
  return 0;
}

int Resolve(const std::string& host, std::vector<IP>* out) {
  Startup();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Endpoint e;
    if (FromSockaddr(ai->ai_addr, &e)) out->push_back(e.ip);
  }
  freeaddrinfo(res);
  return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

std::string ResolveErrorText(int code) {
  // WSANO_DATA means that the name exists but has no address, which is the same to someone who
  // wants to connect. Other getaddrinfo failures are Winsock codes here, so ErrorText can word
  // them.
  if (code == WSAHOST_NOT_FOUND || code == WSANO_DATA) return "no such host";
  return ErrorText(code);
}

}  // namespace ks::tethra::sock
