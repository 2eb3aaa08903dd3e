#include "log/log.h"

#include <algorithm>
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

struct StderrLogger {
  constexpr StderrLogger() : logger(&writer, LineLogger::kDate | LineLogger::kTime) {}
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
  static constexpr const char* kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (v_ >= 0 && v_ <= 7) return kNames[v_];
  return core::Sprintf("LogLevel(%d)", v_);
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
  auto logger = std::make_unique<LineLogger>(writer.get(), OutputLogger.load()->flags());
  LineLogger* raw = logger.get();
  installed->emplace_back(std::move(writer), std::move(logger));
  OutputLogger.store(raw);
  return {};
}

core::Error UseSyslog(const std::string&) { return core::Error::New("syslog unsupported"); }

namespace detail {

void Emit(LogLevel level, std::string_view message, const std::source_location& loc) {
  std::string body = CurrentLevel.load(std::memory_order_relaxed) >= kInfo
                         ? core::Sprintf("[%s] pid[%d] %s", level, os::Pid(), message)
                         : core::Sprintf("[%s] %s", level, message);
  OutputLogger.load(std::memory_order_acquire)->Output(body, loc);
}

void ExitFatal() { core::Exit(1); }

}  // namespace detail

}  // namespace ks::log
