// The start of a program record's executable: what Run of a record does around the executable
// check, so that every record starts its agents the same way.
//
// A record's Run is
//   return launch(mu_, [&] { return Release{exe_, sum_, version_}; }, [&] { return checkExe(); }, args, environment);
// with its program lock, its fields (read under the lock) and its executable check.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "provider/file/file.h"
#include "supervisor/process/process.h"
#include "sys/env/env.h"

namespace ks::supervisor::program {

// "version and/or checksum missing": Run of a record that knows no installed release (no
// executable was readable at its creation and none was installed since).
extern const core::Error errMissingRelease;

// What a start needs of the record.
struct Release {
  std::string exe;      // the executable in the install directory
  std::string sum;      // checksum text of the installed release
  std::string version;  // its version; empty until the agent list named the release
};

// Run of a record. Holds programLock from the first read of the record to the return (so two
// instances of one program start one after the other, and no install runs meanwhile). Under it:
// release() gives the record's state; an empty checksum is errMissingRelease and nothing starts
// (an installed release whose version the agent list has not named yet runs: while the update to
// a new release is under way or failing, the agents run what is installed); checkExe() must hash
// the installed file afresh and repair it when it does not match (its error comes back unchanged
// and nothing starts); then startExe. A start whose thread's cancel signal (tethra::CancelScope)
// is raised before it holds the lock, while it waits for it, or while checkExe runs, fails with
// ErrCanceled, having started nothing. Its cancel signal is read once more under StartsHeld's
// gate, just before the executable is started.
core::Result<std::shared_ptr<process::Process>> launch(std::mutex& programLock, const std::function<Release()>& release,
                                                       const std::function<core::Error()>& checkExe,
                                                       const std::vector<std::string>& args,
                                                       std::shared_ptr<env::Environ> environment,
                                                       std::shared_ptr<provider::file::File> stderrFile = nullptr);

// While one lives, no start of any program begins (launch's start waits for it before its
// executable starts): instances called off meanwhile (their cancel signals raised) start nothing
// afterwards. A start already past that point is under way and is not waited for (it may hang):
// its instance's Kill deals with what it starts. Held briefly: while the instances that a poll
// removes, or a stop, are called off.
class StartsHeld {
 public:
  StartsHeld();
  ~StartsHeld();
  StartsHeld(const StartsHeld&) = delete;
  StartsHeld& operator=(const StartsHeld&) = delete;
};

// Starts exe through StartProcessFunc: the command line is exe followed by args, the working
// directory exe's directory, the given environment with "__KS_SUPERVISOR" set to "streams:0"
// (none: the supervisor's own, read now), standard input and output the null device and standard
// error stderrFile (none: the null device too): the child gets no other file. The start error
// comes back unchanged.
core::Result<std::shared_ptr<process::Process>> startExe(const std::string& exe, const std::vector<std::string>& args,
                                                         std::shared_ptr<env::Environ> environment,
                                                         std::shared_ptr<provider::file::File> stderrFile = nullptr);

}  // namespace ks::supervisor::program
