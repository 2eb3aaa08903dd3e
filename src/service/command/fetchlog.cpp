#include "service/command/fetchlog.h"

#include "core/fmt.h"
#include "core/strconv.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "provider/file/file.h"
#include "supervisor/instance/instance.h"
#include "tethra/conn.h"
#include "tethra_http/http.h"

namespace ks::service::command::fetchlog {

namespace file = provider::file;

namespace {

constexpr const char* kName = "fetchlog";

// The open log file as an upload's source, from its read position on; closing it closes the file.
class fileReader final : public tethra::Reader {
 public:
  explicit fileReader(std::shared_ptr<file::File> f) : f_(std::move(f)) {}
  ~fileReader() override { Close(); }
  core::Result<size_t> Read(void* buf, size_t n) override {
    if (!f_) return {0, tethra::ErrEOF};
    if (n == 0) return {0, {}};
    auto [got, err] = f_->Read(buf, n);
    if (got > 0) return {got, {}};
    if (!err || err.Is(file::ErrEOF)) return {0, tethra::ErrEOF};
    return {0, err};
  }
  core::Error Close() override {
    if (!f_) return {};
    core::Error err = f_->Close();
    f_.reset();
    return err;
  }

 private:
  std::shared_ptr<file::File> f_;
};

// A name that a path join would take somewhere else than the log directory.
bool escapesDir(const std::string& agent) {
  return agent.empty() || agent.find('/') != std::string::npos || agent.find('\\') != std::string::npos ||
         agent.find("..") != std::string::npos;
}

}  // namespace

int64_t tailStart(int64_t size, uint64_t count) {
  if (size <= 0) return 0;
  if (count >= static_cast<uint64_t>(size)) return 0;
  return size - static_cast<int64_t>(count);
}

Failure Run(uint64_t host, const std::string& agent, const std::vector<std::string>& args,
            const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg) {
  if (args.size() != 1 && args.size() != 2) return core::Errorf("invalid number of arguments (%d) for %s", args.size(), kName);
  auto [count, cerr] = core::ParseUint(args[0], 10, 64);
  if (cerr) return Failf("invalid number of bytes for %s: %s", kName, Given(args[0]));
  uint64_t id = 0;
  if (args.size() == 2) {
    auto [v, ierr] = core::ParseUint(args[1], 10, 64);
    if (ierr) return Failf("invalid id for %s: %s", kName, Given(args[1]));
    id = v;
  }
  if (escapesDir(agent)) return Failf("invalid agent for %s: %s", kName, Given(agent));

  std::string dir = cfg.LogDir();
  if (agent != cfg.AppName()) {
    auto answer = provider::api::AgentsAPI->GetCurrentConfig(host, agent);
    if (answer.err) return core::Errorf("can't get config for %s(%d): %s", agent, host, answer.err);
    if (auto it = answer.value.find("log-dir"); it != answer.value.end()) dir = it->second;
  }
  const bool osAgent = super ? super->IsOsAgent(agent) : agent == cfg.AppName();
  const std::string path = supervisor::instance::AgentLogFile(dir, agent, host, osAgent);

  // Never through a link, and only a regular file of this user or the superuser that no one else
  // may write, in a private directory: what another user plants at the name is refused, not sent.
  // The path and the system's words about it (which name it again) may hold the API's directory:
  // a long one keeps its ends, the file's name and the system's reason.
  auto [f, oerr] = file::OpenOwned(path);
  if (oerr) return Failf("error opening %s: %s", GivenEnds(path), GivenEnds(oerr.message()));
  auto source = std::make_unique<fileReader>(f);
  auto [info, serr] = f->Stat();
  if (serr) return core::Errorf("can't get log file size: %s", serr);
  if (auto [pos, err] = f->Seek(tailStart(info.size, count), 0); err) {
    log::Warnf("can't seek to %d (%s); retrying from origin", count, err);
    f->Seek(0, 0);
  }
  log::Printf("sending log for %s(%d); %d bytes; id %d", agent, host, count, id);
  if (core::Error err = provider::api::AgentsAPI->SendLog(host, agent, id, std::move(source)).err) {
    return core::Errorf("unable to send log: %s", err);
  }
  return {};
}

}  // namespace ks::service::command::fetchlog
