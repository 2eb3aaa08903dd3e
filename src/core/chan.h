// Channels: typed queues between threads, with close, blocking and non-blocking operations and a
// select over several cases.
//
// A Chan<T> is a handle: copies refer to the same channel, which lives as long as any handle.
// Capacity 0 is a hand-over (a send waits until a receiver takes the value); capacity N > 0 is a
// queue of N slots. Closing wakes every waiter: receivers drain what is queued and then see the
// channel closed; a send on a closed channel, and a second Close, panic (as programming errors).
// Values must move without throwing (checked when a channel is made).
//
// Latch is a close-once signal (quit, done, stop): Close may be called any number of times, and a
// closed Latch is ready for every receiver forever.
//
// All operations may be called from any thread. No lost wake-ups: a value sent or a close made
// while a receiver or select waits wakes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace ks::core {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a non-blocking receive found.
enum class RecvStatus { kValue, kEmpty, kClosed };

template <class T>
struct TryRecvResult {
  RecvStatus status;
  std::optional<T> value;  // set when status is kValue
};

template <class T>
class Chan;
class Latch;
template <class T>
class RecvCase;
template <class T>
class SendCase;
template <class T>
class Offer;

namespace detail {

struct Waiter;
class ChanCore;

// One case of a select, with the type erased. While the select waits, the case itself is the
// entry in its channel's queue of waiting senders or receivers; those fields belong to the
// channel's lock.
struct SelectCase {
  ChanCore* core = nullptr;  // null: the nil channel, never ready
  bool send = false;
  void* value = nullptr;  // send: the T to move from; receive: the std::optional<T> to fill, or null
  // Waiting state.
  Waiter* waiter = nullptr;
  int index = 0;
  bool closed = false;  // completed by Close rather than by a transfer
  SelectCase* prev = nullptr;
  SelectCase* next = nullptr;
  void* queue = nullptr;  // the queue holding this case, null when not queued
};

enum class SelectMode { kBlock, kUntil, kPoll };

// Runs a select over cases[0..n); returns the index of the case carried out, or -1.
int SelectImpl(SelectCase* cases, int n, SelectMode mode, SteadyTime deadline);

// The shared, untyped part of a channel: lock, closed flag, queues of waiters, and the ring's
// bookkeeping. The typed part (ChanState<T>) holds the ring and moves values; its hooks run under
// the channel's lock.
class ChanCore {
 public:
  explicit ChanCore(std::size_t capacity);
  virtual ~ChanCore();
  ChanCore(const ChanCore&) = delete;
  ChanCore& operator=(const ChanCore&) = delete;

  // Closes the channel. A second close panics, or with `once` returns false.
  bool Close(bool once);
  bool IsClosed() const;
  std::size_t Len() const;
  std::size_t Cap() const { return cap_; }

  // Moves *src (a T) into ring slot `slot`.
  virtual void Store(std::size_t slot, void* src) = 0;
  // Moves the value of ring slot `slot` into *dst (a std::optional<T>, or null: dropped).
  virtual void Take(std::size_t slot, void* dst) = 0;
  // Moves *src (a T) into *dst (a std::optional<T>, or null: dropped); a null src empties *dst.
  virtual void Hand(void* src, void* dst) = 0;

 private:
  friend struct ChanOps;
  struct Sync;
  std::unique_ptr<Sync> sync_;
  const std::size_t cap_;
};

// Values are moved under the channel's lock, where a throwing move could not be undone.
template <class T>
class ChanState final : public ChanCore {
  static_assert(std::is_nothrow_move_constructible_v<T>, "channel values must move without throwing");

 public:
  explicit ChanState(std::size_t capacity) : ChanCore(capacity), ring_(capacity) {}
  void Store(std::size_t slot, void* src) override {
    ring_[slot].emplace(std::move(*static_cast<T*>(src)));
  }
  void Take(std::size_t slot, void* dst) override {
    if (dst != nullptr) static_cast<std::optional<T>*>(dst)->emplace(std::move(*ring_[slot]));
    ring_[slot].reset();
  }
  void Hand(void* src, void* dst) override {
    auto* out = static_cast<std::optional<T>*>(dst);
    if (out == nullptr) return;
    if (src == nullptr) {
      out->reset();
    } else {
      out->emplace(std::move(*static_cast<T*>(src)));
    }
  }

