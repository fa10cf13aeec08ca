/*
 * A stand-in for the console library that records what start_tty, or
 * pelicorn_serve, received.
 *
 * PELICORN_RECORD names the file to write; PELICORN_STATUS is the status to
 * return (0 when unset). Each line is "name value": a number, a string in hex
 * between double quotes (so that any byte survives), or "null" for a null
 * pointer.
 * pelicorn_check_settings accepts everything: the real library's checks are
 * tested against the real library.
 */
#include <stdio.h>
#include <stdlib.h>

#include <pelicorn/console.h>

/* Writes what a serving call received to a record file, one line per value, and returns a status
   taken from the environment. Both start_tty and pelicorn_serve open the record first, give up
   with 99 if that fails, and otherwise write their values and finish through recorded, which
   closes the file. The first writes a fixed list of arguments, while the second lets settings.def
   name the fields and WRITE_FIELD choose a writer by type. The remaining functions record nothing
   and give fixed answers. */
static void write_text(FILE *out, const char *name, const char *text) {
    fprintf(out, "%s ", name);
    if (text == NULL) {
        fputs("null\n", out);
        return;
    }
    fputc('"', out);
    /* Bytes are read as unsigned: where char is signed, the byte c3 would otherwise widen to a
       negative int and print as ffffffc3. An empty string skips the loop and leaves just the two
       quotes, which keeps it distinct from null. */
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        fprintf(out, "%02x", *p);
    }
    fputs("\"\n", out);
}

/* The list must be non-null and end in a null pointer, since no count is passed in. */
static void write_argv(FILE *out, const char *name, const char *const *argv) {
    int i = 0;
    /* The test comes after the write, so the terminator gets a line too: {"sh", NULL} gives argv
       "7368" and then argv null. */
    do {
        write_text(out, name, argv[i]);
    } while (argv[i++] != NULL);
}

/* Null means either that the variable is unset or that the file can't be opened. Mode "w" empties
   the file, so a later call replaces an earlier record. */
static FILE *open_record(void) {
    const char *path = getenv("PELICORN_RECORD");
    return path ? fopen(path, "w") : NULL;
}

/* Takes over the open file and closes it, which flushes the buffered lines; the caller must not
   use it afterwards. */
static int recorded(FILE *out) {
    const char *status = getenv("PELICORN_STATUS");
    fclose(out);
    return status ? atoi(status) : 0;
}

/* argc is written as received and argv is walked to its terminator, so a count that disagrees with
   the list shows up in the record. */
