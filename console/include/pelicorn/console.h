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
    /* And those of the calls on a console in the background (pelicorn_console_start): */
    PELICORN_RUNNING = 5,        /* the wait ended before the console or the session did */
    PELICORN_NO_SESSION = 6,     /* no session has this id (it ended long ago, or never was) */
    PELICORN_REFUSED = 7,        /* the console refused: the reason is in `why` */
    PELICORN_ENDED = 8,          /* the session (or console) has ended: nothing more comes */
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

/*
 * A console in the background.
 *
 * pelicorn_console_start serves a console on a thread of its own and returns
 * once it listens; the calls below may come from any thread. Each is handed
 * to the console's thread, which carries it out between its own events, and
 * the caller waits for the answer (never for long: nothing the console's
 * thread does blocks). A console started this way installs no signal
 * handlers: the program's signals stay the program's.
 *
 * Sessions are named by an id (never 0). A program drives the sessions it
 * opens (pelicorn_console_open_session); in a shared console it drives the one
 * shared session too, whoever started it. A program's session counts toward
 * max_sessions like any other.
 */
typedef struct pelicorn_console pelicorn_console;

/*
 * Starts a console with these settings in the background. On PELICORN_OK
 * *console is the handle, which pelicorn_console_free releases; otherwise
 * `why` says what went wrong (a setting, a port in use, a missing command),
 * cut to why_size bytes, NUL included.
 */
__attribute__((visibility("default"))) int pelicorn_console_start(
    const struct pelicorn_settings *settings, pelicorn_console **console, char *why,
    size_t why_size);

/* Where the console listens: "http://ADDRESS:PORT/", https:// with TLS, or "unix:PATH";
   valid until pelicorn_console_free. */
__attribute__((visibility("default"))) const char *pelicorn_console_url(
    const pelicorn_console *console);

/* Stops the console as SIGTERM would (every session hung up, its command killed
   after the usual bound) and returns once every command is reaped and the
   thread has ended, with the console's status. Calling it again returns it again. */
__attribute__((visibility("default"))) int pelicorn_console_stop(pelicorn_console *console);

/* Asks the console to stop as pelicorn_console_stop does, without waiting: the
   events descriptor reads its end once every command is reaped; then
   pelicorn_console_stop returns at once. */
__attribute__((visibility("default"))) int pelicorn_console_request_stop(pelicorn_console *console);

/* Waits up to timeout_ms (negative: for ever) for the console to end by itself
   (a once console): its status, or PELICORN_RUNNING. */
__attribute__((visibility("default"))) int pelicorn_console_wait(pelicorn_console *console,
                                                                 long long timeout_ms);

/* Stops the console if it runs, and releases the handle. */
__attribute__((visibility("default"))) void pelicorn_console_free(pelicorn_console *console);

/*
 * A descriptor that reads as the console's events, one JSON object per line:
 *   {"event":"session_started","session":ID,"pid":PID,"user":"..."}
 *   {"event":"session_ended","session":ID,"status":STATUS}
 *   {"event":"joined"|"left","session":ID,"user":"...","role":"writer"|"viewer","address":"..."}
 *   {"event":"refused","reason":"...","address":"..."}
 *   {"event":"skipped","count":N}   (the reader fell behind: N events were dropped)
 *   {"event":"authorize","request":ID,"user":"...","address":"...","headers":{...}}
 * (the last only with pelicorn_console_authorize on). It reaches end of file
 * once the console has ended. Owned by the handle: do not close it.
 */
__attribute__((visibility("default"))) int pelicorn_console_events(pelicorn_console *console);

/*
 * From now on, each new connection's upgrade waits for the program's answer
 * to its "authorize" event (pelicorn_console_answer) for at most timeout_ms
 * (0: 5000); one not answered in time is refused.
 */
__attribute__((visibility("default"))) int pelicorn_console_authorize(pelicorn_console *console,
                                                                      long long timeout_ms);

/* The answer to the authorize event `request`: role "writer" or "viewer", or
   null to refuse the connection, with `reason` for the log (may be null). */
__attribute__((visibility("default"))) int pelicorn_console_answer(pelicorn_console *console,
                                                                   unsigned long long request,
                                                                   const char *role,
                                                                   const char *reason);

/*
 * The live sessions as a JSON array, each
 *   {"id":ID,"pid":PID,"user":"...","columns":C,"rows":R,"program":true|false,
 *    "pages":[{"user":"...","role":"writer"|"viewer","address":"..."},...]}
 * ("program": a program drives it); malloc'ed, for the caller to free(), or null
 * once the console has ended.
 */
__attribute__((visibility("default"))) char *pelicorn_console_sessions(pelicorn_console *console);

/* Starts a session of the command for the program (in a shared console: joins the
   shared session, started if none runs): its id in *id. PELICORN_REFUSED with the
   reason in `why` when the console has no room for it. */
