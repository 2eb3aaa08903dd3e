/*
 * Lets the test program serve as its own child process. A static initializer looks for KS_PS_CHILD
 * before main; when it is set, the requested mode runs and the process exits there, so no test
 * starts in a child. On the parent's side StartChild builds the arguments and the environment,
 * starts this same program and wraps the result in an owner that ends and collects it. Parent and
 * child talk through a file: the child writes its standard output there, and the parent polls it
 * with Eventually and ReadAll.
 */
#include "child.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/strings.h"
#include "provider/file/platform_file.h"
#include "sys/env/env.h"
#include "tethra/socket.h"

namespace ks::provider::ps::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Asks for port 0, so the system picks a free one, and reads the pick back from the socket. A
// failed listen returns 0 and adds nothing to keep, so keep may hold fewer than four handles.
uint16_t listenOn(const tethra::IP& ip, std::vector<tethra::sock::Handle>& keep) {
  tethra::sock::Handle h;
  if (tethra::sock::Listen({ip, 0}, 4, &h) != 0) return 0;
  keep.push_back(h);
  tethra::sock::Endpoint e;
  tethra::sock::LocalEndpoint(h, &e);
  return e.port;
}

// Leaves through _Exit on every path, so neither main nor static destructors run. _Exit need not
// flush stdio, hence the explicit flushes. An unknown mode does nothing and exits 0.
[[noreturn]] void runChild(const std::string& mode) {
  if (mode == "sleep") {
    std::this_thread::sleep_for(120s);
  } else if (mode.rfind("exit:", 0) == 0) {
    // Skips the five characters of the prefix: "exit:3" leaves "3" and exits with status 3.
    std::_Exit(std::atoi(mode.c_str() + 5));
  } else if (mode == "report") {
    std::string out = fs::current_path().string() + "\n";
    for (const std::string& e : env::platform::OsEnviron()) out += e + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else if (mode == "listen" || mode == "listen-sparse") {
    std::vector<tethra::sock::Handle> keep;
    // All zero bytes are the address ::, and a last byte of 1 makes ::1.
    std::array<uint8_t, 16> any6{}, loop6{};
    loop6[15] = 1;
    const std::string ports = std::to_string(listenOn(tethra::IP::V4(127, 0, 0, 1), keep)) + " " +
                              std::to_string(listenOn(tethra::IP::V6(loop6), keep)) + " " +
                              std::to_string(listenOn(tethra::IP::V4(0, 0, 0, 0), keep)) + " " +
                              std::to_string(listenOn(tethra::IP::V6(any6), keep)) + "\n";
#ifndef _WIN32
    // All but the first socket moved to descriptors past gaps (their first numbers left free).
    if (mode == "listen-sparse") {
      for (size_t i = 1; i < keep.size(); ++i) {
        const int from = static_cast<int>(keep[i]);
        // With four sockets the targets are 110, 120 and 130. The copy keeps the socket listening
        // after the old number is closed.
        if (::dup2(from, 100 + 10 * static_cast<int>(i)) < 0) std::_Exit(3);
        ::close(from);
      }
    }
#endif
    std::fwrite(ports.data(), 1, ports.size(), stdout);
    // Needed before the sleep: output to a file is buffered, and the parent waits for this line
    // while the child still runs.
    std::fflush(stdout);
    std::this_thread::sleep_for(120s);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs before the tests: a child never gets to them.
const bool kIsChild = [] {
  const char* mode = std::getenv("KS_PS_CHILD");
  if (mode != nullptr && *mode != 0) runChild(mode);
  return false;
}();

// Kills a child not waited for when the test drops it.
class reaped final : public Process {
 public:
  explicit reaped(std::shared_ptr<Process> p) : p_(std::move(p)) {}
  ~reaped() override {
    // A child the test has already waited for is no longer alive, so it gets no signal.
    if (p_->IsAlive()) p_->Kill(kSigKill);
    p_->Wait();
  }
  const std::vector<std::string>& Args() const override { return p_->Args(); }
  std::string BaseName() const override { return p_->BaseName(); }
  bool IsAlive() override { return p_->IsAlive(); }
  core::Error Kill(Signal sig) override { return p_->Kill(sig); }
  const std::string& Name() const override { return p_->Name(); }
  int PPid() const override { return p_->PPid(); }
  int Pid() const override { return p_->Pid(); }
  core::Result<std::vector<uint8_t>> Sum(core::Hasher::Kind kind) override { return p_->Sum(kind); }
  std::string TCPBindings(int families) override { return p_->TCPBindings(families); }
  core::Result<std::shared_ptr<const ProcessState>> Wait() override { return p_->Wait(); }
  std::string String() const override { return p_->String(); }
  core::Error OnEnd(std::function<void()> fn) override { return p_->OnEnd(std::move(fn)); }

 private:
  std::shared_ptr<Process> p_;
};

std::atomic<int> dirCounter{0};

}  // namespace

TempDir::TempDir() {
  // The counter separates directories within one run, the random number those of different runs.
  path_ = fs::temp_directory_path() /
          ("ks-ps-test-" + std::to_string(std::random_device{}()) + "-" + std::to_string(dirCounter++));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::shared_ptr<file::File> CreateOutput(const std::string& path) {
  auto [f, err] = file::OpenFile(path, file::kORdwr | file::kOCreate | file::kOTrunc, 0600, 0);
  EXPECT_FALSE(err) << err.message();
  return f;
}

std::string ReadAll(const std::string& path) {
  // Binary mode keeps line ends as written. A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::shared_ptr<Process> FindStarted(int pid, size_t n) {
  std::shared_ptr<Process> found;
  core::Error err;
  // Each poll overwrites both results, so only the last lookup's error counts. n includes the
  // program itself. After a timeout a process with another argument count is still returned, and
  // the caller's comparison has to catch it.
  Eventually([&] {
    auto r = FindProcess(pid);
    found = r.value;
    err = r.err;
    return found != nullptr && found->Args().size() == n;
  });
  EXPECT_FALSE(err) << err.message();
  return found;
}

std::shared_ptr<env::Environ> ChildEnv(const std::string& mode, const std::vector<std::string>& extra) {
  std::vector<std::string> vars{"KS_PS_CHILD=" + mode};
  vars.insert(vars.end(), extra.begin(), extra.end());
  // Windows needs its system root to start a program at all.
  if (const char* root = std::getenv("SystemRoot")) vars.push_back(std::string("SystemRoot=") + root);
  return env::ReadEnv(vars);
}

std::shared_ptr<Process> StartChild(const std::string& mode, const std::vector<std::string>& args,
                                    std::vector<std::shared_ptr<file::File>> files, const std::string& dir) {
  std::vector<std::string> argv{SelfExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcAttr attr{dir, ChildEnv(mode), std::move(files)};
  // Wine's process creation fails now and then at full load ("Internal error"): a start that
  // fails three times is a failure of the test.
  auto started = StartProcess(argv[0], argv, attr);
  for (int again = 0; started.err && again < 2; ++again) started = StartProcess(argv[0], argv, attr);
  EXPECT_FALSE(started.err) << started.err.message();
  if (started.err) return nullptr;
  return std::make_shared<reaped>(started.value);
}

Listening StartListening(const TempDir& dir, const std::string& mode) {
  Listening l;
  const std::string out = dir / "ports";
  // Slot 1 becomes the child's standard output.
  auto child = StartChild(mode, {}, {nullptr, CreateOutput(out)});
  if (child == nullptr) return l;
  // Waits for the newline, since a line read halfway could give a port cut short.
  EXPECT_TRUE(Eventually([&] { return ReadAll(out).find('\n') != std::string::npos; }));
  l.ports = core::Fields(ReadAll(out));
  EXPECT_EQ(l.ports.size(), 4u);
  if (l.ports.size() != 4) return l;
  const char* hosts[] = {"127.0.0.1", "[::1]", "0.0.0.0", "[::]"};
  for (size_t i = 0; i < 4; ++i) {
    // Ports "4001 0 4003 4004" give three addresses, without [::1].
    if (l.ports[i] != "0") l.binds.push_back(std::string(hosts[i]) + ":" + l.ports[i]);
  }
  std::sort(l.binds.begin(), l.binds.end());
  // Set last, so an early return leaves it null and drops the local owner, which ends the child.
  l.child = child;
  return l;
}

}  // namespace ks::provider::ps::testing
