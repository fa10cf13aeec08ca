/* A Python interpreter whose Py_GetVersion answers PELICORN_FAKE_VERSION to
   the extension modules it loads. Defined in the executable, it comes first
   when a module's reference is bound, whether the interpreter it was built
   from carries libpython as a shared library or inside its own executable
   (as Debian's does, where preloading a stand-in has no effect). */
#include <Python.h>
#include <stdlib.h>

const char *Py_GetVersion(void) {
    return getenv("PELICORN_FAKE_VERSION");
}

int main(int argc, char **argv) {
    return Py_BytesMain(argc, argv);
}
