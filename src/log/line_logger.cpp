#include "log/line_logger.h"

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/fmt.h"

namespace ks::log {
namespace {

std::string_view BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

LineLogger::~LineLogger() { delete mu_.load(); }

std::mutex& LineLogger::lock() {
  std::mutex* m = mu_.load(std::memory_order_acquire);
  if (m) return *m;
  auto fresh = std::make_unique<std::mutex>();
  if (mu_.compare_exchange_strong(m, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh.release();
  }
  return *m;  // another thread made it first
}

void LineLogger::Output(std::string_view message, const std::source_location& loc) {
  int f = flags();
  std::string entry;
  entry.reserve(message.size() + 64);
  if (f & (kDate | kTime)) {
    std::string stamp = core::LocalDateTime(core::Now());  // "2006/01/02 15:04:05 "
    if (f & kDate) entry.append(stamp, 0, 11);
    if (f & kTime) entry.append(stamp, 11, std::string::npos);
  }
  if (f & kSourcePos) entry += core::Sprintf("%s:%d: ", BaseName(loc.file_name()), loc.line());
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  std::lock_guard<std::mutex> hold(lock());
  (void)out_->Write(entry);
}

}  // namespace ks::log
