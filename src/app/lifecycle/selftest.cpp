// The install self-test: token form, rights, host information, loopback echo, network set-up, the
// API with the token, the install-token exchange, the gateway.
#include "app/lifecycle/selftest.h"

#include <functional>
#include <memory>

#include "api-client/client.h"
#include "app/common/common.h"
#include "config/mask.h"
#include "core/panic.h"
#include "log/log.h"
#include "palisor/client/client.h"
#include "provider/api/api.h"
#include "sys/os.h"
#include "sys/privileges.h"
#include "tethra/conn.h"
#include "tethra/dial.h"
#include "tethra/hostport.h"
#include "tethra/socket.h"
#include "tethra_http/netsetup.h"

namespace ks::app {

namespace api = provider::api;
namespace sock = tethra::sock;

namespace {

// Both ends size their buffers from this text, 24 bytes, so a change here needs no other edit.
const std::string kPayload = "Hello steward testing...";

// Exactly 32 ASCII letters or digits. The explicit ranges keep the result independent of the
// locale.
bool wellFormedToken(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

core::Error socketError(int code) { return core::Error::New(sock::ErrorText(code)); }

// The loopback listener: one socket and the wake-up pair that ends a blocked accept on Close.
class Listener {
 public:
  // The handles are released here and not in Close, because the echo thread may still be waiting
  // on them. They go when the last shared owner lets go.
  ~Listener() {
    if (h_ != sock::kNoHandle) sock::Close(h_);
    if (wakeRead_ != sock::kNoHandle) sock::CloseWaker(wakeRead_, wakeWrite_);
  }
  core::Error Listen(const tethra::IP& ip) {
    sock::Handle h = sock::kNoHandle;
    // Port 0 lets the system pick a free port, which is why the address is read back from the
    // socket below.
    if (int code = sock::Listen({ip, 0}, 1, &h)) return socketError(code);
    // The socket stays in the local h until the waker exists. On failure it is closed here while
    // h_ is still kNoHandle, so the destructor does not close it a second time.
    if (int code = sock::NewWaker(&wakeRead_, &wakeWrite_)) {
      sock::Close(h);
      return socketError(code);
    }
    h_ = h;
    sock::Endpoint at;
    sock::LocalEndpoint(h_, &at);
    addr_ = tethra::JoinHostPort(at.ip.String(), std::to_string(at.port));
    return {};
  }
  const std::string& addr() const { return addr_; }
  // One accepted connection, or the error; an error too once Close has run.
  core::Result<tethra::ConnPtr> Accept() {
    // A connection reported by Wait can be gone before Accept takes it. WouldBlock then means
    // waiting again, not failing.
    for (;;) {
      int err = 0;
      auto w = sock::Wait(h_, false, wakeRead_, -1, &err);
      if (w == sock::WaitResult::kWoken) return {nullptr, tethra::ErrClosed};
      if (w == sock::WaitResult::kError) return {nullptr, socketError(err)};
      sock::Handle c = sock::kNoHandle;
      int code = sock::Accept(h_, &c);
      if (code == 0) {
        // Each connection gets a wake-up pair of its own, separate from the listener's. Until
        // TCPConn receives the three handles, an error has to close c by hand.
        sock::Handle r, wr;
        if (int werr = sock::NewWaker(&r, &wr)) {
          sock::Close(c);
          return {nullptr, socketError(werr)};
        }
        return {std::make_shared<tethra::TCPConn>(c, r, wr), {}};
      }
      if (!sock::WouldBlock(code)) return {nullptr, socketError(code)};
    }
  }
  // Ends a waiting Accept; the sockets themselves are released when the listener is destroyed.
  void Close() {
    // closed_ limits this to one wake-up however often Close is called, and a listener that never
    // got its waker is left alone.
    if (wakeWrite_ != sock::kNoHandle && !closed_) {
      closed_ = true;
      sock::Wake(wakeWrite_);
    }
  }

 private:
  sock::Handle h_ = sock::kNoHandle, wakeRead_ = sock::kNoHandle, wakeWrite_ = sock::kNoHandle;
  bool closed_ = false;
  std::string addr_;
};

// Listens on the first address of "localhost", then 127.0.0.1, then ::1.
std::shared_ptr<Listener> listenLoopback() {
  // Each entry pairs a way to get an address with the warning logged when that attempt fails. The
  // lambdas put off resolving "localhost" until its turn comes.
  struct Try {
    std::function<core::Result<tethra::IP>()> ip;
    const char* failure;
  } tries[] = {
      {[] {
         std::vector<tethra::IP> ips;
         if (int code = sock::Resolve("localhost", &ips)) {
           return core::Result<tethra::IP>{{}, core::Error::New(sock::ResolveErrorText(code))};
         }
         // A successful resolve may still give no address, and ips[0] below needs one.
         if (ips.empty()) return core::Result<tethra::IP>{{}, core::Error::New("no address for localhost")};
         return core::Result<tethra::IP>{ips[0], {}};
       },
       "failed to create localhost server:"},
      {[] { return core::Result<tethra::IP>{tethra::ParseIP("127.0.0.1"), {}}; }, "failed to create 127.0.0.1 server:"},
      {[] { return core::Result<tethra::IP>{tethra::ParseIP("::1"), {}}; }, "failed to create [::1] server:"},
  };
  // Every attempt has a fresh Listener, so whatever a failed one opened is released before the
  // next. Null comes back only after all three have failed, and the caller turns it into
  // kSelfTestLoopback.
  for (const Try& t : tries) {
    auto [ip, err] = t.ip();
    auto l = std::make_shared<Listener>();
    if (!err) err = l->Listen(ip);
    if (!err) return l;
    log::Warnln(t.failure, err);
  }
  return nullptr;
}

// Runs on a detached thread and serves one connection. Holding the pointer by value keeps the
// listener alive even if the self-test returns first.
void echoServer(std::shared_ptr<Listener> l) {
  auto [conn, err] = l->Accept();
  if (err) {
    log::Warnln("failed to accept connection:", err);
    return;
  }
  std::string buf(kPayload.size(), '\0');
  // The echo is sent only when the single read brought the whole payload. Otherwise the connection
  // is just closed, and the dialing side sees a mismatch.
  if (auto [n, readErr] = conn->Read(buf.data(), buf.size()); n == buf.size()) conn->Write(buf.data(), buf.size());
  conn->Close();
}

// 0 for a 200 answer without error; 3 for 401 and 404; 7 otherwise.
int apiCheck(const std::string& name, const apiclient::Reply& r) {
  // A 200 that comes with an error does not pass; it falls through to kSelfTestAPI, as a 503 does.
  if (!r.err && r.resp && r.resp->StatusCode == 200) return 0;
  // -1 marks a missing response, which matches neither token case and so ends as kSelfTestAPI.
  int status = r.resp ? r.resp->StatusCode : -1;
  if (status == 401) {
    log::Warnf("invalid token detected (%s)", name);
    return kSelfTestToken;
  }
  if (status == 404) {
    log::Warnf("invalid/expired token detected (%s)", name);
    return kSelfTestToken;
  }
  log::Warnf("unable to reach API (%s): %v %v", name, status, r.err);
  return kSelfTestAPI;
}

// The log hook is set on the client that InitClient has just set up, so the order matters and both
// steps are repeated when the token changes.
void clientSetup(const config::AppOptions& opts, const std::string& token) {
  api::InitClient(opts.APIURI(), token);
  api::APIClient->engine.Log = apiclient::LogWarnings();
}

// The checks go from local to remote, so a bad token form, missing rights or a broken loopback is
// reported before any API request is made.
int runSelfTest(config::AppOptions& opts) {
  log::SetLevel(opts.LogLevel());

  std::string token = opts.APIToken();
  // "NO" is treated like an empty token: the form check, the token exchange and the authenticated
  // ping are skipped, while the plain ping still runs.
  if (token == "NO") token.clear();
  if (!token.empty() && !wellFormedToken(token)) {
    log::Warnf("invalid token detected (charset/length)");
    return kSelfTestToken;
  }
  if (!sys::CurrentProcessHasPrivileges(sys::kPrivilegeElevatedAdmin | sys::kPrivilegeDebug)) {
    log::Warnf("user is not an elevated admin, or lacks SeDebugPrivilege");
    return kSelfTestPrivileges;
  }
  if (auto [info, err] = sys::GetOsHostInfo(opts.Hostname()); err) {
    log::Warnln("GetOsHostInfo failed:", err);
    return kSelfTestHostInfo;
  }

  log::Printf("checking TCP connections");
  std::shared_ptr<Listener> listener = listenLoopback();
  if (!listener) return kSelfTestLoopback;
  // Wakes the echo thread on every return path; without it a failed dial would leave that thread
  // waiting in Accept.
  struct CloseOnExit {
    Listener& l;
    ~CloseOnExit() { l.Close(); }
  } closeListener{*listener};
  log::Println("server endpoint is", listener->addr());
  log::Printf("spawning server thread");
  // The lambda copies the shared pointer, since the detached thread may outlive this function.
  if (core::Error err = core::TrySpawnDetached([listener] { echoServer(listener); })) {
    log::Warnln("failed to start server thread:", err);
    return kSelfTestLoopback;
  }

  log::Printf("dialing to server endpoint");
  auto [conn, dialErr] = tethra::Dial(nullptr, "tcp", listener->addr(), core::Duration(0), core::Duration(0));
  if (dialErr) {
    log::Warnln("failed to dial:", dialErr);
    return kSelfTestLoopback;
  }
  // Declared after closeListener and so destroyed before it: the connection closes first, then the
  // listener is woken.
  struct CloseConn {
    tethra::Conn& c;
    ~CloseConn() { c.Close(); }
  } closeConn{*conn};
  log::Printf("writing test data");
  auto [written, writeErr] = conn->Write(kPayload.data(), kPayload.size());
  // A short write without an error is a failure too, as the echo needs all 24 bytes.
  if (writeErr || written < kPayload.size()) {
    if (writeErr) log::Warnln("failed to send:", writeErr);
    else log::Warnf("failed to send: wrote %db, expected %db", written, kPayload.size());
    return kSelfTestLoopback;
  }
  log::Printf("receiving test data");
  std::string buf(kPayload.size(), '\0');
  auto [got, readErr] = conn->Read(buf.data(), buf.size());
  // The whole buffer is compared, not the count read. It starts as 24 zero bytes, so if only 10
  // arrive the other 14 stay zero and the test fails. readErr only selects the message.
  if (buf != kPayload) {
    if (readErr) log::Warnln("failed to receive:", readErr);
    else log::Warnf("failed to receive: unexpected payload '%s'", buf);
    return kSelfTestLoopback;
  }

  log::Printf("checking API connectivity");
  clientSetup(opts, token);
  if (core::Error err = tethra::NetSetup(opts.ProxyURI(), opts.OverrideOsCerts(), opts.SkipCerts())) {
    // The proxy address may contain a password, so it is masked before it reaches the log.
    log::Warnln("bad proxy:", ::ks::config::MaskURLPassword(opts.ProxyURI()));
    return kSelfTestProxy;
  }
  if (opts.SkipCerts()) log::Warn(tethra::kSkipCertsWarning);
  // Any status but 0 from apiCheck is returned as the result of the self-test.
  if (int s = apiCheck("plain", api::PingAPI->Ping())) return s;
  if (!token.empty()) {
    auto [hostID, resp, err] = api::TokensAPI->GetHostID();
    if (int s = apiCheck("swaptoken", {resp, err})) return s;
    // A hash equal to the configured token means there was nothing to exchange. A different one
    // replaces the token for the rest of the run.
    const bool swapped = hostID.Hash != token;
    if (swapped) {
      token = hostID.Hash;
      // The client still carries the old token; without this the authenticated ping would test
      // that one and not its replacement.
      clientSetup(opts, token);
    }
    if (int s = apiCheck("auth", api::PingAPI->AuthPing())) return s;
    // Logged only after AuthPing has accepted the new token, so a rejected one is never reported.
    if (swapped) log::Printf("install-token=%s install-id=%d", token, hostID.ID);
  }

  // The gateway is optional: an empty address skips this check and the run still passes.
  if (const std::string gateway = opts.PalisorURI(); !gateway.empty()) {
    palisor::client::PalisorBaseURL = gateway;
    auto client = palisor::client::NewClient("");
    if (auto ping = client->Queries->Ping(); ping.err) {
      log::Warnf("unable to reach Palisor %q: %v", gateway, ping.err);
      return kSelfTestGateway;
    }
  }
  log::Printf("all checks passed");
  return 0;
}

}  // namespace

// Exceptions stop here and are handed to DieOfCaughtPanic, which ends the process, so no status is
// returned on that path.
int selfTest(config::AppOptions& opts) {
  try {
    return runSelfTest(opts);
  } catch (...) {
    common::DieOfCaughtPanic(std::current_exception());
  }
}

}  // namespace ks::app
