// The loopback servers of the HTTP tests: the test CA and the servers' configurations, over the
// platform half (servers_test_posix.cpp, servers_test_windows.cpp) that starts Linux programs.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tethra_http/servers.h"

namespace ks::tethra::testing {

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const std::string& p) {
  std::ifstream in(HostPath(p), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TestPKI MakePKI() {
  TestPKI k;
  if (!HaveProgram("openssl")) {
    k.error = "the openssl command is not installed";
    return k;
  }
  static TempDir dir;
  std::string d = dir.path();
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  dir.Write("server.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:api.test.invalid\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  dir.Write("other.ext", "subjectAltName=DNS:other.invalid\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  bool ok =
      RunCommand("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.crt -days 30 -subj /CN=ks-test-ca" +
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
      RunCommand("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost") &&
      RunCommand("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/server.crt -days 30 -extfile " + d + "/server.ext") &&
      RunCommand("openssl req" + ec + " -keyout " + d + "/other.key -out " + d + "/other.csr -subj /CN=other.invalid") &&
      RunCommand("openssl x509 -req -in " + d + "/other.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -out " +
          d + "/other.crt -days 30 -extfile " + d + "/other.ext") &&
      RunCommand("openssl req -x509" + ec + " -keyout " + d + "/self.key -out " + d + "/self.crt -days 30 -subj /CN=localhost" +
          " -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
  if (!ok) {
    k.error = "the openssl command failed to make the test certificates";
    return k;
  }
  k.caFile = d + "/ca.crt";
  k.caPEM = ReadFile(k.caFile);
  k.serverCert = d + "/server.crt", k.serverKey = d + "/server.key";
  k.otherCert = d + "/other.crt", k.otherKey = d + "/other.key";
  k.selfCert = d + "/self.crt", k.selfKey = d + "/self.key";
  return k;
}

}  // namespace

const TestPKI& TestPKI::Get() {
  static const TestPKI pki = MakePKI();
  return pki;
}

Nginx::Nginx() {
  const TestPKI& pki = TestPKI::Get();
  if (!pki.error.empty()) {
    error_ = pki.error;
    return;
  }
  std::string nginx = HaveProgram("nginx") ? "nginx" : "/usr/sbin/nginx";
  if (!HaveProgram("nginx")) {
    error_ = "nginx is not installed (Debian package nginx-light)";
    return;
  }
  std::string d = dir_.path();
  dir_.MakeDir("files");
  dir_.MakeDir("tmp");
  auto p = [](uint16_t port) { return std::to_string(port); };
  // A free port may be taken by another program before nginx binds it; nginx then fails its
  // start, while WaitForPort could meet the other program's listener. nginx writes its pid file
  // once it holds every port: until then the start is not taken, and a failed one is tried again
  // with other ports, so that a test never talks to a server it did not start.
  for (int attempt = 0; attempt < 5; attempt++) {
    std::set<uint16_t> ports;  // four different ones
    while (ports.size() < 4) ports.insert(FreePort());
    auto port = ports.begin();
    httpPort = *port++, httpsPort = *port++, otherPort = *port++, selfPort = *port;
    fs::remove(d + "/nginx.pid");
    fs::remove(d + "/error.log");
    std::string conf =
        "worker_processes 1;\n"
        "error_log " + d + "/error.log;\n"
        "pid " + d + "/nginx.pid;\n"
        "daemon off;\n"
        "events { worker_connections 512; }\n"
        "http {\n"
        "  access_log off;\n"
        "  client_body_temp_path " + d + "/tmp;\n"
        "  types { text/plain txt; application/octet-stream bin; }\n"
        "  default_type application/octet-stream;\n"
        "  gzip on; gzip_types text/plain; gzip_min_length 20;\n"
        "  keepalive_requests 1000000;\n"
        "  absolute_redirect off;\n"
        "  server {\n"
        "    listen 127.0.0.1:" + p(httpPort) + ";\n"
        "    listen 127.0.0.1:" + p(httpsPort) + " ssl http2;\n"
        "    ssl_certificate " + pki.serverCert + "; ssl_certificate_key " + pki.serverKey + ";\n"
        "    location = /hello { return 200 \"hello\"; }\n"
        "    location = /proto { return 200 \"$server_protocol\"; }\n"
        "    location = /conn { return 200 \"$connection\"; }\n"
        "    location = /echo { return 200 \"$request_method $request_uri len=$content_length\"; }\n"
        "    location /files/ { alias " + d + "/files/; }\n"
        "    location = /redirect { return 302 /hello; }\n"
        "    location = /see-other { return 303 /hello; }\n"
        "    location = /loop { return 302 /loop; }\n"
        "  }\n"
        "  server { listen 127.0.0.1:" + p(otherPort) + " ssl; ssl_certificate " + pki.otherCert +
        "; ssl_certificate_key " + pki.otherKey + "; location / { return 200 \"other\"; } }\n"
        "  server { listen 127.0.0.1:" + p(selfPort) + " ssl; ssl_certificate " + pki.selfCert +
        "; ssl_certificate_key " + pki.selfKey + "; location / { return 200 \"self\"; } }\n"
        "}\n";
    dir_.Write("nginx.conf", conf);
    child_ = std::make_unique<Child>(std::vector<std::string>{nginx, "-p", d, "-c", d + "/nginx.conf"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (child_->running() && std::chrono::steady_clock::now() < until) {
      if ((up = fs::exists(d + "/nginx.pid"))) break;
      if (ReadFile(d + "/error.log").find("[emerg]") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (up && WaitForPort(httpPort) && WaitForPort(httpsPort) && WaitForPort(otherPort) && WaitForPort(selfPort)) {
      error_.clear();
      return;
    }
    error_ = "nginx did not start: " + ReadFile(d + "/error.log");
    child_->Stop();
    child_.reset();
  }
}

Nginx::~Nginx() {
  if (child_) child_->Stop();
}

std::string Nginx::filesDir() const { return dir_.path() + "/files"; }
std::string Nginx::https(const std::string& path) const { return "https://localhost:" + std::to_string(httpsPort) + path; }
std::string Nginx::http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }

Tinyproxy::Tinyproxy() {
  if (!HaveProgram("tinyproxy")) {
    error_ = "tinyproxy is not installed (Debian package tinyproxy)";
    return;
  }
  port = FreePort();
  std::string conf = "Port " + std::to_string(port) +
                     "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n"
                     "BasicAuth proxyuser proxypass\nLogLevel Critical\n";
  conf += "User nobody\nGroup nogroup\n";  // heeded by a tinyproxy started as root only
  std::string path = dir_.Write("tinyproxy.conf", conf);
  child_ = std::make_unique<Child>(std::vector<std::string>{"tinyproxy", "-d", "-c", path});
  if (!child_->running() || !WaitForPort(port)) error_ = "tinyproxy did not start";
}

Microsocks::Microsocks() {
  if (!HaveProgram("microsocks")) {
    error_ = "microsocks is not installed (Debian package microsocks)";
    return;
  }
  port = FreePort();
  child_ = std::make_unique<Child>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
  if (!child_->running() || !WaitForPort(port)) error_ = "microsocks did not start";
}

}  // namespace ks::tethra::testing
