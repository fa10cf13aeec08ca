/*
 * A stand-in for the console library that records what start_tty received.
 *
 * PELICORN_RECORD names the file to write; PELICORN_STATUS is the status to
 * return (0 when unset). Each line is "name value"; strings are written in hex
 * so that any byte survives, and "null" stands for a null pointer.
 */
#include <stdio.h>
#include <stdlib.h>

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

__attribute__((visibility("default"))) int start_tty(int writable, int once, int port,
                                                     const char *interface,
                                                     const char *credential, const char *cwd,
                                                     int argc, const char *const argv[]) {
    const char *path = getenv("PELICORN_RECORD");
    const char *status = getenv("PELICORN_STATUS");
    FILE *out = path ? fopen(path, "w") : NULL;
    if (out == NULL) {
        return 99;
    }
    fprintf(out, "writable %d\nonce %d\nport %d\n", writable, once, port);
    write_text(out, "interface", interface);
    write_text(out, "credential", credential);
    write_text(out, "cwd", cwd);
    fprintf(out, "argc %d\n", argc);
    int i = 0;
    do {
        write_text(out, "argv", argv[i]);
    } while (argv[i++] != NULL);
    fclose(out);
    return status ? atoi(status) : 0;
}
