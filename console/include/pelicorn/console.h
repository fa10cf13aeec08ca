/* The console library's public entry point. */
#ifndef PELICORN_CONSOLE_H
#define PELICORN_CONSOLE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Status values returned by start_tty. */
enum pelicorn_status {
    PELICORN_OK = 0,             /* the console ended normally */
    PELICORN_BAD_ARGUMENT = 2,   /* a setting or the command was refused */
    PELICORN_LISTEN_FAILED = 3,  /* the address could not be bound or listened on */
    PELICORN_INTERNAL_ERROR = 4, /* anything else went wrong while serving */
};

/*
 * Serves a web console that runs argv (argc entries, then a null pointer) for
 * each browser client, and returns one of the pelicorn_status values when the
 * console ends. interface, credential and cwd may be null for "not set". The
 * strings need only live until start_tty returns.
 */
__attribute__((visibility("default"))) int start_tty(int writable, int once, int port,
                                                     const char *interface,
                                                     const char *credential, const char *cwd,
                                                     int argc, const char *const argv[]);

#ifdef __cplusplus
}
#endif

#endif /* PELICORN_CONSOLE_H */
