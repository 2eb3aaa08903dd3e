// The one logging facility of the process: a current level, the output line logger, the line
// layout with the level name (and the process id at the talkative levels), the writing functions,
// the choice of the output, and a copier that feeds another stream into the log line by line.
//
// Writing functions (a line is written only while CurrentLevel is at least its threshold; the test
// comes before any formatting, so a suppressed call costs one comparison):
//
//   Debug / Debugf / Debugln     DEBUG, threshold 6
//   Print / Printf / Println     INFO, threshold 4
//   Warn  / Warnf  / Warnln      WARN, threshold 3
//   Fatal / Fatalf               FATAL, threshold 1; then the process ends with status 1, written or not
//   Write(level, operands...)    `level`, threshold `level`
//
// The plain forms join the operands (a blank between two operands only when neither is a text),
// the -f forms take a printf-style format (core/fmt.h), the -ln forms join the operands with blanks
// and end the line. Each records the position of the calling statement (std::source_location),
// written while the level is SOURCE.
//
// Line layout: "2018/05/02 14:03:07 " [ "file.cpp:42: " ] body, where the body is
// "[WARN] pid[4242] message" while CurrentLevel is INFO or higher and "[WARN] message" below.
// The pid test looks at CurrentLevel, not at the line's own level.
//
// Every line, of every level and output, is one line of at most 4 KiB whatever its message holds
// (the line logger does it, see line_logger.h): a message's line feeds, other control characters,
// DEL, U+2028, U+2029 and bytes that are not UTF-8 are written escaped as %q escapes them (\n,
// \x1b, \u009b, \xff; quotes and backslashes as they are), and a message too long is cut with
// the mark "... [N bytes cut]". Call sites still show a text from outside with %.200q, so that
// its line stays readable and its bounds plain.
//
// A line that its output fails to take (a full disk) is lost; the first line written after it is
// preceded by a WARN line that counts the lines lost and says since when (line_logger.h).
#pragma once

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/fmt.h"
#include "log/line_logger.h"

namespace ks::log {

namespace logfile {
struct Options;
}

// A signed level; String() gives the name ("DISABLED" .. "SOURCE"), or "LogLevel(n)" outside 0..7.
class LogLevel {
 public:
  constexpr LogLevel(int v = 0) : v_(v) {}
  constexpr operator int() const { return v_; }
  std::string String() const;
  // The name of a level from DISABLED to SOURCE; empty for other values.
  std::string_view Name() const;

 private:
  int v_;
};

inline constexpr LogLevel kDisabled{0};
inline constexpr LogLevel kFatal{1};
inline constexpr LogLevel kError{2};
inline constexpr LogLevel kWarn{3};
inline constexpr LogLevel kInfo{4};
inline constexpr LogLevel kVerbose{5};
inline constexpr LogLevel kDebug{6};
inline constexpr LogLevel kSource{7};  // stored as kDebug with the source-position flag

// The current level, INFO at start. Written only by SetLevel; it never holds kSource. Read it with
// CurrentLevel.load() (relaxed reads are enough: a change of level reaches threads unordered).
extern std::atomic<LogLevel> CurrentLevel;

// The output line logger: standard error with the date and time at start, the rotating file after
// UseLogfile. Other packages may write finished lines to it directly. A logger once installed is
// never destroyed, so a pointer read from here stays valid for the life of the process.
extern std::atomic<LineLogger*> OutputLogger;

// Clamps the level into 0..7 and stores it; SOURCE is stored as DEBUG and sets the source-position
// flag of the current OutputLogger, every other level clears that flag.
void SetLevel(LogLevel level);

// Opens the rotating log file (options: none means no size limit and no pruning) and makes a line
// logger on it, with the flags of the current OutputLogger, the OutputLogger. On failure returns
// the open error and changes nothing. The previous logger is not closed.
core::Error UseLogfile(const std::string& fileName, const logfile::Options* options = nullptr);

// Always fails with "syslog unsupported"; changes nothing.
core::Error UseSyslog(const std::string& tag);

// A source of bytes for WriteStream. Read returns the count read (> 0), 0 at the end of the
// stream, or an error (after which WriteStream reads again).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Starts a thread that copies the reader into the log line by line and returns at once. Each line
// (without "\n" and a "\r" before it) is written at `level`, as prefix + "  " + text (the text
// alone for an empty prefix), while CurrentLevel is at least `level`. A line longer than 65,536
// bytes with its line end is a read error and is dropped. A read error is logged as an ERROR
// line "error in log stream scanner: <error>"; the sixth error in a row is logged as "too many
// errors reading stream: <error>" and ends the thread. The end of the stream ends it silently.
// The error when the thread cannot start; nothing is read then.
core::Error WriteStream(LogLevel level, std::unique_ptr<Reader> reader, std::string prefix);

namespace detail {

// The body of a line of `level` (the pid while CurrentLevel is INFO or higher), written to the
// OutputLogger with the position `loc`.
void Emit(LogLevel level, std::string_view message, const std::source_location& loc);

[[noreturn]] void ExitFatal();

inline bool Enabled(LogLevel threshold) { return CurrentLevel.load(std::memory_order_relaxed) >= threshold; }

enum class Join { kPrint, kPrintln };

template <Join J, class... A>
void Log(LogLevel level, const std::source_location& loc, const A&... a) {
  if (!Enabled(level)) return;
  if constexpr (J == Join::kPrint) {
    Emit(level, core::Sprint(a...), loc);
  } else {
    Emit(level, core::Sprintln(a...) + "\n", loc);
  }
}

// A format text together with the position of the call that passed it.
struct Format {
  template <class S, std::enable_if_t<std::is_convertible_v<const S&, std::string_view>, int> = 0>
  Format(const S& text, std::source_location l = std::source_location::current()) : text(text), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// The message of one line as it is put together.
class LineText {
 public:
  LineText();
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;
  std::string& text() { return text_; }

