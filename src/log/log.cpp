#include "log/log.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/exit.h"
#include "log/logfile/file.h"
#include "log/logfile/logfile.h"
#include "log/os.h"

namespace ks::log {
namespace {

// Storage whose object is never destroyed: the standard-error logger must keep working for
// threads that still log while the process ends.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

class StderrWriter final : public Writer {
 public:
  constexpr StderrWriter() = default;
  core::Result<size_t> Write(std::string_view data) override {
    return logfile::os::WriteAll(logfile::os::Stderr(), data, "stderr");
  }
};

class LogfileWriter final : public Writer {
 public:
  explicit LogfileWriter(std::unique_ptr<logfile::LogFileWriter> file) : file_(std::move(file)) {}
  core::Result<size_t> Write(std::string_view data) override { return file_->Write(data); }

 private:
  std::unique_ptr<logfile::LogFileWriter> file_;
};

// "[LEVEL] pid[N] " or "[LEVEL] " (see the layout in log.h), put together without the formatter
// (one pass per line), into out; its length.
size_t LevelHead(LogLevel level, char* out, size_t room) {
  size_t n = 0;
  auto put = [&](std::string_view s) {
    size_t k = std::min(s.size(), room - n);
    std::memcpy(out + n, s.data(), k);
    n += k;
  };
  std::string_view name = level.Name();
  std::string other;
  if (name.empty()) name = other = level.String();
  put("[");
  put(name);
  put("] ");
  if (CurrentLevel.load(std::memory_order_relaxed) >= kInfo) {
    put("pid[");
    char digits[16];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, os::Pid());
    put(std::string_view(digits, ec == std::errc() ? static_cast<size_t>(end - digits) : 0));
    put("] ");
  }
  return n;
}

// The head of the output loggers' own lines: a WARN line's.
size_t WarnHead(char* out, size_t room) { return LevelHead(kWarn, out, room); }

struct StderrLogger {
  constexpr StderrLogger() : logger(&writer, LineLogger::kDate | LineLogger::kTime, WarnHead) {}
  StderrWriter writer;
  LineLogger logger;
};

constinit Immortal<StderrLogger> stderrLogger;

// Held by SetLevel while it changes the level and the flags (made at first use: SetLevel may run
// before this file's dynamic initialisation).
std::mutex& LevelMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

constinit std::atomic<LogLevel> CurrentLevel{kInfo};
constinit std::atomic<LineLogger*> OutputLogger{&stderrLogger.value.logger};

std::string LogLevel::String() const {
  if (v_ >= 0 && v_ <= 7) return std::string(Name());
  return core::Sprintf("LogLevel(%d)", v_);
}

std::string_view LogLevel::Name() const {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (v_ >= 0 && v_ <= 7) return kNames[v_];
  return {};
}

void SetLevel(LogLevel level) {
  int l = std::clamp(static_cast<int>(level), static_cast<int>(kDisabled), static_cast<int>(kSource));
  std::lock_guard<std::mutex> lock(LevelMu());
  LineLogger* out = OutputLogger.load();
  if (l == kSource) {
    out->SetFlags(out->flags() | LineLogger::kSourcePos);
    CurrentLevel.store(kDebug);
  } else {
    out->SetFlags(out->flags() & ~LineLogger::kSourcePos);
    CurrentLevel.store(l);
  }
}

core::Error UseLogfile(const std::string& fileName, const logfile::Options* options) {
  auto [file, err] = logfile::New(fileName, options ? *options : logfile::Options{});
  if (err) return err;
  // Installed loggers live as long as the process (threads may hold the previous pointer); the
  // list keeps them reachable.
  static auto* installed = new std::vector<std::pair<std::unique_ptr<Writer>, std::unique_ptr<LineLogger>>>;
  std::lock_guard<std::mutex> lock(LevelMu());
  auto writer = std::make_unique<LogfileWriter>(std::move(file));
  auto logger = std::make_unique<LineLogger>(writer.get(), OutputLogger.load()->flags(), WarnHead);
  LineLogger* raw = logger.get();
  installed->emplace_back(std::move(writer), std::move(logger));
  OutputLogger.store(raw);
  return {};
}

core::Error UseSyslog(const std::string&) { return core::Error::New("syslog unsupported"); }

namespace detail {

namespace {

// Room for a usual line, taken at once so that a line is put together in one allocation.
constexpr size_t kLineReserve = 256;

}  // namespace

// The text is the line's own, not a buffer of the thread's: on Windows a thread's thread-local
// storage is freed at its end before the destructors of the thread-local objects in it run, so
// that such a destructor would write into freed memory of the heap.
LineText::LineText() { text_.reserve(kLineReserve); }

void Emit(LogLevel level, std::string_view message, const std::source_location& loc) {
  char head[64];
  const size_t n = LevelHead(level, head, sizeof head);
  OutputLogger.load(std::memory_order_acquire)->Output(std::string_view(head, n), message, loc);
}

void ExitFatal() { core::Exit(1); }

}  // namespace detail

}  // namespace ks::log
