// The stand-in database server of the finder's tests and benchmark: listens on loopback TCP ports
// and sleeps until it is killed.
//
//   ks-test-listener <ready-file> <family>...
//
// Each family ("4": 127.0.0.1, "6": [::1]) gets one listening socket on a port the system picks,
// or on the port it names ("4:9042"); the ports, one a line in the order given, are written to
// <ready-file> (made under another name and renamed, so its presence means every socket
// listens). Any other argument is ignored, so a stand-in can carry a server's command line. No
// family: listens nowhere and writes an empty ready file. A port that cannot be had ends the
// program with status 3. Standard library and the platform's sockets only.
#include <cstdlib>
#include <string>
#include <vector>

#include "listener.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> families(argv + 2, argv + argc);
  std::string ports;
  for (const auto& f : families) {
    if (f.empty() || (f[0] != '4' && f[0] != '6') || (f.size() > 1 && f[1] != ':')) continue;
    const int port = ListenLoopback(f[0] == '6', f.size() > 2 ? std::atoi(f.c_str() + 2) : 0);
    if (port <= 0) return 3;
    ports += std::to_string(port) + "\n";
  }
  if (!WriteReady(argv[1], ports)) return 4;
  SleepForever();
}
