/* Shims that fault cases preload into the program (LD_PRELOAD) to give it a host that this machine
 * is not, each governed by an environment variable of its own and doing nothing without it:
 *
 *   KS_PRELOAD_NO_MNT_ID=1   statx tells no mount id (STATX_MNT_ID), as a kernel before 5.8.
 *   KS_PRELOAD_HOLD_SPAWN=F  a start (posix_spawn) of a path that contains the text in file F waits
 *                            while F exists, as an exec from a hung network file system does; once
 *                            one waits, F.held is made.
 *
 * No allocation, and nothing looked up before the program's first start: the library comes before
 * the sanitizer's runtime, which must then be told not to check the order
 * (ASAN_OPTIONS=verify_asan_link_order=0). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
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

/* The text in the file trigger names (up to 255 bytes, a final newline dropped); 0 without it. */
static int hold_text(const char* trigger, char* text, size_t size) {
  int fd = open(trigger, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, size - 1);
  close(fd);
  if (n <= 0) return 0;
  if (text[n - 1] == '\n') --n;
  text[n] = 0;
  return n > 0;
}

int posix_spawn(pid_t* restrict pid, const char* restrict path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* restrict attr, char* const argv[restrict], char* const envp[restrict]) {
  typedef int (*spawn_fn)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
  static spawn_fn real;
  if (!real) real = (spawn_fn)dlsym(RTLD_NEXT, "posix_spawn");
  const char* trigger = getenv("KS_PRELOAD_HOLD_SPAWN");
  char text[256];
  if (trigger && hold_text(trigger, text, sizeof text) && strstr(path, text)) {
    char held[PATH_MAX];
    size_t len = strlen(trigger);
    if (len + sizeof ".held" <= sizeof held) {
      memcpy(held, trigger, len);
      memcpy(held + len, ".held", sizeof ".held");
      int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) close(fd);
    }
    const struct timespec tick = {0, 20 * 1000 * 1000};
    while (access(trigger, F_OK) == 0) nanosleep(&tick, NULL);
  }
  return real(pid, path, actions, attr, argv, envp);
}
