// The platform half of the test listener (listener_posix.cpp).
#pragma once

#include <string>

// Listens on 127.0.0.1 (v6 false) or ::1, or on the family's wildcard address (0.0.0.0, ::) when
// wildcard; on port, or on a port the system picks when port is 0. An IPv6 socket takes IPv6
// only. The port listened on, or -1.
int ListenLoopback(bool v6, bool wildcard = false, int port = 0);
// Holds n more open descriptors, numbered from the lowest free one; false when none could be had.
bool HoldDescriptors(int n);
// Writes text to path through a temporary file and a rename.
bool WriteReady(const std::string& path, const std::string& text);
[[noreturn]] void SleepForever();