__attribute__((visibility("default"))) int pelicorn_console_open_session(
    pelicorn_console *console, unsigned long long *id, char *why, size_t why_size);

/* Input for the session's terminal, as if a writer typed it. */
__attribute__((visibility("default"))) int pelicorn_session_send(pelicorn_console *console,
                                                                 unsigned long long id,
                                                                 const char *data, size_t size);

/* Text pasted into the session: bracketed when its program asked for that,
   with any bracketing markers removed from the text. */
__attribute__((visibility("default"))) int pelicorn_session_paste(pelicorn_console *console,
                                                                  unsigned long long id,
                                                                  const char *text, size_t size);

/* Sets the session's terminal to columns x rows (1 to 1000 each). */
__attribute__((visibility("default"))) int pelicorn_session_resize(pelicorn_console *console,
                                                                   unsigned long long id,
                                                                   int columns, int rows);

/* Hangs the session's command up and ends the session. */
__attribute__((visibility("default"))) int pelicorn_session_hang_up(pelicorn_console *console,
                                                                    unsigned long long id);

/* Records the session from now on into the new file `path` (mode 0600; never
   an existing file, nor through a symbolic link), as an asciicast v2 whose
   first frame is the screen as it is now, beside any recording of it that
   goes on already. PELICORN_REFUSED when the file cannot be made: `*error`
   is its errno, and `why` says so. */
__attribute__((visibility("default"))) int pelicorn_session_record(
    pelicorn_console *console, unsigned long long id, const char *path, int *error, char *why,
    size_t why_size);

/* A colour of a cell. */
struct pelicorn_colour {
    unsigned char kind; /* 0: the terminal's default, 1: palette `index`, 2: red, green, blue */
    unsigned char index;
    unsigned char red, green, blue;
};

/* One cell of a screen. */
struct pelicorn_cell {
    unsigned int chars[6];       /* its character and combining marks, 0 after the last;
                                    chars[0] == 0: blank; 0xffffffff: the right half of
                                    the wide character to its left */
    unsigned char width;         /* columns it takes: 1, or 2 for a wide character */
    unsigned char bold, italic, blink, reverse, strike;
    unsigned char underline;     /* 0 none, 1 single, 2 double, 3 curly */
    struct pelicorn_colour foreground, background;
};

/* What a session's terminal shows, taken at one moment. */
struct pelicorn_screen {
    int columns, rows;
    int cursor_row, cursor_column, cursor_visible;
    int alternate;                      /* the alternate screen is up (a full-screen program) */
    const char *title;                  /* the title the program set, UTF-8 */
    const char *text;                   /* the rows as UTF-8, each ended by "\n", without
                                           the blanks that end it */
    const struct pelicorn_cell *cells;  /* rows x columns, row by row */
};

/* The session's screen now, from the console's own model of it; released by
   pelicorn_screen_free. */
__attribute__((visibility("default"))) int pelicorn_session_screen(
    pelicorn_console *console, unsigned long long id, struct pelicorn_screen **screen);
__attribute__((visibility("default"))) void pelicorn_screen_free(struct pelicorn_screen *screen);

/*
 * The session's output from *offset (bytes since it started, 0 at first):
 * waits up to timeout_ms (negative: for ever) for some, copies at most size
 * bytes into buffer, sets *got and moves *offset past them. Output is kept
 * for a while only (the newest 1 MiB): when *offset is older than that, the
 * read starts at the oldest kept and *skipped says how many bytes were
 * missed. PELICORN_RUNNING when the time ran out, PELICORN_ENDED when the
 * session has ended and everything was read.
 */
__attribute__((visibility("default"))) int pelicorn_session_read(
    pelicorn_console *console, unsigned long long id, unsigned long long *offset, char *buffer,
    size_t size, size_t *got, unsigned long long *skipped, long long timeout_ms);

/* The output's end offset now, and for how many milliseconds it has not grown. */
__attribute__((visibility("default"))) int pelicorn_session_output_state(
    pelicorn_console *console, unsigned long long id, unsigned long long *end,
    long long *quiet_ms);

/* Waits up to timeout_ms (negative: for ever) for output beyond `offset` or for the
   session's end: PELICORN_OK, PELICORN_RUNNING when the time ran out, PELICORN_ENDED. */
__attribute__((visibility("default"))) int pelicorn_session_wait_output(
    pelicorn_console *console, unsigned long long id, unsigned long long offset,
    long long timeout_ms);

/* Waits up to timeout_ms (negative: for ever) for the session's command to end:
   PELICORN_OK with its status (exit code, or 128 + signal) in *status, or
   PELICORN_RUNNING. */
__attribute__((visibility("default"))) int pelicorn_session_wait(pelicorn_console *console,
                                                                 unsigned long long id,
                                                                 long long timeout_ms,
                                                                 int *status);

#ifdef __cplusplus
}
#endif

#endif /* PELICORN_CONSOLE_H */
