// The descendants of the started processes on Linux. A started process leads a process group of
// its own, which its end kills (os_process_linux.cpp); a descendant that leaves the group
// (setsid, setpgid) is ended here instead. Once KeepDescendants has run, this process is a child
// subreaper: a descendant whose parent ends is reparented to it rather than to init, and each
// such orphan is told to the started process it came from and ended and reaped with it.
//
// Which started process an orphan came from is read from the process tree: a process seen below
// a started one (at every terminate request, every end of a started process, and every 10 s
// while orphans are kept) is its; an orphan first seen at the end of a started process
// came with that end (the kernel reparents the children of a process as it ends, and a grandchild
// whose parent ended earlier was not seen elsewhere since). An orphan first seen at another moment
// without having been seen below a started process is held to come from every started process
// that was running then and is not younger than it: it ends with the last of them, so that an
// unrelated agent's end never ends it, and none of it outlives the supervisor's stop.
//
// Only orphans are reaped here, each by its own pid, so no other wait loses a status; a child that
// this program started otherwise (it starts none) would be taken for an orphan unless it is older
// than every started process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace ks::provider::ps::platform {

// What /proc/<pid>/stat says of a process: its state ('Z' for a zombie), its parent and its start
// (clock ticks since boot: a pid used again is another start). Read by os_process_linux.cpp's
// readers of /proc; false when it cannot be read.
struct ProcStat {
  pid_t ppid = 0;
  char state = '?';
  uint64_t start = 0;
};
bool ReadProcStat(pid_t pid, ProcStat& out);

}  // namespace ks::provider::ps::platform

namespace ks::provider::ps::platform::descendants {

// Makes this process a child subreaper and turns the keeping on; later calls do nothing.
void Keep();
// A process started here (a group leader), from its start to its reaping.
void Started(pid_t leader);
// Reads the process tree: what is below each started process now is told to it.
void Look();
// Under the leader's end, before it is reaped (its pid still names it): ends every descendant
// told to it, and every orphan whose last candidate it was, reaps those orphans, and forgets it.
void Ended(pid_t leader);

}  // namespace ks::provider::ps::platform::descendants
