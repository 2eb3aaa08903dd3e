/*
 * Exercises Dial and the connections it returns over real loopback sockets: the choice between a
 * plain connection and the toConn wrapper, error texts, name lookup, cancellation and deadlines. A
 * typical test opens a Listener, dials its address and talks to the accepted end. What real time
 * or a real network would make unsteady is replaced while a test runs: HeldUptime stands still for
 * the wrapper's deadlines, and resolveHook answers for the name lookup. The connection counters
 * belong to the whole process, so tests take a reading first and compare against it.
 */
#include "tethra/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/uptime/uptime.h"
#include "test_server.h"

namespace ks::tethra {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::Listener;
using testing::ReadSome;

// Holds the uptime counter still for the test, so the wrapper's deadlines move only when it says so.
class HeldUptime {
 public:
  // Moves the counter on by one second. The counter is atomic so that a thread using a connection
  // may read it during the change.
  void Tick() { now_.fetch_add(1); }

 private:
  std::atomic<uint32_t> now_{1000};
  // The hook reads now_ through this. Members are destroyed in reverse order, so held_ must stay
  // declared after now_: the override then ends before the counter it reads.
  core::Hook<uint32_t()>::Override held_{uptime::Seconds, [this] { return now_.load(); }};
};

TEST(Dial, PlainConnectionCarriesBytesBothWays) {
  Listener l;
  auto [c, err] = Dial(nullptr, "tcp", l.address(), 5s, 0s);
  ASSERT_FALSE(err) << err.message();
  // An rwTimeout of 0 gives the bare connection, not the wrapper.
  EXPECT_EQ(dynamic_cast<toConn*>(c.get()), nullptr);
  ConnPtr s = l.Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(c->RemoteAddr().String(), l.address());
  // The system chooses the local port, so the expected text is taken from the other end: the
  // peer's remote address is the dialer's local one.
  EXPECT_EQ(c->LocalAddr().String(), s->RemoteAddr().String());
  ASSERT_FALSE(c->Write("ping", 4).err);
  EXPECT_EQ(ReadSome(*s), "ping");
  ASSERT_FALSE(s->Write("pong", 4).err);
  EXPECT_EQ(ReadSome(*c), "pong");
  // The peer has read "ping" by now. Closing a socket with unread input can reset the connection,
  // and the last read would then report something other than the end of the stream.
  ASSERT_FALSE(s->Close());
  char none[1];
  auto [n, eof] = c->Read(none, 0);
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(eof);  // a read of no bytes waits for nothing
  char b;
  EXPECT_TRUE(c->Read(&b, 1).err.Is(ErrEOF));
}

// The limit lies between the two dials: 1ns still counts as no time-out, 2ns brings the wrapper.
TEST(Dial, WrapsAboveOneNanosecond) {
  Listener l;
  auto one = Dial(nullptr, "tcp", l.address(), 5s, 1ns);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(dynamic_cast<toConn*>(one.value.get()), nullptr);
  auto two = Dial(nullptr, "tcp", l.address(), 5s, 2ns);
  ASSERT_FALSE(two.err);
  EXPECT_NE(dynamic_cast<toConn*>(two.value.get()), nullptr);
}

// The period is three quarters of the time-out: 30s gives 22.5s, and 3ns would be 2.25ns.
TEST(Dial, KeepAlivePeriod) {
  EXPECT_EQ(KeepAlivePeriod(1s), 750ms);
  EXPECT_EQ(KeepAlivePeriod(30s), 22500ms);
  EXPECT_EQ(KeepAlivePeriod(3ns), 2ns);  // the fraction of a nanosecond is dropped
}

TEST(Dial, HeadText) {
  core::Time t = core::FromUnixNano(1'700'000'000'000'000'000);
  core::LocalTm tm = core::ToLocal(t);
  // The head shows local time, so the expected digits are computed through ToLocal; a fixed text
  // would hold in one time zone only.
  std::string T = core::Sprintf("%04d%02d%02d%02d%02d%02d", tm.year, tm.month, tm.day, tm.hour, tm.minute, tm.second);
  struct Case {
    int64_t plusNs;
    core::Duration tout;
    std::string want;
  } cases[] = {
      {250'000'000, 1s, "{conn:7 (" + T + ".25) addr:10.0.0.5:9042 tout:1s}"},
      {500'000'000, 1500ms, "{conn:7 (" + T + ".5) addr:10.0.0.5:9042 tout:1.5s}"},
      {0, 750ms, "{conn:7 (" + T + ") addr:10.0.0.5:9042 tout:750ms}"},
      {9'999'999, 1s, "{conn:7 (" + T + ") addr:10.0.0.5:9042 tout:1s}"},
      {999'999'999, 1s, "{conn:7 (" + T + ".99) addr:10.0.0.5:9042 tout:1s}"},
  };
  // The fraction is cut to hundredths and loses its trailing zeros: 250'000'000ns gives .25 and
  // 500'000'000ns gives .5. Cutting, not rounding, makes 9'999'999ns show no fraction and
  // 999'999'999ns show .99 without moving to the next second.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::MakeHead(7, core::FromUnixNano(1'700'000'000'000'000'000 + c.plusNs), "10.0.0.5:9042", c.tout),
              c.want);
  }
}

