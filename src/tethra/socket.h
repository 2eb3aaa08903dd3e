// The raw socket calls, one platform half each (socket_posix.cpp, socket_windows.cpp): stream
// sockets in non-blocking mode, connecting, sending and receiving, waiting with a time-out for a
// socket or a wake-up, keep-alive, lingering, shutdown and the name resolver. Everything above
// this (deadlines, cancellation, error texts) is portable and lives in conn.cpp and dial.cpp.
//
// Calls return 0 or the platform's error code (errno, WSAGetLastError), which ErrorText turns
// into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.h"
#include "tethra/ip.h"

namespace ks::tethra::sock {

// A socket or a wake-up handle: a descriptor on POSIX, a SOCKET on Windows.
using Handle = uint64_t;
inline constexpr Handle kNoHandle = ~Handle(0);

struct Endpoint {
  IP ip;
  uint16_t port = 0;
};

// The platform's text for an error code ("connection refused").
std::string ErrorText(int code);
// Whether a send or receive failed only because it would have to wait.
bool WouldBlock(int code);
// Whether a connect has started and goes on in the background.
bool InProgress(int code);

// A new non-blocking, non-inheritable stream socket of the address family of `ip`.
int Open(const IP& ip, Handle* out);
// Starts connecting; 0 when connected at once, an InProgress code while it goes on.
int Connect(Handle h, const Endpoint& to);
// The outcome of a connect that went on in the background (0: connected).
int ConnectResult(Handle h);
int LocalEndpoint(Handle h, Endpoint* out);
int PeerEndpoint(Handle h, Endpoint* out);

// Bytes received (0 at the end of the stream) or -1 with *err set.
long Recv(Handle h, void* buf, size_t n, int* err);
// Bytes sent or -1 with *err set.
long Send(Handle h, const void* buf, size_t n, int* err);

enum class WaitResult { kReady, kTimeout, kWoken, kError };
// Waits until h can be read (forWrite false) or written, the waker's read end is signalled, or
// timeoutMs has passed (-1: no limit). A socket in error or at its end counts as ready.
WaitResult Wait(Handle h, bool forWrite, Handle wakeRead, int timeoutMs, int* err);

// A wake-up pair: Wake(write end) makes every later Wait on the read end return kWoken, for good
// (it is never drained).
int NewWaker(Handle* readEnd, Handle* writeEnd);
void Wake(Handle writeEnd);
void CloseWaker(Handle readEnd, Handle writeEnd);

// TCP keep-alive on, with the period as both idle time and probe interval.
int SetKeepAlive(Handle h, core::Duration period);
// Lingering on close, for whole seconds.
int SetLinger(Handle h, int seconds);
// Ends both directions: a Wait on h in another thread returns.
void Shutdown(Handle h);
void Close(Handle h);

// A listening socket (non-blocking) at `at` (port 0: any free port), and the accept of one
// connection (non-blocking as well; a WouldBlock code when none is waiting).
int Listen(const Endpoint& at, int backlog, Handle* out);
int Accept(Handle listener, Handle* out);

// All addresses of a name, in the resolver's order (blocking). 0, or an error code for
// ResolveErrorText.
int Resolve(const std::string& host, std::vector<IP>* out);
std::string ResolveErrorText(int code);

}  // namespace ks::tethra::sock
