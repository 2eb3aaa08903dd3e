// The aligned multi-subscriber ticker: one periodic ticker whose ticks fall at fixed positions of
// the clock, feeding any number of named subscriptions, each with its own period (in ticks) and
// phase.
//
// A subscription receives tick times through a queue of one slot that always holds the newest
// undelivered tick: a tick that finds the previous one still waiting replaces it, and the
// replaced one is counted as dropped, for the subscription and for the ticker. Delivering never
// blocks, so a slow subscriber delays neither the ticker nor the others.
//
// Every operation of both interfaces takes the ticker's one lock, except Subscriber::Name; the
// queues are read without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chan.h"
#include "core/clock.h"

namespace ks::cadencer {

class Subscriber;

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks dropped over all subscribers.
  virtual int64_t Dropped() = 0;
  // Each subscriber's dropped count by name, plus "ticker" with the total (written last, so it
  // shadows a subscriber of that name).
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // As Subscribe, but the new subscriber's queue is closed at once.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and no subscriber entry is left.
  virtual core::Latch FinishCh() = 0;
  // Whether an entry exists under the name (also for a closed, nuked or dry subscriber).
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticks, closes the stop signal and then every queue. Later calls do nothing.
  virtual void Stop() = 0;
  virtual core::Latch StopCh() = 0;
  virtual bool Stopped() = 0;
  // Adds a subscriber of period 1, not started, under the name. One already there is replaced:
  // its queue is closed, it gives up the name (its Unsubscribe no longer touches the entry), and
  // its dropped count carries over. On a stopped ticker the new queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscriber started (only started subscribers receive ticks) and returns its queue,
  // the same one on every call. The queue is closed when the subscription ends.
  virtual core::Chan<core::Time> C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue; the name stays taken.
  virtual void Nuke() = 0;
  // For 1 <= pct <= 99: closes the queue when the subscriber loses a tick while fewer than
  // 100 - pct percent of its last 32 recorded outcomes were taken ticks (a run of losses counts
  // as one outcome). Any other pct turns the rule off. Starts a fresh history either way.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every n-th tick from now on: phase 0 makes the next delivery come n ticks later,
  // phase n - 1 (or any phase outside 0..n-1) at the next tick. n below 1 stops deliveries. When
  // the period changes, a tick waiting in the queue is taken out (and then the next delivery
  // comes one tick sooner).
  virtual void SetPeriod(int n, int phase) = 0;
  // Gives up the name (when it still holds it) and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

// Starts a ticker of the period (positive: a panic otherwise) on the current clock's timer and
// returns at once: the ticks are delivered by the clock's calls (with a FakeClock, on the thread
// that advances it), one timer set at a time. An offset of 0 or more first waits for the instant
// whose nanoseconds since the Unix epoch, modulo the period, equal the offset; a negative offset
// does not align. The first tick comes one period after that. Destroying the ticker stops it; the
// clock must outlive the ticker.
std::unique_ptr<Ticker> New(core::Duration period, core::Duration offset);

}  // namespace ks::cadencer
