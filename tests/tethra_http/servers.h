// Real servers on loopback for the HTTP tests and the benchmark: a test CA and server
// certificates made by the openssl command, nginx, tinyproxy and microsocks, each started in a
// directory of its own and stopped by its destructor. Free of GoogleTest: a server that cannot
// start says why in error().
//
// They are Linux programs on both platforms: under Wine a Windows test program starts them on the
// Linux side, and paths (directories, certificate files) are the Linux ones; HostPath turns one
// into the path this program opens.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ks::tethra::testing {

// Whether a program is on the PATH (or in /usr/sbin, /sbin).
bool HaveProgram(const std::string& name);

// The path under which this program opens the Linux file at path: itself on Linux, the same path
// on the drive that maps the root under Wine.
std::string HostPath(const std::string& path);

// Runs a command line through the Linux shell, its output discarded, and waits for it; whether it
// exited with 0.
bool RunCommand(const std::string& cmd);

// A fresh directory, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }  // the Linux path
  // Both return the Linux path of what they made; made readable by every user.
  std::string Write(const std::string& name, const std::string& content) const;
  std::string MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// The test CA and its certificates, made once per process: "server" for localhost, 127.0.0.1 and
// api.test.invalid, "other" for other.invalid only, "self" self-signed for localhost and
// 127.0.0.1. Empty paths (and error()) when the openssl command is missing or failed.
struct TestPKI {
  std::string caFile, caPEM;
  std::string serverCert, serverKey;
  std::string otherCert, otherKey;
  std::string selfCert, selfKey;
  std::string error;
  static const TestPKI& Get();
};

// For its lifetime the operating system's roots, as the transport reads them, are the test CA
// alone: SSL_CERT_FILE on Linux, the root store's certificates on Windows.
class TestCAAsSystemRoots {
 public:
  TestCAAsSystemRoots();
  ~TestCAAsSystemRoots();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A child process (a Linux program, looked up in PATH); stopped (SIGTERM, then SIGKILL) by the
// destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> argv);
  ~Child();
  bool running() const { return pid_ > 0; }
  void Stop();

 private:
  int pid_ = -1;
};

// Waits until something accepts on 127.0.0.1:port (up to 20 s).
bool WaitForPort(uint16_t port);

// nginx on loopback: plain HTTP on httpPort, TLS with http2 offered on httpsPort (the "server"
// certificate) and on otherPort (the "other" one), and on selfPort (self-signed). Locations:
//   /hello            "hello"
//   /proto            the protocol the request came in ("HTTP/1.1")
//   /conn             the connection number of the request
//   /echo             "<method> <uri>" with "len=<Content-Length>"
//   /files/<name>     files written into filesDir(), gzip on for text/plain
//   /redirect         302 to /hello;  /see-other 303 to /hello;  /loop 302 to itself
class Nginx {
 public:
  Nginx();
  ~Nginx();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t httpPort = 0, httpsPort = 0, otherPort = 0, selfPort = 0;
  std::string filesDir() const;
  std::string https(const std::string& path) const;  // https://localhost:<httpsPort><path>
  std::string http(const std::string& path) const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string error_;
};

// tinyproxy on loopback with basic authorization (user "proxyuser", password "proxypass").
class Tinyproxy {
 public:
  Tinyproxy();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::string error_;
};

// microsocks on loopback, without authentication.
class Microsocks {
 public:
  Microsocks();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  uint16_t port = 0;

 private:
  std::unique_ptr<Child> child_;
  std::string error_;
};

}  // namespace ks::tethra::testing
