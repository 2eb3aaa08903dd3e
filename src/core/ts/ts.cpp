/*
 * Times become whole-second stamps, and a stamp can be moved by an offset taken from an MD5 hash,
 * so equal inputs give equal results. The ticker runs a thread that turns times from an inner
 * ticker into stamps for ticks_. Stop halts the inner ticker, hands the thread a token through
 * quit_ and joins it.
 */
#include "core/ts/ts.h"

#include "core/hash.h"
#include "core/panic.h"

namespace ks::ts {

core::Hook<std::unique_ptr<timeutil::Ticker>(core::Duration)> newTickerHook(timeutil::NewTicker);

Ts FromTime(core::Time t) {
  int64_t ns = core::UnixNano(t);
  int64_t s = ns / 1'000'000'000;
  // Division rounds toward zero, so times before the epoch need one less: -1 ns belongs to second
  // -1, not 0.
  if (ns % 1'000'000'000 < 0) --s;
  return static_cast<Ts>(static_cast<uint64_t>(s));
}

Ts Now() { return FromTime(core::Now()); }

Ts RandomlyWithin(Ts t, uint32_t d, const std::vector<uint32_t>& salt) {
  if (d == 0) core::ThrowPanic("integer divide by zero");
  // For t = 125 and d = 60 the start is 120 and the result lies from 120 to 179.
  return RandomlyWithinNext(t - t % d, d, salt);
}

Ts RandomlyWithinNext(Ts t, uint32_t d, const std::vector<uint32_t>& salt) {
  if (d == 0) core::ThrowPanic("integer divide by zero");
  uint32_t v = salt.empty() ? t : t + salt[0];
  // High byte first, so that the hash does not depend on the machine's byte order.
  const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  core::Md5Digest md = core::Md5(std::string_view(bytes, 4));
  uint32_t h = uint32_t(md[0]) << 24 | uint32_t(md[1]) << 16 | uint32_t(md[2]) << 8 | uint32_t(md[3]);
  return t + h % d;
}

namespace {

class TsTicker : public Ticker {
 public:
  explicit TsTicker(core::Duration period) : inner_(newTickerHook(period)), ticks_(1) {}
  core::Error Start() {
    auto [t, err] = core::TrySpawn([this] { Run(); });
    thread_ = std::move(t);
    return err;
  }
  ~TsTicker() override {
    // Run uses the members, so its thread must be joined before they are destroyed.
    if (thread_.joinable()) Stop();
  }

  const core::Chan<Ts>& C() const override { return ticks_; }

  void Stop() override {
    if (!thread_.joinable()) return;
    inner_->Stop();
    quit_.Send(true);  // hand-over: once taken, no further tick enters ticks_
    quit_.Close();
    thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      std::optional<core::Time> tick;
      std::optional<bool> token;
      int which = core::Select(core::RecvCase(inner_->C(), &tick), core::RecvCase(quit_, &token));
      if (which == 1) return;
      if (tick) ticks_.TrySend(FromTime(*tick));
    }
  }

  std::unique_ptr<timeutil::Ticker> inner_;
  core::Chan<Ts> ticks_;
  core::Chan<bool> quit_;
  std::thread thread_;
};

}  // namespace

core::Result<std::unique_ptr<Ticker>> NewTicker(core::Duration period) {
  if (period <= core::Duration::zero()) core::ThrowPanic("non-positive interval for NewTicker");
  auto ticker = std::make_unique<TsTicker>(period);
  if (core::Error err = ticker->Start()) return {nullptr, err};
  return {std::move(ticker), {}};
}

}  // namespace ks::ts
