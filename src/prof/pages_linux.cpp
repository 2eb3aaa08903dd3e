/*
 * Anonymous private mappings straight from the kernel, with MAP_FAILED turned into the nullptr
 * that callers test for.
 */
#include <sys/mman.h>

#include "prof/pages.h"

namespace ks::prof {

void* MapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapPages(void* p, size_t bytes) { ::munmap(p, bytes); }

}  // namespace ks::prof
