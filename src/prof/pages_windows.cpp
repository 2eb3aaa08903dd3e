/*
 * Reserves and commits in one call; MEM_RELEASE requires size 0, so UnmapPages ignores its size.
 */
#include <windows.h>

#include "prof/pages.h"

namespace ks::prof {

void* MapPages(size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE); }

void UnmapPages(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace ks::prof
