/* Preloaded into a process (LD_PRELOAD) to hold its SO_RCVBUF asks to RCVBUF_LIMIT bytes, as a
 * host whose net.core.rmem_max is that limit would: the kernel then grants (and getsockopt
 * reports) twice what is left of the ask. A measuring aid for bench/proxy/memory.py, so that the
 * clients' memory with the host's default limit is read without changing the limit of a shared
 * machine. SO_RCVBUFFORCE and every other option pass through untouched.
 *
 *   cc -shared -fPIC -O2 -o rcvbuf_limit.so rcvbuf_limit.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

typedef int (*setsockopt_fn)(int, int, int, const void*, socklen_t);

int setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
  static setsockopt_fn real;
  if (real == NULL) real = (setsockopt_fn)dlsym(RTLD_NEXT, "setsockopt");
  const char* limit_text = getenv("RCVBUF_LIMIT");
  if (level == SOL_SOCKET && name == SO_RCVBUF && limit_text != NULL && value != NULL &&
      len >= sizeof(int)) {
    const long limit = strtol(limit_text, NULL, 10);
    int ask = *(const int*)value;
    if (limit > 0 && ask > limit) {
      ask = (int)limit;
      return real(fd, level, name, &ask, sizeof ask);
    }
  }
  return real(fd, level, name, value, len);
}
