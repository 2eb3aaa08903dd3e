#include "supervisor/instance/turns.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/panic.h"
#include "log/log.h"

namespace ks::supervisor::instance {

namespace {

// The queue of the turn threads. What may run next is a list of units in the order they became
// runnable: a step without a lane, or a lane that has jobs and none running (each such lane once).
class turnQueue {
 public:
  void post(std::function<void()> job, const void* lane) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lane) {
      std::deque<std::function<void()>>& jobs = lanes_[lane];
      jobs.push_back(std::move(job));
      if (jobs.size() == 1 && busy_.count(lane) == 0) ready_.push_back({lane, nullptr});
    } else {
      ready_.push_back({nullptr, std::move(job)});
    }
    wakeOrSpawn();
  }

 private:
  struct unit {
    const void* lane;
    std::function<void()> job;  // a step's; empty for a lane
  };

  // With mu_ held: a thread for the ready units, an idle one woken or a new one started (while
  // there are fewer than kTurnThreads). A refused thread is asked for again in a second (the threads
  // that run may all be held up).
  void wakeOrSpawn() {
    if (idle_ > 0) {
      wake_.notify_one();
      return;
    }
    if (threads_ >= kTurnThreads) return;
    if (core::Error err = core::TrySpawnDetached([this] { work(); })) {
      if (err.message() != refusalSaid_) {
        refusalSaid_ = err.message();
        log::Warnf("instance managers wait for a thread: %s; trying again every second", err);
      }
      if (!retryArmed_) {
        retryArmed_ = true;
        core::SystemClock().Schedule(std::chrono::seconds(1), [this] {
          std::lock_guard<std::mutex> lock(mu_);
          retryArmed_ = false;
          if (!ready_.empty() && idle_ == 0) wakeOrSpawn();
        });
      }
      return;
    }
    ++threads_;
    refusalSaid_.clear();
  }

  // A turn thread: runs the ready units, and waits for more when there are none. It is kept for
  // good: the few there are cost little, and a host whose tasks have run out (a limit on tasks that
  // the agents have filled) could not give them again.
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (ready_.empty()) {
        ++idle_;
        wake_.wait(lock, [this] { return !ready_.empty(); });
        --idle_;
        continue;
      }
      unit u = std::move(ready_.front());
      ready_.pop_front();
      if (u.lane) {
        std::deque<std::function<void()>>& jobs = lanes_[u.lane];
        u.job = std::move(jobs.front());
        jobs.pop_front();
        busy_.insert(u.lane);
      }
      lock.unlock();
      u.job();
      u.job = nullptr;  // what the job held goes before the lock is taken again
      lock.lock();
      if (!u.lane) continue;
      busy_.erase(u.lane);
      auto jobs = lanes_.find(u.lane);
      if (jobs->second.empty()) {
        lanes_.erase(jobs);
      } else {
        ready_.push_back({u.lane, nullptr});
      }
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<unit> ready_;
  // The jobs waiting in each lane (a lane with none waiting is not kept), and the lanes whose job
  // runs now.
  std::map<const void*, std::deque<std::function<void()>>> lanes_;
  std::set<const void*> busy_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool retryArmed_ = false;
  std::string refusalSaid_;
};

turnQueue& theQueue() {
  static turnQueue* q = new turnQueue();  // never destroyed: its threads may outlive main
  return *q;
}

}  // namespace

void PostTurn(std::function<void()> job, const void* lane) { theQueue().post(std::move(job), lane); }

}  // namespace ks::supervisor::instance
