// Threads for the supervisor's jobs that must not run on its main loop (the agent-list reads, an
// update's download phase and its downloads), kept between jobs: a poll that changes nothing
// makes no thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/chan.h"
#include "core/error.h"

namespace ks::supervisor {

// A job runs at once: on a worker that waits for one, or on a new worker. A worker that has
// finished its job waits for the next unless kKeptIdle others already wait (those are kept, the
// others end). Two are kept: a job handed over while the worker of the one before it is still
// finishing (a poll's update check, which follows at once on its agent-list read) finds the
// other, and needs no new thread (which a host out of tasks would refuse at poll after poll).
// Safe from any thread. A job that finds no waiting worker when no new one can start does not
// run: Run returns the error.
class Workers {
 public:
  static constexpr int kKeptIdle = 2;

  Workers();
  // Lets the waiting worker end; jobs under way run to their end.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  core::Error Run(std::function<void()> job);

 private:
  struct shared {
    core::Chan<std::function<void()>> jobs{0};
    std::mutex mu;
    int waiting = 0;
  };
  static void work(const std::shared_ptr<shared>& s, std::function<void()> job);

  const std::shared_ptr<shared> s_;
};

}  // namespace ks::supervisor
