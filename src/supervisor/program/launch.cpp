#include "supervisor/program/launch.h"

#include <filesystem>

#include "tethra/context.h"

namespace ks::supervisor::program {

namespace {
// Held by StartsHeld; a start takes it only to read its cancel signal.
std::mutex startGate;
}  // namespace

StartsHeld::StartsHeld() { startGate.lock(); }
StartsHeld::~StartsHeld() { startGate.unlock(); }

const core::Error errMissingRelease = core::Error::Sentinel("version and/or checksum missing");

core::Result<std::shared_ptr<process::Process>> launch(std::mutex& programLock, const std::function<Release()>& release,
                                                       const std::function<core::Error()>& checkExe,
                                                       const std::vector<std::string>& args,
                                                       std::shared_ptr<env::Environ> environment,
                                                       std::shared_ptr<provider::file::File> stderrFile) {
  // A start called off while it waited for its turn ends without starting anything: many
  // instances' starts may be queued on one program's lock when they are all called off at once.
  const tethra::ContextPtr ctx = tethra::CancelScope::Current();
  if (ctx && ctx->Done()) return {nullptr, ctx->Err()};
  std::lock_guard<std::mutex> lock(programLock);
  if (ctx && ctx->Done()) return {nullptr, ctx->Err()};
  const Release r = release();
  if (r.sum.empty()) return {nullptr, errMissingRelease};
  if (core::Error err = checkExe()) return {nullptr, err};
  // The check hashes the file, most of a start's time: a call-off meanwhile still starts nothing,
  // nor one while StartsHeld lived. The gate is let go of before the start itself, which may
  // hang (an exec from a hung network file system): a hold never waits for it.
  {
    std::lock_guard<std::mutex> gate(startGate);
    if (ctx && ctx->Done()) return {nullptr, ctx->Err()};
  }
  return startExe(r.exe, args, std::move(environment), std::move(stderrFile));
}

core::Result<std::shared_ptr<process::Process>> startExe(const std::string& exe, const std::vector<std::string>& args,
                                                         std::shared_ptr<env::Environ> environment,
                                                         std::shared_ptr<provider::file::File> stderrFile) {
  if (!environment) environment = env::ReadOsEnv();
  environment->Set("__KS_SUPERVISOR", "streams:0");
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string dir = std::filesystem::path(exe).parent_path().string();
  return process::StartProcessFunc(exe, argv, process::ProcAttr{dir, std::move(environment), {nullptr, nullptr, std::move(stderrFile)}});
}

}  // namespace ks::supervisor::program
