// The Linux half's reading of a held process's listening addresses.
#pragma once

#include <cstdint>
#include <string>

#include "sys/ps/bindings.h"

namespace ks::sys::ps {

// As ListeningSockets::Of for the process whose /proc directory is open at procDir (a descriptor
// that may be O_PATH): its descriptors and its network namespace are read through that directory,
// so they are this process's even when pid has passed to another.
Bindings ListeningAt(ListeningSockets& sockets, int procDir, uint32_t pid, const std::string& name,
                     int families = kFamilyIPv4 | kFamilyIPv6);

}  // namespace ks::sys::ps
