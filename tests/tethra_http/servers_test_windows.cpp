// The platform half of the HTTP tests' servers under Wine: the Linux programs are started through
// Wine's start of a non-Windows executable, which hands back no process handle. So each runs
// under a shell that first writes its Linux pid into a file; it is stopped with kill(1), and its
// end is seen in /proc. Linux paths are reached through drive Z:, which maps the root.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tethra_http/servers.h"
#include "tethra_http/tls.h"

namespace ks::tethra::testing {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A word of a Windows command line, as Wine splits it into the Linux program's arguments.
std::wstring Quote(const std::string& s) {
  std::wstring out = L"\"";
  for (char c : s) {
    if (c == '"') out += L'\\';
    out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  }
  return out + L"\"";
}

// Starts /bin/sh -c script with the arguments ($0, $1, ...), not waiting for it.
bool StartShell(const std::string& script, const std::vector<std::string>& args) {
  // The environment Wine hands over is the Windows one: the Linux search path is set here.
  std::wstring cmd = L"/bin/sh -c " + Quote("PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin; export PATH; " + script);
  for (const auto& a : args) cmd += L" " + Quote(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // For a non-Windows executable Wine fills the process information with no handles of the new
  // process but with whatever values its own frame held: closing them could close any handle of
  // this program (its standard output, say). They are left alone.
  return CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
}

// A fresh Linux path in base for a file of this program's own (a status or a pid).
std::string ScratchFile(const char* what, const char* base = "/tmp") {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  return std::string(base) + "/ks-http-" + what + "-" + std::to_string(rng());
}

// Waits up to limit for the file to appear; its contents, "" when it did not.
std::string AwaitFile(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(HostPath(path), ec)) {
      std::string s = ReadAll(HostPath(path));
      fs::remove(HostPath(path), ec);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Whether the Linux process has ended (gone, or a zombie).
bool Ended(int pid) {
  std::string stat = ReadAll(HostPath("/proc/" + std::to_string(pid) + "/stat"));
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

void Signal(int pid, const char* sig) { RunCommand(std::string("kill -") + sig + " " + std::to_string(pid)); }

struct Winsock {
  Winsock() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};

void NeedWinsock() { static Winsock w; }

}  // namespace

struct TestCAAsSystemRoots::Impl {
  core::Hook<std::vector<std::string>()>::Override store;
};

TestCAAsSystemRoots::TestCAAsSystemRoots()
    : impl_(new Impl{{detail::systemRootStore, [] {
        std::vector<std::string> ders;
        const std::string& pem = TestPKI::Get().caPEM;
        BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
          unsigned char* der = nullptr;
          int n = i2d_X509(x, &der);
          if (n > 0) ders.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
          OPENSSL_free(der);
          X509_free(x);
        }
        BIO_free(in);
        ERR_clear_error();
        return ders;
      }}}) {}

TestCAAsSystemRoots::~TestCAAsSystemRoots() = default;

std::string HostPath(const std::string& path) { return path.empty() || path[0] != '/' ? path : "Z:" + path; }

bool HaveProgram(const std::string& name) {
  std::error_code ec;
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (fs::exists(HostPath(std::string(dir) + "/" + name), ec)) return true;
  }
  return false;
}

bool RunCommand(const std::string& cmd) {
  // The status goes to a file under another name first, so that it is read only when whole.
  std::string status = ScratchFile("status");
  if (!StartShell("(" + cmd + ") >/dev/null 2>&1 </dev/null; echo $? >\"$0.tmp\"; mv \"$0.tmp\" \"$0\"", {status}))
    return false;
  return AwaitFile(status, std::chrono::seconds(120)) == "0\n";
}

TempDir::TempDir() {
  // Not in /tmp: the program judges every directory above the ones it writes in (downloads) as
  // Windows shows them, and Wine shows the sticky /tmp as a folder that everyone may change. Wine
  // shows root's /run as the running user's alone.
  path_ = ScratchFile("dir", "/run");
  fs::create_directories(HostPath(path_));
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(HostPath(path_), ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(fs::path(HostPath(p)).parent_path());
  std::ofstream(HostPath(p), std::ios::binary) << content;
  return p;
}

std::string TempDir::MakeDir(const std::string& name) const {
  std::string p = path_ + "/" + name;
  fs::create_directories(HostPath(p));
  return p;
}

uint16_t FreePort() {
  NeedWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::closesocket(s);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port) {
  NeedWinsock();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::closesocket(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Child::Child(std::vector<std::string> argv) {
  std::string pidFile = ScratchFile("pid");
  // The program ends after 15 minutes at the latest, should this program end without stopping it.
  std::vector<std::string> args{pidFile};
  args.insert(args.end(), argv.begin(), argv.end());
  const std::string script =
      "pid=$0; echo $$ >\"$pid.tmp\"; mv \"$pid.tmp\" \"$pid\"; "
      "exec timeout -k 5 900 \"$@\" </dev/null >/dev/null 2>&1";
  if (!StartShell(script, args)) return;
  std::string pid = AwaitFile(pidFile, std::chrono::seconds(20));
  if (!pid.empty()) pid_ = std::atoi(pid.c_str());
}

Child::~Child() { Stop(); }

void Child::Stop() {
  if (pid_ <= 0) return;
  Signal(pid_, "TERM");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Ended(pid_)) {
    if (std::chrono::steady_clock::now() > until) {
      Signal(pid_, "KILL");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace ks::tethra::testing
