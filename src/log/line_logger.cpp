/*
 * Builds log entries in a per-thread buffer and writes them to the output under one lazily created
 * mutex. Output and OutputLines format through Entry before they take the lock, then pass the
 * finished text to Put. When a write fails, Lose counts the lines that did not get out, and the
 * next Put must first deliver a notice of the loss through PutLost. The loss count, its first time
 * and cause, and the flag for a half-written line are shared state that is touched only under that
 * lock.
 */
#include "log/line_logger.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/textline.h"

namespace ks::log {
namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "2006/01/02 15:04:05 " of the local time t, made once per second of each thread (the text of
// the thread's last second is kept; trivially destructible: on Windows a thread-local object's
// destructor would run after the thread's thread-local storage was freed).
std::string_view Stamp(core::Time t) {
  struct Cached {
    int64_t second;
    size_t size;
    char text[32];
  };
  thread_local Cached cached{INT64_MIN, 0, {}};
  const int64_t second = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  if (second != cached.second) {
    const core::LocalTm tm = core::ToLocal(t);
    cached.second = second;
    // put writes exactly four year digits, so a year outside 0 to 9999 takes the general
    // formatter's text, cut to the cache's 32 bytes.
    if (tm.year < 0 || tm.year > 9999) {
      const std::string text = core::LocalDateTime(t);
      cached.size = std::min(text.size(), sizeof cached.text);
      std::memcpy(cached.text, text.data(), cached.size);
      return {cached.text, cached.size};
    }
    char* at = cached.text;
    // Fills the field from its last digit backwards, which gives leading zeros: put(7, 2, '/')
    // writes "07/". The six calls below write 20 bytes in all.
    auto put = [&](int v, int digits, char after) {
      for (int k = digits - 1; k >= 0; --k) {
        at[k] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
      at += digits;
      *at++ = after;
    };
    put(tm.year, 4, '/');
    put(tm.month, 2, '/');
    put(tm.day, 2, ' ');
    put(tm.hour, 2, ':');
    put(tm.minute, 2, ':');
    put(tm.second, 2, ' ');
    cached.size = static_cast<size_t>(at - cached.text);
  }
  return {cached.text, cached.size};
}

// The calling thread's buffer of one entry (trivially destructible, so that it serves lines logged
// while the thread or the process ends).
char* ThreadBuffer() {
  thread_local char buffer[core::kLineBound];
  return buffer;
}

}  // namespace

LineLogger::~LineLogger() { delete mu_.load(); }

std::mutex& LineLogger::lock() {
  std::mutex* m = mu_.load(std::memory_order_acquire);
  if (m) return *m;
  auto fresh = std::make_unique<std::mutex>();
  // On failure the exchange loads the winner's pointer into m, and fresh frees the unused mutex on
  // return. On success release() leaves ownership to mu_, which the destructor deletes.
  if (mu_.compare_exchange_strong(m, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *m;  // another thread made it first
}

size_t LineLogger::Entry(char* out, std::string_view head, std::string_view message,
                         const std::source_location& loc) const {
  const int f = flags();
  std::string_view stamp;
  if (f & (kDate | kTime)) stamp = Stamp(core::Now());
  // The first 11 bytes are "2006/01/02 " with its blank, the rest is the time. The min below keeps
  // substr from throwing when the stamp is shorter or empty.
  std::string_view date = (f & kDate) ? stamp.substr(0, 11) : std::string_view();
  std::string_view time = (f & kTime) ? stamp.substr(std::min<size_t>(11, stamp.size())) : std::string_view();
  char posBuf[32];
  std::string_view base, pos;
  if (f & kSourcePos) {
    base = BaseName(loc.file_name());
    int n = std::snprintf(posBuf, sizeof posBuf, ":%u: ", static_cast<unsigned>(loc.line()));
    pos = std::string_view(posBuf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // The program's own head, before the message: never more than leaves the message its least room.
  size_t at = 0;
  for (std::string_view p : {date, time, base, pos, head}) {
    // at stays at or below kLineBound - kMinLineRoom, so this unsigned subtraction cannot wrap; a
    // part that does not fit is cut.
    const size_t n = std::min(p.size(), core::kLineBound - core::kMinLineRoom - at);
    if (n > 0) std::memcpy(out + at, p.data(), n);
    at += n;
  }
  return at + core::PutLine(out + at, core::kLineBound - at, message);
}

void LineLogger::Output(std::string_view head, std::string_view message, const std::source_location& loc) {
  char* buffer = ThreadBuffer();
  const size_t n = Entry(buffer, head, message, loc);
  std::lock_guard<std::mutex> hold(lock());
  Put(std::string_view(buffer, n), loc);
}

// Gathers the message and each line as separate entries and hands them over in one Put, so entries
// of other threads cannot come between them. "a\nb\n" gives two entries after the message: a final
// newline adds no empty one.
void LineLogger::OutputLines(std::string_view head, std::string_view message, std::string_view lines,
                             const std::source_location& loc) {
  char* buffer = ThreadBuffer();
  std::string entries(buffer, Entry(buffer, head, message, loc));
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    entries.append(buffer, Entry(buffer, head, lines.substr(0, end), loc));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  std::lock_guard<std::mutex> hold(lock());
  Put(entries, loc);
}

// The caller holds the lock. While a loss is outstanding the notice goes first; if that fails too,
// these entries are dropped unwritten and added to the count.
void LineLogger::Put(std::string_view entries, const std::source_location& loc) {
  if (lost_ > 0 && !PutLost(loc)) {
    lost_ += static_cast<int64_t>(std::count(entries.begin(), entries.end(), '\n'));
    return;
  }
  auto [n, err] = out_->Write(entries);
  if (err) Lose(entries, n, err);
}

bool LineLogger::PutLost(const std::source_location& loc) {
  std::string_view since = Stamp(lostSince_);
  while (!since.empty() && since.back() == ' ') since.remove_suffix(1);
  // since points into this thread's cached stamp, which Entry below may overwrite with the current
  // time, so its text must be copied into the message first.
  const std::string message =
      core::Sprintf("%d log lines lost since %s: %s", lost_, std::string(since), lostCause_.message());
  char head[64];
  const size_t headSize = ownHead_ ? std::min(ownHead_(head, sizeof head), sizeof head) : 0;
  char line[1 + core::kLineBound];
  size_t at = 0;
  // Ends the half-written line left by an earlier failure, so that the notice starts on a line of
  // its own; line has one extra byte for it.
  if (cut_) line[at++] = '\n';
  at += Entry(line + at, std::string_view(head, headSize), message, loc);
  auto [n, err] = out_->Write(std::string_view(line, at));
  if (err) {
    // With nothing written, the output still ends as it did before, so the flag keeps its value.
    if (n > 0) cut_ = line[std::min(n, at) - 1] != '\n';
    return false;
  }
  lost_ = 0;
  lostCause_ = {};
  cut_ = false;
  return true;
}

// Counts the newlines after the written part, so a line cut in the middle counts as lost:
// "ab\ncd\n" with 4 bytes written loses one line and sets cut_. Time and cause are kept from the
// first failure until a notice gets through.
void LineLogger::Lose(std::string_view entries, size_t written, const core::Error& err) {
  written = std::min(written, entries.size());
  if (lost_ == 0) {
    lostSince_ = core::Now();
    lostCause_ = err;
  }
  lost_ += static_cast<int64_t>(std::count(entries.begin() + static_cast<std::ptrdiff_t>(written), entries.end(), '\n'));
  if (written > 0) cut_ = entries[written - 1] != '\n';
}

}  // namespace ks::log
