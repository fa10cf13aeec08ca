/* The console library's public entry points. */
#ifndef PELICORN_CONSOLE_H
#define PELICORN_CONSOLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status values returned by pelicorn_serve and start_tty. */
enum pelicorn_status {
    PELICORN_OK = 0,             /* the console ended normally */
    PELICORN_BAD_ARGUMENT = 2,   /* a setting or the command was refused */
    PELICORN_LISTEN_FAILED = 3,  /* the address could not be bound or listened on */
    PELICORN_INTERNAL_ERROR = 4, /* anything else went wrong while serving */
};

/* A count or duration given as zero on purpose, where zero in the struct means
 * "the default": grace_ms = PELICORN_ZERO turns resuming off, scrollback =
 * PELICORN_ZERO keeps no lines; where zero is no valid value (font_size,
 * max_sessions) it is refused as a zero would be. */
#define PELICORN_ZERO (-1)

/* on_ready's type: see the field. */
typedef int (*pelicorn_ready_callback)(void *context, const char *url);

/*
 * Every setting of a console. Zero (or null) in a field means its default, so
 *
 *     struct pelicorn_settings s = {sizeof s};
 *
 * and then the fields wanted is the way to fill one. `size` is the size of the
 * struct the caller was built with: fields are only ever added at the end, a
 * library reads no field beyond `size` (those keep their defaults; the
 * smallest struct it takes ends with argv), and it refuses a larger struct
 * from a newer header unless the fields it does not know are all zero.
 * Strings need only live until the call returns.
 *
 * The fields, each with its meaning, are the rows of pelicorn/settings.def;
 * docs/settings.md is their reference.
 */
struct pelicorn_settings {
    size_t size; /* sizeof(struct pelicorn_settings) as the caller knows it */
#define PELICORN_FIELD(type, field) type field;
#define PELICORN_SETTING(type, field, ...) type field;
#include "settings.def"
#undef PELICORN_FIELD
#undef PELICORN_SETTING
};

/*
 * Serves a web console with these settings and returns one of the
 * pelicorn_status values when it ends. Failures are explained on standard
 * error.
 */
__attribute__((visibility("default"))) int pelicorn_serve(const struct pelicorn_settings *settings);

/*
 * Checks the settings as pelicorn_serve would before it asks anything of the
 * machine (whether the command exists, the directory, the address), without
 * serving. Returns PELICORN_OK, or PELICORN_BAD_ARGUMENT with the reason,
 * which names the setting, in `why` (cut to why_size bytes, NUL included).
 */
__attribute__((visibility("default"))) int pelicorn_check_settings(
    const struct pelicorn_settings *settings, char *why, size_t why_size);

/*
 * Serves a web console that runs argv (argc entries, then a null pointer) for
 * each browser client, and returns one of the pelicorn_status values when the
 * console ends. interface, credential and cwd may be null for "not set". The
 * strings need only live until start_tty returns. The same as pelicorn_serve
 * with these settings and the others at their defaults.
 */
__attribute__((visibility("default"))) int start_tty(int writable, int once, int port,
                                                     const char *interface,
                                                     const char *credential, const char *cwd,
                                                     int argc, const char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif /* PELICORN_CONSOLE_H */
