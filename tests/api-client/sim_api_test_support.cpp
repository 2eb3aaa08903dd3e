// The simulated service API: a Beast server on loopback, its certificate, and the state it keeps.
#include "sim_api.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

namespace ks::apiclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

struct Pki {
  // The certificate is both what the server presents and the trust anchor caPEM() hands out, so a
  // client needs no separate root.
  std::string certPEM, keyPEM;
};

// A self-signed CA certificate that also names 127.0.0.1 and localhost, made once per process.
const Pki& TestPki() {
  // The initialiser of a local static runs once even when several threads arrive together, so
  // servers in one process share one certificate and a client that trusts it can talk to each of
  // them.
  static const Pki pki = [] {
    Pki p;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that may carry the extensions
    // added below.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Back-dated by an hour, so a clock that reads slightly earlier still finds the certificate
    // valid; it ends seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sim-api test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    // CA:TRUE with keyCertSign lets a client take the certificate as a root, and digitalSignature
    // covers the TLS handshake. The address is an IP entry because clients match a numeric host
    // against IP names, not DNS names.
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here is still ours to free.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed last: the signature covers the fields and extensions set above, and a later change
    // would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data;
    // data points into the BIO's own buffer, so the text is copied out before BIO_free.
    long n = BIO_get_mem_data(b, &data);
    p.certPEM.assign(data, n);
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &data);
    p.keyPEM.assign(data, n);
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    return p;
  }();
  return pki;
}

// Compresses in a single deflate call. Window bits 31 are 15 (a 32 KiB window) plus 16, which
// selects the gzip wrapper instead of the zlib one. The output buffer is sized from deflateBound
// so that one Z_FINISH can complete the stream, then cut to the bytes written.
std::string Gzip(const std::string& in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values, so a char above 0x7f goes through unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decodes query text, where "+" stands for a space. An escape needs two characters after the "%":
// "a%20b" becomes "a b", while a trailing "%4" is kept as it is. With "%zz" stoi throws, which
// ends the connection through the catch in AcceptLoop.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" stays inside its value. "a=1&b" gives
// a -> "1" and b -> ""; for a repeated name the last value wins.
std::map<std::string, std::string> ParseQuery(const std::string& q) {
  std::map<std::string, std::string> m;
  size_t start = 0;
  while (start < q.size()) {
    size_t end = q.find('&', start);
    if (end == std::string::npos) end = q.size();
    std::string pair = q.substr(start, end - start);
    size_t eq = pair.find('=');
    m[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
    start = end + 1;
  }
  return m;
}

// Splits first and decodes afterwards, so "%2F" stays inside its segment; unlike in a query, "+"
// is kept. "/hosts/7/agents" gives hosts, 7, agents; "/hosts/" gives hosts and an empty segment;
// an empty path gives none.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    std::string un;
    for (size_t i = 0; i < seg.size(); i++) {
      if (seg[i] == '%' && i + 2 < seg.size()) {
        un += static_cast<char>(std::stoi(seg.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        un += seg[i];
      }
    }
    out.push_back(un);
    start = end + 1;
  }
  return out;
}

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer JsonAnswer(const Json& j, int status = 200) { return {status, {{"Content-Type", "application/json"}}, j.dump()}; }

}  // namespace

// Feeds the same 1 MiB block of zeros again and again, so the full n bytes are never in memory.
// For 2.5 MiB the passes take 1, 1 and 0.5 MiB, and the last one finishes the stream. With n = 0
// the first pass finishes at once and yields a valid empty stream.
std::string GzipZeros(size_t n) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t left = n;;) {
    size_t k = std::min(left, zeros.size());
    left -= k;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(k);
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full output buffer may mean deflate has more to give; only when room is left has it taken
    // the whole block.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// Detects gzip by its two magic bytes. Inflating stops at the end of the first gzip member or at
// the first error, so truncated or damaged data yields the part that could be inflated, without an
// error.
std::string Gunzip(const std::string& in) {
  if (in.size() < 2 || static_cast<unsigned char>(in[0]) != 0x1f || static_cast<unsigned char>(in[1]) != 0x8b) return in;
  z_stream z{};
  inflateInit2(&z, 31);
  std::string out;
  char buf[16384];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return out;
}

std::string Recorded::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (Lower(k) == Lower(name)) return v;
  return "";
}