TEST(Dial, FailureIsLoggedAndNotCounted) {
  uint16_t port;
  {
    Listener l;
    port = l.port();
  }  // nothing listens there now
  CapturedLog log;
  uint32_t open = detail::openConnCounter.load();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto [c, err] = Dial(nullptr, "tcp", addr, 5s, 1s);
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The text after it comes from the system and differs
  // between platforms, so it is left open here and in similar checks below.
  EXPECT_EQ(err.message().rfind("dial tcp " + addr + ": connect: ", 0), 0u) << err.message();
  // The log line repeats the arguments of the call, with the null context shown as false, and ends
  // with the same error text the caller gets.
  auto lines = log.Matching("Dial(false, tcp, " + addr + ", 5s, 1s) failed: " + err.message());
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(detail::openConnCounter.load(), open);
}

// The error names the address right after the network when the address itself was readable, as for
// udp and tcp6. Otherwise the address or port at fault appears later in the text. A service name
// such as http is not accepted as a port.
TEST(Dial, AddressErrors) {
  struct Case {
    const char* network;
    const char* address;
    const char* err;
  } cases[] = {
      {"udp", "127.0.0.1:53", "dial udp 127.0.0.1:53: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "::1:80", "dial tcp: address ::1:80: too many colons in address"},
      {"tcp", "127.0.0.1:http", "dial tcp: lookup tcp/http: unknown port"},
      {"tcp6", "127.0.0.1:80", "dial tcp6 127.0.0.1:80: no suitable address found"},
  };
  for (const auto& c : cases) {
    auto [conn, err] = Dial(nullptr, c.network, c.address, 1s, 0s);
    EXPECT_EQ(err.message(), c.err);
  }
  auto [conn, err] = Dial(nullptr, "tcp", "no-such-host.invalid:80", 10s, 0s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << err.message();
}

// A name resolver that answers only when the test opens its gate.
class SlowResolver {
 public:
  explicit SlowResolver(std::vector<IP> answer) : gate_(std::make_shared<Gate>()) {
    gate_->answer = std::move(answer);
  }
  // A lookup that Dial has given up on may still be waiting at the gate; opening it lets that call
  // return instead of waiting forever.
  ~SlowResolver() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->open = true;
    gate_->cv.notify_all();
  }
  std::function<int(const std::string&, std::vector<IP>*)> fn() {
    // The function holds its own reference to the gate, not to the resolver, because an abandoned
    // lookup can outlive the test that started it.
    return [gate = gate_](const std::string&, std::vector<IP>* out) {
      std::unique_lock<std::mutex> lock(gate->mu);
      // The condition is checked under the lock before waiting, so a gate opened earlier lets the
      // lookup straight through and a spurious wake-up does not.
      gate->cv.wait(lock, [&] { return gate->open; });
      *out = gate->answer;
      // 0 reports success to the caller of the hook.
      return 0;
    };
  }

 private:
  // State shared by the resolver and the lookups in flight. Once open is true it stays true, and
  // answer is filled in the constructor, before a lookup can see the gate.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::vector<IP> answer;
  };
  std::shared_ptr<Gate> gate_;
};

