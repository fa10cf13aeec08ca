// start_tty: validates, listens, serves until the console ends, and returns a
// status. Only wires the layers together.
#include <pelicorn/console.h>

#include "core/settings.hpp"
#include "net/net.hpp"
#include "serve/server.hpp"
#include "serve/signals.hpp"
#include "system/host_probe.hpp"
#include "system/log.hpp"

#include <exception>

namespace {

using namespace pelicorn::console;

int serve(const settings &config) {
    saved_signals saved; // SIGPIPE ignored from here until restore()
    int status = PELICORN_OK;
    int caught = 0;
    // Blocked from before the signal_set goes (which resets the stop signals
    // to their defaults) until the caller's dispositions are back, so that no
    // signal in between kills the host. Released by hand_back().
    stop_signals_blocked blocked;
    {
        net::io_context context{1};
        server console(context, config);
        std::string error;
        if (!console.open(error)) {
            log_line(error);
            return PELICORN_LISTEN_FAILED;
        }
        console.start();
        // Handlers that throw end up here; stop, then let the rest drain so
        // that every child is reaped before we return.
        for (;;) {
            try {
                context.run();
                break;
            } catch (const std::exception &e) {
                log_line(std::string("internal error: ") + e.what());
                status = PELICORN_INTERNAL_ERROR;
                console.stop();
            }
        }
        caught = console.caught_signal();
        blocked.block();
    } // the signal_set is gone here, so asio's handlers are too
    saved.restore();
    // Stop signals that came during the hand-back ask for what is done
    // already; the one that stopped the console (or, after a once-console,
    // the first that came) is what the caller gets.
    const int late = blocked.release();
    saved.pass_on(caught != 0 ? caught : late);
    return status;
}

} // namespace

extern "C" int start_tty(int writable, int once, int port, const char *interface,
                         const char *credential, const char *cwd, int argc,
                         const char *const argv[]) {
    try {
        raw_arguments raw;
        raw.writable = writable;
        raw.once = once;
        raw.port = port;
        raw.interface = interface;
        raw.credential = credential;
        raw.cwd = cwd;
        raw.argc = argc;
        raw.argv = argv;
        const host_probe probe;
        validation checked = validate_arguments(raw, probe);
        if (!checked.value) {
            log_line(checked.error);
            return PELICORN_BAD_ARGUMENT;
        }
        return serve(*checked.value);
    } catch (const std::exception &e) {
        log_line(std::string("internal error: ") + e.what());
        return PELICORN_INTERNAL_ERROR;
    } catch (...) {
        log_line("internal error");
        return PELICORN_INTERNAL_ERROR;
    }
}
