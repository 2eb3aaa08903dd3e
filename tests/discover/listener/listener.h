// The platform half of the test listener (listener_posix.cpp).
#pragma once

#include <string>

// Listens on 127.0.0.1 (v6 false) or ::1 on `port`, or a port the system picks when it is 0; the
// port, or -1.
int ListenLoopback(bool v6, int port = 0);
// Writes text to path through a temporary file and a rename.
bool WriteReady(const std::string& path, const std::string& text);
[[noreturn]] void SleepForever();
