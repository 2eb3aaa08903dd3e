// The simulated service API for the tests: a real HTTP server on 127.0.0.1 (TLS by default, with
// a certificate for 127.0.0.1 made in-process and trusted through caPEM()), speaking the
// service's REST API under "/api/v2".
//
// Control interface:
//   base()            the api address to give InitClient ("https://127.0.0.1:<port>/api")
//   SetTokens(t)      bearer tokens accepted (default {"test-token"}); any other answers 401
//   SetDeactivated(b) when on, every request answers 401 with "X-KS-Status-Reason: deactivated"
//   Script(key, a)    answers requests whose "<METHOD> <path>" or "<METHOD> <path>?<query>" (path
//                     below /api/v2) equals key with `a` instead of the simulated state; the more
//                     exact key wins. An answer may set status, header fields, body, a delay
//                     before the answer, a dropped connection, or raw bytes written as they are
//                     (then the connection is closed, held open until the client closes it,
//                     held open and silent for a while (a stalled answer), or reset once the
//                     test calls Reset()).
//   Requests()        every request received, in order, with its body inflated when gzip
//   Wait(n)           waits (up to 20 s) until n requests have been received
//   WaitClosed(n)     waits (up to 20 s) until the server has closed n connections
// State kept in memory: hosts (by id, with uuid and parent), agents per host, events, check-ins
// per host and agent, agent configs, commands (listed only while they have no "result", as the
// service lists them), log uploads, profiles, variables, credentials.
// Answer bodies are gzip-compressed when the request accepts gzip.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ks::apiclient::testing {

struct Recorded {
  std::string method;
  std::string path;   // below /api/v2, escapes as sent
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // as sent
  std::string inflated;  // body inflated when "Content-Encoding: gzip", else the body
  std::string Header(const std::string& name) const;  // first value, case-insensitive name
};

struct Scripted {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without an answer
  std::string raw;    // written as is, then the connection is closed
  bool reset = false;  // after raw: wait for Reset(), then end the connection with a reset
  bool hold = false;   // after raw: keep the connection open until the client closes it
  std::chrono::milliseconds holdFor{0};  // after raw: the connection stays open, silent, this long
  std::function<void()> gate;  // called after delay, on the connection's thread: the answer waits for it
};

class SimAPI {
 public:
  explicit SimAPI(bool tls = true);
  ~SimAPI();
  SimAPI(const SimAPI&) = delete;
  SimAPI& operator=(const SimAPI&) = delete;

  std::string base() const;
  uint16_t port() const;
  static const std::string& caPEM();

  void SetTokens(std::set<std::string> tokens);
  void SetDeactivated(bool on);

  void Script(const std::string& key, Scripted answer);
  // Lets one connection that waits with a script's reset end with a reset; waits (up to 20 s)
  // until one waits.
  void Reset();
  std::vector<Recorded> Requests();
  bool Wait(size_t n);
  // Waits (up to 20 s) until the server has closed n connections (after a raw answer, a drop, or
  // when the client closed its side).
  bool WaitClosed(size_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Inflates gzip data; the data unchanged when it is not gzip.
std::string Gunzip(const std::string& data);

// A gzip stream of n zero bytes: a small fraction of n on the wire (an answer that inflates).
std::string GzipZeros(size_t n);

}  // namespace ks::apiclient::testing
