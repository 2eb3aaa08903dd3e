// The stream copier behind WriteStream.
#include <string>

#include "core/panic.h"
#include "log/log.h"

namespace ks::log {
namespace {

constexpr size_t kMaxLine = 65536;  // a line with its line end may hold this many bytes
constexpr int kMaxErrorsInARow = 5;

class Copier {
 public:
  Copier(LogLevel level, std::unique_ptr<Reader> reader, std::string prefix)
      : level_(level), reader_(std::move(reader)), prefix_(std::move(prefix)) {
    if (!prefix_.empty()) prefix_ += "  ";
  }

  void Run() {
    char chunk[8192];
    for (;;) {
      auto [n, err] = reader_->Read(chunk, sizeof chunk);
      if (err) {
        if (!Failed(err.message())) return;
        continue;
      }
      if (n == 0) {
        if (!line_.empty() && !dropping_) Line();
        return;
      }
      if (!Take(std::string_view(chunk, n))) return;
    }
  }

 private:
  // Splits a chunk into lines; false when the copier must end.
  bool Take(std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!dropping_) line_.append(piece);
      if (nl == std::string_view::npos) {
        if (!dropping_ && line_.size() > kMaxLine) return TooLong();
        return true;
      }
      data.remove_prefix(nl + 1);
      if (dropping_) {
        dropping_ = false;
        continue;
      }
      if (line_.size() + 1 > kMaxLine) {
        line_.clear();
        if (!Failed("line too long")) return false;
        continue;
      }
      Line();
    }
    return true;
  }

  // A line that outgrew the limit before its end: reported now, the rest skipped to its end.
  bool TooLong() {
    line_.clear();
    dropping_ = true;
    return Failed("line too long");
  }

  void Line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    errors_ = 0;
    if (CurrentLevel.load(std::memory_order_relaxed) >= level_) detail::Emit(level_, prefix_ + line_, std::source_location::current());
    line_.clear();
  }

  // Reports a read error; false when it was one too many.
  bool Failed(const std::string& text) {
    if (++errors_ > kMaxErrorsInARow) {
      Write(kError, "too many errors reading stream: " + text);
      return false;
    }
    Write(kError, "error in log stream scanner: " + text);
    return true;
  }

  LogLevel level_;
  std::unique_ptr<Reader> reader_;
  std::string prefix_;
  std::string line_;       // the line read so far
  bool dropping_ = false;  // skipping the rest of a line that was too long
  int errors_ = 0;         // read errors in a row
};

}  // namespace

core::Error WriteStream(LogLevel level, std::unique_ptr<Reader> reader, std::string prefix) {
  auto copier = std::make_shared<Copier>(level, std::move(reader), std::move(prefix));
  return core::TrySpawnDetached([copier] { copier->Run(); });
}

}  // namespace ks::log
