/* Preloaded into a console: its first forkpty fails with the error number in
   PELICORN_FAIL_FORKPTY (as when descriptors run out, or the system refuses),
   and every later one spawns as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pty.h>
#include <stdlib.h>

typedef pid_t forkpty_function(int *, char *, const struct termios *, const struct winsize *);

__attribute__((visibility("default"))) pid_t forkpty(int *master, char *name,
                                                     const struct termios *settings,
                                                     const struct winsize *size) {
    static int failed;
    const char *error = getenv("PELICORN_FAIL_FORKPTY");
    if (error && !failed) {
        failed = 1;
        errno = atoi(error);
        return -1;
    }
    forkpty_function *real = (forkpty_function *)dlsym(RTLD_NEXT, "forkpty");
    return real(master, name, settings, size);
}