// One thread accepts and each connection has its own thread, all with blocking calls; io is never
// run. mu guards the scripts, the recorded requests, the counters and the simulated state. The one
// condition variable serves several predicates (a request arrived, a connection closed, a reset
// asked for or granted, stopping), hence notify_all throughout.
struct SimAPI::Impl {
  bool tls;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread acceptThread;
  // Atomic because AcceptLoop reads it without mu.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> tokens{"test-token"};
  bool deactivated = false;
  std::map<std::string, Scripted> scripts;
  // Grows for the server's whole life, so Wait(n) counts from the start, not from the previous
  // call.
  std::vector<Recorded> requests;
  // Shared with each connection's thread and kept after the connection ends, so the destructor can
  // still reach the socket.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  size_t closed = 0;     // connections this side has closed
  int resetWaiting = 0;  // connections waiting for Reset()
  int resetGo = 0;       // resets granted, not yet taken

  // The simulated state.
  uint64_t nextHostID = 1;
  std::map<uint64_t, Json> hosts;
  std::map<uint64_t, Json> agents;  // host id -> array
  std::vector<Json> events;
  // Per-agent maps use "<host id>/<agent segment>" as key, such as "7/a1"; credentials use "<host
  // id>/<type>" and variables the host id alone.
  std::map<std::string, Json> checkins, configs, currentConfigs, commands, credentials, variables;
  // These extend the agent key: "7/a1?<id>" for a log and "7/a1/<last segment>" for a profile.
  std::map<std::string, std::string> logs, profiles;