 private:
  std::string text_;
};

template <class... A>
void Logf(LogLevel level, const Format& f, const A&... a) {
  if (!Enabled(level)) return;
  LineText line;
  core::AppendSprintf(line.text(), f.text, a...);
  Emit(level, line.text(), f.loc);
}

}  // namespace detail

template <class... A>
void Debugf(detail::Format f, const A&... a) {
  detail::Logf(kDebug, f, a...);
}
template <class... A>
void Printf(detail::Format f, const A&... a) {
  detail::Logf(kInfo, f, a...);
}
template <class... A>
void Warnf(detail::Format f, const A&... a) {
  detail::Logf(kWarn, f, a...);
}
template <class... A>
[[noreturn]] void Fatalf(detail::Format f, const A&... a) {
  detail::Logf(kFatal, f, a...);
  detail::ExitFatal();
}

// The plain and -ln forms are class templates, so that the call's position can follow the operands
// as a default argument; they are called like functions: log::Print("listening on", port);
template <class... A>
struct Debug {
  Debug(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrint>(kDebug, loc, a...);
  }
};
template <class... A>
struct Debugln {
  Debugln(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrintln>(kDebug, loc, a...);
  }
};
template <class... A>
struct Print {
  Print(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrint>(kInfo, loc, a...);
  }
};
template <class... A>
struct Println {
  Println(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrintln>(kInfo, loc, a...);
  }
};
template <class... A>
struct Warn {
  Warn(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrint>(kWarn, loc, a...);
  }
};
template <class... A>
struct Warnln {
  Warnln(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrintln>(kWarn, loc, a...);
  }
};
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrint>(kFatal, loc, a...);
    detail::ExitFatal();
  }
};
// A line of `level` in the plain form, written while CurrentLevel is at least `level`.
template <class... A>
struct Write {
  Write(LogLevel level, const A&... a, std::source_location loc = std::source_location::current()) {
    detail::Log<detail::Join::kPrint>(level, loc, a...);
  }
};

template <class... A>
Debug(const A&...) -> Debug<A...>;
template <class... A>
Debugln(const A&...) -> Debugln<A...>;
template <class... A>
Print(const A&...) -> Print<A...>;
template <class... A>
Println(const A&...) -> Println<A...>;
template <class... A>
Warn(const A&...) -> Warn<A...>;
template <class... A>
Warnln(const A&...) -> Warnln<A...>;
template <class... A>
Fatal(const A&...) -> Fatal<A...>;
template <class... A>
Write(LogLevel, const A&...) -> Write<A...>;

// The warning sink other packages hold (the API client's): forwards to Warnf.
struct Logger {
  template <class... A>
  void Warnf(detail::Format f, const A&... a) const {
    log::Warnf(f, a...);
  }
};

}  // namespace ks::log
