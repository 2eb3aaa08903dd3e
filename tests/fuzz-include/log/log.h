// The log as the fuzz targets see it: the same calls, formatting every line and dropping it.
// clang's library support here lacks std::source_location, which the real log's header needs, so
// the fuzz targets are built against this one.
#pragma once

#include <string>

#include "core/fmt.h"

namespace ks::log {

namespace detail {
inline void Drop(const std::string& line) {
  volatile size_t sink = line.size();
  (void)sink;
}
}  // namespace detail

#define KS_FUZZ_LOG_F(name) \
  template <class... A>     \
  void name(std::string_view f, const A&... a) { detail::Drop(core::Sprintf(f, a...)); }
#define KS_FUZZ_LOG_LN(name) \
  template <class... A>      \
  void name(const A&... a) { detail::Drop(core::Sprintln(a...)); }
KS_FUZZ_LOG_F(Debugf)
KS_FUZZ_LOG_F(Printf)
KS_FUZZ_LOG_F(Warnf)
KS_FUZZ_LOG_LN(Debugln)
KS_FUZZ_LOG_LN(Println)
KS_FUZZ_LOG_LN(Warnln)
KS_FUZZ_LOG_LN(Debug)
KS_FUZZ_LOG_LN(Print)
KS_FUZZ_LOG_LN(Warn)
#undef KS_FUZZ_LOG_F
#undef KS_FUZZ_LOG_LN

}  // namespace ks::log