 private:
  std::vector<std::optional<T>> ring_;
};

std::shared_ptr<ChanCore> NewSignal();
[[noreturn]] void PanicCloseNil();

// An offer's send: true when *value went at once (to a waiting receiver or a free slot); else the
// case c, with its waiter (made here, in *waiter), waits among the channel's senders.
bool PostOffer(ChanCore* ch, SelectCase* c, void* value, std::shared_ptr<Waiter>* waiter,
               std::function<void()> taken);
// Takes the waiting case c out; false when it is no longer waiting.
bool WithdrawOffer(ChanCore* ch, SelectCase* c);

struct CaseAccess {
  template <class C>
  static SelectCase Erase(C& c) {
    return c.Erase();
  }
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0);

  // The nil channel: never ready in a select; Send and Recv on it block forever, Close panics.
  // Use it for a case that is switched off ("no active source").
  static Chan Nil();
  bool IsNil() const;

  // Blocks until the value is taken (capacity 0) or queued. Panics on a closed channel, also
  // when the channel is closed while the send waits.
  void Send(T value) const;

  // Sends without waiting: false when no receiver waits (capacity 0) or the queue is full.
  // Panics on a closed channel.
  bool TrySend(T value) const;

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() const;

  // Receives without waiting.
  TryRecvResult<T> TryRecv() const;

  // Receives, waiting until the deadline at most: kEmpty when the deadline passed first.
  TryRecvResult<T> RecvUntil(SteadyTime deadline) const;

  // Closes the channel. Panics when it is already closed.
  void Close() const;

  bool IsClosed() const;
  std::size_t Len() const;
  std::size_t Cap() const;

  // Identity: two handles of one channel compare equal.
  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  friend class RecvCase<T>;
  friend class SendCase<T>;
  friend class Offer<T>;
  struct NilTag {};
  explicit Chan(NilTag) {}

  std::shared_ptr<detail::ChanState<T>> state_;
};

// A close-once signal.
class Latch {
 public:
  Latch();
  // Closes the signal; later calls do nothing. Returns true for the call that closed it.
  bool Close() const;
  bool IsClosed() const;
  // Blocks until closed.
  void Wait() const;
  // Waits until closed or the deadline; returns whether it is closed.
  bool WaitUntil(SteadyTime deadline) const;
  friend bool operator==(const Latch& a, const Latch& b) { return a.state_ == b.state_; }

 private:
  friend class RecvCase<Latch>;
  std::shared_ptr<detail::ChanCore> state_;
};

// Select: waits until one of its cases can proceed, carries it out, and returns its index in the
// order given. When several are ready, one of them is chosen at random (as fair as a select
// should be). With a deadline, returns -1 when it passes first; TrySelect returns -1 at once when
// no case is ready (a select with a default branch).
//
//   std::optional<Ts> tick;   // set to the value, or left empty when the channel was closed
//   bool closed = false;
//   switch (Select(RecvCase(ticks, &tick), RecvCase(quit), SendCase(out, v))) { ... }
//
// A receive case on a closed channel is ready: it leaves *out empty. A Latch case is ready once
// the latch is closed. A send case on a closed channel panics when chosen.
//
// Every receive case's *out is emptied when the select starts (on the calling thread: a value's
// destructor never runs under a channel's lock), so afterwards only the chosen case's may hold a
// value. A case holds its channel alive; the value of a send case is moved out only when that
// case is the one carried out.
template <class T>
class RecvCase {
 public:
  RecvCase(const Chan<T>& ch, std::type_identity_t<std::optional<T>>* out = nullptr)
      : state_(ch.state_), out_(out) {}

 private:
  friend struct detail::CaseAccess;
  detail::SelectCase Erase() const {
    if (out_ != nullptr) out_->reset();
    detail::SelectCase c;
    c.core = state_.get();
    c.value = out_;
    return c;
  }
  std::shared_ptr<detail::ChanState<T>> state_;
  std::optional<T>* out_;
};

template <>
class RecvCase<Latch> {
 public:
  RecvCase(const Latch& latch) : state_(latch.state_) {}

 private:
  friend struct detail::CaseAccess;
  detail::SelectCase Erase() const {
    detail::SelectCase c;
    c.core = state_.get();
    return c;
  }
  std::shared_ptr<detail::ChanCore> state_;
};

RecvCase(const Latch&) -> RecvCase<Latch>;

template <class T>
class SendCase {
 public:
  SendCase(const Chan<T>& ch, std::type_identity_t<T> value)
      : state_(ch.state_), value_(std::move(value)) {}

 private:
  friend struct detail::CaseAccess;
  detail::SelectCase Erase() {
    detail::SelectCase c;
    c.core = state_.get();
    c.send = true;
    c.value = &value_;
    return c;
  }
  std::shared_ptr<detail::ChanState<T>> state_;
  T value_;
};

