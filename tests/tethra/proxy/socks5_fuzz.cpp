// Fuzz target over the SOCKS5 client's reading of the proxy's answers (method choice,
// authentication reply, CONNECT reply with its bound address). The first byte picks the chunk
// size of the reads and whether the client offers a user name; the rest is what the proxy says.
// A dial either fails with a "proxy: " error or returns the connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tethra/proxy/socks5.h"
#include "tethra/replay_conn.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool auth = data[0] & 0x80;
  auto forward = std::make_shared<tethra::testing::ReplayDialer>(in, (data[0] & 0x7f) + 1);
  proxy::socks5 d(auth ? "user" : "", auth ? "secret" : "", "tcp", "127.0.0.1:1080", forward);
  auto [conn, err] = d.Dial("tcp", (data[0] & 0x40) ? "db.example:5432" : "127.0.0.1:5432");
  if (err) {
    if (err.message().rfind("proxy: ", 0) != 0 || err.message().find("secret") != std::string::npos) __builtin_trap();
  } else if (!conn) {
    __builtin_trap();
  }
  return 0;
}
