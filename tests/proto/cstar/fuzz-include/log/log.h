// The log as the CQL fuzz target sees it: the same calls, formatting every line at debug level
// and dropping it. clang's library support here lacks std::source_location, which the real log's
// header needs, so the fuzz target is built against this one.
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

template <class... A>
void Debugf(std::string_view f, const A&... a) {
  detail::Drop(core::Sprintf(f, a...));
}
template <class... A>
void Printf(std::string_view f, const A&... a) {
  detail::Drop(core::Sprintf(f, a...));
}
template <class... A>
void Debugln(const A&... a) {
  detail::Drop(core::Sprintln(a...));
}

}  // namespace ks::log
