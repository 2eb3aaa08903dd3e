// The bounds of a header field that the transport keeps to, both ways.
#pragma once

#include <cstddef>

namespace ks::tethra {

// The longest header field value that a request may carry and an answer may bring (what Beast's
// field store holds: it throws on a longer one). The transport refuses a request with a longer
// field before anything is sent, and fails an answer with one.
inline constexpr size_t kMaxFieldValue = 65533;

}  // namespace ks::tethra