TEST(Dial, CancelAbandonsANameLookup) {
  SlowResolver slow({IP::V4(127, 0, 0, 1)});
  core::Hook<int(const std::string&, std::vector<IP>*)>::Override o(detail::resolveHook, slow.fn());
  auto ctx = Context::New();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  // The gate stays closed throughout, so the lookup cannot finish by itself. Within the 60s only
  // the cancel at about 100ms can end this call.
  auto [c, err] = Dial(ctx, "tcp", "slow.example:80", 60s, 0s);
  canceller.join();
  EXPECT_TRUE(err.Is(ErrCanceled));
  EXPECT_EQ(err.message(), "dial tcp: lookup slow.example: operation was canceled");
}

TEST(Dial, NameLookupCountsAgainstTheDialTimeout) {
  SlowResolver slow({IP::V4(127, 0, 0, 1)});
  core::Hook<int(const std::string&, std::vector<IP>*)>::Override o(detail::resolveHook, slow.fn());
  // Nothing has been connected when the 200ms run out, so the time-out is reported for the lookup
  // and names the host without its port.
  auto [c, err] = Dial(nullptr, "tcp", "slow.example:80", 200ms, 0s);
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_EQ(err.message(), "dial tcp: lookup slow.example: i/o timeout");
}

// The addresses of a name are tried in turn; when all fail, the first failure is reported. (The
// dials' time-out is long: a busy machine can hold the lookup's thread back for seconds, under
// Wine for over ten.)
TEST(Dial, TriesTheAddressesInTurn) {
  Listener l;
  std::string port = std::to_string(l.port());
  core::Hook<int(const std::string&, std::vector<IP>*)>::Override o(
      detail::resolveHook, [](const std::string& host, std::vector<IP>* out) {
        *out = {IP::V4(127, 0, 0, 2), host == "good.example" ? IP::V4(127, 0, 0, 1) : IP::V4(127, 0, 0, 3)};
        return 0;
      });
  auto [c, err] = Dial(nullptr, "tcp", "good.example:" + port, 60s, 0s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->RemoteAddr().String(), l.address());
  auto [bad, berr] = Dial(nullptr, "tcp", "bad.example:" + port, 60s, 0s);
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.message().rfind("dial tcp 127.0.0.2:" + port + ": connect: ", 0), 0u) << berr.message();
}

TEST(Dial, ResolvesNames) {
  Listener l;
  // tcp4 keeps the dial to IPv4: localhost may also resolve to ::1, where this listener does not
  // listen.
  auto [c, err] = Dial(nullptr, "tcp4", "localhost:" + std::to_string(l.port()), 10s, 0s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->RemoteAddr().String(), l.address());
}

// A wrapped connection to a loopback peer, with the uptime counter held still and the log captured.
class Wrapper : public ::testing::Test {
 protected:
  // Dials before accepting, which works because the system completes the connect while it waits in
  // the listen queue. A second call in the same test replaces the earlier pair; assigning c_
  // releases the old wrapper and thereby closes it.
  void Open(core::Duration rwTimeout) {
    auto [c, err] = Dial(nullptr, "tcp", l_.address(), 5s, rwTimeout);
    ASSERT_FALSE(err) << err.message();
    c_ = c;
    w_ = dynamic_cast<toConn*>(c_.get());
    ASSERT_NE(w_, nullptr);
    peer_ = l_.Accept();
    ASSERT_TRUE(peer_);
  }

  // The order of the members matters. The held counter and the log capture come before the
  // connections and so are destroyed after them, which keeps both in place while a wrapper closes
  // on release.
  HeldUptime uptime_;
  Listener l_;
  CapturedLog log_;
  ConnPtr c_, peer_;
  // Borrowed from c_ to reach head(); it must not be used once c_ is reset.
  toConn* w_ = nullptr;
};