  explicit Impl(bool useTLS) : tls(useTLS) {
    const Pki& p = TestPki();
    ssl.use_certificate_chain(asio::buffer(p.certPEM));
    ssl.use_private_key(asio::buffer(p.keyPEM), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, so several servers can run side by side; port()
    // reads the real one back.
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen();
    // Started last, when the certificate is loaded and the socket listens. A client may connect as
    // soon as the constructor returns: the connection queues until it is accepted.
    acceptThread = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: raise the flag, end the accept thread, and only then walk the sockets and
  // threads, since by now no new ones can be added.
  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set under mu so that a connection waiting for Reset() cannot test the flag, miss the
      // notification and then sleep for good.
      stopping = true;
      cv.notify_all();
    }
    boost::system::error_code ec;
    {
      // A connection of our own wakes the blocked accept.
      tcp::socket poke(io);
      poke.connect(acceptor.local_endpoint(), ec);
      acceptThread.join();
    }
    acceptor.close(ec);
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& s : sockets) {
        // Wakes threads blocked in a read or write. Errors go to ec because many of these sockets
        // are closed already.
        s->shutdown(tcp::socket::shutdown_both, ec);
#ifdef _WIN32
        // Under Wine a shutdown does not wake the receive that a connection's thread is blocked
        // in (an idle kept-alive connection would hold the join until its client lets it go);
        // closing the socket does.
        s->close(ec);
#endif
      }
      // Taken out under the lock but joined after it is released: each thread locks mu to close
      // its socket, so joining under mu would deadlock.
      ts.swap(threads);
    }
    // Nothing here interrupts a scripted delay, holdFor or gate, so the join lasts until they are
    // over; a gate must be able to return before the server is destroyed.
    for (auto& t : ts) t.join();
  }

  void AcceptLoop() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // The flag is tested again after the accept because the destructor's own connection arrives
      // here and must not be served.
      if (ec || stopping) return;
      std::lock_guard<std::mutex> lock(mu);
      sockets.push_back(sock);
      threads.emplace_back([this, sock] {
        // A failed handshake throws and lands in the catch. Such a connection records no request
        // but still counts as closed.
        try {
          if (tls) {
            beast::ssl_stream<tcp::socket&> s(*sock, ssl);
            s.handshake(asio::ssl::stream_base::server);
            Serve(s);
          } else {
            Serve(*sock);
          }
        } catch (const std::exception&) {
        }
        // Under mu: the destructor shuts the same socket down from another thread.
        std::lock_guard<std::mutex> closing(mu);
        boost::system::error_code ignored;
        sock->close(ignored);
        closed++;
        cv.notify_all();
      });
    }
  }

  template <class S>
  void Serve(S& s) {
    // Outlives a single request because a read may already hold the first bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      http::request_parser<http::string_body> parser;
      // 64 MiB, well above Beast's default for requests. A larger body fails the read, and the
      // connection closes without the request being recorded.
      parser.body_limit(64 << 20);
      boost::system::error_code ec;
      http::read(s, buf, parser, ec);
      // Also the normal end, when the client closes a kept-alive connection.
      if (ec) return;
      req = parser.release();
      Recorded r;
      r.method = std::string(req.method_string());
      std::string target(req.target());
      auto qm = target.find('?');
      std::string path = target.substr(0, qm);
      r.query = qm == std::string::npos ? "" : target.substr(qm + 1);
      const std::string prefix = "/api/v2";
      // "/api/v2/hosts/7?x=1" is recorded as path "/hosts/7" and query "x=1". A path outside the
      // prefix stays whole, and Handle knows no such path.
      r.path = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = req.body();
      r.inflated = Lower(r.Header("Content-Encoding")) == "gzip" ? Gunzip(r.body) : r.body;
      std::optional<Scripted> script;
      Answer a;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before the answer is written, so Wait() may return while the client still
        // waits. Handle runs under the same lock, so an unscripted request has already changed the
        // state by then.
        requests.push_back(r);
        cv.notify_all();
        std::string key = r.method + " " + r.path;
        // The key with the query is tried first; a key without one matches any query. The script
        // is copied and stays in the map, so it answers each matching request until it is
        // replaced, and its delay and gate run without mu.
        if (auto it = scripts.find(key + (r.query.empty() ? "" : "?" + r.query)); it != scripts.end()) script = it->second;
        else if (auto it2 = scripts.find(key); it2 != scripts.end()) script = it2->second;
        // A scripted request never reaches Handle: no token check and no change to the state.
        if (!script) a = Handle(r);
      }
      if (script) {
        if (script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
        if (script->gate) script->gate();
        if (script->drop) return;
        // hold, holdFor and reset take effect only along with raw bytes; without them the ordinary
        // answer below is sent.
        if (!script->raw.empty()) {
          asio::write(s, asio::buffer(script->raw), ec);
          if (script->holdFor.count() > 0) std::this_thread::sleep_for(script->holdFor);
          if (script->hold) {
            char c;
            // Blocks until the client closes, but a byte from the client or the destructor's
            // shutdown ends it too.
            s.read_some(asio::buffer(&c, 1), ec);
          }
          if (script->reset) {
            {
              std::unique_lock<std::mutex> lock(mu);
              resetWaiting++;
              cv.notify_all();
              // Takes one grant per connection. stopping ends the wait without a grant, so the
              // destructor is not held up.
              cv.wait(lock, [&] { return resetGo > 0 || stopping; });
              if (resetGo > 0) resetGo--;
              resetWaiting--;
            }
            // Closing with a zero linger time sends a reset.
            beast::get_lowest_layer(s).set_option(asio::socket_base::linger(true, 0), ec);
          }
          return;
        }
        a = {script->status, script->headers, script->body};
      }
      http::response<http::string_body> res;
      res.version(11);
      res.result(static_cast<unsigned>(a.status));
      // set replaces a field of the same name, so of a repeated header only the last value is
      // sent.
      for (const auto& [k, v] : a.headers) res.set(k, v);
      // Applies to scripted bodies too. HEAD is left out, as its answer carries no body to
      // compress.
      bool gz = !a.body.empty() && Lower(r.Header("Accept-Encoding")).find("gzip") != std::string::npos &&
                r.method != "HEAD";
      res.body() = gz ? Gzip(a.body) : a.body;
      if (gz) res.set(http::field::content_encoding, "gzip");
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so it must follow the choice between plain and
      // compressed.
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // The simulated API, under mu.
  Answer Handle(const Recorded& r) {
    // Comes before the token check: deactivation answers 401 even to a valid token and to the open
    // ping.
    if (deactivated) return {401, {{"X-KS-Status-Reason", "deactivated"}}, R"({"error":"deactivated"})"};
    auto q = ParseQuery(r.query);
    // HEAD /ping needs no token unless the query has "auth", whatever its value.
    bool open = r.method == "HEAD" && r.path == "/ping" && q.count("auth") == 0;
    std::string auth = r.Header("Authorization");
    // "Bearer " is 7 characters; the prefix test runs first, so substr(7) cannot go out of range.
    if (!open && (auth.rfind("Bearer ", 0) != 0 || tokens.count(auth.substr(7)) == 0)) {
      return {401, {}, R"({"error":"unauthorized"})"};
    }
    Json body;
    if (!r.inflated.empty()) {
      // Parses without exceptions: bad input gives a discarded value. That is an error only when
      // the request declares JSON; other bodies, such as a log's text, pass on and are read from
      // r.inflated. An empty body leaves null.
      body = Json::parse(r.inflated, nullptr, false);
      if (body.is_discarded() && Lower(r.Header("Content-Type")) == "application/json") {
        return JsonAnswer({{"error", "bad json"}}, 400);
      }
    }
    auto seg = Segments(r.path);
    const std::string& m = r.method;
    if (r.path == "/ping") return {200, {}, ""};
    if (m == "GET" && r.path == "/installtokens") return JsonAnswer({{"id", 0}, {"hash", auth.substr(7)}, {"env", 1}});
    if (m == "POST" && r.path == "/events") {
      events.push_back(body);
      return {200, {}, ""};
    }
    if (seg.empty() || seg[0] != "hosts") return JsonAnswer({{"error", "not found"}}, 404);
    if (seg.size() == 1) {
      if (m == "GET") {
        Json list = Json::array();
        for (auto& [id, h] : hosts) {
          bool keep = true;
          for (auto& [k, v] : q) {
            // Each query parameter must equal the host's field as text: a number is dumped, so
            // id=7 matches the number 7, and a missing field reads as "null".
            Json f = h.value(k, Json());
            std::string text = f.is_string() ? f.get<std::string>() : f.dump();
            if (text != v) keep = false;
          }
          if (keep) list.push_back(h);
        }
        return JsonAnswer({{"data", list}});
      }
      if (m == "POST") return JsonAnswer(AddHost(body));
      // Batch registration: each item creates a new host with a fresh id, and data and results
      // keep the order of the items.
      if (m == "PUT" && q["multi"] == "true") {
        Json data = Json::array(), results = Json::array();
        for (auto& item : body.value("data", Json::array())) {
          Json h = AddHost(item.value("host", Json::object()));
          agents[h["id"].get<uint64_t>()] = item.value("agents", Json::array());
          data.push_back({{"host", h}, {"agents", item.value("agents", Json::array())}});
          results.push_back({{"statusCode", 200}});
        }
        return JsonAnswer({{"data", data}, {"results", results}});
      }
    }
    // Text that is no number gives 0, which ends in the 404 below since assigned ids start at 1.
    uint64_t id = std::strtoull(seg[1].c_str(), nullptr, 10);
    if (!hosts.count(id)) return JsonAnswer({{"error", "no such host"}}, 404);
    std::string sub = seg.size() > 2 ? seg[2] : "";
    if (sub.empty()) {
      if (m == "DELETE") {
        // The host's agents and other entries stay in their maps but can't be reached: the check
        // above answers 404, and ids are not reused.
        hosts.erase(id);
        return {200, {}, ""};
      }
      if (m == "PUT") {
        // Merges at the top level: fields in the body replace the host's, the rest stay.
        if (body.is_object()) hosts[id].update(body);
        return {200, {}, ""};
      }
    }
    if (sub == "config" && m == "GET") return JsonAnswer(hosts[id].value("options", Json::object()));
    if (sub == "credentials") {
      std::string key = std::to_string(id) + "/" + q["type"];
      if (m == "PUT") credentials[key] = body;
      return m == "GET" ? JsonAnswer(credentials.count(key) ? credentials[key] : Json::object()) : Answer{200, {}, ""};
    }
    if (sub == "variables" && m == "PUT") {
      variables[std::to_string(id)] = body;
      return {200, {}, ""};
    }
    if (sub != "agents") return JsonAnswer({{"error", "not found"}}, 404);
    if (seg.size() == 3) {
      if (m == "GET") return JsonAnswer({{"data", agents.count(id) ? agents[id] : Json::array()}});
      if (m == "PUT") {
        agents[id] = body;
        return JsonAnswer({{"status", "ok"}});
      }
    }
    std::string key = std::to_string(id) + "/" + (seg.size() > 3 ? seg[3] : "");
    std::string what = seg.size() > 4 ? seg[4] : "";
    if (what == "checkin" && m == "POST") {
      checkins[key] = body;
      return {200, {}, ""};
    }
    if (what == "commands") {
      if (m == "GET") {
        // Only the commands not yet reported back (no "result"), as the service lists them; an
        // answered command keeps its place in the state with its result.
        Json pending = Json::array();
        if (commands.count(key) && commands[key].is_array())
          for (auto& c : commands[key])
            if (c.is_object() && !c.contains("result")) pending.push_back(c);
        return JsonAnswer({{"data", pending}});
      }
      if (m == "PUT" && seg.size() == 6) {
        // The body replaces the whole command whose id, as decimal text, equals the last segment.
        // Once it holds a "result", the GET above leaves that command out. An unknown id changes
        // nothing and still answers 200.
        for (auto& c : commands[key])
          if (std::to_string(c.value("id", uint64_t{0})) == seg[5]) c = body;
        return {200, {}, ""};
      }
    }
    if (what == "config") {
      bool current = seg.size() > 5 && seg[5] == "current";
      auto& store = current ? currentConfigs : configs;
      if (m == "PUT") {
        // The current configuration is reported as elements and read back as option -> value.
        Json flat = body;
        if (current && body.is_object() && body.contains("Elems") && body["Elems"].is_object()) {
          flat = Json::object();
          // {"Elems":{"a":{"value":"1"}}} is stored as {"a":"1"}; an element without "value" gives
          // "".
          for (auto& [k, e] : body["Elems"].items()) flat[k] = e.value("value", "");
        }
        store[key] = flat;
        return JsonAnswer(current ? Json::object() : body);
      }
      return JsonAnswer(store.count(key) ? store[key] : Json::object());
    }
    if (what == "log" && m == "POST") {
      logs[key + "?" + q["id"]] = r.inflated;
      return {200, {}, ""};
    }
    if (what == "profiles" && m == "POST" && seg.size() == 6) {
      profiles[key + "/" + seg[5]] = body.is_string() ? body.get<std::string>() : "";
      return {200, {}, ""};
    }
    return JsonAnswer({{"error", "not found"}}, 404);
  }

  // The caller holds mu. The new id overwrites one sent in the body, and anything but an object
  // becomes an empty host.
  Json AddHost(Json h) {
    if (!h.is_object()) h = Json::object();
    uint64_t id = nextHostID++;
    h["id"] = id;
    hosts[id] = h;
    return h;
  }
};

SimAPI::SimAPI(bool tls) : impl_(std::make_unique<Impl>(tls)) {}
SimAPI::~SimAPI() = default;

uint16_t SimAPI::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string SimAPI::base() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/api";
}
const std::string& SimAPI::caPEM() { return TestPki().certPEM; }

void SimAPI::SetTokens(std::set<std::string> tokens) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->tokens = std::move(tokens);
}
void SimAPI::SetDeactivated(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->deactivated = on;
}
void SimAPI::Script(const std::string& key, Scripted answer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[key] = std::move(answer);
}
void SimAPI::Reset() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Grants not yet taken are subtracted: with two connections waiting, a second call sees 2 > 1
  // and passes, while with one it waits for another. After a timeout the grant is still given, and
  // the next connection to wait takes it.
  impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->resetWaiting > impl_->resetGo; });
  impl_->resetGo++;
  impl_->cv.notify_all();
}
std::vector<Recorded> SimAPI::Requests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}
bool SimAPI::Wait(size_t n) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->requests.size() >= n; });
}

bool SimAPI::WaitClosed(size_t n) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->closed >= n; });
}

}  // namespace ks::apiclient::testing
