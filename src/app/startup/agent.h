// The pieces of start-up around the supervisor: the lock file and the log output (steps that end
// the process with their status), the pid file, the restart into a new release and the stop
// event's text. (The signal thread is provider/sys's, signals.h; the long-lived run's
// listenForStops, src/app/lifecycle/agent.cpp, sets what it does on a stop signal.)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/error.h"

namespace ks::app {

inline constexpr int kStatusLockFile = 5;
inline constexpr int kStatusLogOutput = 6;
inline constexpr int kStatusNoAPI = 7;
inline constexpr int kStatusRestart = 31;

// Makes the program's directories that are missing (downloads, installed agents, lock, pid and
// log files), mode 0700, and judges each with every directory above it as the file provider does
// (provider::file::MakePrivateDir): one "unable to create directory: %s" text per refused one. The
// operations in a refused directory refuse it again each time, so nothing is ever written there.
std::vector<std::string> makeDirs(const config::AppOptions& opts);

// Opens "<lock-dir>/<name>" and takes its lock, for the life of the process; shows the failure and
// ends with 5 when it cannot be opened or another process holds it.
void takeLockFile(const config::AppOptions& opts);

// Sets up the log output by "log-type" and the level by "log-level". For "file" the log directory
// must be private (as makeDirs judges it); the log file is never opened through a link.
core::Error logInit(const config::AppOptions& opts);

// "<pid-dir>/<name>.pid".
std::string pidfilePath(const config::AppOptions& opts);
// Writes the pid and a line end into the pid file at path through "<path>.tmp.<own pid>",
// created exclusively and never through a symbolic link (missing directories 0755), renamed over
// the pid file; the temporary never stays behind.
core::Error writeCustomPidfile(const std::string& path, int pid);
core::Error writePidfile(const config::AppOptions& opts);
// Removes the pid file; reports nothing.
void removePidfile(const config::AppOptions& opts);

// The supervisor's restart hook: logs, removes the pid file and ends the process with 31 at once.
[[noreturn]] void restart(const config::AppOptions& opts, const std::string& path, const std::string& checksum,
                          const std::string& version);

// The text of the stop event: "service <version> stopped" for the flag true, "<name> <version>
// stopped" for false, then ": " and the reason when there is one (the supervisor's StopReason).
std::string stopMessage(const config::AppOptions& opts, bool flag, const std::optional<std::string>& reason);

}  // namespace ks::app
