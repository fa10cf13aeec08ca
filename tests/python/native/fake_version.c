/* Preloaded to make Py_GetVersion answer with PELICORN_FAKE_VERSION. */
#include <stdlib.h>

__attribute__((visibility("default"))) const char *Py_GetVersion(void) {
    return getenv("PELICORN_FAKE_VERSION");
}
