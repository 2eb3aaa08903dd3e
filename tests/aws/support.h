// Test helpers: a loopback HTTP server with a handler, a listener that never answers, moto_server
// over TLS on a free loopback port, child programs with captured output, and temporary directories.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <map>

#include "aws/config.h"
#include "aws/http.h"
#include "aws/profile.h"

namespace ks::aws::testing {

struct SeenRequest {
  std::string Method;
  std::string Target;
  aws::Headers Headers;
  std::string Body;
};

// Serves HTTP/1.1 on 127.0.0.1 until destroyed: one request per connection, answered by the
// handler (which runs on the server's thread). An answer with Status 0 is written as its Body
// alone, raw.
class FakeServer {
 public:
  using Handler = std::function<HttpResponse(const SeenRequest&)>;
  explicit FakeServer(Handler handler);
  ~FakeServer();
  std::string Url() const;  // http://127.0.0.1:PORT
  std::vector<SeenRequest> Requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A listening socket whose connections are never read from or answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  std::string Url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on (bound, then released).
int UnusedPort();

// moto_server over TLS (the HTTP tests' "server" certificate, for 127.0.0.1), started once per
// test program on a free loopback port and stopped at its end. Url() is empty when it could not
// be started; SkipReason() says why.
class Moto {
 public:
  static Moto& Shared();
  const std::string& Url() const { return url_; }
  const std::string& SkipReason() const { return skip_; }
  ~Moto();

 private:
  Moto();
  int pid_ = -1;
  std::string url_, skip_;
};

// Runs argv[0] (looked up in PATH) with the input on its standard input; the status (-1 when it
// could not be run) and what it wrote on standard output.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult Run(const std::vector<std::string>& argv, const std::string& input);

inline bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// An environment of exactly these variables.
Env MapEnv(std::map<std::string, std::string> vars);

// The HTTP transport trusting the test CA (no proxy), refusing every host but 127.0.0.1 (so a
// test never reaches out).
Transport LoopbackOnly();
tethra::RoundTripperPtr TestCATransport();

// Options for a client of the server at `endpoint` (moto or a fake): fixed keys and region, no
// instance metadata, HOME at `home`, loopback transports; `extra` adds or replaces variables.
LoadOptions ServerOptions(const std::string& endpoint, const std::string& home,
                          std::map<std::string, std::string> extra = {});

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& contents) const;  // the file's path

 private:
  std::string path_;
};

}  // namespace ks::aws::testing
