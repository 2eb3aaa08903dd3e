// The platform halves of the fake agent (fake_agent_posix.cpp, fake_agent_windows.cpp); the
// control file and the report are described in fake_agent.cpp.
#pragma once

#include <string>
#include <vector>

namespace fake_agent {

// This process's id and its parent's (0 where the platform does not tell).
int Pid();
int PPid();
// When the process of that id started: field 22 of /proc/PID/stat (clock ticks after the boot),
// which tells it from a later process given the same id. Empty where the platform does not tell
// (Windows) or the process is gone.
std::string StartTime(int pid);
// The environment, one "key=value" text per variable.
std::vector<std::string> Environment();
// One "N what" text per open descriptor (Linux: every fd and what it names; Windows: the three
// standard handles and their file type).
std::vector<std::string> OpenDescriptors();
// "sigblk HEX" and "sigign HEX" (the blocked and ignored signal sets, as the kernel shows them);
// nothing on Windows.
std::vector<std::string> SignalState();
// Appends text to the file with one write, creating it when missing.
void Append(const std::string& path, const std::string& text);
// From now on a terminate request is ignored; each one that arrives appends "signal 15 PID" to the
// report (Linux; Windows has no terminate request to ignore).
void IgnoreTerm(const std::string& report);
// From now on an abort signal writes "abort PID" and a stand-in stack trace to standard error
// and ends the process with status 2 (Linux; nothing on Windows).
void TraceOnAbort();
// Ends the process as a crash: a segmentation fault (Linux, without a core file) or the exit code
// of an access violation (Windows, without the system's crash dialog).
[[noreturn]] void Crash();
void SleepMs(int ms);
// How the idle child leaves this process (Linux; on Windows every kind is a plain child).
enum class ForkKind {
  kChild,   // a child in this process's group
  kSetsid,  // a child that calls setsid(): a session and group of its own
  kDouble,  // a grandchild that calls setsid(), whose parent (this process's child) exits at once
};
// Starts a process that idles for the given seconds and then exits, and returns its pid without
// waiting for it (0 when it could not). Linux forks (twice for kDouble, the middle one waited
// for); Windows starts this program again with "--idle=SECONDS" (see main).
int ForkIdle(int seconds, ForkKind kind = ForkKind::kChild);

}  // namespace fake_agent
