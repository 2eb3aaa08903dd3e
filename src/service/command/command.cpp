/*
 * Feeds queued API commands through a fixed table of functions on one detached thread. Notify puts
 * the host and agent into a channel; commandLoop takes each pair out, asks the API for the
 * commands and passes them to run, which gets the text's answer from result and reports it. Start,
 * Stop and the retry in Notify share quitCh_ and wanted_ under mu_, so at most one loop is
 * current. The loop works with the supervisor it was given at its start, which is why
 * SetSupervisor has to come first.
 */
#include "service/command/command.h"

#include <mutex>
#include <optional>

#include "core/chan.h"
#include "core/panic.h"
#include "core/strings.h"
#include "log/log.h"
#include "provider/api/api.h"
#include "service/command/fetchlog.h"
#include "service/command/killproc.h"
#include "service/command/sampling.h"
#include "service/command/shutdown.h"
#include "service/command/stacktrace.h"

namespace ks::service::command {

namespace api = provider::api;

const std::map<std::string, CommandFunc>& Commands() {
  // Built on the first call and constant from then on, so the returned reference and iterators
  // into it stay valid without a lock.
  static const std::map<std::string, CommandFunc> table{
      {"fetchlog", fetchlog::Run},   {"killproc", killproc::Run},     {"sampling", sampling::Run},
      {"shutdown", shutdown::Run}, {"stacktrace", stacktrace::Run},
  };
  return table;
}

namespace {

// The longest command text that is split and run.
constexpr size_t kMaxCommandBytes = 64 << 10;

// The result of the command text: run through the table, or why it was not.
std::string result(uint64_t host, const std::string& agent, const std::string& text,
                   const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg) {
  // Checked before Fields, which would otherwise copy an oversized text piece by piece.
  if (text.size() > kMaxCommandBytes) {
    const std::string refused = core::Sprintf("command too long: %d bytes, at most %d", text.size(), kMaxCommandBytes);
    log::Warnf("%s", refused);
    return refused;
  }
  std::vector<std::string> fields = core::Fields(text);
  if (fields.empty()) {
    log::Debug("empty command received");
    return "empty command";
  }
  const auto& table = Commands();
  auto it = table.find(fields[0]);
  if (it == table.end()) {
    log::Warnf("unknown command: %.200q", fields[0]);
    return "unknown command";
  }
  // The name itself is left out: "fetchlog 4096 7" calls fetchlog::Run with {"4096", "7"}.
  const std::vector<std::string> args(fields.begin() + 1, fields.end());
  // A Failure converts to true when it holds an error. The log gets the quoted form, the API the
  // plain one.
  if (Failure err = it->second(host, agent, args, super, cfg)) {
    log::Warnln("command failed:", err.shown());
    return err.message();
  }
  log::Print("command finished successfully");
  return "";
}

}  // namespace

void run(uint64_t host, const std::string& agent, apiclient::Command cmd,
         const std::shared_ptr<supervisor::Supervisor>& super, const Config& cfg) {
  // %.200q shows 200 runes at most: 800 bytes of a text that may be 64 MiB are all it reads.
  log::Printf("command for %s(%d): %.200q", agent, host, std::string_view(cmd.Command).substr(0, 800));
  // An empty Result is how success is reported; each refusal and failure has a text.
  cmd.Result = result(host, agent, cmd.Command, super, cfg);
  // A failed report is only logged. The command has already run by then, and the loop goes on with
  // the next one.
  if (core::Error err = api::AgentsAPI->UpdateCommand(host, agent, cmd).err) log::Warnf("can't update command: %s", err);
}

namespace {

struct cmdEvent {
  uint64_t agentHostID = 0;
  std::string agent;
};

struct token {};

class commandService final : public CommandService, public std::enable_shared_from_this<commandService> {
 public:
  explicit commandService(std::shared_ptr<Config> cfg) : eventCh_(10), cfg_(std::move(cfg)) {}

  void Init() override { log::Debug("initializing commands service"); }

  void Notify(uint64_t host, const std::string& agent) override {
    if (!eventCh_.TrySend(cmdEvent{host, agent})) log::Warnf("unable to notify command for %s(%d)", agent, host);
    // A loop that could not start when the service started is tried again with each notice; the
    // notices wait in the queue.
    std::lock_guard<std::mutex> lock(mu_);
    // wanted_ without quitCh_ means that the last attempt to start the thread failed. After Stop
    // wanted_ is false, so a notice alone does not bring the loop back.
    if (wanted_ && !quitCh_) startLoop();
  }

  void SetSupervisor(std::shared_ptr<supervisor::Supervisor> super) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A loop already running keeps its own copy; the new supervisor is used from the next
    // startLoop on.
    super_ = std::move(super);
  }

  void Start() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (quitCh_) return;
    log::Debug("starting commands service");
    wanted_ = true;
    startLoop();
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    wanted_ = false;
    if (!quitCh_) return;
    // The channel has no buffer, so Send returns only once the loop receives, which it does
    // between notices. Called on the command thread itself, this would wait for its own receiver
    // forever.
    quitCh_->Send(token{});
    quitCh_->Close();
    quitCh_.reset();
    log::Debug("commands service stopped");
  }

 private:
  void commandLoop(core::Chan<token> quit, std::shared_ptr<supervisor::Supervisor> super) {
    for (;;) {
      std::optional<cmdEvent> ev;
      // Select gives the index of the case that was served: 0 is a notice, 1 the quit signal.
      if (core::Select(core::RecvCase(eventCh_, &ev), core::RecvCase(quit)) == 1) return;
      if (!ev) continue;
      // The notice carries no command, only whom to ask for, so one notice can bring several
      // commands or none.
      auto [cmds, resp, err] = api::AgentsAPI->ListCommands(ev->agentHostID, ev->agent);
      if (err) {
        log::Warnf("error fetching commands for %s(%d): %v", ev->agent, ev->agentHostID, err);
        continue;
      }
      for (apiclient::Command& c : cmds) run(ev->agentHostID, ev->agent, std::move(c), super, *cfg_);
    }
  }

  // Under mu_.
  void startLoop() {
    core::Chan<token> quit(0);
    // self keeps the service alive for as long as the detached thread uses its members.
    if (core::Error err = core::TrySpawnDetached(
            [self = shared_from_this(), quit, super = super_] { self->commandLoop(quit, super); })) {
      log::Warnf("commands service not started: %s", err);
      return;
    }
    // Set only after the thread has started: a failed start leaves it empty, which is what Notify
    // looks for and what spares Stop a Send without a receiver.
    quitCh_ = quit;
  }

  core::Chan<cmdEvent> eventCh_;
  const std::shared_ptr<Config> cfg_;
  std::shared_ptr<supervisor::Supervisor> super_;
  // Present while the loop runs.
  std::optional<core::Chan<token>> quitCh_;
  // Between Start and Stop.
  bool wanted_ = false;
  // Guards super_, quitCh_ and wanted_. The event channel is used without it.
  std::mutex mu_;
};

}  // namespace

core::Hook<std::shared_ptr<CommandService>(std::shared_ptr<Config>)> NewCommandSvc(
    [](std::shared_ptr<Config> cfg) -> std::shared_ptr<CommandService> {
      return std::make_shared<commandService>(std::move(cfg));
    });

}  // namespace ks::service::command