TEST_F(Wrapper, SilentPeerTimesOutAndClosesOnce) {
  Open(300ms);
  // Taken after Open, so it already includes this connection. The dial line reports the count with
  // the new connection in it, the closing line the count without.
  uint32_t openBefore = detail::openConnCounter.load();
  auto dialed = log_.Matching(w_->head() + " dial; " + std::to_string(openBefore) + " open");
  ASSERT_EQ(dialed.size(), 1u);
  EXPECT_EQ(dialed[0].rfind("[DEBUG] ", 0), 0u) << dialed[0];

  char b;
  // The peer sends nothing, so the read waits out the 300ms. The wrapper then closes the
  // connection itself, lowers the counter and logs at INFO, where an ordinary close is logged at
  // DEBUG.
  auto r = c_->Read(&b, 1);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_NE(r.err.message().find("timeout"), std::string::npos);
  EXPECT_EQ(detail::openConnCounter.load(), openBefore - 1);
  auto closing = log_.Matching(w_->head() + " read timeout, closing; " + std::to_string(openBefore - 1) + " open");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0].rfind("[INFO] ", 0), 0u) << closing[0];

  // Later reads fail on the closed connection; the close that follows reports the second close.
  EXPECT_TRUE(c_->Read(&b, 1).err.Is(ErrClosed));
  EXPECT_TRUE(c_->Close().Is(ErrClosed));
  EXPECT_TRUE(log_.Matching(w_->head() + " close;").empty());
  EXPECT_EQ(detail::openConnCounter.load(), openBefore - 1);
}

TEST_F(Wrapper, DoubleCloseLogsAndCountsOnce) {
  Open(10s);
  uint32_t open = detail::openConnCounter.load();
  EXPECT_FALSE(c_->Close());
  core::Error second = c_->Close();
  EXPECT_TRUE(second.Is(ErrClosed));
  EXPECT_EQ(second.message(),
            "close tcp " + c_->LocalAddr().String() + "->" + l_.address() + ": use of closed network connection");
  auto closed = log_.Matching(w_->head() + " close; " + std::to_string(open - 1) + " open");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].rfind("[DEBUG] ", 0), 0u) << closed[0];
  // Searched without the head, so a second close line in any form would be found as well.
  EXPECT_EQ(log_.Matching(" close;").size(), 1u);
  EXPECT_EQ(detail::openConnCounter.load(), open - 1);
  c_.reset();  // releasing a closed wrapper closes nothing more
  EXPECT_EQ(log_.Matching(" close;").size(), 1u);
}

TEST_F(Wrapper, ReleasingTheLastReferenceCloses) {
  Open(10s);
  uint32_t open = detail::openConnCounter.load();
  // The copy made in Open is gone by now, which makes c_ the last reference.
  c_.reset();
  EXPECT_EQ(detail::openConnCounter.load(), open - 1);
  EXPECT_EQ(log_.Matching(" close; ").size(), 1u);
  char b;
  // The end of the stream at the peer proves that the socket was closed, not merely counted as
  // closed.
  EXPECT_TRUE(peer_->Read(&b, 1).err.Is(ErrEOF));
}

// The wrapper sets its own deadlines. Its setters report success and drop the value; a deadline an
// hour in the past would otherwise make the write and the read below fail at once.
TEST_F(Wrapper, CallerDeadlinesHaveNoEffect) {
  Open(10s);
  core::Time past = core::Now() - 1h;
  EXPECT_FALSE(c_->SetDeadline(past));
  EXPECT_FALSE(c_->SetReadDeadline(past));
  EXPECT_FALSE(c_->SetWriteDeadline(past));
  ASSERT_FALSE(c_->Write("x", 1).err);
  EXPECT_EQ(ReadSome(*peer_), "x");
  ASSERT_FALSE(peer_->Write("y", 1).err);
  EXPECT_EQ(ReadSome(*c_), "y");
}

