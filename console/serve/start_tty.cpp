// pelicorn_serve (and start_tty, a thin wrapper over it): validates, listens,
// serves until the console ends, and returns a status. Only wires the layers
// together.
#include <pelicorn/console.h>

#include "core/settings.hpp"
#include "core/settings_struct.hpp"
#include "net/net.hpp"
#include "serve/server.hpp"
#include "serve/signals.hpp"
#include "system/log.hpp"
#include "system/recording_file.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

using namespace pelicorn::console;

/// The caller's on_ready, if any.
struct ready_callback {
    int (*call)(void *context, const char *url) = nullptr;
    void *context = nullptr;
};

int serve(const settings &config, const ready_callback &ready) {
    if (config.record) {
        if (std::string error = prepare_recording_directory(*config.record, config.names("record"));
            !error.empty()) {
            log_line(error);
            return PELICORN_BAD_ARGUMENT;
        }
    }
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
        if (ready.call != nullptr && ready.call(ready.context, console.url().c_str()) != 0) {
            log_line("stopping: the caller's on_ready failed");
            status = PELICORN_INTERNAL_ERROR;
            console.stop();
        }
        if (run_until_drained(context, console) != PELICORN_OK) {
            status = PELICORN_INTERNAL_ERROR;
        }
        caught = console.caught_signal();
        blocked.block();
    } // the signal_set is gone here, so asio's handlers are too
    // The sessions' recordings are closed: their last lines reach the disk
    // before the caller's process may exit, unless the disk hangs.
    recording_file::finish_all(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    saved.restore();
    // Stop signals that came during the hand-back ask for what is done
    // already; the one that stopped the console (or, after a once-console,
    // the first that came) is what the caller gets.
    const int late = blocked.release();
    saved.pass_on(caught != 0 ? caught : late);
    return status;
}

// Runs `body`, turning anything it throws into a logged internal error.
template <class Body> int guarded(Body body) {
    try {
        return body();
    } catch (const std::exception &e) {
        log_line(std::string("internal error: ") + e.what());
        return PELICORN_INTERNAL_ERROR;
    } catch (...) {
        log_line("internal error");
        return PELICORN_INTERNAL_ERROR;
    }
}

} // namespace

extern "C" int pelicorn_serve(const pelicorn_settings *given) {
    return guarded([given] {
        pelicorn_settings copy;
        std::string error;
        const std::optional<settings> checked = checked_settings(given, copy, error);
        if (!checked) {
            log_line(error);
            return int{PELICORN_BAD_ARGUMENT};
        }
        return serve(*checked, ready_callback{copy.on_ready, copy.on_ready_context});
    });
}

extern "C" int pelicorn_check_settings(const pelicorn_settings *given, char *why,
                                       std::size_t why_size) {
    return guarded([&] {
        pelicorn_settings copy;
        std::string error = read_settings_struct(given, copy);
        if (error.empty()) {
            error = check_settings(copy);
        }
        if (why != nullptr && why_size > 0) {
            const std::size_t length = std::min(error.size(), why_size - 1);
            std::memcpy(why, error.data(), length);
            why[length] = '\0';
        }
        return error.empty() ? int{PELICORN_OK} : int{PELICORN_BAD_ARGUMENT};
    });
}

extern "C" int start_tty(int writable, int once, int port, const char *interface,
                         const char *credential, const char *cwd, int argc,
                         const char *const argv[]) {
    pelicorn_settings settings{};
    settings.size = sizeof settings;
    settings.read_only = writable == 0;
    settings.once = once;
    settings.port = port;
    settings.interface = interface;
    settings.credential = credential;
    settings.cwd = cwd;
    settings.argc = argc;
    settings.argv = argv;
    return pelicorn_serve(&settings);
}
