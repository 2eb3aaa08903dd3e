// The child processes of the process-provider tests: this test program started again with
// KS_PS_CHILD in its environment runs one of the child modes (child_test.cpp) before any test,
// and the helpers that start, watch and clean up after such children.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "provider/file/file.h"
#include "provider/ps/process.h"

namespace ks::provider::ps::testing {

// This test program's own path (self_exe_test_<platform>.cpp).
std::string SelfExe();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A new file for a child's output, opened for writing.
std::shared_ptr<file::File> CreateOutput(const std::string& path);
std::string ReadAll(const std::string& path);

// Polls until pred holds, for up to 60 s.
bool Eventually(const std::function<bool()>& pred);

// FindProcess of a child just started, once its argument list has n elements: a start returns
// while the system may still be setting up the new program's arguments.
std::shared_ptr<Process> FindStarted(int pid, size_t n);

// Child modes (the value of KS_PS_CHILD):
//   sleep    sleeps for two minutes, then exits 0
//   exit:N   exits with status N at once
//   report   writes its working directory, then one line per environment variable, and exits 0
//   listen   listens on 127.0.0.1, ::1, 0.0.0.0 and :: (ports the system picks), writes the four
//            ports on one line (0 for a family it cannot listen on), then sleeps as "sleep"
// The environment of a child started in a mode: KS_PS_CHILD and the given extra variables only.
std::shared_ptr<env::Environ> ChildEnv(const std::string& mode, const std::vector<std::string>& extra = {});

// Starts this program as a child in mode with the arguments after the program and the files;
// fails the calling test on error. The child is killed when the returned process is dropped
// unless it has been waited for.
std::shared_ptr<Process> StartChild(const std::string& mode, const std::vector<std::string>& args = {},
                                    std::vector<std::shared_ptr<file::File>> files = {}, const std::string& dir = "");

// A child in mode "listen" (or "listen-sparse": all but its first socket on descriptors past gaps,
// not on Windows), its four ports as it wrote them, and the sorted texts of the addresses it
// listens on; child is null when it could not be started or did not report.
struct Listening {
  std::shared_ptr<Process> child;
  std::vector<std::string> ports;
  std::vector<std::string> binds;
};
Listening StartListening(const TempDir& dir, const std::string& mode = "listen");

}  // namespace ks::provider::ps::testing
