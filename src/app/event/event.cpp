// The synchronous and the queued event senders.
#include "app/event/event.h"

#include <chrono>
#include <mutex>

#include "core/chan.h"
#include "core/clock.h"
#include "core/panic.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace ks::app::event {

namespace {

using EventPtr = std::shared_ptr<apiclient::Event>;

core::Error post(apiclient::Event* e) { return provider::api::EventsAPI->Create(e).err; }

class sender final : public Sender {
 public:
  std::string Send(uint64_t host, const std::string& eventType, const std::string& level,
                   const std::string& message) override {
    apiclient::Event e = buildEvent(host, eventType, level, message);
    if (core::Error err = post(&e)) {
      log::Warnf("failed to send '%s' event (%s): %s", eventType, message, err);
      return "";
    }
    return e.UUID;
  }
};

class asyncSender final : public Sender {
 public:
  explicit asyncSender(core::Chan<EventPtr> evtCh) : evtCh_(std::move(evtCh)) {}

  std::string Send(uint64_t host, const std::string& eventType, const std::string& level,
                   const std::string& message) override {
    auto e = std::make_shared<apiclient::Event>(buildEvent(host, eventType, level, message));
    std::string id = e->UUID;
    if (!evtCh_.TrySend(std::move(e))) {
      log::Warnf("failed to queue '%s' event (%s)", eventType, message);
      return "";
    }
    startDrain();
    return id;
  }

  // The sender thread starts with the first event; one that cannot start then is tried again with
  // the next, the events waiting in the queue meanwhile.
  void startDrain() {
    std::lock_guard<std::mutex> lock(mu_);
    if (draining_) return;
    if (core::Error err = core::TrySpawnDetached([ch = evtCh_] { drain(ch); })) {
      log::Warnf("events wait in the queue: %s", err);
      return;
    }
    draining_ = true;
  }

  // The sender thread's loop; the queue is never closed.
  static void drain(core::Chan<EventPtr> evtCh) {
    while (std::optional<EventPtr> e = evtCh.Recv()) {
      if (core::Error err = post(e->get())) {
        log::Warnf("failed to async-send '%s' event (%s): %s", (*e)->Type, (*e)->Message, err);
      }
    }
  }

 private:
  core::Chan<EventPtr> evtCh_;
  std::mutex mu_;
  bool draining_ = false;
};

sender syncSender;

}  // namespace

apiclient::Event buildEvent(uint64_t host, const std::string& eventType, const std::string& level,
                            const std::string& message) {
  apiclient::Event e;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(core::Now().time_since_epoch()).count();
  e.Start = static_cast<apiclient::Ts>(static_cast<uint64_t>(secs));
  e.UUID = uuid::Rand();
  e.Host = host;
  e.Type = eventType;
  e.Level = level;
  e.Message = message;
  return e;
}

std::unique_ptr<Sender> makeAsyncSender(size_t slots) {
  return std::make_unique<asyncSender>(core::Chan<EventPtr>(slots));
}

std::string Send(uint64_t host, const std::string& eventType, const std::string& level, const std::string& message) {
  return syncSender.Send(host, eventType, level, message);
}

std::string SendFireAndForget(uint64_t host, const std::string& eventType, const std::string& level,
                              const std::string& message) {
  // Made at first use rather than at load: a thread started before main would forbid start-up's
  // hook settings.
  static Sender* const fireAndForgetSender = makeAsyncSender(10).release();
  return fireAndForgetSender->Send(host, eventType, level, message);
}

}  // namespace ks::app::event