static void write_call(FILE *out, int writable, int once, int port, const char *interface,
                       const char *credential, const char *cwd, int argc,
                       const char *const argv[]) {
    fprintf(out, "writable %d\nonce %d\nport %d\n", writable, once, port);
    write_text(out, "interface", interface);
    write_text(out, "credential", credential);
    write_text(out, "cwd", cwd);
    fprintf(out, "argc %d\n", argc);
    write_argv(out, "argv", argv);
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

/* An int argument widens to long long in the call, so one writer serves both integer types. */
static void write_number(FILE *out, const char *name, long long value) {
    fprintf(out, "%s %lld\n", name, value);
}

/* Pointers the console only hands back are recorded as set (1) or not (0). */
static void write_presence(FILE *out, const char *name, const void *pointer) {
    write_number(out, name, pointer != NULL);
}

/* _Generic picks the function from the field's type alone, and the argument list after it then
   calls just that one. The match is exact: a plain char * field would fall to the default and be
   recorded as 0 or 1, not as text. */
#define WRITE_FIELD(out, s, field)                                                                \
    _Generic((s)->field,                                                                          \
        int: write_number,                                                                        \
        long long: write_number,                                                                  \
        const char *: write_text,                                                                 \
        const char *const *: write_argv,                                                          \
        default: write_presence)(out, #field, (s)->field)

/* Records every field of the struct by its name, in the struct's order. */
int pelicorn_serve(const struct pelicorn_settings *s) {
    FILE *out = open_record();
    if (out == NULL) {
        return 99;
    }
/* Each entry in settings.def expands to one write, so a field added there is recorded without a
   change here. The further arguments of PELICORN_SETTING are dropped. */
#define PELICORN_FIELD(type, field) WRITE_FIELD(out, s, field);
#define PELICORN_SETTING(type, field, ...) WRITE_FIELD(out, s, field);
#include <pelicorn/settings.def>
#undef PELICORN_FIELD
#undef PELICORN_SETTING
    /* The callback runs once all fields are written, with a fixed URL that nothing here listens
       on. If it returns nonzero, the record is still closed complete, and PELICORN_STATUS is not
       consulted. */
    if (s->on_ready != NULL && s->on_ready(s->on_ready_context, "http://127.0.0.1:1998/") != 0) {
        fclose(out);
        return PELICORN_INTERNAL_ERROR;
    }
    return recorded(out);
}

int pelicorn_check_settings(const struct pelicorn_settings *s, char *why, size_t why_size) {
    (void)s;
    /* A size of 0 leaves no room even for the terminator, so why is then left untouched. */
    if (why_size > 0) {
        why[0] = '\0';
    }
    return PELICORN_OK;
}

/* The console in the background: not recorded, it only has to link. */
int pelicorn_console_start(const struct pelicorn_settings *s, pelicorn_console **console,
                           char *why, size_t why_size) {
    (void)s;
    *console = NULL;
    /* snprintf cuts the message to why_size - 1 characters and terminates it. */
    if (why_size > 0) {
        snprintf(why, why_size, "the recording stand-in serves no console in the background");
    }
    return PELICORN_INTERNAL_ERROR;
}
/* The answers from here on ignore the console pointer, so the null that pelicorn_console_start
   stores is accepted. */
const char *pelicorn_console_url(const pelicorn_console *c) { (void)c; return ""; }
int pelicorn_console_stop(pelicorn_console *c) { (void)c; return PELICORN_OK; }
int pelicorn_console_request_stop(pelicorn_console *c) { (void)c; return PELICORN_OK; }
int pelicorn_console_wait(pelicorn_console *c, long long t) { (void)c; (void)t; return PELICORN_OK; }
void pelicorn_console_free(pelicorn_console *c) { (void)c; }
int pelicorn_console_events(pelicorn_console *c) { (void)c; return -1; }
int pelicorn_console_authorize(pelicorn_console *c, long long t) { (void)c; (void)t; return PELICORN_ENDED; }
int pelicorn_console_answer(pelicorn_console *c, unsigned long long r, const char *role,
                            const char *reason) { (void)c; (void)r; (void)role; (void)reason; return PELICORN_ENDED; }
char *pelicorn_console_sessions(pelicorn_console *c) { (void)c; return NULL; }
int pelicorn_console_open_session(pelicorn_console *c, unsigned long long *id, char *why,
                                  size_t why_size) { (void)c; (void)id; (void)why; (void)why_size; return PELICORN_ENDED; }
int pelicorn_session_send(pelicorn_console *c, unsigned long long id, const char *d, size_t n) { (void)c; (void)id; (void)d; (void)n; return PELICORN_ENDED; }
int pelicorn_session_paste(pelicorn_console *c, unsigned long long id, const char *d, size_t n) { (void)c; (void)id; (void)d; (void)n; return PELICORN_ENDED; }
int pelicorn_session_resize(pelicorn_console *c, unsigned long long id, int w, int h) { (void)c; (void)id; (void)w; (void)h; return PELICORN_ENDED; }
int pelicorn_session_hang_up(pelicorn_console *c, unsigned long long id) { (void)c; (void)id; return PELICORN_ENDED; }
/* *s is not set, so the caller must check the status before reading it. */
int pelicorn_session_screen(pelicorn_console *c, unsigned long long id, struct pelicorn_screen **s) { (void)c; (void)id; (void)s; return PELICORN_ENDED; }
void pelicorn_screen_free(struct pelicorn_screen *s) { (void)s; }
int pelicorn_session_record(pelicorn_console *c, unsigned long long id, const char *p, int *e,
                            char *w, size_t n) {
    (void)c; (void)id; (void)p; (void)e; (void)w; (void)n; return PELICORN_ENDED; }
/* The output parameters keep whatever the caller put in them. */
int pelicorn_session_read(pelicorn_console *c, unsigned long long id, unsigned long long *o, char *b,
                          size_t n, size_t *g, unsigned long long *k, long long t) {
    (void)c; (void)id; (void)o; (void)b; (void)n; (void)g; (void)k; (void)t; return PELICORN_ENDED; }
int pelicorn_session_output_state(pelicorn_console *c, unsigned long long id, unsigned long long *e,
                                  long long *q) { (void)c; (void)id; (void)e; (void)q; return PELICORN_ENDED; }
int pelicorn_session_wait_output(pelicorn_console *c, unsigned long long id, unsigned long long o,
                                 long long t) { (void)c; (void)id; (void)o; (void)t; return PELICORN_ENDED; }
int pelicorn_session_wait(pelicorn_console *c, unsigned long long id, long long t, int *s) { (void)c; (void)id; (void)t; (void)s; return PELICORN_ENDED; }