// The deadline of a direction moves once per counted second: a read later in the same second keeps
// the deadline of the first, and one in a new second gets a fresh one.
TEST_F(Wrapper, ReadsInOneCountedSecondShareADeadline) {
  // Each pass opens a new wrapper, whose first read sets a deadline 200ms ahead. Without a tick
  // the second read finds the same second and keeps that deadline, now expired, so it times out
  // although 'b' has arrived. With a tick the second differs, a fresh 200ms begins and 'b' is
  // read.
  for (bool tick : {false, true}) {
    SCOPED_TRACE(tick ? "next second" : "same second");
    Open(200ms);
    ASSERT_FALSE(peer_->Write("ab", 2).err);
    char b;
    ASSERT_FALSE(c_->Read(&b, 1).err);
    std::this_thread::sleep_for(400ms);  // past the first read's deadline
    if (tick) uptime_.Tick();
    auto r = c_->Read(&b, 1);  // a byte is waiting
    if (tick) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(b, 'b');
    } else {
      EXPECT_TRUE(IsTimeout(r.err)) << r.err.message();
    }
  }
}

TEST_F(Wrapper, WriteTimesOutWhenThePeerDoesNotRead) {
  Open(300ms);
  std::string chunk(1 << 20, 'x');
  core::Error werr;
  // The peer never reads, so the socket buffers fill and a write blocks until its deadline. The
  // bound of 256 chunks of 1 MiB ends the loop even if no write ever fails.
  for (int i = 0; i < 256 && !werr; ++i) werr = c_->Write(chunk.data(), chunk.size()).err;
  EXPECT_TRUE(IsTimeout(werr)) << werr.message();
  EXPECT_EQ(log_.Matching(" write timeout, closing; ").size(), 1u);
}

// Many threads dial and close at once; each wrapper may have a reader and a writer at the same time.
TEST(WrapperCounters, ConcurrentDialsAndCloses) {
  Listener l(128);
  std::atomic<bool> stop{false};
  // Touched by the acceptor thread alone. Keeping the accepted ends open means the reads below are
  // ended by the local close and not by a peer going away.
  std::vector<ConnPtr> accepted;
  std::thread acceptor([&] {
    while (!stop.load()) {
      // The short wait lets the loop look at stop again when no connection comes.
      if (ConnPtr c = l.Accept(50ms)) accepted.push_back(c);
    }
  });
  uint32_t open = detail::openConnCounter.load();
  uint32_t firstID = detail::connIDCounter.load();
  constexpr int kThreads = 6, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto [c, err] = Dial(nullptr, "tcp", l.address(), 10s, 10s);
        ASSERT_FALSE(err) << err.message();
        // Each thread takes its own reference to the connection. The form c = c is needed because
        // C++17 does not allow a structured binding to be captured by its plain name.
        std::thread writer([c = c] { c->Write("w", 1); });
        std::thread closer([c = c] { c->Close(); });
        char b;
        c->Read(&b, 1);  // ends by the close
        writer.join();
        closer.join();
        // A further close after the closer's; it must not lower the open counter a second time.
        c->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Stopped only after the dialing threads are done, so that connections are accepted as long as
  // they are being made.
  stop.store(true);
  acceptor.join();
  EXPECT_EQ(detail::openConnCounter.load(), open);
  // 6 threads with 10 dials each must use up exactly 60 IDs; a lost update would leave the counter
  // short.
  EXPECT_EQ(detail::connIDCounter.load(), firstID + kThreads * kEach);
}

TEST(Conn, CloseWakesABlockedReader) {
  Listener l;
  auto [c, err] = Dial(nullptr, "tcp", l.address(), 5s, 0s);
  ASSERT_FALSE(err);
  ConnPtr peer = l.Accept();
  core::Error readErr;
  std::thread reader([&, c = c] {
    char b;
    readErr = c->Read(&b, 1).err;
  });
  // Gives the reader time to block in Read before the close. readErr is looked at only after the
  // join, so it needs no lock.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c->Close());
  reader.join();
  EXPECT_TRUE(readErr.Is(ErrClosed)) << readErr.message();
}

