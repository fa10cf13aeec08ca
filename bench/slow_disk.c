/* A slow disk for the recording figure, loaded into the console's process
 * with LD_PRELOAD: every write to a recording (a file whose name ends in
 * ".cast") takes at most 4 KiB and waits 10 ms first, about 400 KB/s, as a
 * busy network disk might. Every other write passes straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const size_t most_bytes = 4096;
static const long wait_ns = 10 * 1000 * 1000;

static int is_recording(int fd) {
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    return length > 5 && memcmp(target + length - 5, ".cast", 5) == 0;
}

ssize_t write(int fd, const void *data, size_t size) {
    static ssize_t (*real_write)(int, const void *, size_t);
    if (real_write == NULL) {
        real_write = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    }
    if (fd > 2 && is_recording(fd)) {
        const struct timespec wait = {0, wait_ns};
        nanosleep(&wait, NULL);
        size = size < most_bytes ? size : most_bytes;
    }
    return real_write(fd, data, size);
}
