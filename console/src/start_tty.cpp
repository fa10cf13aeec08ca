/*
 * Answers each start_tty call with a notice on stderr and an error, ignoring its arguments.
 */
#include <pelicorn/console.h>

#include <cstdio>

extern "C" int start_tty(int, int, int, const char *, const char *, const char *, int,
                         const char *const[]) {
    std::fputs("pelicorn: this build of the console library cannot serve yet\n", stderr);
    return PELICORN_INTERNAL_ERROR;
}
