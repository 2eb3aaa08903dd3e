// What the decoder's records hold in the heap, as its budgets (the pending requests, the event
// queue, the prepared-statement cache) charge it: every block at the size the allocator gives it,
// not at the size asked for, so that many small blocks are charged what they take.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/digest/digest.h"

namespace ks::cstar {

// The bytes the allocator takes for a block of n bytes, as glibc's gives them (which the budgets'
// held-memory tests measure): n and the block's 8-byte header, rounded up to 16 bytes, and never
// less than 32; none for no block.
constexpr size_t BlockBytes(size_t n) { return n == 0 ? 0 : std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// A string's block: none while the text fits in the string itself (its capacity at start), else
// its capacity and the terminator.
inline size_t HeapBytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? BlockBytes(s.capacity() + 1) : 0;
}

inline size_t HeapBytes(const std::optional<std::string>& s) { return s ? HeapBytes(*s) : 0; }
inline size_t HeapBytes(const digest::Tag& t) { return HeapBytes(t.Name) + HeapBytes(t.Value); }

// A vector's block at its capacity, and the blocks of its elements where they have any.
template <class T>
size_t HeapBytes(const std::vector<T>& v) {
  size_t n = BlockBytes(v.capacity() * sizeof(T));
  if constexpr (!std::is_trivially_copyable_v<T>) {
    for (const T& e : v) n += HeapBytes(e);
  }
  return n;
}

}  // namespace ks::cstar
