// The stand-in database server of the finder's tests and benchmark: listens on loopback TCP ports
// and sleeps until it is killed.
//
//   ks-test-listener <ready-file> <family>...
//
// Each family ("4": 127.0.0.1, "6": [::1]) gets one listening socket on a port the system picks;
// the ports, one a line in the order given, are written to <ready-file> (made under another name
// and renamed, so its presence means every socket listens). No family: listens nowhere and
// writes an empty ready file. Standard library and the platform's sockets only.
#include <string>
#include <vector>

#include "listener.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> families(argv + 2, argv + argc);
  std::string ports;
  for (const auto& f : families) {
    const int port = ListenLoopback(f == "6");
    if (port <= 0) return 3;
    ports += std::to_string(port) + "\n";
  }
  if (!WriteReady(argv[1], ports)) return 4;
  SleepForever();
}
