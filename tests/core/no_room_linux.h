// What a full limit on threads and processes does, for the death tests of what runs out of it: the
// process's user becomes nobody (uid 65534, which drops every capability) and that user's limit
// of threads and processes 0, so that no thread or process can start (root only).
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace ks::no_room {

inline bool BecomeNobody() {
  return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0;
}

// After BecomeNobody: from now on every thread or process start fails ("resource temporarily
// unavailable").
inline bool NoRoomForTasks() {
  const rlimit none{0, 0};
  return setrlimit(RLIMIT_NPROC, &none) == 0;
}

}  // namespace ks::no_room