TEST(Conn, DeadlineOfAPlainConnection) {
  Listener l;
  auto [c, err] = Dial(nullptr, "tcp", l.address(), 5s, 0s);
  ASSERT_FALSE(err);
  ConnPtr peer = l.Accept();
  // Unlike the wrapper, a plain connection obeys the caller's deadline.
  ASSERT_FALSE(c->SetReadDeadline(core::Now() + 100ms));
  char b;
  auto r = c->Read(&b, 1);
  EXPECT_TRUE(IsTimeout(r.err));
  EXPECT_EQ(r.err.message(), "read tcp " + c->LocalAddr().String() + "->" + l.address() + ": i/o timeout");
  // A plain connection stays usable after a time-out; clearing the deadline lets it read again.
  ASSERT_FALSE(c->SetReadDeadline(core::Time{}));
  ASSERT_FALSE(peer->Write("z", 1).err);
  EXPECT_EQ(ReadSome(*c), "z");
}

TEST(Conn, CancelEndsABlockedRead) {
  Listener l;
  auto [c, err] = Dial(nullptr, "tcp", l.address(), 5s, 0s);
  ASSERT_FALSE(err);
  ConnPtr peer = l.Accept();
  auto ctx = Context::New();
  // Ties the connection to the context after the dial, which itself was given none.
  c->WatchCancel(ctx);
  core::Error readErr;
  std::thread reader([&, c = c] {
    char b;
    readErr = c->Read(&b, 1).err;
  });
  std::this_thread::sleep_for(50ms);
  ctx->Cancel();
  reader.join();
  EXPECT_TRUE(readErr.Is(ErrCanceled)) << readErr.message();
  // The cancel lasts: later operations also fail with ErrCanceled, not ErrClosed. The connection
  // is still open to its owner, whose Close succeeds.
  EXPECT_TRUE(c->Write("x", 1).err.Is(ErrCanceled));
  EXPECT_FALSE(c->Close());
}

// A listener whose queue is full leaves further connects waiting (SYNs are dropped), which is what
// a far host that does not answer looks like.
class Unanswered : public ::testing::Test {
 protected:
  // Connects until one times out, which shows that the queue is full. Successful connections are
  // kept in fill_, since nothing accepts them and each goes on taking up room. If eight connects
  // succeed the condition cannot be produced, and the tests are skipped.
  void SetUp() override {
    for (int i = 0; i < 8; ++i) {
      auto r = detail::DialTCP(nullptr, "tcp", l_.address(), 300ms, {});
      if (r.err) {
        if (IsTimeout(r.err)) return;  // the queue is full
        FAIL() << r.err.message();
      }
      fill_.push_back(r.value);
    }
    GTEST_SKIP() << "this system completes connects to a full listen queue, so no connect stays unanswered";
  }
  Listener l_{0};
  std::vector<ConnPtr> fill_;
};

TEST_F(Unanswered, DialTimesOut) {
  auto [c, err] = Dial(nullptr, "tcp", l_.address(), 300ms, 0s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_EQ(err.message(), "dial tcp " + l_.address() + ": i/o timeout");
}

TEST_F(Unanswered, CancelAbortsTheDial) {
  auto ctx = Context::New();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  // The 60s limit is far beyond the 100ms of the canceller, so an early return can only come from
  // the cancel, and the error must not pass for a time-out.
  auto [c, err] = Dial(ctx, "tcp", l_.address(), 60s, 0s);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCanceled)) << err.message();
  EXPECT_FALSE(IsTimeout(err));
}

TEST(Dial, CancelledContextDialsNothing) {
  Listener l;
  auto ctx = Context::New();
  ctx->Cancel();
  auto [c, err] = Dial(ctx, "tcp", l.address(), 5s, 0s);
  EXPECT_TRUE(err.Is(ErrCanceled));
  // Waits 100ms for a connection and expects none: the context is checked before a connect is
  // started.
  EXPECT_FALSE(l.Accept(100ms));
}

}  // namespace
}  // namespace ks::tethra
