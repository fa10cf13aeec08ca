/*
 * A stand-in for the console library that records what start_tty, or
 * pelicorn_serve, received.
 *
 * PELICORN_RECORD names the file to write; PELICORN_STATUS is the status to
 * return (0 when unset). Each line is "name value"; strings are written in hex
 * so that any byte survives, and "null" stands for a null pointer.
 * pelicorn_check_settings accepts everything: the real library's checks are
 * tested against the real library.
 */
#include <stdio.h>
#include <stdlib.h>

#include <pelicorn/console.h>

static void write_text(FILE *out, const char *name, const char *text) {
    fprintf(out, "%s ", name);
    if (text == NULL) {
        fputs("null\n", out);
        return;
    }
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        fprintf(out, "%02x", *p);
    }
    fputs(" \n", out);
}

static FILE *open_record(void) {
    const char *path = getenv("PELICORN_RECORD");
    return path ? fopen(path, "w") : NULL;
}

static int recorded(FILE *out) {
    const char *status = getenv("PELICORN_STATUS");
    fclose(out);
    return status ? atoi(status) : 0;
}

static void write_call(FILE *out, int writable, int once, int port, const char *interface,
                       const char *credential, const char *cwd, int argc,
                       const char *const argv[]) {
    fprintf(out, "writable %d\nonce %d\nport %d\n", writable, once, port);
    write_text(out, "interface", interface);
    write_text(out, "credential", credential);
    write_text(out, "cwd", cwd);
    fprintf(out, "argc %d\n", argc);
    int i = 0;
    do {
        write_text(out, "argv", argv[i]);
    } while (argv[i++] != NULL);
}

int start_tty(int writable, int once, int port, const char *interface, const char *credential,
              const char *cwd, int argc, const char *const argv[]) {
    FILE *out = open_record();
    if (out == NULL) {
        return 99;
    }
    write_call(out, writable, once, port, interface, credential, cwd, argc, argv);
    return recorded(out);
}

/* Records start_tty's settings as start_tty's are recorded, then the others. */
int pelicorn_serve(const struct pelicorn_settings *s) {
    FILE *out = open_record();
    if (out == NULL) {
        return 99;
    }
    write_call(out, !s->read_only, s->once, s->port, s->interface, s->credential, s->cwd,
               s->argc, s->argv);
    fprintf(out, "max_sessions %d\nidle_timeout_ms %lld\nsession_time_ms %lld\n"
                 "grace_ms %lld\nfont_size %d\nscrollback %d\non_ready %d\n"
                 "ping_interval_ms %lld\n",
            s->max_sessions, s->idle_timeout_ms, s->session_time_ms, s->grace_ms,
            s->font_size, s->scrollback, s->on_ready != NULL, s->ping_interval_ms);
    write_text(out, "title", s->title);
    write_text(out, "font_family", s->font_family);
    write_text(out, "theme", s->theme);
    write_text(out, "frame_ancestors", s->frame_ancestors);
    write_text(out, "tls_certificate", s->tls_certificate);
    write_text(out, "tls_key", s->tls_key);
    write_text(out, "tls_client_ca", s->tls_client_ca);
    write_text(out, "allow_hosts", s->allow_hosts);
    write_text(out, "auth_header", s->auth_header);
    write_text(out, "trusted_proxies", s->trusted_proxies);
    write_text(out, "node", s->node);
    write_text(out, "viewer_credential", s->viewer_credential);
    write_text(out, "viewers", s->viewers);
    fprintf(out, "shared %d\nmax_viewers %d\n", s->shared, s->max_viewers);
    write_text(out, "record", s->record);
    fprintf(out, "record_input %d\nrecord_max_size %lld\n", s->record_input, s->record_max_size);
    if (s->on_ready != NULL && s->on_ready(s->on_ready_context, "http://127.0.0.1:1998/") != 0) {
        fclose(out);
        return PELICORN_INTERNAL_ERROR;
    }
    return recorded(out);
}

int pelicorn_check_settings(const struct pelicorn_settings *s, char *why, size_t why_size) {
    (void)s;
    if (why_size > 0) {
        why[0] = '\0';
    }
    return PELICORN_OK;
}
