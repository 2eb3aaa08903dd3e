// Memory for the heap profiler's own tables, taken from the system directly: the profiler runs
// inside operator new and delete, so it can allocate neither through them nor through malloc
// (whose locks a sampled thread may already hold).
#pragma once

#include <cstddef>

namespace ks::prof {

// bytes of zero-filled, page-aligned memory, resident only where it is written; nullptr when
// the system refuses. Neither allocates nor takes a lock of the process.
void* MapPages(size_t bytes);
// Gives back a region of MapPages with the same size.
void UnmapPages(void* p, size_t bytes);

}  // namespace ks::prof
