// The host's own TCP tables in tests under Windows and Wine.
#pragma once

#include <chrono>
#include <string>
#include <thread>

namespace ks::w32::live {

// The table is the host's, shared with every other program of a test run, whose connections
// come and go: a read fails now and then because the table changed while it was read (122 when it
// outgrew the wrapper's extra room; Wine, reading the host's sockets, has answered 14 under load).
// The wrapper rightly gives up on such a read, so a test reads again, a bounded number of times;
// the statuses of the failed reads are appended to failures.
template <class Read>
auto ReadSettled(Read read, std::string* failures) {
  auto t = read();
  for (int attempt = 1; attempt < 20 && t.status != 0; ++attempt) {
    *failures += std::to_string(t.status) + " ";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    t = read();
  }
  return t;
}

}  // namespace ks::w32::live
