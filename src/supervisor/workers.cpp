#include "supervisor/workers.h"

#include <utility>

#include "core/panic.h"

namespace ks::supervisor {

Workers::Workers() : s_(std::make_shared<shared>()) {}

Workers::~Workers() { s_->jobs.Close(); }

core::Error Workers::Run(std::function<void()> job) {
  // A hand-over: taken only by a worker that waits for it.
  if (s_->jobs.TrySend(job)) return {};
  return core::TrySpawnDetached([s = s_, job = std::move(job)]() mutable { work(s, std::move(job)); });
}

void Workers::work(const std::shared_ptr<shared>& s, std::function<void()> job) {
  for (;;) {
    job();
    // Dropped before the wait: what the job holds (its supervisor) is not kept by an idle worker.
    job = nullptr;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (s->waiting >= kKeptIdle) return;
      ++s->waiting;
    }
    std::optional<std::function<void()>> next = s->jobs.Recv();
    {
      std::lock_guard<std::mutex> lock(s->mu);
      --s->waiting;
    }
    if (!next) return;  // the workers were dropped
    job = std::move(*next);
  }
}

}  // namespace ks::supervisor
