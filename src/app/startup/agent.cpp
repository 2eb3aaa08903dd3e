/*
 * Prepares what the process keeps on disk while it runs, and takes it down again for a restart.
 * The lock, log and pid paths are each a directory option joined with AppName, so processes with
 * the same directories and name meet at the same files. Losing the lock ends the process here,
 * while log and pid file failures go back to the caller as errors.
 */
#include "app/startup/agent.h"

#include <cstdlib>
#include <vector>

#include "app/startup/startup.h"
#include "core/chan.h"
#include "core/exit.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "log/log.h"
#include "log/logfile/logfile.h"
#include "provider/file/file.h"
#include "provider/ps/process.h"
#include "provider/sys/signals.h"
#include "provider/sys/sys.h"

namespace ks::app {

namespace file = provider::file;

namespace {
// The lock lasts as long as the process: the file is never closed.
std::shared_ptr<file::File> lockFile;
}  // namespace

std::vector<std::string> makeDirs(const config::AppOptions& opts) {
  std::vector<std::string> refused;
  for (const std::string& dir : {opts.DownloadDir(), opts.AgentInstallDir(), opts.LockDir(), opts.PidDir(), opts.LogDir()}) {
    // A refusal does not end the loop: the directories after it are still tried, and the texts
    // keep the order of the list.
    if (core::Error err = file::MakePrivateDir(dir)) refused.push_back("unable to create directory: " + err.message());
  }
  return refused;
}

void takeLockFile(const config::AppOptions& opts) {
  const std::string path = file::JoinPath(opts.LockDir(), opts.AppName());
  auto [f, err] = file::OpenLockfile(path);
  if (err) {
    displayf("error opening lock file: %s\n", err);
    provider::sys::Exit(kStatusLockFile);
  }
  lockFile = f;
  // A true result means the lock was not obtained. It ends with the same status as a file that
  // cannot be opened, so only the message tells the two apart.
  if (lockFile->TryLock()) {
    displayln("another instance appears to be running");
    provider::sys::Exit(kStatusLockFile);
  }
}

core::Error logInit(const config::AppOptions& opts) {
  const std::string type = opts.LogType();
  core::Error err;
  if (type == "file") {
    log::logfile::Options lo;
    // The option counts millions of bytes: 10 becomes 10,000,000, not 10 * 1024 * 1024.
    lo.MaxSize = opts.LogMaxSize() * 1000 * 1000;
    lo.MaxBackups = static_cast<int>(opts.LogMaxBackups());
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    if (core::Error derr = file::CheckPrivateDir(opts.LogDir())) {
      return core::Errorf("unable to create directory: %s", derr.message());
    }
    err = log::UseLogfile(file::JoinPath(opts.LogDir(), opts.AppName() + ".log"), &lo);
  } else if (type == "stderr") {
  } else if (type == "syslog") {
    err = log::UseSyslog(opts.AppName());
  } else {
    err = core::Errorf("illegal value for log-type: %s", type);
  }
  // "stderr" sets nothing up, so err is still empty here and only the level follows. A failed
  // output leaves the level untouched.
  if (err) return err;
  log::SetLevel(opts.LogLevel());
  return {};
}

std::string pidfilePath(const config::AppOptions& opts) {
  return file::JoinPath(opts.PidDir(), opts.AppName() + ".pid");
}

core::Error writeCustomPidfile(const std::string& path, int pid) {
  // The name carries this process's own pid, not the pid parameter, so two processes writing the
  // same path use different temporaries.
  const std::string tmp = core::Sprintf("%s.tmp.%d", path, provider::ps::Getpid());
  struct removeTemp {
    const std::string& tmp;
    ~removeTemp() { file::RemoveFile(tmp); }
  } cleanup{tmp};
  // A leftover of an earlier process with this pid (or a link planted in its place) goes first;
  // the open then creates a new file or fails.
  file::RemoveFile(tmp);
  auto [f, err] =
      file::OpenFile(tmp, file::kORdwr | file::kOCreate | file::kOExcl | file::kONoFollow | file::kOTrunc, 0644, 0755);
  if (err) return err;
  const std::string text = core::FormatInt(pid, 10) + "\n";
  auto [n, writeErr] = f->Write(text);
  // Closed before any result is judged, so that no return below leaves the file open; a write
  // error is reported ahead of a close error.
  core::Error closeErr = f->Close();
  if (writeErr) return writeErr;
  if (n != text.size()) return core::Error::New("short write");
  if (closeErr) return closeErr;
  // Once renamed, the temporary's name is gone and the cleanup finds nothing; on the earlier
  // returns it deletes the partial file.
  return file::RenameFile(tmp, path);
}

core::Error writePidfile(const config::AppOptions& opts) {
  return writeCustomPidfile(pidfilePath(opts), provider::ps::Getpid());
}

void removePidfile(const config::AppOptions& opts) { file::RemoveFile(pidfilePath(opts)); }

void restart(const config::AppOptions& opts, const std::string&, const std::string& checksum,
             const std::string& version) {
  log::Printf("restarting to version %s (%s)", version, checksum);
  removePidfile(opts);
  core::Exit(kStatusRestart);
}

std::string stopMessage(const config::AppOptions& opts, bool flag, const std::optional<std::string>& reason) {
  std::string msg = flag ? "service " + opts.Version() + " stopped" : opts.AppName() + " " + opts.Version() + " stopped";
  // An empty reason counts as none, so the text never ends in a bare ": ".
  if (reason && !reason->empty()) msg += ": " + *reason;
  return msg;
}

}  // namespace ks::app