// A send that waits without a thread: the value waits among the channel's senders, as a blocked
// Send would, until a receiver takes it (or, on a channel with slots, a slot frees); then `taken`
// runs, on the receiver's thread, under the channel's lock: it must be short, must not wait, and
// must use no channel. A value that a waiting receiver or a free slot takes at once does not wait:
// TakenAtOnce is then true and `taken` never runs. A Close while the value waits drops it (and
// `taken` does not run). Withdraw takes back a value still waiting; once it (or the destructor,
// which withdraws) returns, `taken` is not running and will not run. The channel must be open
// (a panic otherwise) and must not be nil.
template <class T>
class Offer {
 public:
  Offer(const Chan<T>& ch, T value, std::function<void()> taken) : state_(ch.state_), value_(std::move(value)) {
    takenAtOnce_ = detail::PostOffer(state_.get(), &case_, &value_, &waiter_, std::move(taken));
  }
  ~Offer() { Withdraw(); }
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

  bool TakenAtOnce() const { return takenAtOnce_; }
  // True when the value was still waiting (it is then not sent).
  bool Withdraw() { return !takenAtOnce_ && detail::WithdrawOffer(state_.get(), &case_); }

 private:
  std::shared_ptr<detail::ChanState<T>> state_;
  T value_;
  detail::SelectCase case_;
  std::shared_ptr<detail::Waiter> waiter_;
  bool takenAtOnce_ = false;
};

namespace detail {
template <class... Cases>
int RunSelect(SelectMode mode, SteadyTime deadline, Cases&... cases) {
  SelectCase erased[sizeof...(Cases) + 1] = {CaseAccess::Erase(cases)...};
  return SelectImpl(erased, static_cast<int>(sizeof...(Cases)), mode, deadline);
}
}  // namespace detail

template <class... Cases>
int Select(Cases&&... cases) {
  return detail::RunSelect(detail::SelectMode::kBlock, SteadyTime{}, cases...);
}
template <class... Cases>
int SelectUntil(SteadyTime deadline, Cases&&... cases) {
  return detail::RunSelect(detail::SelectMode::kUntil, deadline, cases...);
}
template <class... Cases>
int TrySelect(Cases&&... cases) {
  return detail::RunSelect(detail::SelectMode::kPoll, SteadyTime{}, cases...);
}

// --- Chan<T> ---------------------------------------------------------------------------------

template <class T>
Chan<T>::Chan(std::size_t capacity) : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

template <class T>
Chan<T> Chan<T>::Nil() {
  return Chan(NilTag{});
}

template <class T>
bool Chan<T>::IsNil() const {
  return state_ == nullptr;
}

template <class T>
void Chan<T>::Send(T value) const {
  Select(SendCase<T>(*this, std::move(value)));
}

template <class T>
bool Chan<T>::TrySend(T value) const {
  return TrySelect(SendCase<T>(*this, std::move(value))) == 0;
}

template <class T>
std::optional<T> Chan<T>::Recv() const {
  std::optional<T> out;
  Select(RecvCase<T>(*this, &out));
  return out;
}

template <class T>
TryRecvResult<T> Chan<T>::TryRecv() const {
  std::optional<T> out;
  if (TrySelect(RecvCase<T>(*this, &out)) < 0) return {RecvStatus::kEmpty, std::nullopt};
  if (!out) return {RecvStatus::kClosed, std::nullopt};
  return {RecvStatus::kValue, std::move(out)};
}

template <class T>
TryRecvResult<T> Chan<T>::RecvUntil(SteadyTime deadline) const {
  std::optional<T> out;
  if (SelectUntil(deadline, RecvCase<T>(*this, &out)) < 0) return {RecvStatus::kEmpty, std::nullopt};
  if (!out) return {RecvStatus::kClosed, std::nullopt};
  return {RecvStatus::kValue, std::move(out)};
}

template <class T>
void Chan<T>::Close() const {
  if (state_ == nullptr) detail::PanicCloseNil();
  state_->Close(false);
}

template <class T>
bool Chan<T>::IsClosed() const {
  return state_ != nullptr && state_->IsClosed();
}

template <class T>
std::size_t Chan<T>::Len() const {
  return state_ == nullptr ? 0 : state_->Len();
}

template <class T>
std::size_t Chan<T>::Cap() const {
  return state_ == nullptr ? 0 : state_->Cap();
}

}  // namespace ks::core
