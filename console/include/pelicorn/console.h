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
 */
struct pelicorn_settings {
    size_t size;                 /* sizeof(struct pelicorn_settings) as the caller knows it */

    /* The settings of start_tty, with the same meaning (writable turned round,
       so that zero is the default here too). */
    int read_only;               /* non-zero: browsers watch but cannot type */
    int once;                    /* non-zero: serve one session, then return */
    int port;                    /* TCP port; 0 lets the system choose */
    const char *interface;       /* address, interface name or UNIX socket path; null: 127.0.0.1 */
    const char *credential;      /* "user:password" for HTTP Basic authentication, or null */
    const char *cwd;             /* the command's working directory, or null */
    int argc;                    /* entries of argv before its null pointer */
    const char *const *argv;     /* the command and its arguments */

    /* Limits. */
    int max_sessions;            /* most sessions at once; 0: from the descriptor limit */
    long long idle_timeout_ms;   /* hang up a session without input or output this long; 0: never */
    long long session_time_ms;   /* hang up a session this long after it started; 0: never */
    long long grace_ms;          /* hold a session without a page this long; 0: 60 s;
                                    PELICORN_ZERO: no resuming */

    /* The page. */
    const char *title;           /* the page's title until the program sets one; null: "COMMAND on HOST" */
    int font_size;               /* in CSS pixels; 0: the page's default */
    const char *font_family;     /* a CSS font-family list; null: the page's default */
    const char *theme;           /* "light", "dark" or the JSON text of an xterm.js theme; null: dark */
    int scrollback;              /* lines kept above the screen; 0: the page's default;
                                    PELICORN_ZERO: none */
    const char *frame_ancestors; /* origins that may frame the page, space-separated; null: none */

    /* Called once with the console's URL ("http://127.0.0.1:PORT/", https:// with TLS, or
       "unix:PATH") when it listens, before it serves; a non-zero return stops
       it there, and pelicorn_serve returns PELICORN_INTERNAL_ERROR. */
    int (*on_ready)(void *context, const char *url);
    void *on_ready_context;      /* handed to on_ready */

    /* Reach. */
    const char *tls_certificate; /* PEM certificate (chain) file: serve HTTPS and WSS only; null: HTTP */
    const char *tls_key;         /* PEM private key file, readable by its owner alone; null: in
                                    tls_certificate's file */
    const char *tls_client_ca;   /* PEM file of the CAs that must have signed a client's certificate */
    const char *allow_hosts;     /* host names (*.example.org for subdomains) a loopback console
                                    accepts in Host besides the loopback names, space-separated */
    long long ping_interval_ms;  /* ping a client quiet this long (keeps proxies from cutting the
                                    WebSocket); 0: 30 s */

    /* Identity from a proxy. */
    const char *auth_header;     /* header a trusted proxy names the user in (X-Forwarded-User);
                                    from any other address it is refused; null: none */
    const char *trusted_proxies; /* addresses or CIDR blocks of the proxies trusted with
                                    auth_header and X-Forwarded-For, space-separated */

    /* Several consoles behind one load balancer. */
    const char *node;            /* this console's name, sent to the page in the cookie
                                    pelicorn_node; null: HOST-PORT */

    /* One session for every page. */
    int shared;                  /* non-zero: every page joins the one session of the command */
    int max_viewers;             /* most pages a shared session takes at once; 0: 32 */
    /* Roles: who may only watch. */
    const char *viewer_credential; /* "user:password" of a login that may watch but not type
                                      (needs credential, and differs from it); null: none */
    const char *viewers;         /* user names, one per line, that watch but cannot type when a
                                    trusted proxy's auth_header or a client certificate names
                                    them (compared ignoring ASCII case); null: none */

    /* Recordings. */
    const char *record;          /* directory each session is recorded into, as an asciicast v2
                                    file of its own (made with mode 0700); null: none */
    int record_input;            /* non-zero: recordings hold the input too, except while the
                                    terminal does not echo it (passwords) */
    long long record_max_size;   /* most bytes of a recording's file, after which the session
                                    goes on unrecorded; 0: no limit */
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
