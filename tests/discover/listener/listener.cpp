// The stand-in database server of the discovery tests and benchmark: listens on TCP ports and
// sleeps until it is killed.
//
//   ks-test-listener <ready-file> [fds=<n>] <family>... [-- <ignored>...]
//
// Each family gets one listening socket: "4" on 127.0.0.1, "6" on [::1], "4*" on 0.0.0.0 and
// "6*" on [::] (a wildcard socket accepts nothing: it only listens), each optionally followed by
// ":<port>" for a fixed port, else on a port the system picks. The ports, one a line in the order
// given, are written to <ready-file> (made under another name and renamed, so its presence means
// every socket listens). No family: listens nowhere and writes an empty ready file. "fds=<n>"
// first holds n more open descriptors (as a busy server does; Linux: the open-file limit is raised
// for them as far as it can be), below the sockets. The arguments from "--" or from the first one
// that is not a family on are not looked at: they let a stand-in carry the command line of the
// server it stands for. Standard library and the platform's sockets only.
#include <cstdlib>
#include <string>
#include <vector>

#include "listener.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string ports;
  int first = 2;
  if (argc > 2 && std::string(argv[2]).rfind("fds=", 0) == 0) {
    if (!HoldDescriptors(std::atoi(argv[2] + 4))) return 5;
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    std::string f = argv[i];
    int port = 0;
    if (auto colon = f.find(':'); colon != std::string::npos) {
      const std::string digits = f.substr(colon + 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) break;
      port = std::stoi(digits);
      f.resize(colon);
    }
    // The first argument that names no family (or "--") starts the carried command line.
    if (f != "4" && f != "6" && f != "4*" && f != "6*") break;
    const bool v6 = f[0] == '6';
    const bool wildcard = f.size() > 1 && f[1] == '*';
    port = ListenLoopback(v6, wildcard, port);
    if (port <= 0) return 3;
    ports += std::to_string(port) + "\n";
  }
  if (!WriteReady(argv[1], ports)) return 4;
  SleepForever();
}
