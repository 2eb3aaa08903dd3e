// The test helpers over POSIX sockets and processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/fmt.h"
#include "core/panic.h"
#include "core/strconv.h"
#include "core/strings.h"
#include "support.h"
#include "tethra/url.h"
#include "tethra_http/servers.h"

namespace ks::aws::testing {
namespace {

// Binds to port 0, so the kernel picks a free port, which getsockname reads back into *port in
// host byte order. The socket is already listening on return, so a client can connect before
// anything accepts. The caller owns the descriptor; failure panics.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    core::ThrowPanic("cannot listen on loopback");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads until the blank line that ends the head, then until the body has Content-Length bytes.
// Returns false when the peer closes early, recv fails or the request line has fewer than two
// fields; req may be partly filled by then.
bool ReadRequest(int fd, SeenRequest& req) {
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  auto lines = core::Split(std::string_view(buf).substr(0, end), "\r\n");
  auto first = core::Fields(lines[0]);
  if (first.size() < 2) return false;
  req.Method = first[0];
  req.Target = first[1];
  for (size_t i = 1; i < lines.size(); i++) {
    size_t c = lines[i].find(':');
    if (c == std::string::npos) continue;
    req.Headers.emplace_back(lines[i].substr(0, c), std::string(core::TrimSpace(std::string_view(lines[i]).substr(c + 1))));
  }
  auto [len, err] = core::ParseUint(HeaderValue(req.Headers, "Content-Length").empty() ? "0" : HeaderValue(req.Headers, "Content-Length"));
  // The recv that completed the head may have brought body bytes too. With a Content-Length of 10
  // and 4 bytes already here, the loop below waits for the other 6.
  req.Body = buf.substr(end + 4);
  while (req.Body.size() < len) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    req.Body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// State shared by the owner and the server thread. mu guards seen and stop is atomic; handler, fd
// and port are set before the thread starts and only read while it runs.
struct FakeServer::Impl {
  Handler handler;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  std::thread thread;

  void Serve() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit brings the loop back to stop when no client connects; a blocking accept
      // would leave the destructor's join waiting.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      SeenRequest req;
      if (ReadRequest(c, req)) {
        {
          // Recorded before the answer goes out, so a test that has its answer finds the request
          // in Requests(). The lock is released before the handler runs, so a handler may call
          // Requests() itself.
          std::lock_guard lock(mu);
          seen.push_back(req);
        }
        HttpResponse resp = handler(req);
        // With an empty Body the client just sees the connection close.
        if (resp.Status == 0) {
          ::send(c, resp.Body.data(), resp.Body.size(), MSG_NOSIGNAL);
          ::close(c);
          continue;
        }
        std::string out = "HTTP/1.1 " + std::to_string(resp.Status) + " X\r\n";
        for (const auto& [k, v] : resp.Headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + std::to_string(resp.Body.size()) + "\r\nConnection: close\r\n\r\n" + resp.Body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
};

FakeServer::FakeServer(Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->fd = ListenLoopback(&impl_->port);
  // Started last, because Serve polls fd at once. The lambda's copy of the pointer keeps Impl
  // alive while the thread runs.
  impl_->thread = core::Spawn([impl = impl_] { impl->Serve(); });
}

FakeServer::~FakeServer() {
  // The thread must end before fd is closed, or it could poll a descriptor number that has since
  // been reused.
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->fd);
}

std::string FakeServer::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<SeenRequest> FakeServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

// The kernel completes connections from the listen backlog without an accept, so a client connects
// and sends normally, then waits for an answer until its own time limit.
SilentListener::SilentListener() { fd_ = ListenLoopback(&port_); }
SilentListener::~SilentListener() { ::close(fd_); }
std::string SilentListener::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int UnusedPort() {
  int port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

namespace {

// The first executable match in PATH order, or "" when there is none. Empty PATH entries are
// skipped, not read as the current directory.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (auto& dir : core::Split(path ? path : "", ":")) {
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Tests only that a TCP connection is accepted; no TLS or HTTP is exchanged.
bool Answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The first call starts the server and may block while it comes up. Later calls get the same
// object, even after a failed start, so the reason to skip stays the same for the whole program.
Moto& Moto::Shared() {
  static Moto moto;
  return moto;
}

Moto::Moto() {
  std::string exe = FindInPath("moto_server");
  if (exe.empty()) {
    skip_ = "moto_server is not installed (it comes with the machine's Python: pip's moto[server])";
    return;
  }
  const auto& pki = tethra::testing::TestPKI::Get();
  if (!pki.error.empty()) {
    skip_ = pki.error;
    return;
  }
  int port = UnusedPort();
  pid_ = ::fork();
  // Both processes call setpgid, so the group exists whichever runs first; the destructor signals
  // that group.
  if (pid_ == 0) {
    // Its own process group: the launcher may run the server as a child of its own.
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string p = std::to_string(port);
    ::execl(exe.c_str(), exe.c_str(), "-H", "127.0.0.1", "-p", p.c_str(), "-c", pki.serverCert.c_str(), "-k",
            pki.serverKey.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Answers(port)) {
      url_ = "https://127.0.0.1:" + std::to_string(port);
      return;
    }
    int status;
    // WNOHANG makes this a check, not a wait. The child is reaped here, so pid_ is reset to keep
    // the destructor from signalling an id that may belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      skip_ = "moto_server exited at start";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pid_ is kept here: the child still runs, and the destructor stops it.
  skip_ = "moto_server did not answer within 90 s";
}

Moto::~Moto() {
  // The negative pid below signals the whole group. Without this test a pid_ of -1 would turn into
  // process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

// argv must not be empty. A program that is found but cannot be executed gives status 127, from
// the child's _exit.
RunResult Run(const std::vector<std::string>& argv, const std::string& input) {
  RunResult r;
  std::string exe = FindInPath(argv[0]);
  if (exe.empty()) return r;
  int in[2], out[2];
  // O_CLOEXEC closes the child's original pipe ends at exec, while the dup2 copies on 0 and 1 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Writes while this thread reads: a child that fills its output pipe before consuming its input
  // would otherwise block both sides. Closing in[1] is what ends the child's input. The lambda
  // captures locals by reference, so it is joined before the return.
  std::thread writer = core::Spawn([&] {
    ssize_t w = ::write(in[1], input.data(), input.size());
    (void)w;
    ::close(in[1]);
  });
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and gives -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A missing name reads as "", the same as a variable set to nothing.
Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Built on the first call and shared afterwards. The pool gets the test CA alone.
tethra::RoundTripperPtr TestCATransport() {
  static const tethra::RoundTripperPtr transport = [] {
    tethra::Transport::Options o;
    o.tls = std::make_shared<tethra::TLSConfig>();
    o.tls->rootCAs = std::make_shared<tethra::CertPool>();
    o.tls->rootCAs->AppendCertsFromPEM(tethra::testing::TestPKI::Get().caPEM);
    return std::make_shared<tethra::Transport>(std::move(o));
  }();
  return transport;
}

Transport LoopbackOnly() {
  return [](const HttpRequest& r) -> core::Result<HttpResponse> {
    auto [u, err] = tethra::ParseURL(r.Url);
    if (err || u.Hostname() != "127.0.0.1") {
      return {{}, core::Error::New("test transport: refused to leave loopback: " + r.Url)};
    }
    return RoundTripThrough(TestCATransport(), r);
  };
}

LoadOptions ServerOptions(const std::string& endpoint, const std::string& home,
                          std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> vars = {
      {"AWS_ACCESS_KEY_ID", "AKIDTESTING"}, {"AWS_SECRET_ACCESS_KEY", "secret-testing"},
      {"AWS_REGION", "us-east-1"},          {"AWS_ENDPOINT_URL", endpoint},
      {"AWS_EC2_METADATA_DISABLED", "true"}, {"HOME", home},
  };
  // Assignment, not insert, so extra wins: an AWS_REGION in it replaces us-east-1, and an empty
  // value hides the default.
  for (auto& [k, v] : extra) vars[k] = v;
  LoadOptions o;
  o.env = MapEnv(vars);
  o.transport = LoopbackOnly();
  o.direct = LoopbackOnly();
  // moto answers slowly while the whole suite loads the machine; the bound under test is the
  // client's own default, checked against a silent peer elsewhere.
  o.timeout = std::chrono::seconds(60);
  return o;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ks-aws-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) core::ThrowPanic("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& contents) const {
  auto p = std::filesystem::path(path_) / name;
  // Lets name contain directories, such as "a/b.txt".
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << contents;
  return p.string();
}

}  // namespace ks::aws::testing
