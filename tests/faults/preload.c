/* Shims that fault cases preload into the program (LD_PRELOAD) to give it a host that this machine
 * is not, each governed by an environment variable of its own and doing nothing without it:
 *
 *   KS_PRELOAD_NO_MNT_ID=1   statx tells no mount id (STATX_MNT_ID), as a kernel before 5.8.
 *
 * System calls only (no allocation, no dlsym): the library comes before the sanitizer's runtime,
 * which must then be told not to check the order (ASAN_OPTIONS=verify_asan_link_order=0). */
#define _GNU_SOURCE
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The mount ids of statx: the one of Linux 5.8 and the unique one of 6.8. */
#define KS_MNT_ID_BITS (0x00001000U | 0x00004000U)

static int shim_on(const char* name) {
  const char* v = getenv(name);
  return v != NULL && strcmp(v, "1") == 0;
}

int statx(int dirfd, const char* restrict path, int flags, unsigned int mask, struct statx* restrict out) {
  long rc = syscall(SYS_statx, dirfd, path, flags, mask, out);
  if (rc == 0 && shim_on("KS_PRELOAD_NO_MNT_ID")) {
    out->stx_mask &= ~KS_MNT_ID_BITS;
    out->stx_mnt_id = 0;
  }
  return (int)rc;
}
