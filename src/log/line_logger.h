// The line logger: writes one entry per call, behind the local date and time and optionally the
// source position of the caller, in one write to its destination under a lock of its own, so that
// entries from different threads never interleave. An entry is one line of at most 4 KiB, whatever
// its message holds (core/textline.h: each rune that is not printable escaped, a line feed too;
// a message too long cut, with a mark that counts the bytes left out).
//
// An entry whose write fails (a full disk) is lost. The logger counts the lost entries, and the
// first write after them that works is preceded by a line of the logger's own: "N log lines lost
// since <date> <time>: <the error of the first failed write>", the local time of the first loss;
// a write that failed within an entry leaves its part ended by a line feed before that line.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <source_location>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace ks::log {

// A destination of bytes. Write returns the count written or an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Result<size_t> Write(std::string_view data) = 0;
};

class LineLogger {
 public:
  enum Flags : int {
    kDate = 1,       // "2006/01/02 "
    kTime = 2,       // "15:04:05 "
    kSourcePos = 4,  // "file.cpp:42: " (base name of the calling statement's file)
  };

  // Writes the head of the logger's own lines (the count of lost ones) into out, at most room
  // bytes; its length.
  using OwnHead = size_t (*)(char* out, size_t room);

  // The writer is not owned and must outlive the logger. Writes reach it one entry at a time.
  // ownHead (none: no head) goes between the position and the message of the logger's own lines.
  // Constant-initialisable, so that the standard-error logger exists before any static initialiser
  // of the program runs (std::mutex is not constexpr everywhere: the lock is made at first use).
  constexpr LineLogger(Writer* out, int flags, OwnHead ownHead = nullptr)
      : out_(out), flags_(flags), ownHead_(ownHead) {}
  ~LineLogger();
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  int flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(int flags) { flags_.store(flags, std::memory_order_relaxed); }

  // Writes one entry: the date and time as the flags say, the position `loc` while kSourcePos is
  // set, and the message as one line (a line feed at its end is the line end; every other one is
  // written escaped). An entry that the destination fails to take is counted as lost (see above).
  void Output(std::string_view message, const std::source_location& loc = std::source_location::current()) {
    Output(std::string_view(), message, loc);
  }
  // The same with `head` written between the position and the message; the entry is formatted
  // once, into a buffer of the calling thread.
  void Output(std::string_view head, std::string_view message, const std::source_location& loc);
  // Writes message as Output does, then each line of `lines` (a multi-line text of the program's
  // own, such as a stack: lines end at line feeds) as an entry of its own with the same head, all
  // in one write.
  void OutputLines(std::string_view head, std::string_view message, std::string_view lines,
                   const std::source_location& loc);

 private:
  std::mutex& lock();
  // The entry of Output, written to out (core::kLineBound bytes); its length.
  size_t Entry(char* out, std::string_view head, std::string_view message, const std::source_location& loc) const;
  // With the lock held: writes whole entries, the line of the lost ones first when there are any
  // (when that line cannot be written, the entries are lost too).
  void Put(std::string_view entries, const std::source_location& loc);
  // With the lock held: the line of the lost entries; whether it was written whole.
  bool PutLost(const std::source_location& loc);
  // With the lock held: counts the entries of a write that failed after `written` bytes.
  void Lose(std::string_view entries, size_t written, const core::Error& err);

  std::atomic<std::mutex*> mu_{nullptr};
  Writer* out_;
  std::atomic<int> flags_;
  const OwnHead ownHead_;
  // Under the lock: the entries lost since the last write that worked, the time of the first loss
  // and its write's error; whether the destination's last bytes are part of an entry.
  int64_t lost_ = 0;
  core::Time lostSince_{};
  core::Error lostCause_;
  bool cut_ = false;
};

}  // namespace ks::log
